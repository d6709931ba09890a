// The gateway link's transport: plain TCP, or TLS over it.
#include "daemon/gateway/gw_transport.h"

#include "daemon/cg/cg_list.h"
#include "daemon/daemon.h"
#include "daemon/gateway/gw_link.h"
#include "daemon/gateway/gw_parts.h"
#include "daemon/li/li_exchange.h"
#include "daemon/network_openssl/ssl_io.h"

int (*zu_gw_noblock_send_hook)(int fd, const void *buf, int32_t len, int32_t *sent) = nullptr;

namespace {

// The CG whose worker this thread runs, if any.
thread_local zu_cg_t *t_worker_cg = nullptr;

// A transfer that may wait for the gateway consults the stop check; one that
// only looks whether something is there (not blocking, its deadline come)
// does not: it never waits, and must report "nothing yet" as such.
bool may_wait(int blocking, zu_deadline_t deadline)
{
   return blocking != 0 || deadline > zu_mono_now_us();
}

} // namespace

zu_gw_worker_run::zu_gw_worker_run(zu_cg_t *cg) : outer_(t_worker_cg)
{
   t_worker_cg = cg;
}

zu_gw_worker_run::~zu_gw_worker_run()
{
   t_worker_cg = outer_;
}

int zu_gw_stop_check(void *arg)
{
   auto *cg = static_cast<zu_cg_t *>(arg);
   if (cg == nullptr || cg != t_worker_cg) {
      return 0;
   }
   if (zu_daemon_started.load() == 0) {
      return ZU_XFER_ABORT_NOW;
   }
   zu_cg_mutex_guard lock(cg);
   const uint32_t wg = cg->wg_state;
   if (cg->gw_conn_state == ZU_GW_CSTATE_READY2CONN) {
      return wg == ZU_WG_STOPPED || wg == ZU_WG_TOBE_DELETED || wg == ZU_WG_DELETE ||
                   zu_lis_gone_locked(cg)
                ? ZU_XFER_ABORT_NOW
                : 0;
   }
   if (wg == ZU_WG_STOPPED &&
       zu_mono_now_us() - cg->wg_stopped_us >= int64_t{zu_gw_finish_timeout_s} * 1000000) {
      return ZU_XFER_ABORT_NOW;
   }
   return 0;
}

bool zu_gw_link_uses_tls(const zu_cg_t *cg)
{
   return cg->gw_config->tls_enabled != 0;
}

int zu_recv_msg_ex(zu_cg_t *cg, void *buf, int32_t len, int blocking, zu_deadline_t deadline)
{
   const zu_gw_config_t *gw = cg->gw_config;
   void *check = may_wait(blocking, deadline) ? cg : nullptr;
   if (zu_gw_link_uses_tls(cg)) {
      return zu_recv_msg_ssl_until(gw->gw_sock, gw->gw_ssl, buf, len, blocking, deadline,
                                   zu_gw_stop_check, check);
   }
   return zu_recv_msg_until(gw->gw_sock, buf, len, blocking, deadline, zu_gw_stop_check, check);
}

int zu_send_msg_ex(zu_cg_t *cg, const void *buf, int32_t len, zu_deadline_t deadline)
{
   const zu_gw_config_t *gw = cg->gw_config;
   if (zu_gw_link_uses_tls(cg)) {
      return zu_send_msg_ssl_until(gw->gw_sock, gw->gw_ssl, buf, len, 1, deadline,
                                   zu_gw_stop_check, cg);
   }
   return zu_send_msg_until(gw->gw_sock, buf, len, 1, deadline, zu_gw_stop_check, cg);
}

int zu_noblock_send_msg_ex(zu_cg_t *cg, const void *buf, int32_t len, int32_t *sent)
{
   const zu_gw_config_t *gw = cg->gw_config;
   if (zu_gw_link_uses_tls(cg)) {
      return zu_noblock_send_msg_ssl(gw->gw_sock, gw->gw_ssl, buf, len, sent);
   }
   if (zu_gw_noblock_send_hook != nullptr) {
      return zu_gw_noblock_send_hook(gw->gw_sock, buf, len, sent);
   }
   return zu_noblock_send_msg(gw->gw_sock, buf, len, sent);
}
