// The daemon library's entry: the host calls it to learn the daemon class.
#include "daemon/cim_api/cim_api.h"
#include "daemon/daemon.h"
#include "daemon/gateway/gw_parts.h"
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

// For host programs that run the daemon in tests (iofilterd
// --gw-finish-budget-s): the seconds a CG worker on its way out gives a
// gateway that takes nothing (ZU_GW_FINISH_BUDGET_S).  Called before start.
extern "C" __attribute__((visibility("default"))) void
dorvel_DaemonSetGwFinishBudget(uint32_t seconds)
{
   zu_gw_finish_timeout_s = static_cast<int32_t>(seconds);
}
