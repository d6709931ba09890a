// Display texts of a CG's states for management clients (the CG list and
// info records) and for the CG state log.  Each converter returns a constant
// text; a value outside its table gives "Unknown" and an error line.
#ifndef ZU_DAEMON_CG_DISPLAY_H
#define ZU_DAEMON_CG_DISPLAY_H

#include <cstddef>
#include <cstdint>

// Room for the pause reasons text: the three names joined by '|' and a NUL.
#define ZU_PAUSETYPE_TEXT_LEN 64

// The CG's replication state: "Unconfigured", "Configured", "Active",
// "Paused", "FullSync", "DiffSync", "Stopped", or their "Going_into_" forms
// while the handshake (zu_cg_hstate_t) has not got there yet.
const char *zu_cg_state_to_str(uint32_t cg_current_state, uint32_t cg_hshake_state,
                               uint32_t cg_synctype);

// A unit's replication state (zu_li_state_t) by the same rules, with the
// unit's handshake state (zu_li_hstate_t) and sync type; 1 is "ERROR".
const char *zu_li_state_to_str(uint32_t li_state, uint32_t li_hshake_state,
                               uint32_t li_synctype);

// The pause reasons (zu_cg_pause_flags_t) into out (size bytes, at least
// ZU_PAUSETYPE_TEXT_LEN): the names of the set flags in the order
// "User_Initiated", "GW_Disconnected", "GW_Flow_Control" joined by '|';
// "None" for 0; "Unknown" when none of the three is set.  Returns out.
const char *zu_pausetype_to_str(uint32_t cg_pause_flags, char *out, size_t size);

// The gateway link (zu_gw_cstate_t): "Ready2conn", "Connected",
// "Disconnected"; a timed-out link is "Unknown".
const char *zu_gw_cstate_to_str(uint32_t gw_conn_state);

// An LI's connection (zu_li_cstate_t): "Ready2conn", "Connected",
// "Disconnected".
const char *zu_li_cstate_to_str(uint32_t li_conn_state);

#endif
