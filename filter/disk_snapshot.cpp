// Snapshots and VM migrations: the pause for the event, its record in the
// sidecar header, and the timer that reports the drain of the held writes.
#include <cstring>

#include "common/debug.h"
#include "filter/disk_events.h"
#include "filter/disk_ops.h"
#include "filter/flow/io_tap.h"
#include "filter/flow/li_state.h"
#include "filter/sidecar_hdr.h"
#include "filter/thread_mark.h"

namespace {

using ull = unsigned long long;

const char *const kSnapshotPhases[] = {"PREPARE", "NOTIFY", "FAIL"};
const char *const kMigrationPhases[] = {"PREPARE", "FAIL"};

// The name of phase (1-based), null for a phase the table does not have.
template <size_t N>
const char *phase_name(const char *const (&names)[N], uint32_t phase)
{
   return phase >= 1 && phase <= N ? names[phase - 1] : nullptr;
}

void *handle_of(VMIOF_DiskHandle disk)
{
   return static_cast<void *>(disk);
}

// The common guards of the events: the instance, or null with *result set.
zu_instance_id_t *event_instance(VMIOF_DiskHandle disk, VMIOF_Status *result)
{
   zu_disk_pass why;
   zu_instance_id_t *p_id = zu_disk_guard(disk, ZU_GUARD_ASSERT_MISSING, &why);
   *result = zu_disk_pass_status(why);
   return p_id;
}

uint64_t pending_ios(zu_instance_id_t *p_id)
{
   return zu_wait_io_cnt(p_id->p_svd_ctxt);
}

// Take the timer out of the record (mutex held); the caller removes it once
// the mutex is released.
VMIOF_TimerHandle take_timer_locked(zu_event_progress_t *progress)
{
   VMIOF_TimerHandle timer = progress->timer_handle;
   progress->timer_handle = nullptr;
   return timer;
}

void remove_timer(VMIOF_TimerHandle timer)
{
   if (timer != nullptr) {
      VMIOF_TimerRemove(timer);
   }
}

// A timer call inside the host's progress or completion function.  The host
// may answer FAIL, PREPARE again or close the disk from inside it: those do
// not wait for the call they are part of, and a close frees the record under
// it.
struct ProgressCall {
   zu_event_progress_t *progress;
   bool record_freed;
};

// The call on this thread, if any.
zu_thread_mark<ProgressCall> progress_call_mark("an event progress call");

// End the event's reports (mutex held): no completion starts after this, and
// a call inside the host's functions on another thread has returned (the
// wait releases the mutex).  The timer is taken out for the caller to remove
// once the mutex is released.
VMIOF_TimerHandle end_reports_locked(zu_event_progress_t *progress, bool freeing)
{
   progress->serial++;
   VMIOF_TimerHandle timer = take_timer_locked(progress);
   ProgressCall *own = progress_call_mark.get();
   uint32_t mine = 0;
   if (own != nullptr && own->progress == progress) {
      own->record_freed = own->record_freed || freeing;
      mine = 1;
   }
   if (progress->calls > mine) {
      // Counted calls belong to an armed record: p_id is set.
      ZU_LOG_INFO("handle %p: waiting for the host's event progress call to return",
                  static_cast<void *>(progress->p_id->disk_handle));
      while (progress->calls > mine) {
         pthread_cond_wait(&progress->calls_done, &progress->mutex);
      }
   }
   return timer;
}

// Fill the record and arm its timer; mutex held.  0 or the host's status.
VMIOF_Status arm_progress_locked(zu_instance_id_t *p_id, zu_event_progress_t *progress, uint64_t pending,
                                 VMIOF_EventProgressFn progressFunc, VMIOF_EventCompletionFn completionFunc)
{
   progress->progressFunc = progressFunc;
   progress->completionFunc = completionFunc;
   progress->pending_at_start = static_cast<int64_t>(pending);
   progress->last_pct = 0;
   progress->p_id = p_id;
   const VMIOF_Status st =
      VMIOF_TimerAdd(ZU_EVENT_PROGRESS_PERIOD_US, zu_event_progress_timer_cb, progress, &progress->timer_handle);
   if (st != VMIOF_SUCCESS) {
      progress->timer_handle = nullptr;
   }
   return st;
}

// What the snapshot's and the migration's PREPARE record, and how their
// lines name them.
struct PreparedEvent {
   uint32_t event;                                  // recorded in the header
   VMIOF_Status (*write_hdr)(zu_instance_id_t *);   // with or without the log's mutex; header mutex held
   const char *timer;                               // "Can't create <timer> progress timer"
   const char *progress;                            // "Timer to report <progress> progress started"
   const char *sidecar;                             // the sidecar a failed header write names
};

const PreparedEvent kSnapshotPrepare = {SNAPSHOT, zu_sidecar_hdr_write_locked, "snapshot", "snap", "config"};
const PreparedEvent kMigrationPrepare = {MIGRATE, zu_sidecar_hdr_write_direct_locked, "migration", "migration",
                                         "active"};

// Arm the progress timer and record the event; a header that cannot be
// written takes the timer out again, so that no tick reports an event the
// host was told failed.  VMIOF_ASYNC, or the failing status.
VMIOF_Status start_progress(zu_instance_id_t *p_id, zu_event_progress_t *progress, uint64_t pending,
                            VMIOF_EventProgressFn progressFunc, VMIOF_EventCompletionFn completionFunc,
                            const PreparedEvent &ev)
{
   pthread_mutex_lock(&progress->mutex);
   const VMIOF_Status st = arm_progress_locked(p_id, progress, pending, progressFunc, completionFunc);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("Can't create %s progress timer (%d)", ev.timer, st);
      pthread_mutex_unlock(&progress->mutex);
      return st;
   }
   ZU_LOG_INFO("Timer to report %s progress started", ev.progress);
   VMIOF_Status w;
   {
      const ZuSidecarHdrLock lock(p_id);
      p_id->sidecar_hdr->event = ev.event;
      w = ev.write_hdr(p_id);
   }
   if (w != VMIOF_SUCCESS) {
      ZU_LOG_ERR("updating %s sidecar event failed (%d)", ev.sidecar, w);
      VMIOF_TimerHandle timer = take_timer_locked(progress);
      pthread_mutex_unlock(&progress->mutex);
      remove_timer(timer);
      return w;
   }
   pthread_mutex_unlock(&progress->mutex);
   ZU_LOG_INFO("returning ASYNC");
   return VMIOF_ASYNC;
}

// The pause disconnects from the daemon; until it has run, a connection
// attempt or a stuck exchange ahead of it on the handshake work group ends at
// once, so that the host learns of the pause whatever the daemon does.
void request_event_pause(zu_instance_id_t *p_id)
{
   zu_li_event_pause_async(p_id);
}

VMIOF_Status snapshot_prepare(VMIOF_DiskHandle disk, zu_instance_id_t *p_id, const VMIOF_DiskSnapshotInfo *info)
{
   void *h = handle_of(disk);
   zu_event_progress_t *progress = &p_id->snap_progress;
   // A second PREPARE must not leave the first one's timer running unseen:
   // close would no longer find it, and it would tick on a freed instance.
   zu_event_progress_end(progress, false);
   request_event_pause(p_id);
   const uint64_t pending = pending_ios(p_id);
   ZU_LOG_INFO("handle %p: pendingIOs %llu", h, static_cast<ull>(pending));
   if (info->completionFunc != nullptr) {
      return start_progress(p_id, progress, pending, info->progressFunc, info->completionFunc, kSnapshotPrepare);
   }
   pthread_mutex_lock(&progress->mutex);
   progress->timer_handle = nullptr;
   const VMIOF_Status w = zu_sidecar_hdr_update(p_id, [](ZU_SIDECAR &hdr) { hdr.event = SNAPSHOT; });
   pthread_mutex_unlock(&progress->mutex);
   if (w != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: updating config sidecar failed (%d)", h, w);
      return w;
   }
   if (pending == 0) {
      ZU_LOG_INFO("handle %p: completionFunc=NULL and pendingIOs=0, disk_snapshot returning SUCCESS", h);
      return VMIOF_SUCCESS;
   }
   ZU_LOG_ERR("handle %p: completionFunc=NULL and pendingIOs=%llu, disk_snapshot returning FAILURE", h,
              static_cast<ull>(pending));
   return VMIOF_FAILURE;
}

// NOTIFY, and the end of FAIL.
VMIOF_Status snapshot_created(VMIOF_DiskHandle disk, zu_instance_id_t *p_id)
{
   ZU_LOG_INFO("handle %p: snapshot created", handle_of(disk));
   const VMIOF_Status st = zu_sidecar_hdr_update_direct(p_id, [](ZU_SIDECAR &hdr) { hdr.event = ZU_EVENT_NONE; });
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("updating config sidecar event failed (%d)", st);
   }
   return st;
}

VMIOF_Status migration_prepare(zu_instance_id_t *p_id, const VMIOF_VmMigrationInfo *info)
{
   zu_event_progress_t *progress = &p_id->migr_progress;
   zu_event_progress_end(progress, false);  // as for a second snapshot PREPARE
   request_event_pause(p_id);
   const uint64_t pending = pending_ios(p_id);
   return start_progress(p_id, progress, pending, info->progressFunc, info->completionFunc, kMigrationPrepare);
}

VMIOF_Status migration_fail(zu_instance_id_t *p_id)
{
   zu_event_progress_t *progress = &p_id->migr_progress;
   ZU_LOG_ERR("Event ==> Migration failure event, cancelling timer");
   pthread_mutex_lock(&progress->mutex);
   VMIOF_TimerHandle timer = end_reports_locked(progress, false);
   const VMIOF_Status st = zu_sidecar_hdr_update_direct(p_id, [](ZU_SIDECAR &hdr) { hdr.event = ZU_EVENT_NONE; });
   pthread_mutex_unlock(&progress->mutex);
   remove_timer(timer);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("updating config sidecar event failed (%d)", st);
   }
   return st;
}

} // namespace

int32_t zu_event_progress_pct(int64_t *pending_at_start, int32_t last_pct, uint64_t n)
{
   if (*pending_at_start <= 0 || last_pct >= 100) {
      return 100;
   }
   const float drained = static_cast<float>(n) * 100.0f / static_cast<float>(*pending_at_start);
   const auto pct = static_cast<int32_t>(100.0f - drained);
   if (pct != 100 && pct < last_pct) {
      // More writes pending than the base allows: the current count now
      // stands for the last percentage reported, which is never taken back.
      *pending_at_start = static_cast<int64_t>(n * 100 / static_cast<uint64_t>(100 - last_pct));
      return last_pct;
   }
   return pct;
}

void zu_event_progress_timer_cb(void *data)
{
   auto *progress = static_cast<zu_event_progress_t *>(data);
   zu_instance_id_t *p_id = progress->p_id;
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   VMIOF_DiskHandle disk = p_id->disk_handle;
   pthread_mutex_lock(&svd->li_state_mutex);
   const uint32_t state = svd->li_state;
   const uint32_t pause_type = svd->pause_type;
   pthread_mutex_unlock(&svd->li_state_mutex);
   const uint64_t n = zu_wait_io_cnt(svd);

   pthread_mutex_lock(&progress->mutex);
   VMIOF_TimerHandle timer = progress->timer_handle;
   if (timer == nullptr) {
      pthread_mutex_unlock(&progress->mutex);
      return;
   }
   const int32_t pct = zu_event_progress_pct(&progress->pending_at_start, progress->last_pct, n);
   progress->last_pct = pct;
   VMIOF_EventProgressFn report = progress->progressFunc;
   VMIOF_EventCompletionFn complete = nullptr;
   if (n == 0 && state == LI_STATE_PAUSED && pause_type == PAUSE_EVENT) {
      VMIOF_TimerRemove(timer);  // its own timer: returns at once
      progress->timer_handle = nullptr;
      ZU_LOG_INFO("handle %p: event progress timer done.", static_cast<void *>(disk));
      complete = progress->completionFunc;
   }
   // The host's functions run without the record's mutex: a host that
   // answers the completion with FAIL at once must not find it held.  The
   // call is counted instead, so that FAIL and close wait for it.
   const uint32_t serial = progress->serial;
   progress->calls++;
   pthread_mutex_unlock(&progress->mutex);
   ProgressCall call = {progress, false};
   ProgressCall *outer = progress_call_mark.get();
   progress_call_mark.set(&call);
   if (report != nullptr) {
      report(disk, static_cast<uint32_t>(pct));
   }
   if (complete != nullptr && !call.record_freed) {
      // The host may have answered FAIL (or closed) meanwhile, from inside
      // the progress function or from another thread: then no completion.
      pthread_mutex_lock(&progress->mutex);
      if (progress->serial != serial) {
         complete = nullptr;
      }
      pthread_mutex_unlock(&progress->mutex);
      if (complete != nullptr) {
         complete(disk, VMIOF_SUCCESS);
      }
   }
   progress_call_mark.set(outer);
   if (!call.record_freed) {
      pthread_mutex_lock(&progress->mutex);
      progress->calls--;
      pthread_cond_broadcast(&progress->calls_done);
      pthread_mutex_unlock(&progress->mutex);
   }
   ZU_LOG_INFO("handle %p: completed IO percentage = %d", static_cast<void *>(disk), static_cast<int>(pct));
}

void zu_event_progress_end(zu_event_progress_t *progress, bool freeing)
{
   pthread_mutex_lock(&progress->mutex);
   VMIOF_TimerHandle timer = end_reports_locked(progress, freeing);
   pthread_mutex_unlock(&progress->mutex);
   remove_timer(timer);
}

extern "C" VMIOF_Status zu_disk_snapshot(VMIOF_DiskHandle disk, const VMIOF_DiskSnapshotInfo *info)
{
   void *h = handle_of(disk);
   ZU_LOG_INFO("handle %p: inside disk_snapshot", h);
   VMIOF_Status result;
   zu_instance_id_t *p_id = event_instance(disk, &result);
   if (p_id == nullptr) {
      return result;
   }
   const char *phase = info != nullptr ? phase_name(kSnapshotPhases, info->phase) : nullptr;
   if (phase == nullptr) {
      ZU_LOG_ERR("handle %p: unknown snapshot phase %u, refused", h, info != nullptr ? info->phase : 0u);
      return VMIOF_BAD_PARAM;
   }
   ZU_LOG_INFO("Event ==> Inside Snapshot, phase=%s, progressFunc=%p, completionFunc=%p", phase,
               reinterpret_cast<void *>(info->progressFunc), reinterpret_cast<void *>(info->completionFunc));
   switch (info->phase) {
   case VMIOF_SNAPSHOT_PREPARE:
      return snapshot_prepare(disk, p_id, info);
   case VMIOF_SNAPSHOT_FAIL:
      ZU_LOG_ERR("Event ==> Snapshot failure event, cancelling timer");
      zu_event_progress_end(&p_id->snap_progress, false);
      [[fallthrough]];
   default:
      if (const VMIOF_Status st = snapshot_created(disk, p_id); st != VMIOF_SUCCESS) {
         return st;
      }
      break;
   }
   ZU_LOG_INFO("handle %p: disk_snapshot returning SUCCESS", h);
   return VMIOF_SUCCESS;
}

extern "C" VMIOF_Status zu_vm_migration(VMIOF_DiskHandle disk, const VMIOF_VmMigrationInfo *info)
{
   void *h = handle_of(disk);
   const char *phase = info != nullptr ? phase_name(kMigrationPhases, info->phase) : nullptr;
   if (phase == nullptr) {
      ZU_LOG_ERR("handle %p: unknown vm_migration phase %u, refused", h, info != nullptr ? info->phase : 0u);
      return VMIOF_BAD_PARAM;
   }
   ZU_LOG_INFO("handle %p: inside vm_migration, info=%p, phase=%s", h, static_cast<const void *>(info), phase);
   VMIOF_Status result;
   zu_instance_id_t *p_id = event_instance(disk, &result);
   if (p_id == nullptr) {
      return result;
   }
   if (info->kind == VMIOF_MIGRATION_STORAGE) {
      ZU_LOG_INFO("Event ==> Inside sMigration Only, phase = %s", phase);
   } else if (info->kind == VMIOF_MIGRATION_VM) {
      ZU_LOG_INFO("Event ==> Inside xMigration, phase = %s", phase);
   }
   if (info->phase == VMIOF_MIGRATION_PREPARE) {
      return migration_prepare(p_id, info);
   }
   if (const VMIOF_Status st = migration_fail(p_id); st != VMIOF_SUCCESS) {
      return st;
   }
   ZU_LOG_INFO("handle %p: vm_migration returning SUCCESS", h);
   return VMIOF_SUCCESS;
}
