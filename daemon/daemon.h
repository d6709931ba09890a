// The daemon's frame: the class record handed to the host, start, stop and
// cleanup, the two local listeners and their accept callback, and the
// daemon-wide timers, work groups and heap that everything else uses.
//
// The daemon creates no threads.  It runs on host work groups (one worker
// each: LI connections, management requests, the stop work, and one per CG),
// host timers and host poll callbacks.
#ifndef ZU_DAEMON_DAEMON_H
#define ZU_DAEMON_DAEMON_H

#include <atomic>
#include <cstdint>

#include <openssl/ssl.h>

#include "host/vmiof.h"

// Set by start once its work groups and timers exist, cleared first thing by
// the stop work; every CG worker runs its passes only while it is set.
extern std::atomic<uint8_t> zu_daemon_started;

// Every CG object, unit record, stop record and request payload comes from
// this heap.  Null while the daemon is not started.
extern VMIOF_HeapHandle zu_daemon_heap_handle;

// Single-worker work groups: LI handshakes, management requests, the stop
// work.  Null when not allocated.
extern VMIOF_WorkGroupHandle zu_daemon_conn_wg;
extern VMIOF_WorkGroupHandle zu_daemon_cim_wg;
extern VMIOF_WorkGroupHandle zu_daemon_wg;

// The periodic log-configuration timer (the keys-file sweep timer,
// zu_shm_timer_handlep, is declared with the keys file).
extern VMIOF_TimerHandle zu_daemon_log_timer_handlep;

// The listening sockets, -1 when closed, and their readable polls, which stay
// registered until stop.
extern int zu_cim_listener_sock;
extern int zu_li_listener_sock;
extern VMIOF_PollHandle zu_listener_cim_sock_poll_handle;
extern VMIOF_PollHandle zu_listener_li_sock_poll_handle;

// The open lock file that makes this daemon the only one of its root
// (common/infra/daemon_lock.h), -1 when not held: taken first by start,
// given up last by the stop work or by a failed start's unwinding.
extern int zu_daemon_lock_fd;

// The TLS client context for gateways that ask for TLS; null when it could
// not be created (start goes on without it).
extern SSL_CTX *ssl_ctx;

// Seconds a connected client may take to send what it owes: the connection
// type word, a management request and its payload, and closing its end after
// the answer.  A silent client thus holds a poll thread or the management
// worker for at most this long.  Tests lower it.
extern int32_t zu_daemon_peer_timeout_s;

// Period of the log-configuration timer.
constexpr uint64_t ZU_DAEMON_LOG_TIMER_US = 30000000ull;
// Open-file limit the daemon sets for itself.
constexpr uint64_t ZU_DAEMON_NOFILE = 2048;
// Heap room: this many CG objects, and this many blocks of ZU_DAEMON_HEAP_BLOCK
// bytes for everything else.
constexpr size_t ZU_DAEMON_HEAP_CGS = 256;
constexpr size_t ZU_DAEMON_HEAP_BLOCK = 1000000;
constexpr size_t ZU_DAEMON_HEAP_BLOCKS = 100;

// The record handed to the host: name, vendor, version and
// {zu_daemon_start, zu_daemon_stop, zu_daemon_cleanup}.
extern const VMIOF_DaemonClass zu_daemon_class;

// The entry's query callback: hands zu_daemon_class to the host.
VMIOF_Status zu_daemon_query_callback(VMIOF_InitArg a);

// Brings the daemon up.  0, or the failing platform status, or the errno of a
// failed listener or root-lock step (EADDRINUSE while another daemon, or a
// start of this process not yet stopped, holds the root); a failure undoes
// every earlier step in reverse.
VMIOF_Status zu_daemon_start(void);

// Removes the two daemon timers and queues the stop work, which tears
// everything down and then calls callback(data).
void zu_daemon_stop(VMIOF_DaemonStopCompletionFn callback, void *data);

// After the stop work has run: waits for the daemon work group and frees it.
void zu_daemon_cleanup(void);

// The stop work (on the daemon work group); its argument is the stop record.
void zu_daemon_stop_work(void *stop_record);

// Opens one listener: cim non-zero the management path, else the LI path.
// The socket file gets mode 0600 before the socket listens; a socket file
// left behind by an earlier run is removed first, anything else at the path
// makes the bind fail.  0, or the errno of the failing step.
int zu_daemon_open_network(int cim);
int zu_daemon_cim_open_network(void);
int zu_daemon_li_open_network(void);

// Readable-poll callback of both listeners; its argument points at the
// listener's descriptor.  Accepts one connection, serves only the daemon's
// own user (or root), reads the connection type and queues the connection's
// work item, which then owns the socket.
void zu_daemon_accept(void *listener);

// Log-configuration timer callback.
void zu_daemon_log_timer(void *unused);

#endif
