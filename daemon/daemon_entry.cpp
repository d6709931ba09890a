// The daemon library's entry and its class record.
#include "common/version.h"
#include "host/vmiof.h"

namespace {

const VMIOF_DaemonOps zu_daemon_ops = {};

const VMIOF_DaemonClass zu_daemon_class = {
   ZU_FILTER_NAME, ZU_FILTER_VENDOR, ZU_VERSION_TEXT, &zu_daemon_ops,
};

VMIOF_Status zu_daemon_query_callback(VMIOF_InitArg a)
{
   return VMIOF_QueryDaemon(a, &zu_daemon_class);
}

} // namespace

extern "C" __attribute__((visibility("default"))) VMIOF_Status
dorvel_VmiofInitDaemon(VMIOF_InitArg a, void *b)
{
   return VMIOF_Init(a, b, zu_daemon_query_callback);
}
