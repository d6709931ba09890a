// The LI state machine: one disk's replication state (ACTIVE: tracking and
// sending every write; PAUSED, with the reason in pause_type: tracking only;
// SYNC: synchronising) and every change of it.
//
// A change is always requested asynchronously: the request becomes a quiesce
// task of the disk (quiesce.h) and runs when no tapped write is pending, so a
// change never splits a write between its tap and its completion.  The change
// runs under li_state_mutex and performs what tells the daemon and the
// gateway: markers in the ring, acknowledgements on the daemon socket, the
// memcheck and reconnect timers, the disconnection.  The transitions live in
// zu_li_trans_from_active / _from_paused / _from_sync (li_state.cpp), one case
// per row of the transition table.
//
// Locks: li_state_mutex before conn_mutex, zu_shmq_lock (markers) and
// sync_timer_mutex.  li_state_mutex is released around the disconnection and
// the start of the sync walker.  No timer or poll is removed while it is held
// (their callbacks take it, and removal waits for a running call): a change
// takes their handles under the mutex into a zu_li_after_t, and
// zu_li_after_run removes them once the mutex is released, then drops the
// segment reference and arms the reconnect timer.
#ifndef ZU_FILTER_FLOW_LI_STATE_H
#define ZU_FILTER_FLOW_LI_STATE_H

#include <atomic>
#include <cstdint>

#include "common/network/li_proto.h"
#include "filter/disk_records.h"

// Reason of a request.
#define ZU_LI_REASON_NONE 0
#define ZU_LI_REASON_MEMCHECK 1      // the ring has room again
#define ZU_LI_REASON_DAEMON 2        // SYNC_START
#define ZU_LI_REASON_REPROVISIONED 3 // SYNC_START with gw_reprovisioned set
#define ZU_LI_REASON_GROWN 4         // PAUSE_DAEMON_DISC: the disk grew past the size announced

// Timer periods.
#define ZU_MEMCHECK_PERIOD_US 500000u
#define ZU_RECONNECT_PERIOD_US 5000000u

// A request, owned by its task until the change returns something other than
// 11.
typedef struct zu_li_state_change_data {
   zu_instance_id_t *p_id;
   uint32_t state;
   uint32_t pause_type;
   uint32_t sync_type;
   uint32_t reason;
} zu_li_state_change_data_t;

// The full-sync chain: the request that ends it and the merge position.  Both
// offsets start at the DRL's map base; the merge advances them.  Freed by the
// last step.
typedef struct zu_full_sync_data {
   zu_instance_id_t *p_id;
   uint32_t state;
   uint32_t pause_type;
   uint32_t sync_type;
   uint32_t reason;
   uint64_t n_offset;             // sync-map byte offset of the next chunk
   uint64_t n_active_drl_offset;  // active-map byte offset of the next chunk
   uint64_t total_dirty_bits_count;
   uint64_t n_chunk;              // next chunk index
} zu_full_sync_data_t;

// What a change leaves for after li_state_mutex is released, in this order:
// remove the poll and the timers, close the socket, drop the segment
// reference, arm the 5 s reconnect timer.
typedef struct zu_li_after {
   VMIOF_PollHandle poll;
   uint32_t close_sock;     // close sockfd (taken out of daemon_sockfd)
   int32_t sockfd;
   VMIOF_TimerHandle memcheck_timer;
   VMIOF_TimerHandle sync_timer;
   uint32_t drop_shm_ref;   // drop the reference when is_shm_referenced
   uint32_t reconnect;      // arm the reconnect timer
} zu_li_after_t;

// The LI state, read without li_state_mutex on the write road (it cannot
// change while a tapped write is pending), written under it.
inline uint32_t zu_li_state_get(ZU_SVD_CONTEXT *svd)
{
   return std::atomic_ref<uint32_t>(svd->li_state).load(std::memory_order_relaxed);
}
// Caller holds li_state_mutex.
void zu_li_set_state(ZU_SVD_CONTEXT *svd, uint32_t state, uint32_t pause_type, uint32_t sync_type);

// ------------------------------------------------------------------ requests

// Queue a change (a ZU_TASK_PAUSE_STATE task for LI_STATE_PAUSED).  0, or 2
// when no record or task could be had (ERR ASSERT; the disk is sent towards
// no-op mode).
int zu_li_change_state_async(zu_instance_id_t *p_id, uint32_t state, uint32_t pause_type,
                             uint32_t sync_type, uint32_t reason);
// Queue the pause of a snapshot's or a VM migration's PREPARE (PAUSED,
// PAUSE_EVENT): until it has run, a connection attempt ends at once and an
// exchange the daemon leaves waiting within the grace of sock_xfer.h
// (zu_daemon_conn_event_pausing).  0 or 2 as above.
int zu_li_event_pause_async(zu_instance_id_t *p_id);
// Start a full-sync chain that ends with the given request.  0 or 2 as above.
int zu_li_init_and_change_state_async(zu_instance_id_t *p_id, uint32_t state, uint32_t pause_type,
                                      uint32_t sync_type, uint32_t reason);

zu_li_state_change_data_t *zu_create_li_state_change_task_data(zu_instance_id_t *p_id, uint32_t state,
                                                              uint32_t pause_type, uint32_t sync_type,
                                                              uint32_t reason);
zu_task_t *zu_create_li_state_change_task(zu_instance_id_t *p_id, zu_li_state_change_data_t *data);
zu_task_t *zu_create_li_full_sync_task(zu_instance_id_t *p_id, zu_full_sync_data_t *rec);
zu_task_t *zu_create_li_full_sync_subtask(zu_instance_id_t *p_id, zu_full_sync_data_t *rec);
// Queue a full-sync step as a ZU_TASK_FULL_SYNC / ZU_TASK_FULL_SYNC_SUB task.
// 0, or 2 (the record is freed then).
int zu_li_full_sync_and_state_change_task(zu_instance_id_t *p_id, zu_full_sync_data_t *rec);
int zu_li_full_sync_and_state_change_subtask(zu_instance_id_t *p_id, zu_full_sync_data_t *rec);

bool zu_is_task_pause_state(const zu_task_t *task);
bool zu_is_task_full_sync(const zu_task_t *task);

// ------------------------------------------------------------------ changes

// Task callback of a change (arg: zu_li_state_change_data_t): li_state_mutex
// around zu_li_change_state, then zu_li_after_run.  11 keeps the data and the
// task queued; any other result frees the data.
int zu_li_change_state_high_level(void *arg);
// One change; li_state_mutex is held (and released around the disconnection
// and the sync start).  0 done or ignored, -1 refused, 11 retry later, or a
// failed marker's or timer's error.
int zu_li_change_state(zu_instance_id_t *p_id, uint32_t state, uint32_t pause_type, uint32_t sync_type,
                       uint32_t reason, zu_li_after_t *after);
int zu_li_trans_from_active(zu_instance_id_t *p_id, uint32_t state, uint32_t pause_type,
                            uint32_t sync_type, zu_li_after_t *after);
int zu_li_trans_from_paused(zu_instance_id_t *p_id, uint32_t state, uint32_t pause_type,
                            uint32_t sync_type, uint32_t reason, zu_li_after_t *after);
int zu_li_trans_from_sync(zu_instance_id_t *p_id, uint32_t state, uint32_t pause_type,
                          uint32_t sync_type, zu_li_after_t *after);
// The work left by a change, li_state_mutex released: result is the change's,
// replaced by the error of a reconnect timer that could not be armed.
int zu_li_after_run(zu_instance_id_t *p_id, const zu_li_after_t *after, int result);

// One step of a full-sync chain (arg: zu_full_sync_data_t).  0 or -1 (the
// chain ends; the record is freed).
int zu_li_full_sync_and_state_change(void *arg);

// The PAUSED -> SYNC change (li_state_mutex held).
int zu_li_sync_start_change(zu_instance_id_t *p_id, uint32_t pause_type, uint32_t sync_type,
                            uint32_t reason, zu_li_after_t *after);
// A sync start that could not begin: NACK_SYNC_START for the daemon's reasons,
// a new memcheck period for the memcheck reason.  li_state_mutex held.
void zu_handle_sync_start_failure(zu_instance_id_t *p_id, uint32_t reason);
// The abort handshake of a change that leaves SYNC or ACTIVE for PAUSED
// (li_state_mutex held): 0 once the sync side has stopped (and the walker is
// reset), 11 while it has not.
int zu_abort_sync_and_clean(zu_instance_id_t *p_id);

// The memcheck timer's callback (data: the instance): once the ring has room
// again, a differential sync for the memcheck reason.
void zu_memcheck_timer(void *data);

const char *zu_li_state_to_str(uint32_t state);
const char *zu_li_pausetype_to_str(uint32_t pause_type);

#endif
