// Stand-ins for pieces of the filter that are not built yet.  Each does the
// part of its job that the pieces built so far rely on, and says what it
// leaves out; the step that builds a piece removes its stand-in here.
#include "filter/pending_parts.h"

#include "common/debug.h"
#include "common/network/sock_xfer.h"

std::atomic<const char *> noop_file{nullptr};
std::atomic<uint32_t> noop_line{0};

// No-op mode is not built: the request is recorded and logged, and the disk
// goes on being tracked.
void zu_set_li_mode_noop_timer(zu_instance_id_t *p_id, const char *file, uint32_t line)
{
   noop_file.store(file, std::memory_order_relaxed);
   noop_line.store(line, std::memory_order_relaxed);
   ZU_LOG_ERR("svd_ndx %d: no-op mode requested from %s:%u, not available yet", zu_svd_ndx(p_id),
              file, line);
}

// The completion into the ring is not built: the write is continued without
// a completion callback of the filter.
VMIOF_Status zu_plat_pass_io_to_next_layer(zu_io_ctx_t *p_io_ctx)
{
   return VMIOF_DiskIOContinue(p_io_ctx->p_id->disk_handle, p_io_ctx->p_io);
}

// The daemon connection is not built: the send runs under conn_mutex, but a
// daemon found gone is only reported (the socket and poll are left to the
// connection code).
int zu_send_msg_locked(zu_instance_id_t *p_id, const void *buf, uint32_t len, int blocking)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   pthread_mutex_lock(&svd->conn_mutex);
   if (svd->daemon_sockfd == -1) {
      pthread_mutex_unlock(&svd->conn_mutex);
      ZU_LOG_ERR("svd_ndx %d, send failed, socket seems to be closed already", zu_svd_ndx(p_id));
      return 32;
   }
   const int r = zu_send_msg_timeout(svd->daemon_sockfd, buf, static_cast<int32_t>(len), blocking,
                                     -1, nullptr, nullptr);
   pthread_mutex_unlock(&svd->conn_mutex);
   if (r == 32) {
      ZU_LOG_ERR("svd_ndx %d, send failed, daemon closed socket unexpectedly", zu_svd_ndx(p_id));
   }
   return r;
}
