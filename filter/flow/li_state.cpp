// The LI state machine: every change goes through zu_li_change_state, which
// dispatches on the current state to one function per state; each case there
// is one row of the transition table (current state, request -> effects in
// order; the result is 0 unless the row says otherwise).
#include "filter/flow/li_state.h"

#include "common/debug.h"
#include "filter/flow/li_effects.h"
#include "filter/li_markers.h"
#include "filter/li_send.h"

namespace {

// True for PAUSE_EVENT and PAUSE_LI_CLOSE. While either is the current pause, requests from PAUSED
// for PAUSE_DAEMON or PAUSE_DAEMON_DISC are ignored, and a change to SYNC is refused.
bool closed_for_business(uint32_t pause_type)
{
   return pause_type == PAUSE_EVENT || pause_type == PAUSE_LI_CLOSE;
}

// Logs the request and returns -1, the refused result, with the state left unchanged.
int invalid_request(zu_instance_id_t *p_id)
{
   ZU_LOG_ERR("svd_ndx %d: invalid LI state transition request", zu_svd_ndx(p_id));
   return -1;
}

// The pause types accepted when leaving ACTIVE or SYNC. PAUSE_NONE and any unknown value return
// false, and the callers then refuse the request with -1.
bool valid_pause_from_running(uint32_t pause_type)
{
   switch (pause_type) {
   case PAUSE_MEM_CAP:
   case PAUSE_DAEMON_DISC:
   case PAUSE_DAEMON:
   case PAUSE_EVENT:
   case PAUSE_LI_CLOSE:
      return true;
   default:
      return false;
   }
}

// PAUSED -> PAUSED, PAUSE_DAEMON_DISC: the daemon was lost while paused, or
// the disk grew (ZU_LI_REASON_GROWN) and its connection must be made again.
int paused_to_daemon_disc(zu_instance_id_t *p_id, uint32_t reason, zu_li_after_t *after)
{
   // Ignored, with 0, when the current pause is an event or a close. Otherwise the socket and the
   // memcheck timer are taken out, the state becomes PAUSE_DAEMON_DISC with sync_type kept, and
   // the segment drop and the reconnect are left for after the mutex is released.
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_INFO("svd_ndx %d: PAUSE_DAEMON_DISC: current paused type %s", ndx, zu_li_pausetype_to_str(svd->pause_type));
   if (closed_for_business(svd->pause_type)) {
      ZU_LOG_ERR("svd_ndx %d: ignoring state transition to PAUSE_DAEMON_DISC from current pause type %s", ndx,
                 zu_li_pausetype_to_str(svd->pause_type));
      return 0;
   }
   // An attempt holds conn_mutex throughout: once it is taken here, a
   // running attempt has ended, and the socket it made, if any, is open.
   pthread_mutex_lock(&svd->conn_mutex);
   // The socket is read under conn_mutex, so a connection attempt cannot open or close it between
   // this test and the two early returns below.
   const bool open = svd->daemon_sockfd != -1;
   if (!open && reason == ZU_LI_REASON_GROWN) {
      // No connection announced the old size; the next one, if any is to
      // come, reads the new capacity.
      pthread_mutex_unlock(&svd->conn_mutex);
      ZU_LOG_INFO("svd_ndx %d: not connected to daemon, the next connection announces the grown size", ndx);
      return 0;
   }
   // With no socket and the reconnect timer already set, a reconnect is already coming, so this
   // request adds nothing.
   if (!open && svd->is_daemon_conn_timer_set == 1) {
      pthread_mutex_unlock(&svd->conn_mutex);
      ZU_LOG_ERR("svd_ndx %d: ignoring state transition to PAUSE_DAEMON_DISC, conn_timer already set", ndx);
      return 0;
   }
   pthread_mutex_unlock(&svd->conn_mutex);
   // A socket still open (a failed header write or clean, with the daemon
   // still there) is closed, and its poll removed, before the reconnect.
   zu_li_take_socket(p_id, after);
   zu_li_set_state(svd, LI_STATE_PAUSED, PAUSE_DAEMON_DISC, svd->sync_type);
   // The memcheck timer goes before the segment reference: it reads the ring.
   zu_li_take_memcheck(p_id, after);
   // zu_li_after_run drops the reference before it arms the reconnect timer, the order zu_li_after
   // lists.
   after->drop_shm_ref = 1;
   after->reconnect = 1;
   return 0;
}

// PAUSED -> PAUSED, PAUSE_NONE (nothing asks for it).
int paused_to_none(zu_instance_id_t *p_id, zu_li_after_t *after)
{
   // Leaves a PAUSE_EVENT or PAUSE_LI_CLOSE pause for PAUSE_NONE only when no socket is open. A
   // reconnect is armed only from PAUSE_EVENT with no timer already set. For example, from
   // PAUSE_LI_CLOSE with no socket, the state becomes PAUSE_NONE and after->reconnect stays 0.
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   const uint32_t current = svd->pause_type;
   ZU_LOG_INFO("svd_ndx %d: PAUSE_NONE: current paused type %s", ndx, zu_li_pausetype_to_str(current));
   if (current == PAUSE_NONE) {
      return 0;
   }
   // From PAUSE_MEM_CAP, PAUSE_DAEMON or PAUSE_DAEMON_DISC the request is logged as invalid, but
   // it returns 0: it is ignored, not refused.
   if (!closed_for_business(current)) {
      ZU_LOG_ERR("svd_ndx %d: invalid LI state transition to PAUSE_NONE from pause type %s", ndx,
                 zu_li_pausetype_to_str(current));
      return 0;
   }
   pthread_mutex_lock(&svd->conn_mutex);
   if (svd->daemon_sockfd != -1) {
      pthread_mutex_unlock(&svd->conn_mutex);
      ZU_LOG_ERR("svd_ndx %d: ignoring state transition to PAUSE_NONE, already connected with daemon", ndx);
      return 0;
   }
   // The timer flag is set under conn_mutex before unlocking, so a PAUSE_DAEMON_DISC request
   // arriving meanwhile finds a reconnect pending and ignores itself.
   const bool reconnect = current == PAUSE_EVENT && svd->is_daemon_conn_timer_set == 0;
   if (reconnect) {
      svd->is_daemon_conn_timer_set = 1;
   }
   pthread_mutex_unlock(&svd->conn_mutex);
   zu_li_set_state(svd, LI_STATE_PAUSED, PAUSE_NONE, svd->sync_type);
   after->reconnect = reconnect ? 1 : 0;
   return 0;
}

} // namespace

// li_state goes through an atomic_ref because zu_li_state_get reads it without the mutex.
// pause_type and sync_type are plain fields, written and read here under li_state_mutex.
void zu_li_set_state(ZU_SVD_CONTEXT *svd, uint32_t state, uint32_t pause_type, uint32_t sync_type)
{
   std::atomic_ref<uint32_t>(svd->li_state).store(state, std::memory_order_relaxed);
   svd->pause_type = pause_type;
   svd->sync_type = sync_type;
}

// ERROR is final: every request from it is refused with -1 and nothing changes. An unknown current
// state also returns -1, without the closing log line.
int zu_li_change_state(zu_instance_id_t *p_id, uint32_t state, uint32_t pause_type, uint32_t sync_type,
                       uint32_t reason, zu_li_after_t *after)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_INFO("svd_ndx %d: Request to change LI state from %s, pause %s, sync %d to %s, pause %s, sync %d, "
               "reason %d",
               ndx, zu_li_state_to_str(svd->li_state), zu_li_pausetype_to_str(svd->pause_type),
               static_cast<int>(svd->sync_type), zu_li_state_to_str(state), zu_li_pausetype_to_str(pause_type),
               static_cast<int>(sync_type), static_cast<int>(reason));
   int r;
   // A plain read is enough here, because every write of li_state shown happens under
   // li_state_mutex, which the caller holds.
   switch (svd->li_state) {
   case LI_STATE_ERROR:
      ZU_LOG_ERR("svd_ndx %d: LI cannot transition from ERROR state", ndx);
      return -1;
   case LI_STATE_ACTIVE:
      r = zu_li_trans_from_active(p_id, state, pause_type, sync_type, after);
      break;
   case LI_STATE_PAUSED:
      r = zu_li_trans_from_paused(p_id, state, pause_type, sync_type, reason, after);
      break;
   case LI_STATE_SYNC:
      r = zu_li_trans_from_sync(p_id, state, pause_type, sync_type, after);
      break;
   default:
      return -1;
   }
   ZU_LOG_INFO("svd_ndx %d: New LI state %s, pause %s, sync %d res %d ", ndx, zu_li_state_to_str(svd->li_state),
               zu_li_pausetype_to_str(svd->pause_type), static_cast<int>(svd->sync_type), r);
   return r;
}

// From ACTIVE, ERROR is always accepted and takes the requested pause and sync types. Any other
// target but PAUSED is refused, and so is a pause type outside valid_pause_from_running.
int zu_li_trans_from_active(zu_instance_id_t *p_id, uint32_t state, uint32_t pause_type, uint32_t sync_type,
                            zu_li_after_t *after)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   if (state == LI_STATE_ERROR) {
      zu_li_set_state(svd, LI_STATE_ERROR, pause_type, sync_type);
      return 0;
   }
   if (state != LI_STATE_PAUSED) {
      return invalid_request(p_id);
   }
   if (!valid_pause_from_running(pause_type)) {
      ZU_LOG_ERR("svd_ndx %d: invalid pause_type %d", zu_svd_ndx(p_id), static_cast<int>(pause_type));
      return -1;
   }
   // No sync runs in ACTIVE: the abort completes at once.
   (void)zu_abort_sync_and_clean(p_id);
   // The state is set before zu_li_disconnect, which releases li_state_mutex. Any change that
   // takes the mutex during the disconnection therefore already finds PAUSED, PAUSE_LI_CLOSE.
   if (pause_type == PAUSE_LI_CLOSE) {
      // A close from ACTIVE puts no LI_PAUSED into the ring.
      zu_li_set_state(svd, LI_STATE_PAUSED, PAUSE_LI_CLOSE, sync_type);
      zu_li_disconnect(p_id, pause_type);
      return 0;
   }
   // The marker goes first. If it cannot be enqueued, the result is -1 and the LI stays ACTIVE,
   // with nothing else done.
   if (zu_li_marker(p_id, LI_PAUSED) != 0) {
      return -1;
   }
   zu_li_set_state(svd, LI_STATE_PAUSED, pause_type, sync_type);
   // Each pause type has its own follow-up. PAUSE_MEM_CAP starts the ring-space check with the
   // ACTIVE failure text. PAUSE_DAEMON_DISC closes the old socket before reconnecting.
   // PAUSE_DAEMON acknowledges TRACK_ON. Only PAUSE_EVENT reaches the default, because LI_CLOSE
   // returned above.
   switch (pause_type) {
   case PAUSE_MEM_CAP:
      zu_li_memcheck(p_id, false);
      break;
   case PAUSE_DAEMON_DISC:
      zu_li_take_socket(p_id, after);
      zu_li_reconnect(p_id, after);
      break;
   case PAUSE_DAEMON:
      ZU_LOG_INFO("svd_ndx %d: PAUSE_DAEMON: sending ACK to daemon", zu_svd_ndx(p_id));
      zu_li_ack_track_on(p_id);
      break;
   default:  // PAUSE_EVENT
      zu_li_disconnect(p_id, pause_type);
      break;
   }
   return 0;
}

// Leaving SYNC for ACTIVE enqueues the end marker matching the running sync: FULL_SYNC_END for
// SYNCTYPE_FULL, DRL_SYNC_END otherwise. It then resets the pause to PAUSE_NONE and the sync type
// to SYNCTYPE_NONE. If the marker fails, the result is -1 and the LI stays in SYNC.
int zu_li_trans_from_sync(zu_instance_id_t *p_id, uint32_t state, uint32_t pause_type, uint32_t sync_type,
                          zu_li_after_t *after)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   switch (state) {
   case LI_STATE_ACTIVE:
      if (zu_li_marker(p_id, svd->sync_type == SYNCTYPE_FULL ? FULL_SYNC_END : DRL_SYNC_END) != 0) {
         return -1;
      }
      zu_li_set_state(svd, LI_STATE_ACTIVE, PAUSE_NONE, SYNCTYPE_NONE);
      return 0;
   // ERROR takes the requested pause and sync types unchanged.
   case LI_STATE_ERROR:
      zu_li_set_state(svd, LI_STATE_ERROR, pause_type, sync_type);
      return 0;
   case LI_STATE_PAUSED:
      break;
   default:
      return invalid_request(p_id);
   }
   // Checked before anything changes: a pause without a known reason would
   // leave the LI in a state nothing handles.
   if (!valid_pause_from_running(pause_type)) {
      ZU_LOG_ERR("svd_ndx %d: invalid pause_type %d", ndx, static_cast<int>(pause_type));
      return -1;
   }
   // 1. The sync delay timer.
   pthread_mutex_lock(&p_id->sync_timer_mutex);
   if (p_id->is_sync_delay_timer_set) {
      // The flag is set but the handle is not yet stored, so the timer is still being armed.
      // Returning 11 retries the whole change later, with nothing altered yet.
      if (p_id->sync_timer == nullptr) {
         pthread_mutex_unlock(&p_id->sync_timer_mutex);
         ZU_LOG_INFO("svd_ndx %d: waiting for sync delay timer setup to complete", ndx);
         return 11;
      }
      ZU_LOG_INFO("svd_ndx %d: aborting sync (removed timer)", ndx);
      // The handle moves into after, so the timer is removed once li_state_mutex is released.
      // Clearing both fields makes a retry of this change skip this step.
      after->sync_timer = p_id->sync_timer;
      p_id->sync_timer = nullptr;
      p_id->is_sync_delay_timer_set = 0;
      svd->is_sync_in_progress = 0;
      // When an abort is already pending, the sync that the removed timer held back is counted as
      // stopped, which lets the handshake below complete.
      if (std::atomic_ref<uint32_t>(p_id->abort_flag).load(std::memory_order_relaxed) & ZU_ABORT_REQUESTED) {
         std::atomic_ref<uint32_t>(p_id->abort_flag).fetch_or(ZU_ABORT_SYNC_DONE, std::memory_order_relaxed);
      }
   }
   pthread_mutex_unlock(&p_id->sync_timer_mutex);
   // 2. The abort handshake.
   if (zu_abort_sync_and_clean(p_id) == 11) {
      return 11;
   }
   // 3. and 4.
   if (zu_li_marker(p_id, LI_PAUSED) != 0) {
      return -1;
   }
   zu_li_set_state(svd, LI_STATE_PAUSED, pause_type, sync_type);
   // 5. By the pause type.
   switch (pause_type) {
   case PAUSE_MEM_CAP:
      zu_li_memcheck(p_id, true);
      break;
   case PAUSE_DAEMON_DISC:
      zu_li_take_socket(p_id, after);
      zu_li_reconnect(p_id, after);
      break;
   case PAUSE_DAEMON:
      ZU_LOG_INFO("svd_ndx %d: PAUSE_DAEMON: sending ACK to daemon", ndx);
      zu_li_ack_track_on(p_id);
      break;
   default:  // PAUSE_EVENT, PAUSE_LI_CLOSE
      zu_li_disconnect(p_id, pause_type);
      break;
   }
   return 0;
}

// From PAUSED, ACTIVE is refused. ERROR also resets the pause and sync types to none. SYNC goes to
// zu_li_sync_start_change. PAUSED is handled by the requested pause type, and every
// PAUSED-to-PAUSED case shown keeps svd->sync_type.
int zu_li_trans_from_paused(zu_instance_id_t *p_id, uint32_t state, uint32_t pause_type, uint32_t sync_type,
                            uint32_t reason, zu_li_after_t *after)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   const uint32_t current = svd->pause_type;
   switch (state) {
   case LI_STATE_ACTIVE:
      // Only the end of a sync asks for ACTIVE; found PAUSED, that sync was
      // stopped by a pause queued before the request, which must hold.
      ZU_LOG_INFO("svd_ndx %d: STATE_ACTIVE: current paused type %s", ndx, zu_li_pausetype_to_str(current));
      ZU_LOG_ERR("svd_ndx %d: invalid LI state transition to ACTIVE from paused type %s", ndx,
                 zu_li_pausetype_to_str(current));
      return -1;
   case LI_STATE_ERROR:
      zu_li_set_state(svd, LI_STATE_ERROR, PAUSE_NONE, SYNCTYPE_NONE);
      return 0;
   case LI_STATE_SYNC:
      return zu_li_sync_start_change(p_id, pause_type, sync_type, reason, after);
   case LI_STATE_PAUSED:
      break;
   default:
      return invalid_request(p_id);
   }
   switch (pause_type) {
   case PAUSE_DAEMON_DISC:
      return paused_to_daemon_disc(p_id, reason, after);
   case PAUSE_DAEMON:
      ZU_LOG_INFO("svd_ndx %d: PAUSE_DAEMON: current paused type %s", ndx, zu_li_pausetype_to_str(current));
      // A daemon pause never overrides an event or close pause. It returns 0, so the request
      // counts as done.
      if (closed_for_business(current)) {
         ZU_LOG_ERR("svd_ndx %d: ignoring state transition to PAUSE_DAEMON from pause type %s", ndx,
                    zu_li_pausetype_to_str(current));
         return 0;
      }
      // The memcheck timer is taken out, because the pause is leaving PAUSE_MEM_CAP or another
      // type for PAUSE_DAEMON and nothing should keep checking ring space.
      zu_li_take_memcheck(p_id, after);
      zu_li_set_state(svd, LI_STATE_PAUSED, PAUSE_DAEMON, svd->sync_type);
      ZU_LOG_INFO("svd_ndx %d: sending ACK_TRACK_ON to daemon", ndx);
      zu_li_ack_track_on(p_id);
      return 0;
   case PAUSE_EVENT:
   case PAUSE_LI_CLOSE:
      ZU_LOG_INFO("svd_ndx %d: %s: current paused type %s", ndx, zu_li_pausetype_to_str(pause_type),
                  zu_li_pausetype_to_str(current));
      // Event and close pauses apply from any current pause. The state is set only after the
      // disconnection returns, and li_state_mutex is released during it, so a change running
      // meanwhile still sees the previous pause type.
      zu_li_take_memcheck(p_id, after);
      zu_li_disconnect(p_id, pause_type);
      zu_li_set_state(svd, LI_STATE_PAUSED, pause_type, svd->sync_type);
      return 0;
   case PAUSE_NONE:
      return paused_to_none(p_id, after);
   case PAUSE_MEM_CAP:
      ZU_LOG_INFO("svd_ndx %d: PAUSE_MEM_CAP: current paused type %s", ndx, zu_li_pausetype_to_str(current));
      // The pause type is never changed here. A mismatch is only logged, and the result is still
      // 0.
      if (current != PAUSE_MEM_CAP) {
         ZU_LOG_ERR("svd_ndx %d: ignoring state transition to ZU_PAUSE_MEM_CAP from pause type %s", ndx,
                    zu_li_pausetype_to_str(current));
      }
      return 0;
   default:
      // An unknown pause type is logged but returns 0, whereas from ACTIVE or SYNC it returns -1.
      ZU_LOG_ERR("svd_ndx %d: invalid pause type %d", ndx, static_cast<int>(pause_type));
      return 0;
   }
}

// Returns a string literal for each known state and "unknown" for any other value. It is used only
// in log lines.
const char *zu_li_state_to_str(uint32_t state)
{
   switch (state) {
   case LI_STATE_ERROR:
      return "LI_STATE_ERROR";
   case LI_STATE_ACTIVE:
      return "LI_STATE_ACTIVE";
   case LI_STATE_PAUSED:
      return "LI_STATE_PAUSED";
   case LI_STATE_SYNC:
      return "LI_STATE_SYNC";
   default:
      return "unknown";
   }
}

// Returns a string literal for each known pause type and "unknown" for any other value.
const char *zu_li_pausetype_to_str(uint32_t pause_type)
{
   switch (pause_type) {
   case PAUSE_NONE:
      return "PAUSE_NONE";
   case PAUSE_MEM_CAP:
      return "PAUSE_MEM_CAP";
   case PAUSE_DAEMON_DISC:
      return "PAUSE_DAEMON_DISC";
   case PAUSE_DAEMON:
      return "PAUSE_DAEMON";
   case PAUSE_EVENT:
      return "PAUSE_EVENT";
   case PAUSE_LI_CLOSE:
      return "PAUSE_LI_CLOSE";
   default:
      return "unknown";
   }
}
