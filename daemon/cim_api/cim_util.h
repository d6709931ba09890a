// Pieces shared by the management handlers that change CGs: the host name
// their texts name, and the end of a CG that a request tears down.
#ifndef ZU_DAEMON_CIM_UTIL_H
#define ZU_DAEMON_CIM_UTIL_H

#include <cstddef>
#include <cstdint>

#include "common/config/cg.h"

// Room for the host name that the answers name.
#define ZU_CIM_HOST_NAME_LEN 120

// name (ZU_CIM_HOST_NAME_LEN bytes) := the host name, or the empty text
// after an error line.
void zu_cim_host_name(char *name);

// Creates the configuration folder when missing (logging when it was there).
// dir (ZU_CONF_PATH_MAX bytes) receives its path.  0, or -1 with the text for
// the client, naming the host, in msg (CIM_MSG_LEN bytes).
int zu_cim_conf_dir_create(char *dir, const char *host, char *msg);

// Ends a CG for a management request: unless it is already ZU_WG_DELETE, or
// ZU_WG_TOBE_DELETED with its worker running (that worker sends what the
// ring still holds and tears it down itself; nobody waits for it), marks it
// ZU_WG_TOBE_DELETED (no LI joins it any more), disconnects its LIs when
// disconnect_lis, tears it down (zu_cg_cleanup with no_flush) and marks it
// ZU_WG_DELETE, for a search of the list to free.  The caller holds the CG
// (zu_cg_hold, not the list lock) and has stopped the worker or found the CG
// ZU_WG_TOBE_DELETED.
void zu_cim_end_cg(zu_cg_t *cg, bool disconnect_lis, int no_flush);

// For a CG whose last LI has gone and whose worker still sends the ring's
// last records to the gateway: the worker is told to drop them and the link
// and to tear the CG down, and is waited for up to wait_us.  True once the
// CG is torn down (ZU_WG_DELETE, its worker ended).  The caller holds the
// CG.
bool zu_cim_cut_drain(zu_cg_t *cg, uint64_t wait_us);

// The longest a request waits for a CG to settle, in microseconds: its
// checks and the pauses between them.
uint64_t zu_cim_settle_budget_us(void);


#endif
