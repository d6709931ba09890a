// Stand-ins for pieces of the daemon that are not built yet: the gateway link
// (daemon/gw_link.h: connection and handshake, transfer of ring records,
// gateway messages, the flush marker, closing the link).  Each fails
// honestly so that the frame around it runs and can be tested: without a
// gateway link a CG stays paused with its LIs tracking.  Whoever builds the
// real piece removes its stand-in from this file.
#include <cstdio>
#include <unistd.h>

#include <openssl/ssl.h>

#include "common/debug.h"
#include "daemon/cg_list.h"
#include "daemon/gw_link.h"

int zu_gw_connect_and_handshake(zu_cg_t *cg)
{
   ZU_LOG_INFO("cg %s: not connecting to gateway %s:%u, the gateway link is not available yet",
               cg->cg_uuid_str, cg->gw_config->gw_ip,
               static_cast<unsigned>(cg->gw_config->gw_port));
   return -1;
}

int zu_transfer_data_to_gw(zu_cg_t *cg, int stopping, int *more)
{
   // Never connected, so nothing is in flight and nothing can move.
   (void)cg;
   (void)stopping;
   (void)more;
   return 0;
}

int zu_gw_recv_msg(zu_cg_t *cg, int *more)
{
   (void)cg;
   (void)more;
   return 0;
}

int zu_send_flush_marker(zu_cg_t *cg)
{
   ZU_LOG_ERR("cg %s: flush marker not sent, gateway messages are not available yet",
              cg->cg_uuid_str);
   return -1;
}

void zu_gw_connection_cleanup(zu_cg_t *cg, uint32_t new_state)
{
   VMIOF_PollHandle rd;
   VMIOF_PollHandle wrt;
   VMIOF_TimerHandle timer;
   int sock;
   SSL *ssl;
   {
      zu_cg_mutex_guard lock(cg);
      rd = cg->gw_rd_poll;
      wrt = cg->gw_wrt_poll;
      timer = cg->gw_timer;
      cg->gw_rd_poll = nullptr;
      cg->gw_wrt_poll = nullptr;
      cg->gw_timer = nullptr;
      sock = cg->gw_config->gw_sock;
      ssl = cg->gw_config->gw_ssl;
      cg->gw_config->gw_sock = -1;
      cg->gw_config->gw_ssl = nullptr;
      cg->gw_inactive_time = 0;
      cg->gw_conn_state = new_state;
   }
   // Their callbacks take cg_mutex: removed only now.
   for (VMIOF_PollHandle h : {rd, wrt}) {
      if (h != nullptr) {
         VMIOF_PollRemove(h);
      }
   }
   if (timer != nullptr) {
      VMIOF_TimerRemove(timer);
   }
   if (ssl != nullptr && cg->gw_config->tls_enabled != 0) {
      SSL_free(ssl);
   }
   if (sock >= 0) {
      close(sock);
   }
}
