// The filter library's entry and its class record.
#include "common/version.h"
#include "host/vmiof.h"

namespace {

// The disk operations are filled in as they are built; the host treats an
// unset slot as "pass through".
const VMIOF_DiskOps zu_disk_ops = {};

const VMIOF_DiskFilterClass zu_filter_class = {
   ZU_FILTER_NAME, ZU_FILTER_VENDOR, ZU_VERSION_TEXT, ZU_FILTER_CLASS, &zu_disk_ops,
};

VMIOF_Status zu_query_disk_filter(VMIOF_InitArg a)
{
   return VMIOF_QueryDiskFilter(a, &zu_filter_class);
}

} // namespace

extern "C" __attribute__((visibility("default"))) VMIOF_Status
dorvel_VmiofInitDiskFilter(VMIOF_InitArg a, void *b)
{
   return VMIOF_Init(a, b, zu_query_disk_filter);
}
