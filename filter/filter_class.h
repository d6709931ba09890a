// The filter's class record and disk operation table, as the library's entry
// registers them with the host.
#ifndef ZU_FILTER_FILTER_CLASS_H
#define ZU_FILTER_FILTER_CLASS_H

#include "host/vmiof.h"

extern const VMIOF_DiskOps zu_disk_ops;
extern const VMIOF_DiskFilterClass zu_filter_class;

// The query callback the entry hands VMIOF_Init.
VMIOF_Status zu_query_disk_filter(VMIOF_InitArg a);

#endif
