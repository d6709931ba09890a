// The daemon library's entry: the host calls it to learn the daemon class.
#include "daemon/daemon.h"
#include "host/vmiof.h"

extern "C" __attribute__((visibility("default"))) VMIOF_Status
dorvel_VmiofInitDaemon(VMIOF_InitArg a, void *b)
{
   return VMIOF_Init(a, b, zu_daemon_query_callback);
}
