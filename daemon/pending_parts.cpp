// Stand-ins for pieces of the daemon that are not built yet: TLS over the
// gateway link (daemon/ssl_io.h: a CG that asks for TLS never connects).
// Each fails honestly so that the frame around it runs and can be tested.
// Whoever builds the real piece removes its stand-in from this file.
#include <cstdio>

#include <openssl/ssl.h>

#include "common/debug.h"
#include "daemon/ssl_io.h"
#include "include/net_common.h"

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
