// What the filter itself puts into its CG's ring besides write data: markers
// (where a state change, a synchronisation boundary or a map switch falls in
// the stream of writes) and synchronisation statistics; and the abort
// acknowledgement of a running synchronisation or map clean.
//
// All disks of the process share one producer state.  zu_shmq_lock covers
// only the reservation and the stamping, so the records of every disk and
// kind carry one rising sequence; data are copied and the ready bit set (with
// release order) after the lock is dropped.  Callers may hold li_state_mutex
// (which comes before zu_shmq_lock) but not conn_mutex or
// zu_shm_attach_refcnt_mut (the segment pin, common/shmem/shm_ref.h).
#ifndef ZU_FILTER_LI_MARKERS_H
#define ZU_FILTER_LI_MARKERS_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/shmem/ring.h"
#include "filter/disk_records.h"

// Held from the reservation of a record until its header is stamped.
extern std::mutex zu_shmq_lock;
// The next sequence number, under zu_shmq_lock; 0 at load.
extern uint64_t zu_shm_record_seq;
// 1 while the ring statistics have not been sent for the current ring-full
// episode; 1 at load.
extern std::atomic<uint8_t> zu_shm_stats_armed;

// Tries of a marker, 1 ms apart.
#define ZU_MARKER_TRIES 6

// The task of zu_reset_and_signal.
#define ZU_ABORT_TASK_MAP_CLEAN 1
#define ZU_ABORT_TASK_SYNC 2

// Reserve a record with datalen bytes of data in the process's segment and
// stamp it under zu_shmq_lock: seqno (the next number), flags, marker,
// svd_index.  On success the segment stays pinned: write the data at
// zu_shm_addr(*meta, record->data_off), zu_iomsg_set_ready(record), then
// zu_shm_unpin().  Null, with nothing pinned, when the process has no segment
// or the ring has no room.
zu_iomsg_t *zu_shm_reserve_record(zu_shm_meta_t **meta, int32_t datalen, uint32_t svd_index,
                                  uint32_t flags, uint32_t marker);

// Put a marker of this disk into the ring (up to ZU_MARKER_TRIES tries).
// Markers with data carry the sync byte counts (FULL_SYNC_START,
// DRL_SYNC_START) or the last switch request (SMAP_SWITCH_DONE from
// source_switch, TMAP_SWITCH_DONE from target_switch).  0, or -1 when the ring
// had no room; a marker without data then also asks for no-op mode.
int zu_send_marker_to_daemon(zu_instance_id_t *p_id, uint32_t marker);

// One statistics record with svd_pending_sync_bytes, one try.  0, or -1 when
// the ring had no room (the caller treats it as a full ring).
int zu_send_sync_stats_to_daemon(zu_instance_id_t *p_id);

// Acknowledge an abort of the sync (task 2) or of the map clean (task 1):
// when ZU_ABORT_REQUESTED is set, set ZU_ABORT_SYNC_DONE or
// ZU_ABORT_DRL_CLEAR_DONE.  The flag word is changed atomically.
void zu_reset_and_signal(zu_instance_id_t *p_id, int task);

#endif
