// CG state for the log and for management clients: the cim_cg_info_t record
// of a CG (include/daemon_cim.h), filled with the display texts of
// daemon/cg_display.h.
#ifndef ZU_DAEMON_CG_INFO_H
#define ZU_DAEMON_CG_INFO_H

#include "common/config/cg.h"
#include "include/daemon_cim.h"

// Whether a CG counts as live for the list, the info answer and the log:
// its first LI is not still joining, and its worker is neither tearing it
// down nor done with it.  The caller holds zu_cg_list_lock; takes cg_mutex.
bool zu_cg_is_live(zu_cg_t *cg);

// Zeroes info and fills it from the CG: identity, states, gateway link and
// units 0..RU_COUNT-1; every text cut to its own field and terminated.
// Takes cg_mutex for the snapshot; the caller holds zu_cg_list_lock (or
// otherwise keeps the CG alive).
void zu_copy_cg_info(zu_cg_t *cg, cim_cg_info_t *info);

// Logs a record filled from the CG, with the CG's own values that the record
// leaves out (VM, segment, last IO seqno).
void zu_print_cg_info(zu_cg_t *cg, const cim_cg_info_t *info);

// Logs every live CG, under the CG list lock.  The log timer calls it while
// debug id 1 is on.
void zu_print_cg_list(void);

#endif
