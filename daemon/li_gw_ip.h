// Pushing a new gateway address to the running LIs of a CG.
#ifndef ZU_DAEMON_LI_GW_IP_H
#define ZU_DAEMON_LI_GW_IP_H

#include <cstdint>

#include "common/config/cg.h"

// Stops the CG's worker, sends UPDATE_GW_IP with the address (n characters
// and its NUL) to every LI and restarts the worker.  0 when every LI took the
// address, 1 otherwise.  The caller holds zu_cg_list_lock (the CG stays
// alive), not cg_mutex.
int zu_change_gw_ip_in_sidecar(zu_cg_t *cg, const char *address, uint64_t n);

#endif
