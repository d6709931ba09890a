// Stand-ins for pieces of the daemon that are not built yet: the gateway link
// (daemon/gw_link.h: connection and handshake, transfer of ring records,
// gateway messages, the flush marker, closing the link), pushing a gateway
// address to running LIs, the unit, gateway-address, CG list and CG info
// requests, and the full CG state log.  Each fails honestly (or, for the log,
// logs what it can) so that the frame around it runs and can be tested:
// without a gateway link a CG stays paused with its LIs tracking.  Whoever
// builds the real piece removes its stand-in from this file.
#include <cstdio>
#include <unistd.h>

#include <openssl/ssl.h>

#include "common/debug.h"
#include "common/uuid.h"
#include "daemon/cg_info.h"
#include "daemon/cg_list.h"
#include "daemon/cim_api.h"
#include "daemon/gw_link.h"
#include "daemon/li_gw_ip.h"

namespace {

int not_yet(uint32_t type, char *msg)
{
   snprintf(msg, CIM_MSG_LEN, "CIM operation %u is not supported by this daemon yet", type);
   ZU_LOG_ERR("CIM operation %u is not supported by this daemon yet", type);
   return CIM_OPERATION_FAILURE;
}

} // namespace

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

int zu_change_gw_ip_in_sidecar(zu_cg_t *cg, const char *address, uint64_t n)
{
   (void)n;
   ZU_LOG_ERR("cg %s: cannot push gateway address %s to the LIs, not available yet",
              cg->cg_uuid_str, address);
   return 1;
}

int zu_cim_process_ru_opr(const cim_handshake_msg_t *req, const char *payload,
                          uint64_t payload_length, char *msg, VMIOF_HeapHandle heap,
                          uint32_t type)
{
   (void)req;
   (void)payload;
   (void)payload_length;
   (void)heap;
   return not_yet(type, msg);
}

int zu_cim_change_gw_ip(const cim_handshake_msg_t *req, const char *payload, char *msg,
                        VMIOF_HeapHandle heap)
{
   (void)payload;
   (void)heap;
   return not_yet(req->msg_type, msg);
}

int zu_cim_send_cg_list(int sock, char *msg)
{
   (void)sock;
   return not_yet(CIM_GET_CG_LIST, msg);
}

int zu_cim_send_cg_info(int sock, const cim_handshake_msg_t *req, char *msg)
{
   (void)sock;
   (void)req;
   return not_yet(CIM_GET_CG_INFO, msg);
}

void zu_print_cg_list(void)
{
   std::lock_guard<std::mutex> lock(zu_cg_list_lock);
   for (zu_cg_t *cg = zu_cg_list; cg != nullptr; cg = cg->next) {
      pthread_mutex_lock(&cg->cg_mutex);
      uint32_t wg_state = cg->wg_state;
      pthread_mutex_unlock(&cg->cg_mutex);
      if (wg_state == ZU_WG_TOBE_DELETED || wg_state == ZU_WG_DELETE) {
         continue;
      }
      char vm[ZU_UUID_STR_LEN];
      zu_uuid_to_string(&cg->vm_uuid, vm);
      ZU_LOG_INFO("\nCG info:\n");
      ZU_LOG_INFO("CG PTR: %p", static_cast<void *>(cg));
      ZU_LOG_INFO("CG ID: %s", cg->cg_uuid_str);
      ZU_LOG_INFO("VM UUID: %s", vm);
   }
}
