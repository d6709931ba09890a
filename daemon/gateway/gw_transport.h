// The byte transport of a CG's gateway link: everything the gateway side
// writes to or reads from the link goes through these three calls, which use
// TLS (daemon/ssl_io.h) when the CG's gateway record asks for it and the
// plain socket functions otherwise.
//
// Results as those of common/network/sock_xfer.h: ZU_XFER_OK (0),
// ZU_XFER_AGAIN (11) would block before anything moved, or the budget is
// spent; ZU_XFER_GONE (32) the link failed or was closed.  After 11 in the
// middle of a message, or 32, the stream is out of step and the caller drops
// the link.  Only the CG's worker (or whoever has stopped it, or tears the
// CG down) calls them, so the socket is never used by two threads at once.
#ifndef ZU_DAEMON_GW_TRANSPORT_H
#define ZU_DAEMON_GW_TRANSPORT_H

#include <cstdint>

#include "common/config/cg.h"
#include "common/network/sock_xfer.h"

// The stop check of the CG's gateway transfers, as a zu_xfer_abort_fn whose
// argument is the CG.  It answers only on the thread that runs the CG's
// worker (zu_gw_worker_run, daemon/gw_link.h), and there ZU_XFER_ABORT_NOW
// once a stop leaves the wait no reason to go on:
// - the link is not up yet (a connection and handshake under way) and the
//   worker is stopped, or its CG is leaving, or every LI of the CG has
//   closed its socket (zu_lis_gone_locked: the worker reads that only once
//   the attempt ends): the attempt is dropped whole and made again once the
//   worker runs again with its LIs connected;
// - the link is up and the worker has been stopped for
//   zu_gw_finish_timeout_s: what was begun on it can no longer be finished
//   in time, and the link is dropped (the records stay in the ring until the
//   gateway acknowledges them);
// - the daemon is stopping: its stop work closes the link anyway.
// Otherwise, and on any other thread (whoever has stopped the worker or
// tears the CG down), 0.  The transfers below consult it whenever they wait;
// so do the connect and the TLS handshake of a new link.
int zu_gw_stop_check(void *cg);

// Receives exactly len bytes.  Not blocking, with a deadline that has come
// (zu_deadline_in(0)): 11 when nothing has arrived yet.  Blocking, or with a
// deadline still to come: waits until the deadline (ZU_NO_DEADLINE: no
// budget).
int zu_recv_msg_ex(zu_cg_t *cg, void *buf, int32_t len, int blocking, zu_deadline_t deadline);

// Sends exactly len bytes, waiting until the deadline for a link that would
// block (ZU_NO_DEADLINE: no budget).  The pieces of one message share one
// deadline.
int zu_send_msg_ex(zu_cg_t *cg, const void *buf, int32_t len, zu_deadline_t deadline);

// Writes what the link takes now; *sent := the bytes written (also on 11 and
// 32).  0 all written, 11 the link would block, 32 failed.
int zu_noblock_send_msg_ex(zu_cg_t *cg, const void *buf, int32_t len, int32_t *sent);

// Whether the link runs over TLS.  Then a write that returned 11 may have
// taken bytes it has not reported yet (daemon/ssl_io.h): the next write must
// go on with the same bytes, never drop them for others.
bool zu_gw_link_uses_tls(const zu_cg_t *cg);

// For tests: when set, the plain link's non-blocking send calls this instead
// of writing the socket.  Null in the running system.
extern int (*zu_gw_noblock_send_hook)(int fd, const void *buf, int32_t len, int32_t *sent);

#endif
