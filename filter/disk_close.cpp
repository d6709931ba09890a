// Close and detach: the LI closed, background work drained, the records
// freed or the sidecars deleted.
#include <unistd.h>

#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/disk_events.h"
#include "filter/flow/quiesce.h"
#include "filter/disk_ops.h"
#include "filter/host_alert.h"
#include "filter/noop_mode.h"
#include "filter/li_business.h"
#include "filter/sidecar_hdr.h"

namespace {

// Sleep between two looks at a sync read in flight, and how often the wait
// is logged.
constexpr useconds_t kWaitStepUs = 10000;
// With 10000 µs steps, logging every 100 passes gives about one line per second of waiting, and
// pass 0 logs at once.
constexpr int kWaitLogEvery = 100;

// Polls sync_io_in_progress under li_state_mutex until it is zero, with no time limit; the
// completion line appears only if it had to wait.
void wait_sync_io(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   void *h = static_cast<void *>(p_id->disk_handle);
   int pass = 0;
   for (;;) {
      pthread_mutex_lock(&svd->li_state_mutex);
      const bool busy = svd->sync_io_in_progress != 0;
      pthread_mutex_unlock(&svd->li_state_mutex);
      if (!busy) {
         break;
      }
      if (pass % kWaitLogEvery == 0) {
         ZU_LOG_INFO("handle %p svd_ndx %d: waiting for sync IO to complete", h, zu_svd_ndx(p_id));
      }
      pass++;
      usleep(kWaitStepUs);
   }
   if (pass > 0) {
      ZU_LOG_INFO("handle %p svd_ndx %d: sync IO completed", h, zu_svd_ndx(p_id));
   }
}

// Closes each sidecar handle that is still set; a handle is cleared only when its close succeeds,
// so one that fails keeps its value.
void close_sidecars(zu_instance_id_t *p_id)
{
   for (int i = 0; i < ZU_N_SIDECARS; i++) {
      VMIOF_SidecarHandle &hdl = p_id->sidecar_hdl[i];
      if (hdl == nullptr) {
         continue;
      }
      const VMIOF_Status st = VMIOF_DiskSidecarClose(hdl);
      if (st == VMIOF_SUCCESS) {
         ZU_LOG_INFO("Closed sidecar#%d", i + 1);
         hdl = nullptr;
      } else {
         ZU_LOG_ERR("Closing sidecar#%d failed with error (%d)", i + 1, st);
      }
   }
}

} // namespace

// Shuts down the instance's LI without freeing its records, and returns 0 on every path. Private
// data 0 (already freed), ZU_NOOP_MARK and an instance already detached all end it early. Business
// close runs only at stun level 0. Then come the detach mark, the wait for sync reads, the
// work-group drain, the no-op timer and quiesce work, the work-group free, the stopped state, the
// progress events, the header's clean_close_count, and last the sidecar closes.
int zu_li_close(VMIOF_DiskHandle disk, uint32_t is_detach)
{
   void *h = static_cast<void *>(disk);
   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(disk);
   if (priv == 0) {
      ZU_LOG_INFO("handle=%p: It seems the LI resources have already been freed", h);
      return 0;
   }
   if (priv == ZU_NOOP_MARK) {
      ZU_LOG_INFO("handle %p: LI is in no-op mode", h);
      return 0;
   }
   auto *p_id = reinterpret_cast<zu_instance_id_t *>(priv);
   if (zu_detach_called(p_id)) {
      ZU_LOG_PASSTHRU(disk);
      return 0;
   }
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;

   // The level is read once, and the same value later decides whether the header is written.
   pthread_mutex_lock(&p_id->stun_mutex);
   const int32_t level = p_id->stunLevel;
   pthread_mutex_unlock(&p_id->stun_mutex);
   ZU_LOG_INFO("handle=%p svd_ndx %d: stunLevel=%d", h, zu_svd_ndx(p_id), level);
   if (level == 0) {
      zu_li_close_for_business(p_id, is_detach);
   }
   if (is_detach != 0) {
      // At any stun level: from now on nothing touches the sidecars being
      // deleted, and close does not run this again.
      pthread_mutex_lock(&svd->svd_io_mutex);
      zu_detach_called_set(p_id);
      pthread_mutex_unlock(&svd->svd_io_mutex);
   }
   // Runs at any stun level and after the detach mark, so nothing below is torn down while a sync
   // read is in flight.
   wait_sync_io(p_id);

   // The groups are drained before a pending no-op request is settled (its
   // pause runs on the handshake group), and freed only after: a no-op tick
   // must never find them gone.
   for (VMIOF_WorkGroupHandle wg : {p_id->drl_wg, p_id->handshake_wg}) {
      if (wg != nullptr) {
         VMIOF_WorkGroupWait(wg);
      }
   }
   zu_end_li_mode_noop_timer(disk, p_id);
   // A disk never opened for business may still have quiesce work (a no-op
   // request pauses the LI): none of it may outlive the instance.
   zu_quiesce_close_signal(p_id);
   zu_quiesce_close_drain(p_id);
   for (VMIOF_WorkGroupHandle *wg : {&p_id->drl_wg, &p_id->handshake_wg}) {
      if (*wg != nullptr) {
         // The handles are nulled so the instance no longer names freed groups.
         VMIOF_WorkGroupFree(*wg);
         *wg = nullptr;
      }
   }
   // Every write this open let pass untracked is on the disk now: the sync
   // map is set to the used extents, which hold them all, so the next healthy
   // open sends the whole disk (the mark made at the switch covered every
   // region, used or not).
   if (zu_li_mode(p_id) == LI_NOOP && (p_id->open_flags & VMIOF_OPEN_READ_ONLY) == 0 && is_detach == 0) {
      zu_li_change_state_to_stopped(p_id);
   }
   // Nothing reports to the host once the records are freed.
   zu_event_progress_end(&p_id->snap_progress, true);
   zu_event_progress_end(&p_id->migr_progress, true);
   ZU_LOG_INFO("svd_ndx %d: cleanup done", zu_svd_ndx(p_id));

   if (p_id->sidecar_hdl[0] != nullptr) {
      ZU_LOG_INFO("have config sidecar hdl");
      // A stunned or read-only open leaves the header untouched; otherwise clean_close_count is
      // raised through zu_sidecar_hdr_update_direct, and a failure is only logged.
      if (level == 0 && (p_id->open_flags & VMIOF_OPEN_READ_ONLY) == 0) {
         ZU_LOG_INFO("config sidecar write");
         const VMIOF_Status st =
            zu_sidecar_hdr_update_direct(p_id, [](ZU_SIDECAR &hdr) { hdr.clean_close_count++; });
         if (st != VMIOF_SUCCESS) {
            ZU_LOG_ERR("Writing to config sidecar failed  with error (%d)", st);
         }
      }
   }
   close_sidecars(p_id);
   ZU_LOG_INFO("svd_ndx %d, handle %p: sidecars closed and LI close done, returning SUCCESS", zu_svd_ndx(p_id), h);
   return 0;
}

// Frees what an instance owns on its heap: the header copy, the DRL table, the DRL, the SVD
// context with its sub-context, and the CG context. It also destroys the instance's mutexes. It
// frees neither the instance nor the heap; zu_disk_close does that afterwards.
void zu_free_instance_records(zu_instance_id_t *p_id)
{
   VMIOF_HeapHandle heap = p_id->heap;
   if (p_id->sidecar_hdr != nullptr) {
      VMIOF_HeapFree(heap, p_id->sidecar_hdr);
      p_id->sidecar_hdr = nullptr;
   }
   if (p_id->p_drltbl != nullptr) {
      VMIOF_HeapFree(heap, p_id->p_drltbl);
      p_id->p_drltbl = nullptr;
   }
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   if (svd != nullptr) {
      zu_drl_t *drl = zu_svd_drl(svd);
      if (drl != nullptr) {
         zu_dbdrl_destroy(heap, drl);
         zu_svd_drl_publish(svd, nullptr);
      }
      zu_free_svd_sub_context(p_id);
      pthread_mutex_destroy(&svd->li_state_mutex);
      pthread_mutex_destroy(&svd->conn_mutex);
      VMIOF_HeapFree(heap, svd);
      p_id->p_svd_ctxt = nullptr;
   }
   if (p_id->p_cg_ctxt != nullptr) {
      zu_free_cg_sub_context(p_id->p_cg_ctxt, heap);
      VMIOF_HeapFree(heap, p_id->p_cg_ctxt);
      p_id->p_cg_ctxt = nullptr;
   }
   for (zu_event_progress_t *progress : {&p_id->snap_progress, &p_id->migr_progress}) {
      pthread_mutex_destroy(&progress->mutex);
   }
   pthread_mutex_destroy(&p_id->noop_mutex);
   pthread_mutex_destroy(&p_id->noop_mark_mutex);
   pthread_mutex_destroy(&p_id->stun_mutex);
   pthread_mutex_destroy(&p_id->sync_timer_mutex);
   pthread_mutex_destroy(&p_id->sidecar_hdr_mutex);
}

// Closes the LI, then, for a real instance, drops the global open count and tears the instance
// down. The log reload timer goes when the count reaches zero, the private data is cleared, and
// then the records, the instance and last its heap are freed. The result is zu_li_close's, which
// is 0 on every path.
VMIOF_Status zu_disk_close(VMIOF_DiskHandle disk)
{
   void *h = static_cast<void *>(disk);
   ZU_LOG_INFO("handle %p: inside disk_close ", h);
   const int res = zu_li_close(disk, 0);
   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(disk);
   if (priv == 0) {
      ZU_LOG_INFO("handle %p: disk_close returning due to pid is NULL, res %d", h, res);
      return res;
   }
   if (priv == ZU_NOOP_MARK) {
      ZU_LOG_INFO("handle %p: disk_close returning due to we are in NOOP, res %d", h, res);
      return res;
   }
   auto *p_id = reinterpret_cast<zu_instance_id_t *>(priv);
   zu_end_li_mode_noop_timer(disk, p_id);

   VMIOF_TimerHandle reload = nullptr;
   pthread_mutex_lock(&zu_li_open_lock);
   zu_li_open_cnt--;
   if (zu_li_open_cnt < 0) {
      ZU_LOG_ASSERT("zu_li_open_cnt = %d", zu_li_open_cnt);
   }
   // The timer handle is taken out under the lock and removed after the lock is released, so only
   // one closer removes it.
   if (zu_li_open_cnt <= 0 && zu_li_log_timer_handlep != nullptr) {
      ZU_LOG_INFO("handle %p: removing log reload timer", h);
      reload = zu_li_log_timer_handlep;
      zu_li_log_timer_handlep = nullptr;
   }
   const int32_t count = zu_li_open_cnt;
   pthread_mutex_unlock(&zu_li_open_lock);
   if (reload != nullptr) {
      VMIOF_TimerRemove(reload);
   }

   // Cleared before the free, so a later zu_li_close reads 0 and stops at once instead of using
   // freed memory.
   VMIOF_DiskFilterPrivateDataSet(disk, 0);
   // Kept aside because the instance itself is allocated from this heap and is freed before it.
   VMIOF_HeapHandle heap = p_id->heap;
   zu_free_instance_records(p_id);
   VMIOF_HeapFree(heap, p_id);
   VMIOF_HeapDestroy(heap);
   ZU_LOG_INFO("handle %p: disk_close returning, res %d, li open count %d", h, res, count);
   return res;
}

// Closes the LI in detach mode and raises a detached alert unless the host is deleting the disk.
// It then deletes every sidecar key from 1 to ZU_N_SIDECARS, logging each failure, and returns
// success whatever happens. A null info counts as no flags.
VMIOF_Status zu_disk_detach(VMIOF_DiskHandle disk, const VMIOF_DiskDetachInfo *info)
{
   void *h = static_cast<void *>(disk);
   const VMIOF_DiskDetachInfo none = {};
   if (info == nullptr) {
      info = &none;
   }
   ZU_LOG_INFO("handle %p: inside disk_detach", h);
   zu_instance_id_t *p_id = zu_disk_instance(disk);
   // zu_li_close with is_detach set marks the instance under svd_io_mutex, so a second detach
   // returns here.
   if (p_id != nullptr && zu_detach_called(p_id)) {
      ZU_LOG_INFO("handle %p: disk_detach skipping", h);
      return VMIOF_SUCCESS;
   }
   zu_li_close(disk, 1);
   if (p_id != nullptr) {
      if ((info->flags & VMIOF_DETACH_DELETE) == 0) {
         zu_uuid_t vm_uuid;
         // When the VM's uuid cannot be obtained, no alert is raised and only an error is logged.
         if (zu_alert_vm_uuid(p_id, &vm_uuid) == VMIOF_SUCCESS) {
            zu_raise_alert(ZU_ALERT_DETACHED, &vm_uuid, ZU_ALERT_KIND, disk);
         } else {
            ZU_LOG_ERR("handle %p: vm_uuid can not be obtained", h);
         }
      } else {
         ZU_LOG_INFO("handle %p: not raising filter detach alert", h);
      }
   }
   char flags[ZU_FLAGS_TEXT_LEN];
   ZU_LOG_INFO("detachInfo: flags=%d (%s), ProgressFunc=%p completionFunc=%p", static_cast<int>(info->flags),
               disk_detach_flags_to_string(info->flags, flags), reinterpret_cast<void *>(info->progressFunc),
               reinterpret_cast<void *>(info->completionFunc));
   for (int key = 1; key <= ZU_N_SIDECARS; key++) {
      const VMIOF_Status st = VMIOF_DiskSidecarDelete(disk, static_cast<VMIOF_SidecarKey>(key));
      if (st == VMIOF_SUCCESS) {
         ZU_LOG_INFO("Deleted sidecar#%d successfully", key);
      } else {
         ZU_LOG_ERR("Could not delete sidecar#%d %d.", key, st);
      }
   }
   ZU_LOG_INFO("handle %p: disk_detach returning SUCCESS", h);
   return VMIOF_SUCCESS;
}

// Does nothing and reports success.
VMIOF_Status zu_disk_release(VMIOF_DiskHandle disk)
{
   (void)disk;
   return VMIOF_SUCCESS;
}
