// The disk events that only record something: collapse, clone, deleted
// blocks.
#include <cstdio>

#include "common/debug.h"
#include "filter/disk_events.h"
#include "filter/disk_ops.h"
#include "filter/sidecar_hdr.h"

namespace {

void *handle_of(VMIOF_DiskHandle disk)
{
   return static_cast<void *>(disk);
}

} // namespace

extern "C" VMIOF_Status zu_disk_collapse(VMIOF_DiskHandle disk, const VMIOF_DiskCollapseInfo *info)
{
   void *h = handle_of(disk);
   ZU_LOG_INFO("handle %p: inside disk_collapse, info %p", h, static_cast<const void *>(info));
   zu_disk_pass why;
   // The assert flag logs a missing instance as an assertion. A no-op, missing or detached disk
   // returns the status that zu_disk_pass_status maps from why.
   zu_instance_id_t *p_id = zu_disk_guard(disk, ZU_GUARD_ASSERT_MISSING, &why);
   if (p_id == nullptr) {
      return zu_disk_pass_status(why);
   }
   // Only the event field changes, and a failing write goes back to the host unchanged.
   const VMIOF_Status st = zu_sidecar_hdr_update_direct(p_id, [](ZU_SIDECAR &hdr) { hdr.event = SNAPSHOT_COLLAPSE; });
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("updating active sidecar event failed (%d)", st);
      return st;
   }
   ZU_LOG_INFO("handle %p: disk_collapse returning SUCCESS", h);
   return VMIOF_SUCCESS;
}

extern "C" VMIOF_Status zu_disk_clone(VMIOF_DiskHandle disk, const VMIOF_DiskCloneInfo *info)
{
   void *h = handle_of(disk);
   ZU_LOG_INFO("handle %p: inside disk_clone, info %p", h, static_cast<const void *>(info));
   zu_disk_pass why;
   // Flags 0 log a missing instance as a plain error rather than an assertion.
   zu_instance_id_t *p_id = zu_disk_guard(disk, 0, &why);
   if (p_id == nullptr) {
      return zu_disk_pass_status(why);
   }
   // Open sets is_storage_migration when the header's folder differs from the current path's but
   // the disk uuid matches; otherwise there is nothing to record.
   if (!p_id->is_storage_migration) {
      ZU_LOG_INFO("handle %p: we are NOT in storage migration", h);
      return VMIOF_SUCCESS;
   }
   ZU_LOG_INFO("handle %p: sMigration complete", h);
   const VMIOF_Status st = zu_sidecar_hdr_update(p_id, [&](ZU_SIDECAR &hdr) {
      // The precision limits the read of curr_vmdk_path to 4096 characters, and snprintf truncates
      // to vmdk_path's size and terminates it.
      snprintf(hdr.vmdk_path, sizeof hdr.vmdk_path, "%.4096s", p_id->curr_vmdk_path);
      hdr.event = ZU_EVENT_NONE;
   });
   if (st != VMIOF_SUCCESS) {
      // The migration stays pending: the unstun that reaches level 0 records
      // the path again.
      ZU_LOG_ERR("handle %p: updating config sidecar event failed (%d)", h, st);
      return st;
   }
   // Cleared only after the header write succeeded, so a failed write leaves the migration to be
   // recorded again.
   p_id->is_storage_migration = 0;
   ZU_LOG_INFO("handle %p: disk_clone returning SUCCESS", h);
   return VMIOF_SUCCESS;
}

extern "C" void zu_disk_deleted_blocks(VMIOF_DiskHandle disk, const VMIOF_DiskDeletedBlocksInfo *)
{
   void *h = handle_of(disk);
   ZU_LOG_INFO("handle %p: inside disk_deleted_blocks", h);
   zu_disk_pass why;
   // The guard only filters and logs; nothing changes either way.
   if (zu_disk_guard(disk, ZU_GUARD_ASSERT_MISSING, &why) != nullptr) {
      ZU_LOG_INFO("handle %p: returning", h);
   }
}
