// The flush marker that a CG teardown sends to a connected gateway, so that
// the gateway knows every record up to it has been sent.
#ifndef ZU_DAEMON_GW_FLUSH_H
#define ZU_DAEMON_GW_FLUSH_H

#include "common/config/cg.h"

// Sends the flush marker on the CG's gateway link and waits, within a time
// budget, for its acknowledgement.  0 acknowledged, -1 otherwise.  Called
// without cg_mutex.
int zu_send_flush_marker(zu_cg_t *cg);

#endif
