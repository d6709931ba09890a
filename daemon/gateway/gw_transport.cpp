// The gateway link's transport: plain TCP, or TLS over it.
#include "daemon/gateway/gw_transport.h"

#include "daemon/network_openssl/ssl_io.h"

int (*zu_gw_noblock_send_hook)(int fd, const void *buf, int32_t len, int32_t *sent) = nullptr;

bool zu_gw_link_uses_tls(const zu_cg_t *cg)
{
   return cg->gw_config->tls_enabled != 0;
}

int zu_recv_msg_ex(zu_cg_t *cg, void *buf, int32_t len, int blocking, zu_deadline_t deadline)
{
   const zu_gw_config_t *gw = cg->gw_config;
   if (zu_gw_link_uses_tls(cg)) {
      return zu_recv_msg_ssl_until(gw->gw_sock, gw->gw_ssl, buf, len, blocking, deadline);
   }
   return zu_recv_msg_until(gw->gw_sock, buf, len, blocking, deadline, nullptr, nullptr);
}

int zu_send_msg_ex(zu_cg_t *cg, const void *buf, int32_t len, zu_deadline_t deadline)
{
   const zu_gw_config_t *gw = cg->gw_config;
   if (zu_gw_link_uses_tls(cg)) {
      return zu_send_msg_ssl_until(gw->gw_sock, gw->gw_ssl, buf, len, 1, deadline);
   }
   return zu_send_msg_until(gw->gw_sock, buf, len, 1, deadline, nullptr, nullptr);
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
