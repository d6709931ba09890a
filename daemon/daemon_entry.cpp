// The daemon library's entry: the host calls it to learn the daemon class.
#include "daemon/cim_api.h"
#include "daemon/daemon.h"
#include "host/vmiof.h"

extern "C" __attribute__((visibility("default"))) VMIOF_Status
dorvel_VmiofInitDaemon(VMIOF_InitArg a, void *b)
{
   return VMIOF_Init(a, b, zu_daemon_query_callback);
}

// For host programs that run the daemon in tests (iofilterd --settle-wait-ms):
// the pause between the checks of a management request that waits for a
// replicating CG (100 ms; the count of pauses stays).  Called before start.
extern "C" __attribute__((visibility("default"))) void
dorvel_DaemonSetSettleWait(uint32_t wait_us)
{
   zu_cim_settle_wait_us = wait_us;
}
