// The class record and the disk operation table.
#include "filter/filter_class.h"

#include "common/version.h"
#include "filter/disk_ops.h"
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
   nullptr,  // snapshot: zu_disk_snapshot, with the disk events
   nullptr,  // collapse: zu_disk_collapse, with the disk events
   nullptr,  // grow: zu_disk_grow, with the disk events
   nullptr,  // clone: zu_disk_clone, with the disk events
   nullptr,  // vmMigration: zu_vm_migration, with the disk events
   zu_disk_start_io,
   nullptr,  // abortIO: zu_disk_abort_io, with the abort and reset of I/Os
   nullptr,  // resetIOs: zu_disk_reset_ios, with the abort and reset of I/Os
   zu_disk_stun,
   zu_disk_unstun,
   nullptr,
   nullptr,  // deletedBlocks: zu_disk_deleted_blocks, with the disk events
   nullptr,
   nullptr,
};

const VMIOF_DiskFilterClass zu_filter_class = {
   ZU_FILTER_NAME, ZU_FILTER_VENDOR, ZU_VERSION_TEXT, ZU_FILTER_CLASS, &zu_disk_ops,
};

VMIOF_Status zu_query_disk_filter(VMIOF_InitArg a)
{
   return VMIOF_QueryDiskFilter(a, &zu_filter_class);
}
