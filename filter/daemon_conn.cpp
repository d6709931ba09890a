// The daemon connection of a disk: the connection timer and worker, the
// connect with its peer check, the locked receive and the disconnect.
#include "filter/daemon_conn.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/debug.h"
#include "common/errno_words.h"
#include "common/infra/root.h"
#include "common/network/li_proto.h"
#include "common/shmem/shm_ref.h"
#include "filter/daemon_msgs.h"
#include "filter/dbdrl/drl_table.h"
#include "filter/flow/li_state.h"
#include "filter/li_send.h"
#include "filter/noop_mode.h"

int32_t zu_daemon_hb_tmo = 120;

namespace {

// How often the waits of a disconnect are logged (passes of 1 ms).
constexpr int kWaitLogEvery = 100;

// One connection attempt, entered with conn_mutex held and
// is_conn_attempt_queued clear (a running attempt); it releases the mutex.
void run_attempt_locked(zu_instance_id_t *p_id);

void *handle_of(zu_instance_id_t *p_id)
{
   return static_cast<void *>(p_id->disk_handle);
}

unsigned long long flags_of(ZU_SVD_CONTEXT *svd)
{
   return static_cast<unsigned long long>(zu_svd_flags(svd).load(std::memory_order_relaxed));
}

// A disconnect waits, the LI closes for business or an event's pause is
// queued: either way an attempt must end now rather than hold the handshake
// work group.
bool disconnect_waiting(ZU_SVD_CONTEXT *svd)
{
   const uint64_t flags = zu_svd_flags(svd).load(std::memory_order_acquire);
   return (flags & (ZU_SVD_FLAG_DISCONNECT_WAITING | ZU_SVD_FLAG_BUSINESS_CLOSING | ZU_SVD_FLAG_EVENT_PAUSING)) !=
          0;
}

// Sets or clears one of the disk's flags under svd_io_mutex; whether it was
// set before.
bool put_flag(ZU_SVD_CONTEXT *svd, uint64_t flag, bool on)
{
   pthread_mutex_lock(&svd->svd_io_mutex);
   const uint64_t old = on ? zu_svd_flags(svd).fetch_or(flag, std::memory_order_acq_rel)
                           : zu_svd_flags(svd).fetch_and(~flag, std::memory_order_acq_rel);
   pthread_mutex_unlock(&svd->svd_io_mutex);
   return (old & flag) != 0;
}

// Whether ZU_SVD_FLAG_DISCONNECT_WAITING was clear before.
bool set_disconnect_waiting(ZU_SVD_CONTEXT *svd)
{
   return !put_flag(svd, ZU_SVD_FLAG_DISCONNECT_WAITING, true);
}

void clear_disconnect_waiting(ZU_SVD_CONTEXT *svd)
{
   put_flag(svd, ZU_SVD_FLAG_DISCONNECT_WAITING, false);
}

// The socket closed and taken out (conn_mutex held).
void close_sock(ZU_SVD_CONTEXT *svd)
{
   if (svd->daemon_sockfd != -1) {
      close(svd->daemon_sockfd);
      std::atomic_ref<int32_t>(svd->daemon_sockfd).store(-1, std::memory_order_relaxed);
   }
}

// The daemon must run as our user or as root: any other local user could
// otherwise listen on the socket path and steer the disk's writes.
bool peer_trusted(zu_instance_id_t *p_id, int fd)
{
   struct ucred cred = {};
   socklen_t len = sizeof cred;
   if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      ZU_LOG_ERR("handle %p: failed to get the daemon socket's peer, errno %d (%s)",
                 handle_of(p_id), errno, zu_errno_words(errno).text);
      return false;
   }
   const uid_t self = geteuid();
   if (cred.uid != self && cred.uid != 0) {
      ZU_LOG_ERR("handle %p: daemon socket peer uid %u is neither ours (%u) nor root, refusing it",
                 handle_of(p_id), static_cast<unsigned>(cred.uid), static_cast<unsigned>(self));
      return false;
   }
   return true;
}

// Step 4 of the connect: the disk's entry in the table and the table on
// every sidecar, 1 to n.  0 or the failure.
int update_drl_table(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   void *h = handle_of(p_id);
   svd->cg_id = p_id->p_cg_ctxt->cg_uuid;
   svd->p_cg_ctxt = p_id->p_cg_ctxt;
   int r = zu_dbdrl_table_update_entry(p_id->heap, p_id->p_drltbl, svd);
   if (r != 0) {
      ZU_LOG_ERR("handle %p: failed to update DRL entry in DRL table", h);
      return r;
   }
   zu_drl_t *drl = zu_svd_drl(svd);
   for (int key = 1; key <= p_id->n_scars && key <= ZU_N_SIDECARS; key++) {
      pthread_mutex_t *mutex = drl != nullptr ? &drl->drl_disk_mutex[key - 1] : nullptr;
      r = zu_dbdrl_flush_drl_table(p_id->p_drltbl, p_id->sidecar_hdl[key - 1], p_id->heap, mutex);
      if (r != 0) {
         ZU_LOG_ERR("handle %p: failed to update DRL table in sidecar#%d with error (%d)", h, key, r);
         return r;
      }
   }
   return 0;
}

// Takes the socket and the poll out with conn_mutex held, releases the
// mutex, removes the poll and closes the socket.  A link judged lost (a
// message read in part, a stream out of step) is taken out before the mutex
// goes: a disconnect waiting for the mutex must find no socket rather than
// send its LI_CLOSE after half a message.  32.
int drop_locked(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int fd = svd->daemon_sockfd;
   std::atomic_ref<int32_t>(svd->daemon_sockfd).store(-1, std::memory_order_relaxed);
   VMIOF_PollHandle poll = zu_take_daemon_poll(p_id);
   pthread_mutex_unlock(&svd->conn_mutex);
   // Removal from the poll's own callback returns at once.
   if (poll != nullptr) {
      VMIOF_PollRemove(poll);
   }
   if (fd != -1) {
      close(fd);
   }
   ZU_LOG_DEBUG(98, "svd_ndx %d: returning EPIPE", zu_svd_ndx(p_id));
   return ZU_XFER_GONE;
}

} // namespace

int ZU_IS_LI_DISCONNET_WAITING(void *arg)
{
   auto *p_id = static_cast<zu_instance_id_t *>(arg);
   return disconnect_waiting(p_id->p_svd_ctxt) ? 1 : 0;
}

void zu_daemon_conn_closing(zu_instance_id_t *p_id, bool closing)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   put_flag(svd, ZU_SVD_FLAG_BUSINESS_CLOSING, closing);
   if (closing) {
      ZU_LOG_INFO("handle %p svd_ndx %d: closing for business, a connection attempt under way is cut short. "
                  "Flags (%llx)",
                  handle_of(p_id), zu_svd_ndx(p_id), flags_of(svd));
   }
}

void zu_daemon_conn_event_pausing(zu_instance_id_t *p_id, bool pausing)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   pthread_mutex_lock(&svd->svd_io_mutex);
   if (pausing) {
      svd->event_pauses++;
   } else if (svd->event_pauses > 0) {
      svd->event_pauses--;
   }
   // Two PREPAREs (a snapshot's and a migration's) may be queued at once:
   // the flag goes only with the last of them.
   if (svd->event_pauses != 0) {
      zu_svd_flags(svd).fetch_or(ZU_SVD_FLAG_EVENT_PAUSING, std::memory_order_acq_rel);
   } else {
      zu_svd_flags(svd).fetch_and(~ZU_SVD_FLAG_EVENT_PAUSING, std::memory_order_acq_rel);
   }
   pthread_mutex_unlock(&svd->svd_io_mutex);
   if (pausing) {
      ZU_LOG_INFO("handle %p svd_ndx %d: pausing for an event, a connection attempt under way is cut short. "
                  "Flags (%llx)",
                  handle_of(p_id), zu_svd_ndx(p_id), flags_of(svd));
   }
}

void zu_conn_retry_timer(void *data)
{
   auto *p_id = static_cast<zu_instance_id_t *>(data);
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   void *h = handle_of(p_id);
   pthread_mutex_lock(&svd->conn_mutex);
   VMIOF_TimerHandle timer = svd->conn_timer_handle;
   ZU_LOG_DEBUG(103, "handle %p: conn_timer_handle %p", h, static_cast<void *>(timer));
   if (timer == nullptr) {
      const bool flagged = svd->is_daemon_conn_timer_set == 1;
      pthread_mutex_unlock(&svd->conn_mutex);
      if (flagged) {
         ZU_LOG_ASSERT("is_daemon_conn_timer_set is not false");
      }
      return;
   }
   // Its own timer: the removal returns at once.
   const VMIOF_Status st = VMIOF_TimerRemove(timer);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: failed to remove timer, timer_handle %p, err %d", h, static_cast<void *>(timer), st);
   }
   svd->conn_timer_handle = nullptr;
   // Queued with conn_mutex held: a disconnect that finds the attempt queued
   // cancels it and lets close free the instance, which this callback, its
   // own timer removed, must not touch any more.
   const VMIOF_Status q = VMIOF_WorkQueue(p_id->handshake_wg, zu_conn_retry_worker, p_id);
   if (q == VMIOF_SUCCESS) {
      svd->is_conn_attempt_queued = 1;
      pthread_mutex_unlock(&svd->conn_mutex);
      return;
   }
   ZU_LOG_ERR("svd_ndx %d: Failed to queue work, error %d. ", zu_svd_ndx(p_id), q);
   // Run here instead, as a running attempt, which a disconnect waits for.
   run_attempt_locked(p_id);
}

void zu_conn_retry_worker(void *data)
{
   auto *p_id = static_cast<zu_instance_id_t *>(data);
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   void *h = handle_of(p_id);
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_DEBUG(104, "handle %p: svd_ndx %d retrying to connect to daemon", h, ndx);
   pthread_mutex_lock(&svd->conn_mutex);
   if (svd->is_conn_attempt_queued == 0) {
      // A disconnect cancelled this attempt, or another item ran it.
      pthread_mutex_unlock(&svd->conn_mutex);
      ZU_LOG_DEBUG(104, "handle %p: no attempt pending, returning", h);
      return;
   }
   svd->is_conn_attempt_queued = 0;
   run_attempt_locked(p_id);
}

namespace {

void run_attempt_locked(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   void *h = handle_of(p_id);
   const int ndx = zu_svd_ndx(p_id);
   if (disconnect_waiting(svd)) {
      ZU_LOG_INFO("handle %p: svd_ndx %d daemon disconnect is waiting-1, abort conn_timerFlags (%llx)", h, ndx,
                  flags_of(svd));
      svd->is_daemon_conn_timer_set = 0;
      pthread_mutex_unlock(&svd->conn_mutex);
      return;
   }
   const int r = zu_connect_and_handshake_with_daemon(p_id);
   const int ndx2 = zu_svd_ndx(p_id);
   if (r == 0) {
      const int fd = svd->daemon_sockfd;
      ZU_LOG_INFO("handle %p: svd_ndx %d setting up poll for daemon socket %d", h, ndx2, fd);
      svd->is_daemon_poll_set = 1;
      svd->daemon_down_secs = 0;
      svd->is_daemon_conn_timer_set = 0;
      pthread_mutex_unlock(&svd->conn_mutex);
      // The host writes the handle before the first call can start.
      const VMIOF_Status st = VMIOF_PollAdd(fd, VMIOF_POLL_READ, zu_daemon_poll_handler, p_id, &svd->poll_handle);
      if (st == VMIOF_SUCCESS) {
         ZU_LOG_INFO("handle %p: svd_ndx %d successfully setup poll for daemon socket %d", h, ndx2, fd);
      } else {
         ZU_LOG_ERR("handle %p: svd_ndx %d failed to add socket %d to poll list, result %d", h, ndx2, fd, st);
         pthread_mutex_lock(&svd->conn_mutex);
         std::atomic_ref<VMIOF_PollHandle>(svd->poll_handle).store(nullptr, std::memory_order_relaxed);
         svd->is_daemon_poll_set = 0;
         close_sock(svd);
         pthread_mutex_unlock(&svd->conn_mutex);
         zu_li_change_state_async(p_id, LI_STATE_PAUSED, PAUSE_DAEMON_DISC, SYNCTYPE_NONE, ZU_LI_REASON_NONE);
      }
   } else if (r == 11) {
      svd->daemon_down_secs = 0;
      svd->is_daemon_conn_timer_set = 0;
      pthread_mutex_unlock(&svd->conn_mutex);
   } else if (disconnect_waiting(svd)) {
      ZU_LOG_INFO("handle %p: svd_ndx %d daemon disconnect is waiting-2, abort conn_timerFlags (%llx)", h, ndx2,
                  flags_of(svd));
      svd->is_daemon_conn_timer_set = 0;
      pthread_mutex_unlock(&svd->conn_mutex);
   } else {
      ZU_LOG_INFO("handle %p: svd_ndx %d failed to handshake with daemon right now, setting up timer to retry "
                  "later...",
                  h, ndx2);
      if (r == ZU_CONN_RETRY && svd->daemon_down_secs < zu_daemon_hb_tmo) {
         svd->daemon_down_secs += 5;
         if (svd->daemon_down_secs >= zu_daemon_hb_tmo) {
            ZU_LOG_INFO("handle %p: svd_ndx %d daemon down for %d seconds", h, ndx2, svd->daemon_down_secs);
         }
      }
      pthread_mutex_unlock(&svd->conn_mutex);
      // is_daemon_conn_timer_set stays 1; a disconnect meanwhile waits for
      // the handle.
      const VMIOF_Status st =
         VMIOF_TimerAdd(ZU_CONN_RETRY_PERIOD_US, zu_conn_retry_timer, p_id, &svd->conn_timer_handle);
      if (st == VMIOF_SUCCESS) {
         ZU_LOG_INFO("handle %p: svd_ndx %d successfully setup timer to retry connect to daemon", h, ndx2);
      } else {
         ZU_LOG_ERR("handle %p: svd_ndx %d failed to setup timer to retry connection to daemon, result %d", h, ndx2,
                    st);
         pthread_mutex_lock(&svd->conn_mutex);
         svd->conn_timer_handle = nullptr;
         svd->is_daemon_conn_timer_set = 0;
         pthread_mutex_unlock(&svd->conn_mutex);
         ZU_REQUEST_NOOP(p_id);
      }
   }
   ZU_LOG_DEBUG(104, "handle %p: returning", h);
}

} // namespace

int zu_connect_and_handshake_with_daemon(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   void *h = handle_of(p_id);
   if (p_id->n_scars < ZU_N_SIDECARS) {
      ZU_LOG_INFO("handle %p: currently LI is running in 3 sidecars mode (n_scars=%d). So not initiating connection "
                  "with daemon",
                  h, p_id->n_scars);
      return ZU_CONN_RETRY;
   }
   ZU_LOG_INFO("handle %p: initiating connection with daemon", h);
   ZU_LOG_INFO("handle %p: using AF_UNIX socket to communicate with daemon", h);
   const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      ZU_LOG_ERR("handle %p: failed to create socket in LI, errno %d (%s)", h, errno, zu_errno_words(errno).text);
      return ZU_CONN_RETRY;
   }
   std::atomic_ref<int32_t>(svd->daemon_sockfd).store(fd, std::memory_order_relaxed);
   // Non-blocking before the connect: a daemon that accepts nothing (stopped,
   // held in a debugger, a wedged host) lets its listen queue fill with the
   // attempts of every disk, and a blocking connect then waits in the kernel,
   // where no stun, close or PREPARE can end it.  A local stream connect is
   // made at once or refused; a full queue (EAGAIN) is a failed attempt,
   // tried again with the next period, and leaves no entry in the queue.
   if (zu_set_socket_nonblocking(fd) != 0) {
      ZU_LOG_ERR("handle %p: failed to set socket nonblocking, errno %d (%s)", h, errno,
                 zu_errno_words(errno).text);
      close_sock(svd);
      return ZU_CONN_RETRY;
   }
   ZU_LOG_INFO("handle %p: successfully set socket to nonblocking, sockfd %d", h, fd);
   struct sockaddr_un addr;
   memset(&addr, 0, sizeof addr);
   addr.sun_family = AF_UNIX;
   static_assert(sizeof addr == ZU_LI_SOCK_ADDR_LEN);
   if (zu_host_path(addr.sun_path, sizeof addr.sun_path, ZU_LI_SOCK_PATH) != 0 ||
       connect(fd, reinterpret_cast<struct sockaddr *>(&addr), ZU_LI_SOCK_ADDR_LEN) != 0) {
      const int err = errno;
      ZU_LOG_ERR("handle %p: failed to connect to daemon, errno %d (%s)", h, err, zu_errno_words(err).text);
      if (err == EAGAIN) {
         ZU_LOG_INFO("handle %p: the daemon's LI socket queue is full, the daemon accepts nothing; trying again "
                     "later",
                     h);
      }
      close_sock(svd);
      return ZU_CONN_RETRY;
   }
   ZU_LOG_INFO("handle %p: successfully connected to daemon, sockfd %d", h, fd);
   if (!peer_trusted(p_id, fd)) {
      close_sock(svd);
      return ZU_CONN_RETRY;
   }
   const int hs = zu_handshake_with_daemon(p_id);
   if (hs != 0) {
      close_sock(svd);
      return hs;
   }
   const int r = update_drl_table(p_id);
   if (r != 0) {
      if (svd->is_shm_referenced) {
         zu_unref_shared_mem();
         svd->is_shm_referenced = 0;
      }
      close_sock(svd);
      return r;
   }
   ZU_LOG_INFO("handle %p, svd_ndx %d: connect and handshake successful", h, zu_svd_ndx(p_id));
   return 0;
}

int zu_recv_msg_locked(zu_instance_id_t *p_id, void *buf, uint32_t len, int blocking)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_DEBUG(96, "svd_ndx %d: called with fd %d, len_to_recv %d, block %d", ndx,
                std::atomic_ref<int32_t>(svd->daemon_sockfd).load(std::memory_order_relaxed), static_cast<int>(len),
                blocking);
   pthread_mutex_lock(&svd->conn_mutex);
   const int fd = svd->daemon_sockfd;
   if (fd == -1) {
      // A poll still registered belongs to a socket already closed: it goes
      // too, or its callback would run again and again on the closed end.
      VMIOF_PollHandle poll = zu_take_daemon_poll(p_id);
      pthread_mutex_unlock(&svd->conn_mutex);
      if (poll != nullptr) {
         VMIOF_PollRemove(poll);
      }
      ZU_LOG_ERR("svd_ndx %d: recv failed, socket seems to be closed already", ndx);
      ZU_LOG_DEBUG(98, "svd_ndx %d: returning EPIPE", ndx);
      return ZU_XFER_GONE;
   }
   char first;
   if (!blocking && recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pthread_mutex_unlock(&svd->conn_mutex);
      return ZU_XFER_AGAIN;  // nothing there yet
   }
   const int32_t budget = zu_li_msg_timeout;
   const int r =
      zu_recv_msg_timeout(fd, buf, static_cast<int32_t>(len), 1, budget, ZU_IS_LI_DISCONNET_WAITING, p_id);
   if (r == ZU_XFER_OK) {
      pthread_mutex_unlock(&svd->conn_mutex);
      ZU_LOG_DEBUG(97, "svd_ndx %d: returning SUCCESS", ndx);
      return r;
   }
   if (r == ZU_XFER_AGAIN) {
      // Stopped in the middle of a message: conn_mutex would stay held, and
      // a disconnect (stun, close) could never take it.
      ZU_LOG_ERR("svd_ndx %d: recv failed, daemon sent nothing for %d seconds", ndx, budget);
   } else if (disconnect_waiting(svd)) {
      // The rest of the message may never come: the disconnect of a stun or
      // close waits for conn_mutex meanwhile.
      ZU_LOG_ERR("svd_ndx %d: recv cut short, daemon sent nothing while the LI disconnects", ndx);
   } else {
      ZU_LOG_ERR("svd_ndx %d: recv failed, daemon closed socket unexpectedly", ndx);
   }
   return drop_locked(p_id);
}

int zu_discard_msg_locked(zu_instance_id_t *p_id, uint64_t len)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   if (len > ZU_LI_DISCARD_MAX) {
      ZU_LOG_ERR("svd_ndx %d: payload of %llu bytes from daemon is beyond %u, disconnecting", ndx,
                 static_cast<unsigned long long>(len), ZU_LI_DISCARD_MAX);
      return zu_drop_daemon_conn(p_id);
   }
   if (len == 0) {
      return 0;
   }
   pthread_mutex_lock(&svd->conn_mutex);
   const int fd = svd->daemon_sockfd;
   const int r = fd == -1 ? ZU_XFER_GONE
                          : zu_li_skip_payload(fd, len, 1, ZU_LI_DISCARD_TIMEOUT, ZU_IS_LI_DISCONNET_WAITING, p_id);
   if (r == ZU_XFER_OK) {
      pthread_mutex_unlock(&svd->conn_mutex);
      return 0;
   }
   ZU_LOG_ERR("svd_ndx %d: failed to drop %llu payload bytes from daemon, ret %d", ndx,
              static_cast<unsigned long long>(len), r);
   return drop_locked(p_id);
}

int zu_drop_daemon_conn(zu_instance_id_t *p_id)
{
   pthread_mutex_lock(&p_id->p_svd_ctxt->conn_mutex);
   return drop_locked(p_id);
}

void zu_disconnect_daemon(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   void *h = handle_of(p_id);
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_INFO("handle %p svd_ndx %d: disconnecting from daemon", h, ndx);
   if (set_disconnect_waiting(svd)) {
      ZU_LOG_INFO("handle %p svd_ndx %d: sending ZU_SVD_FLAG_DISCONNECT_WAITING to conn_timer to abort as VAIO "
                  "callback is waiting. Flags (%llx)",
                  h, ndx, flags_of(svd));
   }
   for (int pass = 0;; pass++) {
      pthread_mutex_lock(&svd->conn_mutex);
      // The host writes the timer's handle without conn_mutex, while this
      // waits for it.
      const bool attempt =
         svd->is_daemon_conn_timer_set == 1 &&
         std::atomic_ref<VMIOF_TimerHandle>(svd->conn_timer_handle).load(std::memory_order_acquire) == nullptr;
      if (attempt && svd->is_conn_attempt_queued == 1) {
         // Queued but not started: cancelled here, so that a disconnect run
         // on the handshake work group never waits for the item behind it.
         svd->is_conn_attempt_queued = 0;
         svd->is_daemon_conn_timer_set = 0;
         ZU_LOG_INFO("handle %p svd_ndx %d: queued connection attempt cancelled", h, ndx);
         break;
      }
      const bool registering =
         svd->is_daemon_poll_set == 1 &&
         std::atomic_ref<VMIOF_PollHandle>(svd->poll_handle).load(std::memory_order_acquire) == nullptr;
      if (!attempt && !registering) {
         break;
      }
      pthread_mutex_unlock(&svd->conn_mutex);
      if (set_disconnect_waiting(svd)) {
         ZU_LOG_INFO("handle %p svd_ndx %d: sending signal to conn_timer to abort as VAIO callback is waiting. "
                     "Flags (%llx)",
                     h, ndx, flags_of(svd));
      }
      if (pass % kWaitLogEvery == 0) {
         ZU_LOG_INFO("handle %p svd_ndx %d: waiting for conn timer or poll setup to complete", h, ndx);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   // conn_mutex held.
   clear_disconnect_waiting(svd);
   ZU_LOG_INFO("handle %p svd_ndx %d: clearing  ZU_SVD_FLAG_DISCONNECT_WAITING Flags (%llx)", h, ndx, flags_of(svd));
   VMIOF_TimerHandle timer = svd->conn_timer_handle;
   if (timer != nullptr) {
      ZU_LOG_INFO("handle %p svd_ndx %d: conn timer remove", h, ndx);
      svd->conn_timer_handle = nullptr;
      svd->is_daemon_conn_timer_set = 0;
   }
   VMIOF_PollHandle poll = std::atomic_ref<VMIOF_PollHandle>(svd->poll_handle).load(std::memory_order_acquire);
   if (poll != nullptr) {
      ZU_LOG_INFO("handle %p svd_ndx %d: daemon poll remove", h, ndx);
      std::atomic_ref<VMIOF_PollHandle>(svd->poll_handle).store(nullptr, std::memory_order_relaxed);
      svd->is_daemon_poll_set = 0;
   }
   if (svd->is_shm_referenced) {
      ZU_LOG_INFO("handle %p svd_ndx %d: shared memory detach", h, ndx);
      zu_unref_shared_mem();
      svd->is_shm_referenced = 0;
   }
   const int fd = svd->daemon_sockfd;
   if (fd != -1) {
      ZU_LOG_INFO("handle %p svd_ndx %d: sending close to daemon", h, ndx);
      const int r = zu_li_send_msg(fd, LI_CLOSE, nullptr, 0, 1, ZU_LI_HANDSHAKE_TIMEOUT, ZU_IS_LI_DISCONNET_WAITING,
                                   p_id);
      if (r != 0) {
         ZU_LOG_ERR("handle %p svd_ndx %d: can't send close msg to daemon %d", h, ndx, r);
      }
      ZU_LOG_INFO("handle %p svd_ndx %d: daemon sock close", h, ndx);
      std::atomic_ref<int32_t>(svd->daemon_sockfd).store(-1, std::memory_order_relaxed);
   }
   pthread_mutex_unlock(&svd->conn_mutex);
   if (timer != nullptr) {
      const VMIOF_Status st = VMIOF_TimerRemove(timer);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("handle %p svd_ndx %d: failed to remove timer, timer_handle %p, err %d", h, ndx,
                    static_cast<void *>(timer), st);
      }
   }
   if (poll != nullptr) {
      const VMIOF_Status st = VMIOF_PollRemove(poll);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("handle %p svd_ndx %d: failed to remove conn fd from poll list, poll_handle %p, err %d", h, ndx,
                    static_cast<void *>(poll), st);
      }
   }
   zu_remove_stale_daemon_poll(p_id);
   // A callback that found the daemon gone removed its own poll and may still
   // be using the disk.
   for (int pass = 0; zu_daemon_poll_calls_elsewhere(svd) != 0; pass++) {
      if (pass % kWaitLogEvery == 0) {
         ZU_LOG_INFO("handle %p svd_ndx %d: waiting for the daemon poll callback to return", h, ndx);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   if (fd != -1) {
      close(fd);
   }
   ZU_LOG_INFO("handle %p svd_ndx %d: disconnected from daemon", h, ndx);
}
