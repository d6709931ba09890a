// Stand-ins for pieces of the daemon that are not built yet: TLS over the
// gateway link (daemon/ssl_io.h: a CG that asks for TLS never connects),
// pushing a gateway address to running LIs, the unit, gateway-address, CG
// list and CG info requests, and the full CG state log.  Each fails honestly
// (or, for the log, logs what it can) so that the frame around it runs and
// can be tested.  Whoever builds the real piece removes its stand-in from
// this file.
#include <cstdio>

#include <openssl/ssl.h>

#include "common/debug.h"
#include "common/uuid.h"
#include "daemon/cg_info.h"
#include "daemon/cg_list.h"
#include "daemon/cim_api.h"
#include "daemon/li_gw_ip.h"
#include "daemon/ssl_io.h"
#include "include/net_common.h"

namespace {

int not_yet(uint32_t type, char *msg)
{
   snprintf(msg, CIM_MSG_LEN, "CIM operation %u is not supported by this daemon yet", type);
   ZU_LOG_ERR("CIM operation %u is not supported by this daemon yet", type);
   return CIM_OPERATION_FAILURE;
}

} // namespace

SSL *zu_ssl_client_handshake(SSL_CTX *, int, const char *cg_id, long *verify_result)
{
   *verify_result = 0;
   ZU_LOG_ERR("cg %s: TLS to the gateway is not available in this daemon yet", cg_id);
   return nullptr;
}

int zu_recv_msg_ssl(int, SSL *, void *, int32_t, int, int32_t)
{
   return ZU_XFER_GONE;
}

int zu_send_msg_ssl(int, SSL *, const void *, int32_t, int, int32_t)
{
   return ZU_XFER_GONE;
}

int zu_noblock_send_msg_ssl(int, SSL *, const void *, int32_t, int32_t *sent)
{
   *sent = 0;
   return ZU_XFER_GONE;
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
