// Registration: a plug-in's entry hands its class record to the host.
#include "host/vmiof.h"
#include "host/vmiof/internal.h"

// b is ignored. The result is whatever query returns after recording its class in a.
extern "C" VMIOF_Status VMIOF_Init(VMIOF_InitArg a, void *b, VMIOF_QueryFn query)
{
   (void)b;
   if (a == nullptr || query == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   return query(a);
}

extern "C" VMIOF_Status VMIOF_QueryDiskFilter(VMIOF_InitArg a, const VMIOF_DiskFilterClass *cls)
{
   if (a == nullptr || cls == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   // A second call overwrites the first class. Filter and daemon slots are separate, so one entry
   // may register both.
   a->filterClass = cls;
   return VMIOF_SUCCESS;
}

extern "C" VMIOF_Status VMIOF_QueryDaemon(VMIOF_InitArg a, const VMIOF_DaemonClass *cls)
{
   if (a == nullptr || cls == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   a->daemonClass = cls;
   return VMIOF_SUCCESS;
}
