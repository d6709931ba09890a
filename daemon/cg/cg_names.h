// Display names of a CG's run-time values for log lines and for the CG list
// and info records.  Each returns a constant text; any value outside its
// table gives the table's fallback ("UNKNOWN", or "unknown" for the worker
// and CG state names).
#ifndef ZU_DAEMON_CG_NAMES_H
#define ZU_DAEMON_CG_NAMES_H

#include <cstdint>

// zu_li_hstate_t 0..20: "SEND_TRACK_ON" ... "RECVD_NACK_TMAP_CLEAN".
const char *zu_li_hstate_to_str(uint32_t state);
// zu_cg_hstate_t 0..12: "SEND_TRACK_ON" ... "ACKWAIT_TMAP_CLEAN".
const char *zu_cg_hstate_to_str(uint32_t state);
// zu_persist_id_state_t 0..5: "INIT" ... "SEND_MAP_CLEAN".
const char *zu_persist_id_state_to_str(uint32_t state);
// zu_sync_type_t 0..2: "NONE", "FULL_SYNC", "DIFF_SYNC".
const char *zu_cg_synctype_to_str(uint32_t type);
// cg_current_state (zu_cg_state_t): "ZU_CG_STATE_UNCONFIGURED" ...
const char *zu_daemon_cg_state_to_str(uint32_t state);
// wg_state (zu_wg_state_t): "ZU_WG_INIT" ...; ZU_WG_STOPPED has no name.
const char *zu_wg_state_to_str(uint32_t state);

#endif
