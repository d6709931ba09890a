// Runtime sends to the daemon under conn_mutex.
#include "filter/li_send.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/debug.h"
#include "common/network/li_proto.h"
#include "common/network/sock_xfer.h"
#include "include/net_common.h"

int32_t zu_li_msg_timeout = ZU_LI_MSG_TIMEOUT;

namespace {

// poll_handle is written by the host when the registration returns, outside
// conn_mutex; is_daemon_poll_set covers that gap.
VMIOF_PollHandle poll_handle_of(ZU_SVD_CONTEXT *svd)
{
   return std::atomic_ref<VMIOF_PollHandle>(svd->poll_handle).load(std::memory_order_acquire);
}

int send_locked(zu_instance_id_t *p_id, const void *buf, uint32_t len, int blocking, bool remove_poll)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_DEBUG(99, "svd_ndx %d: called with fd %d, len_to_send %d, block %d", ndx,
                std::atomic_ref<int32_t>(svd->daemon_sockfd).load(std::memory_order_relaxed),
                static_cast<int>(len), blocking);
   if (blocking) {
      pthread_mutex_lock(&svd->conn_mutex);
   } else if (pthread_mutex_trylock(&svd->conn_mutex) != 0) {
      // A handshake or a blocking reply holds the connection: a message that
      // must not wait is dropped.
      return ZU_XFER_AGAIN;
   }
   const int fd = svd->daemon_sockfd;
   if (fd == -1) {
      pthread_mutex_unlock(&svd->conn_mutex);
      ZU_LOG_ERR("svd_ndx %d, send failed, socket seems to be closed already", ndx);
      ZU_LOG_DEBUG(101, "svd_ndx %d: returning EPIPE", ndx);
      return ZU_XFER_GONE;
   }
   const int32_t budget = zu_li_msg_timeout;
   const auto *p = static_cast<const char *>(buf);
   int32_t sent = 0;
   int r = ZU_XFER_OK;
   if (!blocking) {
      r = zu_noblock_send_msg(fd, p, static_cast<int32_t>(len), &sent);
      if (r == ZU_XFER_AGAIN && sent == 0) {
         pthread_mutex_unlock(&svd->conn_mutex);
         return ZU_XFER_AGAIN;  // nothing of it went: dropped
      }
   }
   if (r != ZU_XFER_GONE && sent < static_cast<int32_t>(len)) {
      // A message begun must end whole, or the stream is out of step.
      if (sent > 0) {
         ZU_LOG_DEBUG(99, "svd_ndx %d: %d of %u bytes went without blocking, sending the rest", ndx, sent, len);
      }
      r = zu_send_msg_timeout(fd, p + sent, static_cast<int32_t>(len) - sent, 1, budget, nullptr, nullptr);
   }
   if (r == ZU_XFER_OK) {
      pthread_mutex_unlock(&svd->conn_mutex);
      ZU_LOG_DEBUG(100, "svd_ndx %d: returning SUCCESS", ndx);
      return r;
   }
   if (r == ZU_XFER_AGAIN) {
      // A daemon that takes no more of a message holds conn_mutex, and with
      // it every state change, for as long as it likes: it counts as gone.
      ZU_LOG_ERR("svd_ndx %d, send failed, daemon took no data for %d seconds", ndx, budget);
   } else {
      ZU_LOG_ERR("svd_ndx %d, send failed, daemon closed socket unexpectedly", ndx);
   }
   std::atomic_ref<int32_t>(svd->daemon_sockfd).store(-1, std::memory_order_relaxed);
   VMIOF_PollHandle poll = zu_take_daemon_poll(p_id);
   if (!remove_poll && poll != nullptr) {
      // The caller holds li_state_mutex, which the poll's callback takes:
      // the poll goes once that mutex is released.
      svd->stale_poll = poll;
      poll = nullptr;
   }
   pthread_mutex_unlock(&svd->conn_mutex);
   if (poll != nullptr) {
      VMIOF_PollRemove(poll);
   }
   close(fd);
   ZU_LOG_DEBUG(101, "svd_ndx %d: returning EPIPE", ndx);
   return ZU_XFER_GONE;
}

int send_msg(zu_instance_id_t *p_id, uint32_t type, const void *payload, uint32_t len, int blocking,
             bool remove_poll)
{
   // Header and payload leave in one write: a non-blocking send must not
   // leave a header alone on the stream.
   unsigned char buf[ZU_LI_MSG_MAX_LEN];
   const uint32_t n = zu_li_msg_build(buf, type, payload, len);
   if (n == 0) {
      return ZU_XFER_GONE;
   }
   return send_locked(p_id, buf, n, blocking, remove_poll);
}

} // namespace

VMIOF_PollHandle zu_take_daemon_poll(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   while (svd->is_daemon_poll_set == 1 && poll_handle_of(svd) == nullptr) {
      ZU_LOG_INFO("svd_ndx %d: waiting for daemon_socket_poll setup to complete", zu_svd_ndx(p_id));
      pthread_mutex_unlock(&svd->conn_mutex);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pthread_mutex_lock(&svd->conn_mutex);
   }
   VMIOF_PollHandle poll = poll_handle_of(svd);
   if (poll != nullptr) {
      std::atomic_ref<VMIOF_PollHandle>(svd->poll_handle).store(nullptr, std::memory_order_relaxed);
      svd->is_daemon_poll_set = 0;
   }
   return poll;
}

void zu_remove_stale_daemon_poll(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   pthread_mutex_lock(&svd->conn_mutex);
   VMIOF_PollHandle poll = svd->stale_poll;
   svd->stale_poll = nullptr;
   pthread_mutex_unlock(&svd->conn_mutex);
   if (poll != nullptr) {
      VMIOF_PollRemove(poll);
   }
}

int zu_send_msg_locked(zu_instance_id_t *p_id, const void *buf, uint32_t len, int blocking)
{
   return send_locked(p_id, buf, len, blocking, true);
}

int zu_send_li_msg_locked(zu_instance_id_t *p_id, uint32_t type, const void *payload, uint32_t len,
                          int blocking)
{
   return send_msg(p_id, type, payload, len, blocking, true);
}

int zu_send_li_msg_held_state(zu_instance_id_t *p_id, uint32_t type, const void *payload, uint32_t len)
{
   return send_msg(p_id, type, payload, len, 1, false);
}
