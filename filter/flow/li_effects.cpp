// The effects of state changes, the work left for after li_state_mutex is
// released, and the memcheck timer.
#include "filter/flow/li_effects.h"

#include <unistd.h>

#include <atomic>

#include "common/debug.h"
#include "common/shmem/ring.h"
#include "common/shmem/shm_ref.h"
#include "filter/li_markers.h"
#include "filter/li_send.h"
#include "filter/daemon_conn.h"
#include "filter/noop_mode.h"
#include "filter/sidecar_hdr.h"

int zu_li_marker(zu_instance_id_t *p_id, uint32_t marker)
{
   return zu_send_marker_to_daemon(p_id, marker) == 0 ? 0 : -1;
}

// Logs, then arms the timer; from_sync changes only the wording of the failure log in
// zu_li_arm_memcheck.
void zu_li_memcheck(zu_instance_id_t *p_id, bool from_sync)
{
   ZU_LOG_INFO("svd_ndx %d: PAUSE_MEM_CAP: setting up timer to check free SHM", zu_svd_ndx(p_id));
   zu_li_arm_memcheck(p_id, from_sync);
}

// Called with li_state_mutex held. At most one memcheck timer exists per disk: the handle field is
// both the "armed" mark and what zu_li_take_memcheck and the callback look at.
void zu_li_arm_memcheck(zu_instance_id_t *p_id, bool from_sync)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   if (svd->memcheck_timer != nullptr) {
      return;  // still watching the ring; a second timer would never be removed
   }
   // The callback takes li_state_mutex, held here, before it reads the handle.
   const VMIOF_Status st = VMIOF_TimerAdd(ZU_MEMCHECK_PERIOD_US, zu_memcheck_timer, p_id, &svd->memcheck_timer);
   // The handle is cleared so that a later arm can try again and zu_li_take_memcheck finds nothing
   // to remove. Without the timer nothing would ever lead the paused disk back to sync, so the
   // disk is asked into no-op mode instead.
   if (st != VMIOF_SUCCESS) {
      svd->memcheck_timer = nullptr;
      if (from_sync) {
         ZU_LOG_ERR("svd_ndx %d: failed to setup timer for memcheck result %d", zu_svd_ndx(p_id), st);
      } else {
         ZU_LOG_ERR("svd_ndx %d: failed to setup timer for memcheck, result %d", zu_svd_ndx(p_id), st);
      }
      ZU_REQUEST_NOOP(p_id);
   }
}

// The handle moves into after and is removed only in zu_li_after_run, outside li_state_mutex.
// Clearing the field here makes a callback already waiting for the mutex see null and return
// without starting a sync.
void zu_li_take_memcheck(zu_instance_id_t *p_id, zu_li_after_t *after)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   if (svd->memcheck_timer != nullptr) {
      after->memcheck_timer = svd->memcheck_timer;
      svd->memcheck_timer = nullptr;
   }
}

// Only marks work for zu_li_after_run: the segment reference is dropped there and the reconnect
// timer armed there.
void zu_li_reconnect(zu_instance_id_t *p_id, zu_li_after_t *after)
{
   ZU_LOG_INFO("svd_ndx %d: PAUSE_DAEMON_DISC: setting up timer to retry connection to daemon", zu_svd_ndx(p_id));
   after->drop_shm_ref = 1;
   after->reconnect = 1;
}

// Under conn_mutex the socket and its poll handle are taken out of the context; the field is set
// to -1 atomically for readers that do not hold conn_mutex. The close and the poll removal wait
// for zu_li_after_run. True when a socket was still open.
bool zu_li_take_socket(zu_instance_id_t *p_id, zu_li_after_t *after)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   pthread_mutex_lock(&svd->conn_mutex);
   const int fd = svd->daemon_sockfd;
   if (fd != -1) {
      after->close_sock = 1;
      after->sockfd = fd;
      std::atomic_ref<int32_t>(svd->daemon_sockfd).store(-1, std::memory_order_relaxed);
   }
   VMIOF_PollHandle poll = zu_take_daemon_poll(p_id);
   pthread_mutex_unlock(&svd->conn_mutex);
   // Only a real handle is stored, so a poll already in after is not overwritten with null.
   if (poll != nullptr) {
      after->poll = poll;
   }
   if (fd != -1) {
      ZU_LOG_INFO("svd_ndx %d: PAUSE_DAEMON_DISC: closing daemon socket %d still open", zu_svd_ndx(p_id), fd);
   }
   return fd != -1;
}

// A failed send cannot change the state inline (it is held), so the pause for daemon loss is
// queued instead.
void zu_li_ack_track_on(zu_instance_id_t *p_id)
{
   if (zu_send_li_msg_held_state(p_id, ACK_TRACK_ON, nullptr, 0) != 0) {
      ZU_LOG_ERR("svd_ndx %d: failed to send LI_ACK_TRACK_ON to daemon", zu_svd_ndx(p_id));
      zu_li_change_state_async(p_id, LI_STATE_PAUSED, PAUSE_DAEMON_DISC, SYNCTYPE_NONE, ZU_LI_REASON_NONE);
   }
}

void zu_li_ack_sync_start(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   zu_li_sync_ack_t ack = {};
   ack.svd_total_sync_bytes = svd->svd_total_sync_bytes;
   ack.svd_pending_sync_bytes = svd->svd_pending_sync_bytes;
   zu_sidecar_hdr_persist_ids(p_id, &ack.last_saved_source_persist_id, &ack.last_saved_target_persist_id);
   if (zu_send_li_msg_held_state(p_id, ACK_SYNC_START, &ack, sizeof ack) != 0) {
      ZU_LOG_ERR("svd_ndx %d: failed to send LI_ACK_SYNC_START to daemon", zu_svd_ndx(p_id));
      zu_li_change_state_async(p_id, LI_STATE_PAUSED, PAUSE_DAEMON_DISC, SYNCTYPE_NONE, ZU_LI_REASON_NONE);
   }
}

// The caller holds li_state_mutex; it is released across the disconnect, so the state may have
// changed when this returns.
void zu_li_disconnect(zu_instance_id_t *p_id, uint32_t pause_type)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   ZU_LOG_INFO("svd_ndx %d: %s: disconnecting from daemon", zu_svd_ndx(p_id), zu_li_pausetype_to_str(pause_type));
   pthread_mutex_unlock(&svd->li_state_mutex);
   zu_disconnect_daemon(p_id);
   pthread_mutex_lock(&svd->li_state_mutex);
}

// Runs after li_state_mutex is released. The return value is result, except when arming the
// reconnect timer fails: then it is the host status of that failure.
int zu_li_after_run(zu_instance_id_t *p_id, const zu_li_after_t *after, int result)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   if (after->poll != nullptr) {
      VMIOF_PollRemove(after->poll);
   }
   // A poll taken out by a send made while the state was held.
   zu_remove_stale_daemon_poll(p_id);
   if (after->close_sock) {
      close(after->sockfd);
   }
   // Before the segment reference goes: the memcheck timer reads the ring.
   if (after->memcheck_timer != nullptr) {
      VMIOF_TimerRemove(after->memcheck_timer);
   }
   if (after->sync_timer != nullptr) {
      VMIOF_TimerRemove(after->sync_timer);
   }
   // is_shm_referenced, read under conn_mutex, keeps two pauses from dropping the reference twice.
   if (after->drop_shm_ref) {
      pthread_mutex_lock(&svd->conn_mutex);
      if (svd->is_shm_referenced) {
         zu_unref_shared_mem();
         svd->is_shm_referenced = 0;
      }
      pthread_mutex_unlock(&svd->conn_mutex);
   }
   if (!after->reconnect) {
      return result;
   }
   pthread_mutex_lock(&svd->conn_mutex);
   // Armed already, or an attempt queued or running (which re-arms itself).
   // An attempt that re-arms writes the handle without conn_mutex.
   const bool busy =
      std::atomic_ref<VMIOF_TimerHandle>(svd->conn_timer_handle).load(std::memory_order_acquire) != nullptr ||
      svd->is_conn_attempt_queued != 0;
   // The flag is set before conn_mutex is released, so a second pause arriving meanwhile does not
   // arm a second timer.
   if (!busy) {
      svd->is_daemon_conn_timer_set = 1;
   }
   pthread_mutex_unlock(&svd->conn_mutex);
   if (busy) {
      return result;
   }
   // The host writes the handle before the first call can start.
   const VMIOF_Status st = VMIOF_TimerAdd(ZU_RECONNECT_PERIOD_US, zu_conn_retry_timer, p_id, &svd->conn_timer_handle);
   // Both marks are reset under conn_mutex so a later pause can try again; with no way back to the
   // daemon the disk goes to no-op mode.
   if (st != VMIOF_SUCCESS) {
      pthread_mutex_lock(&svd->conn_mutex);
      svd->conn_timer_handle = nullptr;
      svd->is_daemon_conn_timer_set = 0;
      pthread_mutex_unlock(&svd->conn_mutex);
      ZU_LOG_ERR("svd_ndx %d: failed to setup timer to retry connection to daemon, result %d", zu_svd_ndx(p_id), st);
      ZU_REQUEST_NOOP(p_id);
      return st;
   }
   return result;
}

// Fires every ZU_MEMCHECK_PERIOD_US until the ring has room. Then it removes itself under
// li_state_mutex, re-arms the once-per-episode ring statistics and asks for a DRL sync.
void zu_memcheck_timer(void *data)
{
   auto *p_id = static_cast<zu_instance_id_t *>(data);
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_INFO("svd_ndx %d: checking for Shared memory to start sync", ndx);
   // Through a pin: a segment detached meanwhile reads as no room.
   zu_shm_meta_t *meta = zu_shm_pin();
   if (meta == nullptr) {
      return;
   }
   const bool avail = zu_shmem_is_avail(meta);
   zu_shm_unpin();
   if (!avail) {
      return;  // again in 500 ms
   }
   pthread_mutex_lock(&svd->li_state_mutex);
   ZU_LOG_INFO("svd_ndx %d: got the lock", ndx);
   VMIOF_TimerHandle timer = svd->memcheck_timer;
   if (timer == nullptr) {
      ZU_LOG_INFO("svd_ndx %d: memcheck timer canceled", ndx);
      pthread_mutex_unlock(&svd->li_state_mutex);
      return;
   }
   VMIOF_TimerRemove(timer);  // its own timer: returns at once
   svd->memcheck_timer = nullptr;
   pthread_mutex_unlock(&svd->li_state_mutex);
   // zu_send_shmem_stats flips this flag from 1 to 0; only the thread that flips it back from 0 to
   // 1 sets ring flag 1.
   uint8_t armed = 0;
   if (zu_shm_stats_armed.compare_exchange_strong(armed, 1)) {
      meta = zu_shm_pin();
      if (meta != nullptr) {
         zu_shmem_set_flag(meta, 1);
         zu_shm_unpin();
      }
   }
   ZU_LOG_INFO("svd_ndx %d: Shared memory available to start sync", ndx);
   // Requested only after li_state_mutex is released.
   zu_li_change_state_async(p_id, LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL, ZU_LI_REASON_MEMCHECK);
}
