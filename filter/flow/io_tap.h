// The write tap: every guest I/O of a disk with the filter passes
// zu_disk_start_io.  Reads pass untouched.  A write of a disk that is open for
// business gets an I/O context, is held while the disk or a sync region is
// quiesced (quiesce.h), has its 64 KiB regions marked in the dirty-region log
// and reaches the disk only once the changed bitmap pages are on the sidecar;
// its completion (io_complete.h) then copies it into the ring.
//
// Order on the write road: DRL bit on the sidecar, then the write continues to
// the disk, then (after completion) the data enter the ring.
//
// Counting: io_cnt (svd_io_mutex) counts the tapped writes that have been or
// are about to be continued below the filter and have not completed,
// including writes held for the sync region.  A write held in svd_waitq is
// not counted until it is driven again.  Quiesce tasks run only with io_cnt
// 0, so the LI state a write saw at its tap still holds at its completion.
//
// Locks: svd_io_mutex before a chunk's state_mutex before an I/O context's
// io_mutex (the DRL update of a write tapped in SYNC runs under svd_io_mutex).
// iotrackq has its own mutex, never taken with svd_io_mutex held.
#ifndef ZU_FILTER_FLOW_IO_TAP_H
#define ZU_FILTER_FLOW_IO_TAP_H

#include <atomic>
#include <cstdint>

#include "filter/disk_records.h"
#include "host/vmiof.h"

// The counter of the "/etc/waitq" test hook: every 53rd write that reaches
// the quiesce test (values 0, 53, 106, ...) is held while the hook file exists.
extern std::atomic<uint64_t> zu_tap_hook_count;
#define ZU_WAITQ_HOOK_PERIOD 53

// The start-I/O operation of the disk operation table.  0: the host continues
// the I/O (a tapped write has zu_disk_done_io_cb as completion callback);
// 4: the filter holds the write and continues it later; any other value fails
// the I/O (1 no I/O context, or the DRL update's failure, with nothing of the
// write left counted, tracked or queued).
extern "C" VMIOF_Status zu_disk_start_io(VMIOF_DiskHandle disk, VMIOF_DiskIO *io);

// Total byte length of an I/O: the sum of its element lengths (0 without
// elements).
uint64_t zu_get_io_length(const VMIOF_DiskIO *io);

// Tap one write of a live instance: allocate its context, fill it, track it
// in iotrackq and run the quiesce test.  *out receives the context when the
// result is 0 or 4.  1 without a context; another failure undoes everything
// (count, tracking, context) before it is returned.
int zu_tap_io(VMIOF_DiskIO *io, zu_instance_id_t *p_id, zu_io_ctx_t **out);

// The quiesce test, under svd_io_mutex: 0 continue now (counted), 4 held in
// svd_waitq (not counted), or the failure of the DRL update (counted: the
// caller undoes it with zu_io_untrack).
int zu_premain_logic(zu_io_ctx_t *p_io_ctx);
// By the LI state: ACTIVE and PAUSED mark the DRL, SYNC runs
// zu_tap_li_in_sync, any other state continues untracked.  0, 4 (held until
// the DRL flush or the sync region is released) or the DRL update's failure.
int zu_main_logic(zu_io_ctx_t *p_io_ctx);
// In SYNC, under svd_io_mutex: a write overlapping the quiesced sync region is
// held in svd_region_waitq (4); any other joins svd_insync_q and marks the
// DRL.  A failed update leaves it in no queue.
int zu_tap_li_in_sync(zu_io_ctx_t *p_io_ctx);

// Drive a held write again: counted is 1 for a write already in io_cnt (held
// for the sync region, or released by the full-sync step) and 0 for one from
// svd_waitq, which goes through the quiesce test again.  0 continues it, 4
// leaves it to the DRL flush (or holds it again); after a failure of the DRL
// update the write is continued all the same (its regions unmarked) and the
// disk is asked into no-op mode.
void zu_process_quiesced_ios(zu_io_ctx_t *p_io_ctx, int counted);
// The same for each write of q, taken one by one from its head.
void zu_process_quiesced_ios_q(zu_nolock_queue_t *q, int counted);

// Continue a held write below the filter with zu_disk_done_io_cb as its
// completion callback; the host's continue result.  When the host refuses,
// the write is completed to the guest with that status (as a write that
// failed on the disk).
VMIOF_Status zu_plat_pass_io_to_next_layer(zu_io_ctx_t *p_io_ctx);

// Undo a counted write that will never reach the disk: io_cnt - 1 (arming the
// quiesce timer when that empties a quiesced disk), out of iotrackq, context
// freed.  The write must be in none of the held or in-sync queues.
void zu_io_untrack(zu_io_ctx_t *p_io_ctx);

// Accessors.
void zu_plat_set_io_off_len(zu_io_ctx_t *p_io_ctx);
inline uint64_t zu_plat_io_offset(const zu_io_ctx_t *p_io_ctx)
{
   return p_io_ctx->start_sector * 512;
}
inline uint64_t zu_plat_io_len(const zu_io_ctx_t *p_io_ctx)
{
   return p_io_ctx->io_len;
}
// 1 when the write touches a sector of the byte region (off, len).
int zu_plat_is_io_accessing_region(const zu_io_ctx_t *p_io_ctx, uint64_t off, uint64_t len);
// Writes held in svd_waitq and svd_region_waitq.
uint64_t zu_wait_io_cnt(ZU_SVD_CONTEXT *svd);
// inflight_writers, read under svd_io_mutex.
uint64_t zu_get_svd_n_writers(ZU_SVD_CONTEXT *svd);

#endif
