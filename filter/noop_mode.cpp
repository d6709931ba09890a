// The no-op timer, the switch into no-op mode and its alert.
#include "filter/noop_mode.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/config/cg_state_file.h"
#include "common/config/datastore_files.h"
#include "common/debug.h"
#include "common/network/li_proto.h"
#include "filter/flow/li_state.h"
#include "filter/flow/quiesce.h"
#include "filter/host_alert.h"
#include "filter/dbdrl/drl_merge.h"
#include "filter/disk_ops.h"
#include "filter/sidecar_hdr.h"

std::atomic<const char *> noop_file{nullptr};
std::atomic<uint32_t> noop_line{0};

namespace {

zu_instance_id_t *instance_of(uintptr_t priv)
{
   return priv == 0 || priv == ZU_NOOP_MARK ? nullptr : reinterpret_cast<zu_instance_id_t *>(priv);
}

// Arm the timer unless it is armed: 0 (also when it was armed) or the host's
// status.
VMIOF_Status arm_noop_timer(zu_instance_id_t *p_id)
{
   VMIOF_Status st = VMIOF_SUCCESS;
   pthread_mutex_lock(&p_id->noop_mutex);
   if (p_id->noop_timer_handle == nullptr) {
      st = VMIOF_TimerAdd(ZU_NOOP_TIMER_PERIOD_US, zu_li_mode_noop_timer, p_id->disk_handle,
                          &p_id->noop_timer_handle);
      if (st != VMIOF_SUCCESS) {
         p_id->noop_timer_handle = nullptr;
      }
   }
   pthread_mutex_unlock(&p_id->noop_mutex);
   return st;
}

// The timer's handle, taken out under noop_mutex (null when none is armed).
VMIOF_TimerHandle take_timer(zu_instance_id_t *p_id)
{
   pthread_mutex_lock(&p_id->noop_mutex);
   VMIOF_TimerHandle timer = p_id->noop_timer_handle;
   p_id->noop_timer_handle = nullptr;
   pthread_mutex_unlock(&p_id->noop_mutex);
   return timer;
}

void remove_timer(zu_instance_id_t *p_id, VMIOF_TimerHandle timer)
{
   const VMIOF_Status st = VMIOF_TimerRemove(timer);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("svd_ndx %d: failed to reset noop timer, error (%d)", zu_svd_ndx(p_id), st);
   }
}

// The end of the drain: no-op mode and its alert, once.  A tick of the timer
// finishes only while the timer's handle is set: a close that took it first
// finishes the switch itself, so the alert is never raised twice.  The tick
// leaves the handle in place until its switch is done: a close that takes it
// meanwhile removes the timer, which waits for this tick, before it frees the
// instance.
void finish_noop(VMIOF_DiskHandle disk, zu_instance_id_t *p_id, bool from_timer)
{
   if (from_timer) {
      pthread_mutex_lock(&p_id->noop_mutex);
      const bool armed = p_id->noop_timer_handle != nullptr;
      if (armed) {
         p_id->noop_switching = 1;
      }
      pthread_mutex_unlock(&p_id->noop_mutex);
      if (!armed) {
         return;
      }
   }
   zu_set_li_mode_noop(disk);
   if (from_timer) {
      VMIOF_TimerHandle timer = take_timer(p_id);
      if (timer != nullptr) {
         remove_timer(p_id, timer);
      }
   }
}

bool noop_tick(VMIOF_DiskHandle disk, bool from_timer);

// How long a request whose timer could not be armed waits, on the handshake
// group, for the pause and the writes in flight before it finishes anyway.
constexpr int kDeferredPollMs = 10;
constexpr uint32_t kDeferredPolls = 1000;

struct DeferredNoop {
   VMIOF_DiskHandle disk;
   uint32_t polls;
};

// A request whose timer could not be armed, on the handshake work group: no
// lock of the requester is held here.  The pause it asks for runs as a
// quiesce task that may be queued on this group too, so each poll queues the
// next one behind it instead of waiting here; close waits for the group, so
// the polls are bounded.
void noop_request_deferred(void *data)
{
   auto *rec = static_cast<DeferredNoop *>(data);
   VMIOF_DiskHandle disk = rec->disk;
   zu_instance_id_t *p_id = instance_of(VMIOF_DiskFilterPrivateDataGet(disk));
   if (p_id == nullptr) {
      return;  // the instance is gone, and its heap with the record
   }
   if (rec->polls == 0) {
      const VMIOF_Status st = arm_noop_timer(p_id);
      if (st == VMIOF_SUCCESS) {
         VMIOF_HeapFree(p_id->heap, rec);
         return;
      }
      ZU_LOG_ERR("svd_ndx %d: failed to setup noop timer, error (%d)", zu_svd_ndx(p_id), st);
   }
   if (noop_tick(disk, false)) {
      VMIOF_HeapFree(p_id->heap, rec);
      return;
   }
   if (++rec->polls < kDeferredPolls) {
      usleep(kDeferredPollMs * 1000);
      if (VMIOF_WorkQueue(p_id->handshake_wg, noop_request_deferred, rec) == VMIOF_SUCCESS) {
         return;
      }
   }
   ZU_LOG_ERR("svd_ndx %d: writes still in flight, entering noop mode anyway", zu_svd_ndx(p_id));
   VMIOF_HeapFree(p_id->heap, rec);
   finish_noop(disk, p_id, false);
}

// Every region marked in the sync map before the disk's first untracked
// write, once per open: the mark is on the sidecar before li_mode lets a write
// pass, so a crash keeps it, and it covers regions written later (a mark of
// the used extents would miss a hole written afterwards).  The flag goes up
// before the chunks are written, so that no clean or merge narrows a chunk
// after the mark wrote it.  A disk opened read-only takes no writes, and a
// detached one's sidecars go: nothing to mark.
void mark_every_region(zu_instance_id_t *p_id)
{
   if (p_id->p_svd_ctxt == nullptr || (p_id->open_flags & VMIOF_OPEN_READ_ONLY) != 0 || zu_detach_called(p_id)) {
      return;
   }
   const int ndx = zu_svd_ndx(p_id);
   pthread_mutex_lock(&p_id->noop_mark_mutex);
   if (!zu_noop_sync_marked(p_id)) {
      std::atomic_ref<uint32_t>(p_id->noop_sync_marked).store(1, std::memory_order_release);
      const int r = zu_svd_set_sync_map_every_region(p_id);
      if (r == 0) {
         ZU_LOG_INFO("svd_ndx %d: every region marked in the sync map, writes now pass untracked", ndx);
      } else {
         ZU_LOG_ERR("svd_ndx %d: marking every region in the sync map failed, error %d; close tries again", ndx, r);
      }
   }
   pthread_mutex_unlock(&p_id->noop_mark_mutex);
}

} // namespace

void zu_noop_mark_grown(zu_instance_id_t *p_id)
{
   pthread_mutex_lock(&p_id->noop_mark_mutex);
   if (zu_noop_sync_marked(p_id)) {
      const int r = zu_svd_set_sync_map_every_region(p_id);
      if (r == 0) {
         ZU_LOG_INFO("svd_ndx %d: every region of the grown disk marked in the sync map", zu_svd_ndx(p_id));
      } else {
         ZU_LOG_ERR("svd_ndx %d: marking the grown disk's regions in the sync map failed, error %d; close tries "
                    "again",
                    zu_svd_ndx(p_id), r);
      }
   }
   pthread_mutex_unlock(&p_id->noop_mark_mutex);
}

namespace {

// The no-op alert, naming the VM as zu_alert_vm_uuid finds it.
void raise_noop_alert(VMIOF_DiskHandle disk, zu_instance_id_t *p_id)
{
   zu_uuid_t vm_uuid;
   if (zu_alert_vm_uuid(p_id, &vm_uuid) != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: vm_uuid can not be obtained", static_cast<void *>(disk));
      return;
   }
   zu_raise_alert(ZU_ALERT_NOOP, &vm_uuid, ZU_ALERT_KIND, disk);
}

} // namespace

void zu_set_li_mode_noop_timer(zu_instance_id_t *p_id, const char *file, uint32_t line)
{
   noop_file.store(file, std::memory_order_relaxed);
   noop_line.store(line, std::memory_order_relaxed);
   // A disk in no-op mode, or on its way there (an armed timer or a deferred
   // request), absorbs the request: a request made while close ends the
   // switch must not arm a second timer and raise a second alert.
   if (zu_li_mode(p_id) == LI_NOOP) {
      ZU_LOG_INFO("svd_ndx %d: already in or entering noop mode", zu_svd_ndx(p_id));
      return;
   }
   const VMIOF_Status st = arm_noop_timer(p_id);
   if (st == VMIOF_SUCCESS) {
      return;
   }
   ZU_LOG_ERR("svd_ndx %d: failed to setup noop timer, error (%d)", zu_svd_ndx(p_id), st);
   // The tick cannot run here: the caller may hold li_state_mutex, which the
   // tick takes.
   VMIOF_Status q = VMIOF_BAD_PARAM;
   if (p_id->handshake_wg != nullptr) {
      auto *rec = static_cast<DeferredNoop *>(VMIOF_HeapAllocate(p_id->heap, sizeof(DeferredNoop)));
      if (rec == nullptr) {
         q = VMIOF_NO_MEMORY;
      } else {
         *rec = DeferredNoop{p_id->disk_handle, 0};
         q = VMIOF_WorkQueue(p_id->handshake_wg, noop_request_deferred, rec);
         if (q != VMIOF_SUCCESS) {
            VMIOF_HeapFree(p_id->heap, rec);
         }
      }
   }
   if (q != VMIOF_SUCCESS) {
      ZU_LOG_ERR("svd_ndx %d: failed to defer noop request, error (%d); writes pass untracked",
                 zu_svd_ndx(p_id), q);
      zu_li_mode_set(p_id, LI_NOOP);
   }
}

namespace {

// One tick of the no-op timer; from_timer is false for the ticks a request
// whose timer could not be armed runs on the handshake work group.  Whether
// the disk is done (in no-op mode, or gone).
bool noop_tick(VMIOF_DiskHandle disk, bool from_timer)
{
   void *h = static_cast<void *>(disk);
   const char *file = noop_file.load(std::memory_order_relaxed);
   ZU_LOG_INFO("handle %p: zu_li_mode_noop_timer called file %s line %d", h, file != nullptr ? file : "",
               static_cast<int>(noop_line.load(std::memory_order_relaxed)));
   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(disk);
   if (priv == 0) {
      ZU_LOG_INFO("handle %p: instance data is already freed!!!", h);
      return true;
   }
   if (priv == ZU_NOOP_MARK) {
      ZU_LOG_INFO("handle %p: already in noop mode", h);
      return true;
   }
   auto *p_id = reinterpret_cast<zu_instance_id_t *>(priv);
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   if (svd == nullptr) {
      // No LI to pause and no write tracked.
      finish_noop(disk, p_id, from_timer);
      return true;
   }
   if (zu_li_mode(p_id) != LI_NOOP) {
      mark_every_region(p_id);
      zu_li_change_state_async(p_id, LI_STATE_PAUSED, PAUSE_EVENT, SYNCTYPE_NONE, 0);
   }
   zu_li_mode_set(p_id, LI_NOOP);

   const uint64_t io_cnt = zu_queue_cnt(&svd->iotrackq);
   pthread_mutex_lock(&svd->li_state_mutex);
   const uint32_t state = svd->li_state;
   const uint32_t pause_type = svd->pause_type;
   pthread_mutex_unlock(&svd->li_state_mutex);
   if (io_cnt == 0 && state == LI_STATE_PAUSED && pause_type == PAUSE_EVENT) {
      finish_noop(disk, p_id, from_timer);
      ZU_LOG_INFO("handle %p: zu_li_mode_noop_timer return", h);
      return true;
   }
   ZU_LOG_INFO("svd_ndx %d: waiting for pending IOs to finish, io_cnt %lld", zu_svd_ndx(p_id),
               static_cast<long long>(io_cnt));
   // The pause, and the writes held behind it, may wait for a quiesce whose
   // timer or work item failed (which asked for this mode).
   zu_quiesce_rearm(p_id);
   return false;
}

} // namespace

void zu_li_mode_noop_timer(void *data)
{
   noop_tick(static_cast<VMIOF_DiskHandle>(data), true);
}

void zu_set_li_mode_noop(VMIOF_DiskHandle disk)
{
   ZU_LOG_INFO("handle %p: setting qorin Filter to run in noop mode.", static_cast<void *>(disk));
   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(disk);
   if (priv == ZU_NOOP_MARK) {
      ZU_LOG_INFO("handle %p: already in noop mode", static_cast<void *>(disk));
      return;
   }
   zu_instance_id_t *p_id = instance_of(priv);
   if (p_id == nullptr) {
      VMIOF_DiskFilterPrivateDataSet(disk, ZU_NOOP_MARK);
   } else {
      mark_every_region(p_id);
      zu_li_mode_set(p_id, LI_NOOP);
   }
   raise_noop_alert(disk, p_id);
   ZU_LOG_INFO("handle %p: returning", static_cast<void *>(disk));
}

void zu_reset_li_mode_noop_timer(zu_instance_id_t *p_id)
{
   VMIOF_TimerHandle timer = take_timer(p_id);
   if (timer != nullptr) {
      remove_timer(p_id, timer);
   }
}

bool zu_end_li_mode_noop_timer(VMIOF_DiskHandle disk, zu_instance_id_t *p_id)
{
   pthread_mutex_lock(&p_id->noop_mutex);
   VMIOF_TimerHandle timer = p_id->noop_timer_handle;
   p_id->noop_timer_handle = nullptr;
   const bool switching = p_id->noop_switching != 0;
   pthread_mutex_unlock(&p_id->noop_mutex);
   if (timer == nullptr) {
      return false;
   }
   if (switching) {
      ZU_LOG_INFO("handle %p: a noop timer tick is switching the disk, waiting for it", static_cast<void *>(disk));
      remove_timer(p_id, timer);
      return true;
   }
   ZU_LOG_INFO("handle %p: noop timer is set, raising noop alert and resetting timer.", static_cast<void *>(disk));
   // A running tick, which now finds the handle gone, ends before the switch.
   remove_timer(p_id, timer);
   zu_set_li_mode_noop(disk);
   return true;
}

bool zu_is_li_mode_noop(VMIOF_DiskHandle disk)
{
   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(disk);
   zu_instance_id_t *p_id = instance_of(priv);
   return priv == ZU_NOOP_MARK || (p_id != nullptr && zu_li_mode(p_id) == LI_NOOP);
}

void zu_raise_noop_alert(VMIOF_DiskHandle disk, zu_instance_id_t *p_id)
{
   ZU_LOG_INFO("handle %p: raising noop alert.", static_cast<void *>(disk));
   raise_noop_alert(disk, p_id);
}

void zu_li_change_state_to_stopped(zu_instance_id_t *p_id)
{
   const int ndx = zu_svd_ndx(p_id);
   int lock_fd = -1;
   char vm[ZU_UUID_STR_LEN] = "";
   VMIOF_UUID raw;
   const VMIOF_Status st = VMIOF_VmUuidGet(&raw);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("VMIOF_VmUuidGet API failed with result %d", st);
   } else {
      zu_byte_uuid_to_string(raw.bytes, vm);
      lock_fd = zu_lock_cg_config(vm);
      if (lock_fd < 0) {
         ZU_LOG_ERR("failed to acquire the lock on CG config files");
      }
   }
   if (lock_fd >= 0) {
      char conf[ZU_HOST_PATH_MAX];
      if (zu_get_config_file(vm, nullptr, conf, sizeof conf) != 0) {
         ZU_LOG_ERR("failed to fetch the config file for vm uuid %s", vm);
      } else {
         ZU_LOG_INFO("CG conf file %s", conf);
         char disk[ZU_UUID_STR_LEN] = "";
         if (p_id->sidecar_hdr != nullptr) {
            zu_byte_uuid_to_string(p_id->sidecar_hdr->disk_uuid, disk);
         }
         ZU_LOG_WARN("svd_ndx %d: About to persist the noop state of the given VMDK. vm uuid %s disk uuid %s",
                     ndx, vm, disk);
         const int index = zu_get_vmdk_index(disk, conf);
         char state[4096];
         const size_t len = strlen(conf);
         if (index < 0) {
            ZU_LOG_ERR("svd_ndx %d: Failed to get the index of the given VMDK", ndx);
         } else if (len < 4 || len - 4 + strlen("state") + 1 > sizeof state) {
            ZU_LOG_ERR("svd_ndx %d: Insufficient buffer(file).", ndx);
         } else {
            snprintf(state, sizeof state, "%.*sstate", static_cast<int>(len - 4), conf);
            if (zu_update_ru_state(index, state) != 0) {
               ZU_LOG_ERR("svd_ndx %d: Updating the VMDK state failed!!!", ndx);
            }
         }
      }
   }
   const int r = zu_svd_set_sync_map(p_id);
   if (r == 0) {
      ZU_LOG_INFO("svd_ndx %d: set full syncmap", ndx);
   } else {
      ZU_LOG_ERR("svd_ndx %d: setting the syncmap failed. error %d", ndx, r);
   }
   if (lock_fd >= 0) {
      zu_unlock_cg_config(vm, lock_fd);
   }
}
