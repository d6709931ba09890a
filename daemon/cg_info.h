// CG state for the log and for management clients.
#ifndef ZU_DAEMON_CG_INFO_H
#define ZU_DAEMON_CG_INFO_H

// Logs every live CG (neither being nor having been torn down), under the CG
// list lock.  The log timer calls it while debug id 1 is on.
void zu_print_cg_list(void);

#endif
