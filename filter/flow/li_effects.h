// The effects a state change performs, named as in the transition table.
// Unless said otherwise each runs with li_state_mutex held; timers and polls
// to remove go into the change's zu_li_after_t.
#ifndef ZU_FILTER_FLOW_LI_EFFECTS_H
#define ZU_FILTER_FLOW_LI_EFFECTS_H

#include <cstdint>

#include "filter/flow/li_state.h"

// Marker M into the ring: 0, or -1 when it could not be enqueued (the change
// then stops and the state stays).
int zu_li_marker(zu_instance_id_t *p_id, uint32_t marker);

// Memcheck: the 500 ms ring-space timer (one at a time).  from_sync selects
// the failure text of a change from SYNC.
void zu_li_memcheck(zu_instance_id_t *p_id, bool from_sync);
// Arm the memcheck timer unless one is armed; a failure is logged and asks
// for no-op mode.
void zu_li_arm_memcheck(zu_instance_id_t *p_id, bool from_sync);
// Take an armed memcheck timer out, for removal after the change.
void zu_li_take_memcheck(zu_instance_id_t *p_id, zu_li_after_t *after);

// Reconnect: drop the segment reference, then arm the 5 s reconnect timer
// (both after the change).
void zu_li_reconnect(zu_instance_id_t *p_id, zu_li_after_t *after);
// The lost daemon: take the socket (when still open) and the poll out under
// conn_mutex, to be closed and removed after the change, so that the
// reconnect never leaves a second socket or a poll on a dead one.  Whether a
// socket was open.
bool zu_li_take_socket(zu_instance_id_t *p_id, zu_li_after_t *after);

// Acknowledge TRACK_ON; a failed send asks for PAUSED / PAUSE_DAEMON_DISC.
void zu_li_ack_track_on(zu_instance_id_t *p_id);
// ACK_SYNC_START with the current sync byte counts and the sidecar header's
// persist ids; a failed send asks for PAUSED / PAUSE_DAEMON_DISC.
void zu_li_ack_sync_start(zu_instance_id_t *p_id);
// Disconnect from the daemon, li_state_mutex released meanwhile.
void zu_li_disconnect(zu_instance_id_t *p_id, uint32_t pause_type);

#endif
