// The class record and the disk operation table.
#include "filter/filter_class.h"

#include "common/version.h"
#include "filter/disk_events.h"
#include "filter/disk_ops.h"
#include "filter/flow/io_abort.h"
#include "filter/flow/io_tap.h"
#include "filter/li_business.h"

// An empty slot means "pass through" to the host.
const VMIOF_DiskOps zu_disk_ops = {
   zu_disk_attach,
   zu_disk_detach,
   zu_disk_open,
   zu_disk_close,
   zu_disk_release,
   zu_disk_set_properties,
   zu_disk_get_properties,
   zu_disk_free_properties,
   zu_disk_properties_valid,
   nullptr,
   zu_disk_requirements,
   zu_disk_snapshot,
   zu_disk_collapse,
   zu_disk_grow,
   zu_disk_clone,
   zu_vm_migration,
   zu_disk_start_io,
   zu_disk_abort_io,
   zu_disk_reset_ios,
   zu_disk_stun,
   zu_disk_unstun,
   nullptr,
   zu_disk_deleted_blocks,
   nullptr,
   nullptr,
};

// The host gets the name, vendor, version text, class and the operation table through this one
// static record, which outlives every call.
const VMIOF_DiskFilterClass zu_filter_class = {
   ZU_FILTER_NAME, ZU_FILTER_VENDOR, ZU_VERSION_TEXT, ZU_FILTER_CLASS, &zu_disk_ops,
};

VMIOF_Status zu_query_disk_filter(VMIOF_InitArg a)
{
   // The record's address is passed, and the record is const with static storage, so it stays
   // valid after this returns.
   return VMIOF_QueryDiskFilter(a, &zu_filter_class);
}
