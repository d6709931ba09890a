// A sync read: its set-up under the region quiesce, its completion into the
// ring, and the pacing by the ring's free space (the sync timer).
#include <chrono>

#include "common/debug.h"
#include "common/shmem/ring.h"
#include "common/shmem/shm_ref.h"
#include "filter/dbdrl/drl_format.h"
#include "filter/flow/io_complete.h"
#include "filter/flow/li_state.h"
#include "filter/flow/quiesce.h"
#include "filter/li_markers.h"
#include "filter/noop_mode.h"
#include "filter/sync/sync.h"
#include "filter/test_hooks.h"

// Sets up each sync read, completes it into the ring, and paces the sync by the ring's free space.
// The walker's region-quiesce task runs zu_sync_prepare_read_io. It builds a one-element read of
// sync_buf at (sync_io_off, sync_io_len) and submits it with zu_sync_read_done_cb as its
// completion. The completion sends the data to the daemon and advances the pending and synced
// counts. It then hands control back to the walker, at once or through zu_sync_delay's timer.
// Every step checks ZU_ABORT_REQUESTED under li_state_mutex, and a failed step either rewinds
// synced_blocks so the same run is walked again or ends the sync in no-op mode.
std::atomic<int64_t> zu_sync_clock_skew_secs{0};

namespace {

using ull = unsigned long long;

// What the disk reports for a failure worth reading the region again.
bool retryable(VMIOF_Status st)
{
   // Only the listed statuses are retried; any other failing status makes the completion give the
   // read up at once. 26 is the reservation conflict that the test hook injects.
   switch (st) {
   case 26:
   case 2:
   case 18:
   case 12:
   case 22:
   case 23:
   case 14:
   case 15:
   case 7:
      return true;
   default:
      return false;
   }
}

bool abort_requested(zu_instance_id_t *p_id)
{
   return (std::atomic_ref<uint32_t>(p_id->abort_flag).load(std::memory_order_relaxed) & ZU_ABORT_REQUESTED) != 0;
}

uint64_t regions_in(uint64_t len)
{
   // Rounds up to whole regions: with 64 KiB regions, a 100 KiB read clipped at the end of the
   // disk counts as 2.
   return (len + ZU_DRL_BLOCK_SIZE - 1) >> ZU_DRL_BLOCK_SHIFT;
}

// The region's read will not happen now: its regions are walked again later.
void read_later(zu_instance_id_t *p_id)
{
   // The walker left synced_blocks at the run's first region plus the regions it took, so
   // subtracting the same count puts it back on that first region and the next walk issues this
   // run again. sync_io_in_progress was never set here, so it is not cleared.
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   svd->synced_blocks -= regions_in(svd->sync_io_len);
   zu_unquiesce_svd_region(svd);
   zu_sync_delay(p_id, ZU_SYNC_RETRY_US, false, false);
}

// The read is done with: the I/O freed, the held writes go on.
void release_read(zu_instance_id_t *p_id, VMIOF_DiskIO *io)
{
   VMIOF_DiskIOFree(io);
   zu_unquiesce_svd_region(p_id->p_svd_ctxt);
}

// The data could not go into the ring: the LI pauses (12 the ring is full,
// anything else the daemon is gone) and the sync side stops.
void send_failed(zu_instance_id_t *p_id, VMIOF_DiskIO *io, int err)
{
   // The pause is requested first; zu_sync_end comes last with clear_io because it is the
   // completion's final use of the instance.
   release_read(p_id, io);
   zu_li_change_state_async(p_id, LI_STATE_PAUSED, err == 12 ? PAUSE_MEM_CAP : PAUSE_DAEMON_DISC, SYNCTYPE_NONE,
                            ZU_LI_REASON_NONE);
   ZU_LOG_DEBUG(67, "svd_ndx %d: returning", zu_svd_ndx(p_id));
   zu_sync_end(p_id, true);
}

// The read cannot succeed: no-op mode.
VMIOF_Status give_up(zu_instance_id_t *p_id, VMIOF_DiskIO *io, VMIOF_Status status)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   ZU_LOG_ERR("svd_ndx %d: read failed, err %d at off %llu", zu_svd_ndx(p_id), status,
              static_cast<ull>(svd->sync_io_off));
   release_read(p_id, io);
   // No-op mode is requested before zu_sync_end, so clearing sync_io_in_progress is the last touch
   // of the instance. The failing status goes back to the host.
   ZU_REQUEST_NOOP(p_id);
   zu_sync_end(p_id, true);
   return status;
}

// On to the next read: at once while the ring has room, else by the timer.
void continue_sync(zu_instance_id_t *p_id, VMIOF_DiskIO *io, uint64_t period_us)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   release_read(p_id, io);
   // Without room the timer takes over. clear_io clears sync_io_in_progress in the same hold as
   // the abort check, and run_on_failure runs the walker at once if the timer cannot be armed.
   if (!zu_sync_ring_has_room()) {
      ZU_LOG_DEBUG(66, "svd_ndx %d: insufficient SHM for sync opr, setting up timer to retry later...",
                   zu_svd_ndx(p_id));
      zu_sync_delay(p_id, period_us, true, true);
      return;
   }
   pthread_mutex_lock(&svd->li_state_mutex);
   // If an abort is seen, its signal is given in this same hold; otherwise the walker runs only
   // after the lock is dropped.
   svd->sync_io_in_progress = 0;
   const bool aborted = abort_requested(p_id);
   if (aborted) {
      ZU_LOG_INFO("svd_ndx %d: aborting sync", zu_svd_ndx(p_id));
      zu_reset_and_signal(p_id, ZU_ABORT_TASK_SYNC);
   }
   pthread_mutex_unlock(&svd->li_state_mutex);
   if (!aborted) {
      zu_sync_start_read_io(p_id);
   }
}

// A read that reached the ring: statistics when due, the counts.  0, or 12
// when the statistics found no room (a full ring, as for the data).
int account_read(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   pthread_mutex_lock(&svd->li_state_mutex);
   const uint64_t pending = svd->svd_pending_sync_bytes;
   const uint64_t last = svd->svd_last_pending_sync_bytes;
   pthread_mutex_unlock(&svd->li_state_mutex);
   // Statistics go out once pending has fallen by at least 104,857,600 bytes since the last
   // report. For example, last 500 MiB and pending 400 MiB differ by exactly that, so they are
   // sent.
   if (last - pending > ZU_SYNC_STATS_STEP) {
      ZU_LOG_DEBUG(175, "svd_ndx %d: sending sync stats to daemon, svd_pending_sync_bytes %llu, "
                        "svd_last_pending_sync_bytes %llu",
                   ndx, static_cast<ull>(pending), static_cast<ull>(last));
      const int r = zu_send_sync_stats_to_daemon(p_id);
      if (r != 0) {
         ZU_LOG_WARN("svd_ndx %d: sync stats send to daemon failed, err %d", ndx, r);
         return 12;
      }
   }
   pthread_mutex_lock(&svd->li_state_mutex);
   if (last - pending > ZU_SYNC_STATS_STEP) {
      svd->svd_last_pending_sync_bytes = pending;
   }
   // synced_bytes jumps to the end of this read: off 1 MiB with len 1 MiB gives 2 MiB. The walker
   // has already added the clear regions before the run.
   zu_synced_bytes(svd).store(svd->sync_io_off + svd->sync_io_len, std::memory_order_relaxed);
   // Pending counts whole regions: the read clipped at the end of the disk
   // still takes its last region.
   const uint64_t done = regions_in(svd->sync_io_len) << ZU_DRL_BLOCK_SHIFT;
   if (done > svd->svd_pending_sync_bytes) {
      ZU_LOG_ERR("svd_ndx %d: incorrect pending_sync_bytes %llu, sync IO_len %lu", ndx,
                 static_cast<ull>(svd->svd_pending_sync_bytes), static_cast<unsigned long>(svd->sync_io_len));
      svd->svd_pending_sync_bytes = 0;
   } else {
      svd->svd_pending_sync_bytes -= done;
   }
   pthread_mutex_unlock(&svd->li_state_mutex);
   return 0;
}

} // namespace

uint64_t zu_sync_now_secs()
{
   const auto now = std::chrono::steady_clock::now().time_since_epoch();
   const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now).count() +
                        zu_sync_clock_skew_secs.load(std::memory_order_relaxed);
   // The result is at least 1, because a sync_first_failure_time of 0 means no failure so far and
   // a real failure time must never look like that.
   return secs > 0 ? static_cast<uint64_t>(secs) : 1;
}

bool zu_sync_ring_has_room()
{
   zu_shm_meta_t *meta = zu_shm_pin();
   if (meta == nullptr) {
      return false;
   }
   const bool room = zu_shmem_is_avail(meta);
   zu_shm_unpin();
   return room;
}

int zu_sync_prepare_read_io(void *arg)
{
   auto *p_id = static_cast<zu_instance_id_t *>(arg);
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_DEBUG(69, "svd_ndx %d: called", ndx);
   VMIOF_DiskIO *io = nullptr;
   const VMIOF_Status st = VMIOF_DiskIOAlloc(p_id->disk_handle, p_id->heap, 1, &io);
   if (st != VMIOF_SUCCESS || io == nullptr) {
      ZU_LOG_ERR("svd_ndx %d: DiskIOAlloc failed", ndx);
      read_later(p_id);
      return 0;
   }
   io->flags = VMIOF_IO_READ;
   io->numElems = 1;
   io->offset = svd->sync_io_off;
   io->elems[0].addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(svd->sync_buf));
   io->elems[0].length = svd->sync_io_len;
   pthread_mutex_lock(&svd->li_state_mutex);
   // The abort check and setting sync_io_in_progress share one hold. Either the abort is seen
   // here, or close waits for this read's completion.
   if (abort_requested(p_id)) {
      pthread_mutex_unlock(&svd->li_state_mutex);
      ZU_LOG_INFO("svd_ndx %d: aborting sync", ndx);
      release_read(p_id, io);
      pthread_mutex_lock(&svd->li_state_mutex);
      zu_reset_and_signal(p_id, ZU_ABORT_TASK_SYNC);
      pthread_mutex_unlock(&svd->li_state_mutex);
      return 0;
   }
   svd->sync_io_in_progress = 1;
   pthread_mutex_unlock(&svd->li_state_mutex);
   VMIOF_Status sub = VMIOF_DiskIOCompletionCallbackSet(p_id->disk_handle, io, zu_sync_read_done_cb, p_id);
   if (sub == VMIOF_SUCCESS) {
      sub = VMIOF_DiskIOSubmit(p_id->disk_handle, io);
   }
   if (sub != VMIOF_SUCCESS) {
      ZU_LOG_ERR("svd_ndx %d: submitting the sync read at off %llu failed, error %d", ndx,
                 static_cast<ull>(svd->sync_io_off), sub);
      VMIOF_DiskIOFree(io);
      // Unlike an allocation failure, sync_io_in_progress is already set here, so zu_sync_delay
      // clears it (clear_io) in the same hold as its abort check. If the timer cannot be armed,
      // the sync ends in no-op mode.
      svd->synced_blocks -= regions_in(svd->sync_io_len);
      zu_unquiesce_svd_region(svd);
      zu_sync_delay(p_id, ZU_SYNC_RETRY_US, true, false);
      return 0;
   }
   ZU_LOG_DEBUG(71, "svd_ndx %d: returning", ndx);
   return 0;
}

VMIOF_Status zu_sync_read_done_cb(VMIOF_DiskHandle, VMIOF_DiskIO *io, void *data, VMIOF_Status status)
{
   auto *p_id = static_cast<zu_instance_id_t *>(data);
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_DEBUG(64, "svd_ndx %d: called", ndx);
   pthread_mutex_lock(&svd->li_state_mutex);
   // An abort found here wins over any status, success included, and the read's data are dropped.
   const bool aborted = abort_requested(p_id);
   pthread_mutex_unlock(&svd->li_state_mutex);
   if (aborted) {
      ZU_LOG_INFO("svd_ndx %d: aborting sync", ndx);
      release_read(p_id, io);
      // Last: close waits for sync_io_in_progress before it frees the disk.
      pthread_mutex_lock(&svd->li_state_mutex);
      svd->sync_io_in_progress = 0;
      zu_reset_and_signal(p_id, ZU_ABORT_TASK_SYNC);
      pthread_mutex_unlock(&svd->li_state_mutex);
      return VMIOF_SUCCESS;
   }
   if (zu_test_hook_present(ZU_HOOK_INJECT_RESV_CONFLICT)) {
      // The hook overrides every status, success included, so each read takes the retry path
      // below.
      status = 26;
      ZU_LOG_INFO("emulating reservation conflict err");
   }
   if (status != VMIOF_SUCCESS && !retryable(status)) {
      return give_up(p_id, io, status);
   }
   if (status != VMIOF_SUCCESS) {
      ZU_LOG_ERR("svd_ndx %d: read failed, err %d at off %llu", ndx, status, static_cast<ull>(svd->sync_io_off));
      const uint64_t now = zu_sync_now_secs();
      // Retries are bounded by time from the first failure. With a first failure at 1000 s, a
      // failure at 1300 s still retries and one at 1301 s gives up. Only a successful read clears
      // sync_first_failure_time.
      if (svd->sync_first_failure_time != 0 && now > svd->sync_first_failure_time + ZU_SYNC_GIVE_UP_SECS) {
         return give_up(p_id, io, status);
      }
      // Rewinds synced_blocks to the run's first region, so the walker issues the same run after
      // the delay.
      svd->synced_blocks -= regions_in(svd->sync_io_len);
      if (svd->sync_first_failure_time == 0) {
         svd->sync_first_failure_time = now;
      }
      ZU_LOG_INFO("svd_ndx %d: re-reading the block at off %llu delay = %lu", ndx,
                  static_cast<ull>(svd->sync_io_off), static_cast<unsigned long>(ZU_SYNC_RETRY_US));
      continue_sync(p_id, io, ZU_SYNC_RETRY_US);
      return VMIOF_SUCCESS;
   }
   svd->sync_first_failure_time = 0;
   ZU_LOG_DEBUG(65, "svd_ndx %d: sending sync IO to daemon", ndx);
   int r = zu_send_io_to_daemon(p_id, io);
   if (r != 0) {
      ZU_LOG_WARN("svd_ndx %d: sync IO send to daemon failed, err %d", ndx, r);
   } else {
      r = account_read(p_id);
   }
   if (r != 0) {
      send_failed(p_id, io, r);
      return VMIOF_SUCCESS;
   }
   continue_sync(p_id, io, ZU_SYNC_DELAY_US);
   return VMIOF_SUCCESS;
}

void zu_sync_delay(zu_instance_id_t *p_id, uint64_t period_us, bool clear_io, bool run_on_failure)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   pthread_mutex_lock(&svd->li_state_mutex);
   if (clear_io) {
      svd->sync_io_in_progress = 0;
   }
   if (abort_requested(p_id)) {
      ZU_LOG_INFO("svd_ndx %d: aborting sync", ndx);
      zu_reset_and_signal(p_id, ZU_ABORT_TASK_SYNC);
      pthread_mutex_unlock(&svd->li_state_mutex);
      return;
   }
   // Lock order is li_state_mutex, then sync_timer_mutex. The flag is raised before the add, and
   // both flag and handle change under both locks, so a state change never sees the flag without
   // the handle.
   pthread_mutex_lock(&p_id->sync_timer_mutex);
   p_id->is_sync_delay_timer_set = 1;
   const VMIOF_Status st = VMIOF_TimerAdd(period_us, zu_sync_timer, p_id, &p_id->sync_timer);
   if (st != VMIOF_SUCCESS) {
      p_id->sync_timer = nullptr;
      p_id->is_sync_delay_timer_set = 0;
   }
   pthread_mutex_unlock(&p_id->sync_timer_mutex);
   pthread_mutex_unlock(&svd->li_state_mutex);
   if (st == VMIOF_SUCCESS) {
      return;
   }
   ZU_LOG_ERR("svd_ndx %d: failed to setup timer, error (%d)", ndx, st);
   // When clear_io was set, sync_io_in_progress is already cleared above, so zu_sync_end is called
   // without clear_io.
   if (run_on_failure) {
      zu_sync_start_read_io(p_id);
   } else {
      ZU_REQUEST_NOOP(p_id);
      zu_sync_end(p_id, false);
   }
}

void zu_sync_timer(void *data)
{
   auto *p_id = static_cast<zu_instance_id_t *>(data);
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_DEBUG(61, "svd_ndx %d: checking SHM for sync IO", ndx);
   if (!zu_sync_ring_has_room()) {
      ZU_LOG_DEBUG(63, "svd_ndx %d: sync_timer returning", ndx);
      return;  // again after the period
   }
   // A non-null handle means this timer is still armed. It is removed and cleared under
   // sync_timer_mutex before the walker runs, so it cannot fire again during the walk.
   pthread_mutex_lock(&p_id->sync_timer_mutex);
   VMIOF_TimerHandle timer = p_id->sync_timer;
   if (timer != nullptr) {
      VMIOF_TimerRemove(timer);  // its own timer: returns at once
      p_id->sync_timer = nullptr;
      p_id->is_sync_delay_timer_set = 0;
      pthread_mutex_unlock(&p_id->sync_timer_mutex);
      ZU_LOG_DEBUG(62, "svd_ndx %d: SHM available for sync IO", ndx);
      zu_sync_start_read_io(p_id);
   } else if (p_id->is_sync_delay_timer_set == 0) {
      pthread_mutex_unlock(&p_id->sync_timer_mutex);
      ZU_LOG_INFO("svd_ndx %d: sync timer canceled", ndx);
   } else {
      // A set flag without a handle is not a state zu_sync_delay leaves; it is asserted and no-op
      // mode is requested.
      pthread_mutex_unlock(&p_id->sync_timer_mutex);
      ZU_LOG_ASSERT("svd_ndx %d: is_sync_delay_timer_set is not false", ndx);
      ZU_REQUEST_NOOP(p_id);
   }
   ZU_LOG_DEBUG(63, "svd_ndx %d: sync_timer returning", ndx);
}
