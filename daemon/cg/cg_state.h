// The CG state machine: the events that move a CG's replication state
// (cg_current_state), its pause flags (cg_pause_flags), its sync type and the
// handshake states of the CG and its units; and the pause request of the CG
// configuration requests.
#ifndef ZU_DAEMON_CG_STATE_H
#define ZU_DAEMON_CG_STATE_H

#include <cstdint>

#include "common/config/cg.h"

// `zu_cg_event_t`.
enum zu_cg_event_t : uint32_t {
   ZU_CG_EVENT_PAUSE = 1,
   ZU_CG_EVENT_RESUME = 2,
   ZU_CG_EVENT_STOP = 4,
   ZU_CG_EVENT_GW_RESET = 5,
   ZU_CG_EVENT_GW_FLOW_CONTROL = 6,
   ZU_CG_EVENT_GW_DISCONNECTED = 8,
   ZU_CG_EVENT_GW_CONNECTED = 9,
};

// Applies one event.  Called without cg_mutex by the CG's worker, or by
// whoever has stopped it; the fields change under cg_mutex, and the gateway
// link is flushed or closed (zu_send_flush_marker, zu_gw_connection_cleanup)
// outside it.  0; -1 for a CG that is not configured (an invariant
// violation, nothing changes).  An unknown event is logged and changes
// nothing.
int zu_cg_state_update(zu_cg_t *cg, uint32_t event);

// Under cg_mutex: the CG is stopped or has a pause flag set.  It then aims at
// SEND_SYNC_START and sends no SYNC_START until the pause ends; a CG paused
// for its gateway learns the sync type only from the handshake that ends it.
bool zu_cg_paused_locked(const zu_cg_t *cg);

// Pauses a CG for good: CG_STATE becomes Paused and the CG's state file,
// state_base + ".state", is rewritten.  Unless `direct` (the caller has
// stopped the worker), the worker is stopped first and started again after;
// ZU_CG_EVENT_PAUSE is raised when the worker is stopped.  A CG already
// Paused or Stopped succeeds at once.  0, or -1 when the event or the file
// could not be applied.
int zu_pause_cg(zu_cg_t *cg, const char *state_base, int direct);

#endif
