// The two holds that give the rest of the filter a safe point.
//
// Whole-disk quiesce.  A task (an LI state change, a source map switch, a step
// of a full-sync merge) is queued with zu_quiesce_svd: from then on new tapped
// writes are held in svd_waitq, and the tasks run, in queue order, only when
// no tapped write is between its tap and its completion.  The last completion
// (or the request itself, when nothing is pending) arms a 1 ms timer; the
// timer queues the worker on the disk's handshake work group; the worker runs
// the task runner and, once the queue is empty, unquiesces: the held writes
// go on in arrival order.  A task that answers 11 stays at the head and is
// retried 1 s later.  After a full-sync step (runner result -2) the held
// writes go on while the disk stays quiesced, and the next step runs at the
// earliest 1 s later.
//
//    unquiesced --task queued--> draining (writes pending) --last completion-->
//    armed (1 ms or 1 s) --timer, worker, io_cnt 0--> running tasks
//    running tasks --queue empty--> unquiesced
//    running tasks --11, tasks left, full-sync step--> armed (1 s)
//
// Region quiesce (synchronisation): writes overlapping the sync region are
// held in svd_region_waitq, and the region's task (the sync read) runs once
// every write tapped in SYNC that overlapped the region when the hold began
// has completed.  At most one region is held at a time.
//
// Every field used here is guarded by svd_io_mutex; tasks and the re-driving
// of held writes run without it.  The quiesce timer is armed with the mutex
// released and removes itself; the worker shares the single-worker handshake
// work group with the daemon connection attempts.
#ifndef ZU_FILTER_FLOW_QUIESCE_H
#define ZU_FILTER_FLOW_QUIESCE_H

#include <cstdint>

#include "filter/disk_records.h"

// Task flags (zu_task_t.flags).
#define ZU_TASK_PAUSE_STATE 0x1     // a change to LI_STATE_PAUSED: counted in skip_shmem while queued
#define ZU_TASK_MAP_SWITCH 0x4      // a source map switch
#define ZU_TASK_FULL_SYNC 0x10      // a full-sync step
#define ZU_TASK_FULL_SYNC_SUB 0x20  // a full-sync follow-up, queued right behind the running task

// Results of a quiesce task beyond 0 and the task's own failures.
#define ZU_TASK_RETRY 11            // keep the task at the head, retry 1 s later
#define ZU_TASK_FULL_SYNC_STEP (-2) // runner: a full-sync step ran and another task waits

// Quiesce timer periods.
#define ZU_QUIESCE_PROMPT_US 1000u
#define ZU_QUIESCE_RETRY_US 1000000u

// Queue the task (from the disk's heap; the runner frees it once it has run)
// and quiesce the disk.  A ZU_TASK_PAUSE_STATE task raises skip_shmem; a
// ZU_TASK_FULL_SYNC_SUB task goes right behind the head.  Arms the 1 ms timer
// when no write is pending and no timer or worker is under way (also behind
// tasks left by a failed timer or work item).  0.
int zu_quiesce_svd(zu_instance_id_t *p_id, zu_task_t *task);

// Arm the 1 ms quiesce timer when tasks are queued and nothing else would
// run them (no write pending, no timer, no worker): after a timer or work
// item that failed.  The no-op timer calls it on each tick while the disk
// drains.
void zu_quiesce_rearm(zu_instance_id_t *p_id);

// The quiesce timer's callback (data: the instance): fires once, queues the
// worker on the handshake work group.
void zu_svd_quiesce_timer(void *data);
// The worker (data: the instance): runs the tasks when no write is pending.
void zu_svd_quiesce_worker(void *data);
// Run the queued tasks from the head until the queue is empty (the last
// task's result, 0 when none ran), a task answers 11 or another runner has the
// head task (11), or a full-sync step was run and a task waits behind it (-2).
// Also run by the close path, which drains the queue itself.
int zu_execute_svd_quiesce_tasks(zu_instance_id_t *p_id);
// End the quiesce and drive the held writes again in arrival order, but only
// when no task is queued: a task queued since the runner found the queue
// empty keeps the disk quiesced (its request armed the timer).  0.
int zu_unquiesce_svd(ZU_SVD_CONTEXT *svd);

// io_cnt - 1 under svd_io_mutex; when that leaves a quiesced disk with no
// pending write, the 1 ms quiesce timer is armed (once).
void zu_svd_io_cnt_dec(zu_instance_id_t *p_id);

// Hold writes overlapping the byte region (off, len) and run the task once
// every write of svd_insync_q that overlaps it has completed (at once, in this
// thread, when none does).  The task comes from heap and is freed there after
// it ran.  0, or -1 (an ERR ASSERT line, nothing done, the task still the
// caller's) when a region is already held.
int zu_quiesce_svd_region(ZU_SVD_CONTEXT *svd, uint64_t off, uint64_t len, zu_task_t *task,
                          VMIOF_HeapHandle heap);
// The completion side of a write tapped in SYNC: out of svd_insync_q, and the
// region's tasks run when it was the last overlapping write counted.
void zu_complete_li_in_sync(zu_io_ctx_t *p_io_ctx);
// Release the region and drive the writes held for it again (already
// counted).  An ERR ASSERT line and nothing else when no region is held.
void zu_unquiesce_svd_region(ZU_SVD_CONTEXT *svd);


// Close: set ZU_SVD_FLAG_CLOSE_WAITING (a running full-sync chain then
// stops), logging the signal when it was not set.  Takes svd_io_mutex.
void zu_quiesce_close_signal(zu_instance_id_t *p_id);
// Close: take out the quiesce timer (waiting while it is being armed), wait
// for a running quiesce worker, run the queued tasks on this thread until the
// queue is empty, clear ZU_SVD_FLAG_CLOSE_WAITING and end the quiesce.
// Afterwards no quiesce timer or worker of the disk is left.  Called without
// any filter lock held.
void zu_quiesce_close_drain(zu_instance_id_t *p_id);
#endif
