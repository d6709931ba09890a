// Full and differential synchronisation: once the LI is in SYNC, the sync map
// (built by the merges, dbdrl/drl_merge.h) is walked from the start of the
// disk to its end; each run of marked 64 KiB regions (at most 16, never across
// a 64 GiB chunk, clipped at the end of the disk) is read back from the disk
// while writes overlapping it are held (region quiesce), and the data go into
// the ring like a guest write.  The end of the disk asks for LI_STATE_ACTIVE.
//
// One step at a time: walker -> region quiesce -> read submitted -> read
// completed -> data in the ring -> region released -> walker, at once while
// the ring has room, otherwise after the sync timer (50 ms, 1 s after a
// failed read) finds room.  A state change that leaves SYNC sets
// ZU_ABORT_REQUESTED; the chain stops at its next check and marks
// ZU_ABORT_SYNC_DONE, and a pending sync timer is removed by the state change
// itself (li_state.h).
//
// Keeping the instance alive: sync_io_in_progress stays set from the read's
// submission until its completion has finished with the instance (close
// waits for it); after it is cleared only the abort check is made, under
// li_state_mutex, and a walker that runs on finds any abort there.
//
// Locks: li_state_mutex before sync_timer_mutex; the walker takes the sync
// map sidecar's mutex alone.  The sync timer is armed with both held (the
// host's add takes no lock of ours and waits for no callback), so a state
// change never sees the flag without the handle.
#ifndef ZU_FILTER_SYNC_SYNC_H
#define ZU_FILTER_SYNC_SYNC_H

#include <atomic>
#include <cstdint>

#include "filter/disk_records.h"
#include "host/vmiof.h"

// Regions of one read: 16 x 64 KiB = 1 MiB.
#define ZU_SYNC_MAX_RUN 16u
// Sync timer periods: while the ring lacks room, and after a failed read.
#define ZU_SYNC_DELAY_US 50000u
#define ZU_SYNC_RETRY_US 1000000u
// A region whose reads keep failing with a retryable status is given up
// after this long.
#define ZU_SYNC_GIVE_UP_SECS 300u
// Statistics go to the daemon once pending has fallen by more than this.
#define ZU_SYNC_STATS_STEP 104857599ull

// Seconds added to the clock the sync's give-up reads (tests).
extern std::atomic<int64_t> zu_sync_clock_skew_secs;

// Start the walker once the LI is in SYNC (called by the PAUSED -> SYNC change
// with li_state_mutex released): reset the walk, borrow the sync-map chunk
// buffer, walk.
void zu_sync_start(zu_instance_id_t *p_id);

// The walker: find the next marked run and hand its read to the region
// quiesce; at the end of the disk, zu_end_of_disk_handler.
void zu_sync_start_read_io(zu_instance_id_t *p_id);

// Region-quiesce task (arg: the instance): allocate and submit the read of
// (sync_io_off, sync_io_len).  A read that cannot be had releases the region
// and is retried after ZU_SYNC_RETRY_US.  0.
int zu_sync_prepare_read_io(void *arg);

// Completion of a sync read (data: the instance).  0, or the failing status
// when the read is given up (no-op mode).
VMIOF_Status zu_sync_read_done_cb(VMIOF_DiskHandle disk, VMIOF_DiskIO *io, void *data, VMIOF_Status status);

// The sync timer's callback (data: the instance): once the ring has room, the
// timer goes and the walker runs.
void zu_sync_timer(void *data);

// The end of the disk: the sync side stops (its chunk buffer given back) and
// LI_STATE_ACTIVE is requested unless an abort took over.
void zu_end_of_disk_handler(zu_instance_id_t *p_id);

// ------------------------------------------------------------ between files

// Arm the sync timer unless an abort took over (then ZU_ABORT_SYNC_DONE is
// marked).  clear_io clears sync_io_in_progress in the same hold.  A timer
// that cannot be armed: with run_on_failure the walker runs at once, else the
// sync ends as failed.
void zu_sync_delay(zu_instance_id_t *p_id, uint64_t period_us, bool clear_io, bool run_on_failure);
// End the sync's side (after its last other use of the instance):
// is_sync_in_progress 0 (and sync_io_in_progress with clear_io),
// ZU_ABORT_SYNC_DONE marked when an abort is requested, the chunk buffer
// given back, all in one hold of li_state_mutex.
void zu_sync_end(zu_instance_id_t *p_id, bool clear_io);
// Whether the ring has room for the next read.
bool zu_sync_ring_has_room();
// Seconds of the give-up clock.
uint64_t zu_sync_now_secs();
// synced_bytes, written by the walker and read by the sync-map clean.
inline std::atomic_ref<uint64_t> zu_synced_bytes(ZU_SVD_CONTEXT *svd)
{
   return std::atomic_ref<uint64_t>(svd->synced_bytes);
}

#endif
