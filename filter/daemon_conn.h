// A disk's connection to the daemon's LI socket: the connection timer and the
// attempt it leads to (connect, handshake, dirty-region table update, poll
// registration), the locked receive of runtime messages, and the disconnect
// of a closing LI.  Sends are in li_send.h.
//
// The connection of one disk, read from its fields (all under conn_mutex):
//
//    idle --open for business (50 ms) / lost daemon (5 s)--> armed
//    armed --timer fires--> attempting (queued, then running on the
//       handshake work group)
//    attempting --0--> registering --poll handle stored--> connected
//    attempting --11--> idle;  --any other result--> armed (60 s)
//    attempting, armed, connected --disconnect--> idle
//    connected --daemon gone (send/receive 32), or the disk grew--> socket
//       closed, poll removed, the LI pauses with PAUSE_DAEMON_DISC, which
//       re-arms for 5 s
//
// is_daemon_conn_timer_set is 1 from the moment a timer is about to be armed
// until the attempt it leads to has ended; conn_timer_handle 0 with the flag
// 1 means an attempt is queued or running, and is_conn_attempt_queued tells
// the two apart.  A disconnect cancels a queued attempt (the worker then ends
// without trying) and cuts a running one short through
// ZU_SVD_FLAG_DISCONNECT_WAITING, the abort check of every handshake
// exchange; so a disconnect made on the handshake work group itself (a state
// change run by the quiesce worker) never waits for the attempt queued behind
// it.  A close for business cuts an attempt short the same way from its
// start (ZU_SVD_FLAG_BUSINESS_CLOSING), since the pause that disconnects may
// itself be queued behind the attempt; and so is a runtime message that a
// connected daemon leaves waiting for the grace of sock_xfer.h, which then
// counts as a lost daemon.  A snapshot's or a VM migration's PREPARE does the
// same for as long as its pause is queued (ZU_SVD_FLAG_EVENT_PAUSING).
//
// Locks: conn_mutex is held through a whole attempt (up to 100 s per
// exchange); timers and polls are added and removed with it released.
#ifndef ZU_FILTER_DAEMON_CONN_H
#define ZU_FILTER_DAEMON_CONN_H

#include <cstdint>

#include "filter/disk_records.h"

// Timer periods of conn_timer.
#define ZU_CONN_FIRST_PERIOD_US 50000u       // opened for business
#define ZU_CONN_RETRY_PERIOD_US 60000000u    // after a failed attempt

// Cap of daemon_down_secs, which grows by 5 per failed attempt.
extern int32_t zu_daemon_hb_tmo;

// Test hook: with this file present a disk the daemon has no configuration
// for, or that belongs to another VM, stays paused instead (result 11).
#define ZU_HOOK_CERT_MODE "/scratch/log/cert_mode"

// Results of an attempt besides 0 (connected) and 11 (do not try again).
#define ZU_CONN_RETRY 1

// Non-zero while a disconnect waits (ZU_SVD_FLAG_DISCONNECT_WAITING), the
// LI closes for business (ZU_SVD_FLAG_BUSINESS_CLOSING) or an event's pause
// is queued (ZU_SVD_FLAG_EVENT_PAUSING): the abort check of the handshake
// exchanges, of LI_CLOSE and of every locked send and receive (arg: the
// instance).
int ZU_IS_LI_DISCONNET_WAITING(void *p_id);

// Set (closing true) at the start of a close for business and cleared when it
// returns.  The close's own pause, which disconnects, is a quiesce task, and
// the quiesce worker runs on the handshake work group behind an attempt that
// may be waiting for a daemon that never answers, or runs a state change
// whose message a connected daemon does not take; the disconnect also waits
// for conn_mutex, held by a receive the daemon left in the middle of a
// message.  Without this the stun or close would wait out the handshake's or
// the message's budget; with it, an exchange whose bytes stop moving for the
// grace of sock_xfer.h ends.  An attempt cut short ends without re-arming,
// so the connection is idle once the close returns; a message cut short
// counts as a lost daemon (li_send.h).
void zu_daemon_conn_closing(zu_instance_id_t *p_id, bool closing);

// Raised (pausing true) before a snapshot's or a VM migration's PREPARE
// queues its pause, lowered once that pause has run (or was refused).  The
// pause disconnects from the daemon, and it runs on the handshake work group
// behind an attempt that may wait for a daemon that never answers, or behind
// a state change whose message a connected daemon does not take; the PREPARE
// completes only once it has run.  While any such pause is queued, an attempt
// ends at once and a stuck exchange as for a close for business (once the
// daemon has moved nothing for the grace of sock_xfer.h, or at its limit), so
// the host learns of the pause within seconds whatever the daemon does.  The count
// tells apart two pauses queued at once.
void zu_daemon_conn_event_pausing(zu_instance_id_t *p_id, bool pausing);

// Callback of conn_timer (data: the instance): the first call takes the
// timer out and queues zu_conn_retry_worker on the handshake work group.
void zu_conn_retry_timer(void *data);
// One connection attempt (data: the instance).
void zu_conn_retry_worker(void *data);

// Connect to the daemon's LI socket, check its peer, handshake and update the
// dirty-region table (conn_mutex held): 0 connected; 1 try again later; 11
// do not try again; another value is the table update's or flush's failure.
// Every failure leaves no socket and no segment reference.  The socket is
// non-blocking from before its connect: a listen queue that takes no more (a
// daemon that accepts nothing) fails the attempt at once, with 1.
int zu_connect_and_handshake_with_daemon(zu_instance_id_t *p_id);
// The filter's half of the LI handshake on the connected daemon_sockfd
// (conn_mutex held): 0, 1 or 11 as above.
int zu_handshake_with_daemon(zu_instance_id_t *p_id);

// Receive len bytes of a runtime message under conn_mutex (the caller holds
// neither conn_mutex nor li_state_mutex): 0; 32 no socket, the daemon is
// gone, or it sent nothing for zu_li_msg_timeout seconds (li_send.h), or
// nothing for the grace while the LI disconnects, while the message was due
// (socket closed and the poll taken out and removed); 11 in non-blocking mode
// when nothing has arrived.
int zu_recv_msg_locked(zu_instance_id_t *p_id, void *buf, uint32_t len, int blocking);
// Read and drop len bytes of a payload the filter does not use, in bounded
// pieces within ZU_LI_DISCARD_TIMEOUT seconds in all, with the abort check; a
// length above ZU_LI_DISCARD_MAX is not read at all.  0, or 32 with the
// connection taken down as above.
#define ZU_LI_DISCARD_MAX (1u << 20)
#define ZU_LI_DISCARD_TIMEOUT 5
int zu_discard_msg_locked(zu_instance_id_t *p_id, uint64_t len);
// Take the socket and the poll down as a receive that found the daemon gone
// does (the caller holds neither mutex).  32.
int zu_drop_daemon_conn(zu_instance_id_t *p_id);

// Disconnect from the daemon (li_state_mutex released): cancel a queued
// attempt or wait for a running one, take the timer, the poll and the segment
// reference out, send LI_CLOSE on a socket still open and close it.
void zu_disconnect_daemon(zu_instance_id_t *p_id);

#endif
