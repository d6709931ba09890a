// The filter library's entry: registers the filter class with the host.
#include "filter/filter_class.h"

extern "C" __attribute__((visibility("default"))) VMIOF_Status
dorvel_VmiofInitDiskFilter(VMIOF_InitArg a, void *b)
{
   return VMIOF_Init(a, b, zu_query_disk_filter);
}
