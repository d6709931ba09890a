// TLS over a CG's gateway socket: the client handshake on a freshly
// connected socket, and blocking and non-blocking transfers with the results
// of the plain socket functions (common/network/sock_xfer.h): 0 done, 11
// would block or budget spent, 32 the connection failed or was closed.
//
// The gateway link reaches these only through its transport
// (daemon/gw_transport.h), and only for a CG whose gateway record asks for
// TLS.
//
// A TLS write that would block may already have sealed bytes of the caller's
// buffer into a record it has not yet put on the socket.  So after a write
// returned 11, the next write on the session must go on with the same bytes
// (from the same offset, at least as many; the buffer may have moved).
#ifndef ZU_DAEMON_SSL_IO_H
#define ZU_DAEMON_SSL_IO_H

#include <cstdint>

#include <openssl/ssl.h>

#include "common/network/sock_xfer.h"

// How long a client handshake may take, waiting for the gateway; a variable
// so that tests can change it.
constexpr int ZU_SSL_HANDSHAKE_TIMEOUT_S = 10;
extern int zu_ssl_handshake_timeout_s;

// How long a wait of the handshake or of a transfer with an abort check
// lasts at most before the check is consulted again.
constexpr int ZU_SSL_ABORT_POLL_MS = 10;

// The TLS session over sock, or null (the verification result then goes to
// *verify_result).  gw_name is the gateway's address as the CG gives it: an
// IP address in any form the resolver takes, which the certificate must
// name as the address it stands for, or a host name (without a trailing
// dot) it must name among its alternative names, also sent as SNI.  cg_id
// is the CG id text, for the log lines.  With an abort check (and its
// argument), the handshake is given up as soon as the check answers
// ZU_XFER_ABORT_NOW: it is consulted whenever the handshake waits for the
// gateway, at least every ZU_SSL_ABORT_POLL_MS.
SSL *zu_ssl_client_handshake(SSL_CTX *ctx, int sock, const char *gw_name, const char *cg_id,
                             long *verify_result, zu_xfer_abort_fn abort_fn = nullptr,
                             void *abort_arg = nullptr);

// The result of a failed SSL_read or SSL_write, taken from the session: 11
// when it would block, 5 for anything else (logged).  *ret becomes -1.
int process_ssl_io_errors(SSL *ssl, int *ret);

// Move exactly len bytes, with the blocking flag and the budget in seconds of
// zu_recv_msg_timeout / zu_send_msg_timeout (a negative timeout: no budget).
// A message once begun is finished within the budget, in either mode.
int zu_recv_msg_ssl(int sock, SSL *ssl, void *buf, int32_t len, int blocking, int32_t timeout);
int zu_send_msg_ssl(int sock, SSL *ssl, const void *buf, int32_t len, int blocking,
                    int32_t timeout);
// The same with the budget given as a deadline (zu_recv_msg_until), and an
// abort check: a try that moves nothing ends the transfer (32) when the
// check answers ZU_XFER_ABORT_NOW, the only answer the gateway link gives
// (the grace of other answers is the filter's, which never speaks TLS).  It
// is consulted at least every ZU_SSL_ABORT_POLL_MS while the transfer waits.
int zu_recv_msg_ssl_until(int sock, SSL *ssl, void *buf, int32_t len, int blocking,
                          zu_deadline_t deadline, zu_xfer_abort_fn abort_fn = nullptr,
                          void *abort_arg = nullptr);
int zu_send_msg_ssl_until(int sock, SSL *ssl, const void *buf, int32_t len, int blocking,
                          zu_deadline_t deadline, zu_xfer_abort_fn abort_fn = nullptr,
                          void *abort_arg = nullptr);

// Writes without waiting; *sent holds the bytes written so far, also when it
// returns 11 (resume from there, see above) or 32.
int zu_noblock_send_msg_ssl(int sock, SSL *ssl, const void *buf, int32_t len, int32_t *sent);

// Logs the gateway's certificate (subject, issuer, cipher), or that it has
// none.
void show_certs(SSL *ssl);

// Raises the host alert of a failed handshake with a gateway: text and the
// VM's uuid text, with the text of the verification error.
void zu_raise_ssl_handshake_alert(long verify_error, const char *text, const char *vm_uuid);

#endif
