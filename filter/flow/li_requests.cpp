// Requests for state changes: their records, their quiesce tasks, and the
// task that runs a change under li_state_mutex.
#include <cstring>

#include "common/debug.h"
#include "filter/daemon_conn.h"
#include "filter/flow/li_state.h"
#include "filter/flow/quiesce.h"
#include "filter/noop_mode.h"

namespace {

// Builds a task around fn and arg on the instance heap and sets its flags only when the allocation
// succeeded. On failure it returns null, and every caller shown passes that null on to
// request_lost.
zu_task_t *create_task(zu_instance_id_t *p_id, zu_task_fn_t fn, void *arg, uint16_t flags)
{
   zu_task_t *task = zu_create_task(fn, arg, p_id->heap);
   if (task != nullptr) {
      task->flags = flags;
   }
   return task;
}

// A request that cannot be queued: the LI would never learn of it.
int request_lost(zu_instance_id_t *p_id, void *data, zu_task_t *task)
{
   // Frees whichever of the record and the task exist and sends the disk towards no-op mode. It
   // returns 2, the result li_state.h documents for a request that could not be queued.
   ZU_LOG_ERR_ASSERT();
   if (data != nullptr) {
      VMIOF_HeapFree(p_id->heap, data);
   }
   if (task != nullptr) {
      VMIOF_HeapFree(p_id->heap, task);
   }
   ZU_REQUEST_NOOP(p_id);
   return 2;
}

// The task of a snapshot's or a migration's pause: once the change has run,
// or was refused, nothing waits for it any more.
int event_pause(void *arg)
{
   // p_id is read before the call because zu_li_change_state_high_level frees arg on every result
   // except ZU_TASK_RETRY. After the call, arg may already be freed memory.
   zu_instance_id_t *p_id = static_cast<zu_li_state_change_data_t *>(arg)->p_id;
   const int r = zu_li_change_state_high_level(arg);  // frees arg unless it is retried
   // On ZU_TASK_RETRY the task stays queued and the pausing flag stays raised, so connection
   // attempts keep ending at once until the pause has really run or been refused.
   if (r != ZU_TASK_RETRY) {
      zu_daemon_conn_event_pausing(p_id, false);
   }
   return r;
}

int queue_full_sync_step(zu_instance_id_t *p_id, zu_full_sync_data_t *rec, zu_task_t *task)
{
   // With no task, request_lost frees rec, so the caller must not touch rec after a result of 2.
   // With a task, rec stays owned by the queued step.
   if (task == nullptr) {
      return request_lost(p_id, rec, nullptr);
   }
   return zu_quiesce_svd(p_id, task);
}

} // namespace

// Fills the record in field order: p_id, state, pause_type, sync_type, reason. It returns null
// when the heap has no room, and every caller shown treats that as a lost request.
zu_li_state_change_data_t *zu_create_li_state_change_task_data(zu_instance_id_t *p_id, uint32_t state,
                                                              uint32_t pause_type, uint32_t sync_type,
                                                              uint32_t reason)
{
   auto *data = static_cast<zu_li_state_change_data_t *>(
      VMIOF_HeapAllocate(p_id->heap, sizeof(zu_li_state_change_data_t)));
   if (data != nullptr) {
      *data = {p_id, state, pause_type, sync_type, reason};
   }
   return data;
}

// Only a request for LI_STATE_PAUSED is flagged ZU_TASK_PAUSE_STATE, so zu_is_task_pause_state can
// tell pauses apart from other changes in the quiesce queue.
zu_task_t *zu_create_li_state_change_task(zu_instance_id_t *p_id, zu_li_state_change_data_t *data)
{
   return create_task(p_id, zu_li_change_state_high_level, data,
                      data->state == LI_STATE_PAUSED ? ZU_TASK_PAUSE_STATE : 0);
}

// Both the first full-sync step and its later steps run the same callback. The two differ only in
// the flag: ZU_TASK_FULL_SYNC here, ZU_TASK_FULL_SYNC_SUB for the chunk steps that
// zu_li_full_sync_and_state_change queues while chunks remain.
zu_task_t *zu_create_li_full_sync_task(zu_instance_id_t *p_id, zu_full_sync_data_t *rec)
{
   return create_task(p_id, zu_li_full_sync_and_state_change, rec, ZU_TASK_FULL_SYNC);
}

zu_task_t *zu_create_li_full_sync_subtask(zu_instance_id_t *p_id, zu_full_sync_data_t *rec)
{
   return create_task(p_id, zu_li_full_sync_and_state_change, rec, ZU_TASK_FULL_SYNC_SUB);
}

bool zu_is_task_pause_state(const zu_task_t *task)
{
   return (task->flags & ZU_TASK_PAUSE_STATE) != 0;
}

// True for either full-sync flag, so the first step and its later steps count alike.
bool zu_is_task_full_sync(const zu_task_t *task)
{
   return (task->flags & (ZU_TASK_FULL_SYNC | ZU_TASK_FULL_SYNC_SUB)) != 0;
}

// A task is tried only when the record exists. If the record exists but the task does not,
// request_lost frees the record. If both exist, the result is whatever zu_quiesce_svd returns for
// the queued task.
int zu_li_change_state_async(zu_instance_id_t *p_id, uint32_t state, uint32_t pause_type, uint32_t sync_type,
                             uint32_t reason)
{
   zu_li_state_change_data_t *data =
      zu_create_li_state_change_task_data(p_id, state, pause_type, sync_type, reason);
   zu_task_t *task = data != nullptr ? zu_create_li_state_change_task(p_id, data) : nullptr;
   if (task == nullptr) {
      return request_lost(p_id, data, nullptr);
   }
   return zu_quiesce_svd(p_id, task);
}

// The pause record is PAUSED, PAUSE_EVENT, SYNCTYPE_NONE, ZU_LI_REASON_NONE. It runs through
// event_pause rather than the plain change callback, so the pausing flag is lowered once the
// change has been decided.
int zu_li_event_pause_async(zu_instance_id_t *p_id)
{
   zu_li_state_change_data_t *data =
      zu_create_li_state_change_task_data(p_id, LI_STATE_PAUSED, PAUSE_EVENT, SYNCTYPE_NONE, ZU_LI_REASON_NONE);
   zu_task_t *task = data != nullptr ? create_task(p_id, event_pause, data, ZU_TASK_PAUSE_STATE) : nullptr;
   if (task == nullptr) {
      return request_lost(p_id, data, nullptr);
   }
   // Raised before the task is queued: it may run, and lower it, at once.
   zu_daemon_conn_event_pausing(p_id, true);
   return zu_quiesce_svd(p_id, task);
}

// Queues the first step of a full-sync chain. If the task cannot be created, rec is freed.
int zu_li_full_sync_and_state_change_task(zu_instance_id_t *p_id, zu_full_sync_data_t *rec)
{
   return queue_full_sync_step(p_id, rec, zu_create_li_full_sync_task(p_id, rec));
}

// Queues a later step of the chain, flagged ZU_TASK_FULL_SYNC_SUB. If the task cannot be created,
// rec is freed.
int zu_li_full_sync_and_state_change_subtask(zu_instance_id_t *p_id, zu_full_sync_data_t *rec)
{
   return queue_full_sync_step(p_id, rec, zu_create_li_full_sync_subtask(p_id, rec));
}

// The zeroed after-record means a change that takes nothing out leaves zu_li_after_run nothing to
// remove. The change runs under li_state_mutex, but the deferred work runs only after unlocking,
// because timer and poll callbacks take that mutex. The record is kept for the retried task only
// on ZU_TASK_RETRY.
int zu_li_change_state_high_level(void *arg)
{
   auto *data = static_cast<zu_li_state_change_data_t *>(arg);
   zu_instance_id_t *p_id = data->p_id;
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   zu_li_after_t after;
   memset(&after, 0, sizeof after);
   pthread_mutex_lock(&svd->li_state_mutex);
   int r = zu_li_change_state(p_id, data->state, data->pause_type, data->sync_type, data->reason, &after);
   pthread_mutex_unlock(&svd->li_state_mutex);
   r = zu_li_after_run(p_id, &after, r);
   if (r != ZU_TASK_RETRY) {
      VMIOF_HeapFree(p_id->heap, data);
   }
   return r;
}
