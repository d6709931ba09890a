// Exact-length socket transfers with a blocking flag, a time budget and an
// abort check: the LI link, the daemon's accept and the gateway link.
//
// Results: ZU_XFER_OK (0) the whole length moved; ZU_XFER_AGAIN (11) the
// budget is spent, or nothing could move yet and the caller does not want to
// wait; ZU_XFER_GONE (32) the peer has gone, the abort check fired, or another
// error occurred.  After 11 or 32 part of a message may have moved, so the
// stream is out of step: the caller closes the socket rather than retrying.
// Nothing here closes the descriptor.
//
// The budget is `timeout` seconds counted in tries, not in elapsed time: each
// try that moves nothing costs 1 ms of it (and waits about 1 ms before the
// next), so a timeout of 0 gives up at the first such try, blocking or not; a
// negative timeout means no budget.  The budget only works on a non-blocking
// descriptor; on a blocking one each read or write waits for the peer.
//
// Two threads must not transfer on one socket at once: the callers serialise.
#ifndef ZU_NETWORK_SOCK_XFER_H
#define ZU_NETWORK_SOCK_XFER_H

#include <cstdint>

#include "include/net_common.h"

// Returns non-zero when the transfer must stop.  Consulted only when a read or
// write moved nothing, and only when both the callback and its argument are
// given.
typedef int (*zu_xfer_abort_fn)(void *arg);

// Sends len bytes of buf.  Before anything of the message is written, a socket
// that would block gives 11 unless `blocking` is set; a write that takes
// nothing is tried again.  A length of 0 or less returns 0 at once.
int zu_send_msg_timeout(int fd, const void *buf, int32_t len, int blocking, int32_t timeout,
                        zu_xfer_abort_fn abort_fn, void *abort_arg);

// Receives exactly len bytes into buf.  Before anything of the message has
// arrived, a socket with nothing to read gives 11 unless `blocking` is set or
// `timeout` is above 0; end of stream gives 32 at once.  A length of 0 or less
// returns 0 at once.
int zu_recv_msg_timeout(int fd, void *buf, int32_t len, int blocking, int32_t timeout,
                        zu_xfer_abort_fn abort_fn, void *abort_arg);

#endif
