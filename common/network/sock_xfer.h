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
// The budget is a deadline on the monotonic clock, `timeout` seconds after the
// call: a try that moves nothing once the deadline has come gives up,
// however many tries fitted before it (the waits between tries are about
// 1 ms, the abort check's chance to run).  A timeout of 0 gives up at the
// first such try, blocking or not; a negative timeout means no budget.  The
// budget only works on a non-blocking descriptor; on a blocking one each
// read or write waits for the peer.
//
// Two threads must not transfer on one socket at once: the callers serialise.
#ifndef ZU_NETWORK_SOCK_XFER_H
#define ZU_NETWORK_SOCK_XFER_H

#include <atomic>
#include <cstdint>

#include "include/net_common.h"

// Microseconds on the monotonic clock (CLOCK_MONOTONIC), which the budgets
// of the transfers are measured on.
int64_t zu_mono_now_us(void);

// For tests: when set, zu_mono_now_us returns what this returns.  Null in the
// running system.
extern std::atomic<int64_t (*)(void)> zu_mono_clock_hook;

// Returns non-zero when the transfer must stop.  Consulted only when a read or
// write moved nothing, and only when both the callback and its argument are
// given.  It stops the transfer (result 32) only once nothing has moved for
// ZU_XFER_ABORT_GRACE_US, or once it has been asking for
// ZU_XFER_ABORT_LIMIT_US; until then the transfer goes on as without it.
// ZU_XFER_ABORT_NOW stops it at once, however the peer moves: the answer of a
// caller that has no use for the rest of the transfer (a handshake, dropped
// whole when cut short).
typedef int (*zu_xfer_abort_fn)(void *arg);
constexpr int ZU_XFER_ABORT_NOW = 2;

// How long a transfer whose abort check asks it to stop still waits for the
// peer, measured on the monotonic clock from the last byte moved (or from
// the call, before the first).  The check is the filter's: a stun or close
// that waits for a message to the daemon.  A daemon that is only busy, its
// socket full for a moment, takes bytes within this and gets its whole
// message; one that takes nothing for this long has stopped, and costs the
// stun no more than this.
constexpr int64_t ZU_XFER_ABORT_GRACE_US = 2 * 1000 * 1000;

// How long a transfer goes on at the most once its abort check first asked
// it to stop, however the peer moves: a peer that trickles a byte within
// every grace holds the stun no longer than this per transfer.
constexpr int64_t ZU_XFER_ABORT_LIMIT_US = 2 * ZU_XFER_ABORT_GRACE_US;

// A point on that clock by which a transfer, or a run of transfers that share
// one budget, must be done; ZU_NO_DEADLINE for none.
typedef int64_t zu_deadline_t;
constexpr zu_deadline_t ZU_NO_DEADLINE = INT64_MAX;

// `timeout` seconds from now; ZU_NO_DEADLINE for a negative timeout.
zu_deadline_t zu_deadline_in(int32_t timeout);

// Milliseconds left until deadline, rounded up (0 once it has come), -1 for
// none.
int64_t zu_deadline_left_ms(zu_deadline_t deadline);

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

// The same with the budget given as a deadline: a deadline still to come
// counts as a timeout above 0 (the receive waits for the first byte).
int zu_send_msg_until(int fd, const void *buf, int32_t len, int blocking, zu_deadline_t deadline,
                      zu_xfer_abort_fn abort_fn, void *abort_arg);
int zu_recv_msg_until(int fd, void *buf, int32_t len, int blocking, zu_deadline_t deadline,
                      zu_xfer_abort_fn abort_fn, void *abort_arg);

#endif
