// TLS over a CG's gateway socket: the client handshake on a freshly
// connected socket, and blocking and non-blocking transfers with the results
// of the plain socket functions (common/network/sock_xfer.h): 0 done, 11
// would block or budget spent, 32 the connection failed or was closed.
//
// The gateway link reaches these only through its transport
// (daemon/gw_transport.h), and only for a CG whose gateway record asks for
// TLS.
#ifndef ZU_DAEMON_SSL_IO_H
#define ZU_DAEMON_SSL_IO_H

#include <cstdint>

#include <openssl/ssl.h>

// The TLS session over sock, or null (the verification result then goes to
// *verify_result).  cg_id is the CG id text, for the log lines.
SSL *zu_ssl_client_handshake(SSL_CTX *ctx, int sock, const char *cg_id, long *verify_result);

// Move exactly len bytes, with the blocking flag and the budget in seconds of
// zu_recv_msg_timeout / zu_send_msg_timeout (a negative timeout: no budget).
int zu_recv_msg_ssl(int sock, SSL *ssl, void *buf, int32_t len, int blocking, int32_t timeout);
int zu_send_msg_ssl(int sock, SSL *ssl, const void *buf, int32_t len, int blocking,
                    int32_t timeout);

// Writes without waiting; *sent holds the bytes written so far, also when it
// returns 11 (resume from there) or 32.
int zu_noblock_send_msg_ssl(int sock, SSL *ssl, const void *buf, int32_t len, int32_t *sent);

#endif
