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
// may answer FAIL, PREPARE again or close a disk from inside it, for this
// record or for another one, and two calls on two timer threads may each
// answer the other's event at once: an end made from inside a call therefore
// waits for no other call.  It tells the calls it could not wait for what
// they must do instead (no completion, hands off a freed record, remove
// their own timer), through this record of the call, which lives on the
// call's stack.
struct ProgressCall {
   zu_event_progress_t *progress;
   VMIOF_TimerHandle timer;  // the timer this call is a tick of; null once it removed itself
   bool record_freed;        // close freed the record: the call touches it no more
   bool remove_timer;        // an end that could not wait for the call left it the timer's removal
   ProgressCall *outer;      // an enclosing call on the same thread
   ProgressCall *prev;
   ProgressCall *next;       // in `running`
};

// Every call of the process that is inside the host's functions, kept apart
// from the records so that a call can learn its record was freed.
// calls_mutex comes before a record's mutex; calls_done is signalled when a
// call leaves.
pthread_mutex_t calls_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t calls_done = PTHREAD_COND_INITIALIZER;
ProgressCall *running = nullptr;

// The innermost call on this thread, if any.
zu_thread_mark<ProgressCall> progress_call_mark("an event progress call");

void link_call(ProgressCall *call)
{
   call->prev = nullptr;
   call->next = running;
   if (running != nullptr) {
      running->prev = call;
   }
   running = call;
}

void unlink_call(ProgressCall *call)
{
   if (call->prev != nullptr) {
      call->prev->next = call->next;
   } else {
      running = call->next;
   }
   if (call->next != nullptr) {
      call->next->prev = call->prev;
   }
}

bool on_this_thread(const ProgressCall *call)
{
   for (const ProgressCall *m = progress_call_mark.get(); m != nullptr; m = m->outer) {
      if (m == call) {
         return true;
      }
   }
   return false;
}

// Whether a call of the record runs on another thread (calls_mutex held).
bool calls_elsewhere(const zu_event_progress_t *progress)
{
   for (const ProgressCall *c = running; c != nullptr; c = c->next) {
      if (c->progress == progress && !on_this_thread(c)) {
         return true;
      }
   }
   return false;
}

// Cancel the record's reports (its mutex held): no call decides on a
// completion after this, and no tick starts a new call.  The timer is taken
// out for end_calls.
VMIOF_TimerHandle cancel_reports_locked(zu_event_progress_t *progress)
{
   progress->serial++;
   return take_timer_locked(progress);
}

// After cancel_reports_locked, with no record mutex held: the calls of the
// record, then its timer.  A thread outside every call waits for the
// record's calls on other threads to return, so that none is left inside
// the host's functions.  A thread inside a call (the host answering from its
// own progress or completion function) waits for none: the host may be
// answering from another call at the same time, each for the other.  The
// calls it leaves running decide on no completion (the serial moved), touch
// the record no more when it is being freed, and a call of the taken timer
// removes it itself on its way out, which returns at once; no tick of that
// timer can come meanwhile.  h names the disk in the wait's line.
void end_calls(zu_event_progress_t *progress, VMIOF_TimerHandle timer, bool freeing, void *h)
{
   const bool inside_a_call = progress_call_mark.get() != nullptr;
   pthread_mutex_lock(&calls_mutex);
   if (!inside_a_call && calls_elsewhere(progress)) {
      ZU_LOG_INFO("handle %p: waiting for the host's event progress call to return", h);
      while (calls_elsewhere(progress)) {
         pthread_cond_wait(&calls_done, &calls_mutex);
      }
   }
   for (ProgressCall *c = running; c != nullptr; c = c->next) {
      if (c->progress != progress) {
         continue;
      }
      // Removed from its own call on this thread, it returns at once too.
      if (timer != nullptr && c->timer == timer && !on_this_thread(c)) {
         c->remove_timer = true;
         timer = nullptr;
      }
      if (freeing) {
         // The call touches the record no more, and a record made later at
         // the same address is no business of it.
         c->record_freed = true;
         c->progress = nullptr;
      }
   }
   if (timer == nullptr) {
      pthread_mutex_unlock(&calls_mutex);
      return;
   }
   // Without a call of it left running, a tick that starts now finds the
   // timer gone and returns at once.  A tick already started waits for
   // calls_mutex: it must not take a timer armed meanwhile (a PREPARE from
   // another thread) for its own and remove that one, which would wait for
   // that timer's tick, itself waiting for calls_mutex.
   progress->timer_removals++;
   pthread_mutex_unlock(&calls_mutex);
   remove_timer(timer);
   pthread_mutex_lock(&calls_mutex);
   progress->timer_removals--;
   pthread_mutex_unlock(&calls_mutex);
}

// The disk a record names, for its log lines (mutex held); null before the
// record was first armed.
void *record_disk_locked(const zu_event_progress_t *progress)
{
   return progress->p_id != nullptr ? static_cast<void *>(progress->p_id->disk_handle) : nullptr;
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
// attempt ahead of it on the handshake work group ends at once and a stuck
// exchange within the grace of sock_xfer.h, so that the host learns of the
// pause within seconds whatever the daemon does.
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
   void *h = record_disk_locked(progress);
   VMIOF_TimerHandle timer = cancel_reports_locked(progress);
   const VMIOF_Status st = zu_sidecar_hdr_update_direct(p_id, [](ZU_SIDECAR &hdr) { hdr.event = ZU_EVENT_NONE; });
   pthread_mutex_unlock(&progress->mutex);
   end_calls(progress, timer, false, h);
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

   ProgressCall call = {progress, nullptr, false, false, nullptr, nullptr, nullptr};
   // calls_mutex first: an end that takes the timer out then either finds
   // this call listed or is found by it, the timer gone.
   pthread_mutex_lock(&calls_mutex);
   pthread_mutex_lock(&progress->mutex);
   VMIOF_TimerHandle timer = progress->timer_handle;
   if (timer == nullptr || progress->timer_removals != 0) {
      pthread_mutex_unlock(&progress->mutex);
      pthread_mutex_unlock(&calls_mutex);
      return;
   }
   const int32_t pct = zu_event_progress_pct(&progress->pending_at_start, progress->last_pct, n);
   progress->last_pct = pct;
   VMIOF_EventProgressFn report = progress->progressFunc;
   VMIOF_EventCompletionFn complete = nullptr;
   if (n == 0 && state == LI_STATE_PAUSED && pause_type == PAUSE_EVENT) {
      VMIOF_TimerRemove(timer);  // its own timer: returns at once
      progress->timer_handle = nullptr;
      timer = nullptr;
      ZU_LOG_INFO("handle %p: event progress timer done.", static_cast<void *>(disk));
      complete = progress->completionFunc;
   }
   // The host's functions run without either mutex: a host that answers the
   // completion with FAIL at once must not find them held.  The call is
   // listed instead, so that FAIL and close can find it.
   call.timer = timer;
   const uint32_t serial = progress->serial;
   link_call(&call);
   pthread_mutex_unlock(&progress->mutex);
   pthread_mutex_unlock(&calls_mutex);

   call.outer = progress_call_mark.get();
   progress_call_mark.set(&call);
   if (report != nullptr) {
      report(disk, static_cast<uint32_t>(pct));
   }
   if (complete != nullptr) {
      // The host may have answered FAIL, PREPARE again or closed meanwhile,
      // from inside the progress function or from another thread: then no
      // completion.
      pthread_mutex_lock(&calls_mutex);
      if (call.record_freed) {
         complete = nullptr;
      } else {
         pthread_mutex_lock(&progress->mutex);
         if (progress->serial != serial) {
            complete = nullptr;
         }
         pthread_mutex_unlock(&progress->mutex);
      }
      pthread_mutex_unlock(&calls_mutex);
      if (complete != nullptr) {
         complete(disk, VMIOF_SUCCESS);
      }
   }
   progress_call_mark.set(call.outer);
   pthread_mutex_lock(&calls_mutex);
   unlink_call(&call);
   VMIOF_TimerHandle left = call.remove_timer ? call.timer : nullptr;
   pthread_cond_broadcast(&calls_done);
   pthread_mutex_unlock(&calls_mutex);
   // Its own timer, left to it by an end that could not wait for this call.
   remove_timer(left);
   ZU_LOG_INFO("handle %p: completed IO percentage = %d", static_cast<void *>(disk), static_cast<int>(pct));
}

void zu_event_progress_end(zu_event_progress_t *progress, bool freeing)
{
   pthread_mutex_lock(&progress->mutex);
   void *h = record_disk_locked(progress);
   VMIOF_TimerHandle timer = cancel_reports_locked(progress);
   pthread_mutex_unlock(&progress->mutex);
   end_calls(progress, timer, freeing, h);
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
