// Whole-disk quiesce: the task queue, its timer, worker and runner, and the
// release of held writes.
#include "filter/flow/quiesce.h"

#include <unistd.h>

#include "common/debug.h"
#include "filter/flow/io_tap.h"
#include "filter/flow/li_state.h"
#include "filter/noop_mode.h"

namespace {

bool has_flag(const zu_task_t *task, uint16_t flag)
{
   return (task->flags & flag) != 0;
}

void log_timer_failure(zu_instance_id_t *p_id, VMIOF_Status st)
{
   ZU_LOG_ERR("svd_ndx %d: failed to setup timer to execute quiesce_svd tasks, res %d", zu_svd_ndx(p_id), st);
}

// Arm the quiesce timer; the caller has set is_quiesce_timer_set under
// svd_io_mutex and released it.  The handle is stored under the mutex: the
// callback ignores a firing that finds none yet (it fires again).
void arm_quiesce_timer(zu_instance_id_t *p_id, uint64_t period_us)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   VMIOF_TimerHandle timer = nullptr;
   const VMIOF_Status st = VMIOF_TimerAdd(period_us, zu_svd_quiesce_timer, p_id, &timer);
   pthread_mutex_lock(&svd->svd_io_mutex);
   if (st == VMIOF_SUCCESS) {
      svd->quiesce_timer = timer;
   } else {
      // The next request or completion may try again; the disk stays
      // quiesced meanwhile.
      svd->is_quiesce_timer_set = 0;
   }
   pthread_mutex_unlock(&svd->svd_io_mutex);
   if (st != VMIOF_SUCCESS) {
      log_timer_failure(p_id, st);
      ZU_REQUEST_NOOP(p_id);
   }
}

// Whether the tasks wait for a timer that nobody will arm (svd_io_mutex
// held): no write pending (whose completion arms it), no timer set and no
// worker running (which arms it when it leaves tasks behind).  So a request
// after a failed timer or work item arms again, whatever is queued.
bool tasks_unarmed(ZU_SVD_CONTEXT *svd)
{
   return zu_nolock_queue_cnt(&svd->taskq) != 0 && svd->io_cnt == 0 && svd->is_quiesce_timer_set == 0 &&
          svd->quiesce_worker_cnt == 0;
}

// The held writes go on while the disk stays quiesced for new ones: they are
// counted in the same hold of the mutex that takes them, so no task can run
// before they complete.
void release_held_writes_quiesced(ZU_SVD_CONTEXT *svd)
{
   zu_nolock_queue_t held;
   zu_nolock_queue_init(&held);
   pthread_mutex_lock(&svd->svd_io_mutex);
   svd->io_cnt += zu_nolock_queue_cnt(&svd->svd_waitq);
   zu_nolock_queue_cpy(&svd->svd_waitq, &held);
   zu_nolock_queue_init(&svd->svd_waitq);
   pthread_mutex_unlock(&svd->svd_io_mutex);
   zu_process_quiesced_ios_q(&held, 1);
}

} // namespace

void zu_svd_io_cnt_dec(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   bool arm = false;
   pthread_mutex_lock(&svd->svd_io_mutex);
   if (svd->io_cnt == 0) {
      ZU_LOG_ERR_ASSERT();
   } else {
      svd->io_cnt--;
   }
   if (svd->io_cnt == 0 && (zu_svd_flags(svd).load(std::memory_order_relaxed) & ZU_SVD_FLAG_QUIESCED) != 0) {
      ZU_LOG_INFO("svd_ndx %d: pending IOs become zero !!! ", ndx);
      if (svd->is_quiesce_timer_set == 1) {
         ZU_LOG_INFO("svd_ndx %d: timer to execute quiesce_svd tasks is already set", ndx);
      } else {
         svd->is_quiesce_timer_set = 1;
         ZU_LOG_INFO("svd_ndx %d: setting up timer to execute quiesce_svd tasks", ndx);
         arm = true;
      }
   }
   pthread_mutex_unlock(&svd->svd_io_mutex);
   if (arm) {
      arm_quiesce_timer(p_id, ZU_QUIESCE_PROMPT_US);
   }
}

int zu_quiesce_svd(zu_instance_id_t *p_id, zu_task_t *task)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   bool arm = false;
   pthread_mutex_lock(&svd->svd_io_mutex);
   zu_svd_flags(svd).fetch_or(ZU_SVD_FLAG_QUIESCED, std::memory_order_relaxed);
   if (has_flag(task, ZU_TASK_PAUSE_STATE)) {
      svd->skip_shmem++;
      ZU_LOG_INFO("svd_ndx %d: incrementing skip shmem = %d task %p", ndx, svd->skip_shmem,
                  static_cast<void *>(task));
   }
   if (has_flag(task, ZU_TASK_FULL_SYNC_SUB)) {
      zu_nolock_queue_add_entry_after_current_task(&svd->taskq, &task->entry);
   } else {
      zu_nolock_queue_add_entry(&svd->taskq, &task->entry);
   }
   const uint64_t tasks = zu_nolock_queue_cnt(&svd->taskq);
   ZU_LOG_INFO("svd_ndx %d: pending IOs = %d, pending tasks = %d", ndx, static_cast<int>(svd->io_cnt),
               static_cast<int>(tasks));
   // With writes pending, or a timer or worker under way, the last
   // completion or that worker picks the task up.
   if (tasks_unarmed(svd)) {
      svd->is_quiesce_timer_set = 1;
      arm = true;
   } else if (svd->io_cnt == 0 && svd->is_quiesce_timer_set == 1) {
      ZU_LOG_DEBUG(116, "svd_ndx %d: timer to execute quiesce_svd tasks is already set", ndx);
   }
   pthread_mutex_unlock(&svd->svd_io_mutex);
   if (arm) {
      arm_quiesce_timer(p_id, ZU_QUIESCE_PROMPT_US);
   }
   return 0;
}

void zu_quiesce_rearm(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   pthread_mutex_lock(&svd->svd_io_mutex);
   const bool arm = tasks_unarmed(svd);
   if (arm) {
      svd->is_quiesce_timer_set = 1;
      ZU_LOG_INFO("svd_ndx %d: quiesce tasks queued without a timer, setting it up again", zu_svd_ndx(p_id));
   }
   pthread_mutex_unlock(&svd->svd_io_mutex);
   if (arm) {
      arm_quiesce_timer(p_id, ZU_QUIESCE_PROMPT_US);
   }
}

void zu_svd_quiesce_timer(void *data)
{
   auto *p_id = static_cast<zu_instance_id_t *>(data);
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   // Once the worker is queued, or is_quiesce_timer_set is cleared, close may
   // drain and free the instance: this callback has removed its own timer, so
   // nothing waits for it to return.  Nothing of the instance is read after.
   void *const h = static_cast<void *>(p_id->disk_handle);
   ZU_LOG_DEBUG(165, "svd_ndx %d: called with data %p", ndx, data);
   pthread_mutex_lock(&svd->svd_io_mutex);
   VMIOF_TimerHandle timer = svd->quiesce_timer;
   if (timer == nullptr) {
      pthread_mutex_unlock(&svd->svd_io_mutex);
      ZU_LOG_DEBUG(167, "svd_ndx %d: svd_quiesce_timer already unregistered ", ndx);
      ZU_LOG_DEBUG(103, "handle %p: returning", h);
      return;
   }
   svd->quiesce_timer = nullptr;
   pthread_mutex_unlock(&svd->svd_io_mutex);
   // Mostly its own timer, whose removal returns at once, so it fires once.
   // But a close may have taken this call's timer out, and a task queued
   // since then armed the one found here, whose call may be waiting for
   // svd_io_mutex: the removal, which waits for that call, comes after the
   // release.  This call's own timer is the close's to remove.
   VMIOF_TimerRemove(timer);
   const VMIOF_Status st = VMIOF_WorkQueue(p_id->handshake_wg, zu_svd_quiesce_worker, p_id);
   if (st != VMIOF_SUCCESS) {
      log_timer_failure(p_id, st);
      ZU_REQUEST_NOOP(p_id);
      pthread_mutex_lock(&svd->svd_io_mutex);
      svd->is_quiesce_timer_set = 0;
      pthread_mutex_unlock(&svd->svd_io_mutex);
   }
   ZU_LOG_DEBUG(103, "handle %p: returning", h);
}

void zu_svd_quiesce_worker(void *data)
{
   auto *p_id = static_cast<zu_instance_id_t *>(data);
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_DEBUG(165, "svd_ndx %d: called with data %p", ndx, data);
   pthread_mutex_lock(&svd->svd_io_mutex);
   svd->is_quiesce_timer_set = 0;
   ZU_LOG_DEBUG(166, "svd_ndx %d: pending IOs = %d, pending tasks = %d", ndx, static_cast<int>(svd->io_cnt),
                static_cast<int>(zu_nolock_queue_cnt(&svd->taskq)));
   if (svd->io_cnt != 0) {
      // The last completion arms the timer again.
      ZU_LOG_INFO("svd_ndx %d: inflight active IOs count not zero pending IOs = %d, pending tasks = %d", ndx,
                  static_cast<int>(svd->io_cnt), static_cast<int>(zu_nolock_queue_cnt(&svd->taskq)));
      pthread_mutex_unlock(&svd->svd_io_mutex);
      return;
   }
   svd->quiesce_worker_cnt++;
   pthread_mutex_unlock(&svd->svd_io_mutex);

   const int r = zu_execute_svd_quiesce_tasks(p_id);
   if (r == ZU_TASK_FULL_SYNC_STEP) {
      release_held_writes_quiesced(svd);
   }

   pthread_mutex_lock(&svd->svd_io_mutex);
   const uint64_t tasks = zu_nolock_queue_cnt(&svd->taskq);
   ZU_LOG_DEBUG(168, "svd_ndx %d: taskq_cnt = %d", ndx, static_cast<int>(tasks));
   svd->quiesce_worker_cnt--;
   if (tasks != 0) {
      bool arm = false;
      if (svd->is_quiesce_timer_set == 0) {
         svd->is_quiesce_timer_set = 1;
         arm = true;
      }
      pthread_mutex_unlock(&svd->svd_io_mutex);
      if (arm) {
         arm_quiesce_timer(p_id, ZU_QUIESCE_RETRY_US);
      }
      return;
   }
   ZU_LOG_INFO("svd_ndx %d: Execution of quiesce callback tasks completed", ndx);
   pthread_mutex_unlock(&svd->svd_io_mutex);
   zu_unquiesce_svd(svd);
}

int zu_execute_svd_quiesce_tasks(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   int last = 0;
   bool last_full_sync = false;
   pthread_mutex_lock(&svd->svd_io_mutex);
   for (;;) {
      zu_queue_entry_t *e = zu_nolock_queue_get_entry(&svd->taskq);
      if (e == nullptr) {
         break;
      }
      zu_task_t *task = ZU_QUEUE_RECORD(e, zu_task_t, entry);
      ZU_LOG_INFO("svd_ndx %d: taskq_cnt = %d, p_entry %p, executing %d, is_last_task_full_sync %d", ndx,
                  static_cast<int>(zu_nolock_queue_cnt(&svd->taskq)), static_cast<void *>(e), task->executing,
                  last_full_sync ? 1 : 0);
      if (last_full_sync && last != -1) {
         pthread_mutex_unlock(&svd->svd_io_mutex);
         return ZU_TASK_FULL_SYNC_STEP;
      }
      if (task->executing) {
         pthread_mutex_unlock(&svd->svd_io_mutex);
         return ZU_TASK_RETRY;
      }
      task->executing = 1;
      pthread_mutex_unlock(&svd->svd_io_mutex);
      const int r = task->callback(task->arg);
      pthread_mutex_lock(&svd->svd_io_mutex);
      if (r == ZU_TASK_RETRY) {
         task->executing = 0;
         pthread_mutex_unlock(&svd->svd_io_mutex);
         return ZU_TASK_RETRY;
      }
      if (has_flag(task, ZU_TASK_PAUSE_STATE)) {
         svd->skip_shmem--;
         ZU_LOG_INFO("svd_ndx %d: decrementing skip shmem = %d, task %p", ndx, svd->skip_shmem,
                     static_cast<void *>(task));
      }
      last_full_sync = zu_is_task_full_sync(task);
      if (last_full_sync) {
         ZU_LOG_INFO("svd_ndx %d: executed full sync task %p, ret %d", ndx, static_cast<void *>(task), r);
      } else {
         ZU_LOG_INFO("svd_ndx %d: executed non pause state change task %p", ndx, static_cast<void *>(task));
      }
      zu_nolock_queue_delete_this_entry(&svd->taskq, &task->entry);
      VMIOF_HeapFree(p_id->heap, task);
      last = r;
   }
   pthread_mutex_unlock(&svd->svd_io_mutex);
   return last;
}

int zu_unquiesce_svd(ZU_SVD_CONTEXT *svd)
{
   zu_nolock_queue_t held;
   zu_nolock_queue_init(&held);
   pthread_mutex_lock(&svd->svd_io_mutex);
   const uint64_t tasks = zu_nolock_queue_cnt(&svd->taskq);
   if (tasks != 0) {
      // Queued since the runner found the queue empty: the request armed the
      // timer, and the task must not run with writes flowing.
      ZU_LOG_INFO("SVD unquiesce skipped, pending tasks = %d", static_cast<int>(tasks));
      pthread_mutex_unlock(&svd->svd_io_mutex);
      return 0;
   }
   zu_svd_flags(svd).fetch_and(~ZU_SVD_FLAG_QUIESCED, std::memory_order_relaxed);
   ZU_LOG_INFO("SVD unquiesce start, pending IOs = %d", static_cast<int>(zu_nolock_queue_cnt(&svd->svd_waitq)));
   zu_nolock_queue_cpy(&svd->svd_waitq, &held);
   zu_nolock_queue_init(&svd->svd_waitq);
   pthread_mutex_unlock(&svd->svd_io_mutex);
   zu_process_quiesced_ios_q(&held, 0);
   ZU_LOG_INFO("SVD unquiesce completed. pending IOs = %d", static_cast<int>(zu_wait_io_cnt(svd)));
   return 0;
}

namespace {

// Ask a running full-sync chain to stop, so that the waits below end.
void signal_close_waiting(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const uint64_t flags = zu_svd_flags(svd).load(std::memory_order_relaxed);
   if ((flags & ZU_SVD_FLAG_CLOSE_WAITING) == 0) {
      ZU_LOG_INFO("svd_ndx %d: sending signal to quiesce_timer to abort as VAIO callback is waiting. Flags (%llx)",
                  zu_svd_ndx(p_id), static_cast<unsigned long long>(flags));
      zu_svd_flags(svd).fetch_or(ZU_SVD_FLAG_CLOSE_WAITING, std::memory_order_relaxed);
   }
}

constexpr useconds_t kCloseWaitUs = 10000;
constexpr uint32_t kCloseLogEvery = 100;

} // namespace

void zu_quiesce_close_signal(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   pthread_mutex_lock(&svd->svd_io_mutex);
   signal_close_waiting(p_id);
   pthread_mutex_unlock(&svd->svd_io_mutex);
}

void zu_quiesce_close_drain(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   uint32_t setup_waits = 0;
   uint32_t worker_waits = 0;
   uint32_t task_waits = 0;
   pthread_mutex_lock(&svd->svd_io_mutex);
   for (;;) {
      if (svd->is_quiesce_timer_set == 1 && svd->quiesce_timer == nullptr) {
         // Being armed: the handle is not there yet.
         pthread_mutex_unlock(&svd->svd_io_mutex);
         if (setup_waits++ % kCloseLogEvery == 0) {
            ZU_LOG_INFO("svd_ndx %d: waiting for quiesce_timer setup to complete", ndx);
         }
         pthread_mutex_lock(&svd->svd_io_mutex);
         signal_close_waiting(p_id);
         pthread_mutex_unlock(&svd->svd_io_mutex);
         usleep(kCloseWaitUs);
         pthread_mutex_lock(&svd->svd_io_mutex);
         continue;
      }
      if (svd->quiesce_timer != nullptr) {
         // Removal waits for a running callback, which takes svd_io_mutex:
         // take the handle here, remove it with the mutex released.
         VMIOF_TimerHandle timer = svd->quiesce_timer;
         zu_svd_flags(svd).fetch_and(~ZU_SVD_FLAG_CLOSE_WAITING, std::memory_order_relaxed);
         svd->quiesce_timer = nullptr;
         svd->is_quiesce_timer_set = 0;
         pthread_mutex_unlock(&svd->svd_io_mutex);
         VMIOF_TimerRemove(timer);
         if (setup_waits != 0) {
            ZU_LOG_INFO("svd_ndx %d: quiesce_timer completed", ndx);
         }
         pthread_mutex_lock(&svd->svd_io_mutex);
      }
      if (svd->quiesce_worker_cnt != 0) {
         while (svd->quiesce_worker_cnt != 0) {
            pthread_mutex_unlock(&svd->svd_io_mutex);
            if (worker_waits++ % kCloseLogEvery == 0) {
               ZU_LOG_INFO("svd_ndx %d: waiting for quiesce_timer to finish", ndx);
            }
            usleep(kCloseWaitUs);
            pthread_mutex_lock(&svd->svd_io_mutex);
            signal_close_waiting(p_id);
         }
         ZU_LOG_INFO("svd_ndx %d: quiesce_timer is finished", ndx);
      }
      pthread_mutex_unlock(&svd->svd_io_mutex);
      zu_execute_svd_quiesce_tasks(p_id);
      pthread_mutex_lock(&svd->svd_io_mutex);
      const uint64_t tasks = zu_nolock_queue_cnt(&svd->taskq);
      if (tasks != 0) {
         pthread_mutex_unlock(&svd->svd_io_mutex);
         if (task_waits++ % kCloseLogEvery == 0) {
            ZU_LOG_INFO("svd_ndx %d: waiting for quiesce callback tasks to complete, task_cnt %lld", ndx,
                        static_cast<long long>(tasks));
         }
         usleep(kCloseWaitUs);
         pthread_mutex_lock(&svd->svd_io_mutex);
         signal_close_waiting(p_id);
         continue;
      }
      if (svd->is_quiesce_timer_set == 0 && svd->quiesce_worker_cnt == 0) {
         break;
      }
   }
   zu_svd_flags(svd).fetch_and(~ZU_SVD_FLAG_CLOSE_WAITING, std::memory_order_relaxed);
   pthread_mutex_unlock(&svd->svd_io_mutex);
   if (task_waits != 0) {
      ZU_LOG_INFO("svd_ndx %d: Execution of quiesce callback tasks completed", ndx);
   }
   zu_unquiesce_svd(svd);
}
