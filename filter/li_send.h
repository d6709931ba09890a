// Runtime sends of a disk to the daemon on its LI socket.
//
// Every runtime message of the filter goes out under the disk's conn_mutex,
// which also guards daemon_sockfd and the poll fields.  A send that finds the
// daemon gone closes the socket, removes the poll (waiting first for a poll
// registration in progress) and returns 32; the caller then pauses the LI with
// PAUSE_DAEMON_DISC.
//
// Non-blocking sends (IO_NTF, PROFILE_DATA) never wait: not for conn_mutex,
// which a handshake or a blocking reply may hold for long, nor for room on
// the socket.  Such a message is dropped (result 11) instead.
//
// The poll's removal waits for a running poll callback, and that callback
// takes li_state_mutex: a caller that holds li_state_mutex uses
// zu_send_li_msg_held_state, which takes the poll of a lost daemon out of the
// disk's fields into stale_poll; zu_remove_stale_daemon_poll removes it once
// li_state_mutex is released (a state change does so when it ends).
#ifndef ZU_FILTER_LI_SEND_H
#define ZU_FILTER_LI_SEND_H

#include <cstdint>

#include "filter/disk_records.h"

// Seconds a runtime message to or from the daemon may take, once begun (a
// send also waits this long for room to start a blocking message).  A daemon
// that stops reading, or stops in the middle of a message, then counts as
// gone: socket closed, poll removed, result 32, and the caller pauses the LI
// with PAUSE_DAEMON_DISC while the disk tracks on.  zu_li_msg_timeout holds
// the budget in use (tests shorten it).  While a disconnect waits or the LI
// closes for business (ZU_IS_LI_DISCONNET_WAITING, daemon_conn.h) a message
// whose bytes stop moving for ZU_XFER_ABORT_GRACE_US (sock_xfer.h), or that
// is still under way ZU_XFER_ABORT_LIMIT_US after the check first asked,
// ends then, the same way: a stun or close waits for the sender (the quiesce
// worker, or conn_mutex) and must not wait out the budget, while a daemon
// that still takes bytes within the grace, only busy, gets the message whole.
// Either way the socket is closed, so no part of a message is ever left on a
// stream that is used again.
#define ZU_LI_MSG_TIMEOUT 30
extern int32_t zu_li_msg_timeout;

// Send len bytes under conn_mutex (the caller holds no conn_mutex): 0 sent;
// 32 no socket, or the daemon is gone or took nothing for zu_li_msg_timeout
// seconds, or took nothing for the grace while the LI disconnects (socket
// closed, poll removed); 11 not sent in non-blocking mode (conn_mutex busy,
// or the socket took none of it).
int zu_send_msg_locked(zu_instance_id_t *p_id, const void *buf, uint32_t len, int blocking);

// One control message {type, len} and its len payload bytes (at most
// ZU_LI_MSG_MAX_PAYLOAD) in one send, as zu_send_msg_locked.
int zu_send_li_msg_locked(zu_instance_id_t *p_id, uint32_t type, const void *payload, uint32_t len,
                          int blocking);

// A blocking control message from a caller that holds li_state_mutex; as
// zu_send_li_msg_locked, except that on 32 the poll is only taken out (into
// stale_poll), not removed.
int zu_send_li_msg_held_state(zu_instance_id_t *p_id, uint32_t type, const void *payload,
                              uint32_t len);

// Take the daemon poll out of the disk's fields (conn_mutex held; it is
// released and retaken in 1 ms steps while a registration is in progress):
// the handle to remove once conn_mutex is released, null when none.
VMIOF_PollHandle zu_take_daemon_poll(zu_instance_id_t *p_id);

// Remove a poll left in stale_poll (the caller holds neither li_state_mutex
// nor conn_mutex).
void zu_remove_stale_daemon_poll(zu_instance_id_t *p_id);

#endif
