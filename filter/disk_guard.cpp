// The guards an operation passes before it acts on a disk's instance.
#include "common/debug.h"
#include "filter/disk_ops.h"
#include "filter/noop_mode.h"

// The checks run in this order: whole-disk no-op mark or LI_NOOP, then missing instance, then
// detach. The first match sets *why and yields null; otherwise the instance comes back with *why
// ZU_DISK_GO.
zu_instance_id_t *zu_disk_guard(VMIOF_DiskHandle disk, unsigned flags, zu_disk_pass *why)
{
   void *h = static_cast<void *>(disk);
   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(disk);
   zu_instance_id_t *p_id = zu_disk_instance(disk);
   // ZU_GUARD_HOLDS_IN_NOOP lets an instance in LI_NOOP through, but the whole-disk mark stops
   // every caller.
   const bool noop_stops = (flags & ZU_GUARD_HOLDS_IN_NOOP) == 0;
   *why = ZU_DISK_GO;
   if (priv == ZU_NOOP_MARK || (noop_stops && p_id != nullptr && zu_li_mode(p_id) == LI_NOOP)) {
      ZU_LOG_INFO("handle %p: LI is in no-op mode", h);
      *why = ZU_DISK_NOOP;
      return nullptr;
   }
   if (p_id == nullptr) {
      if ((flags & ZU_GUARD_ASSERT_MISSING) != 0) {
         ZU_LOG_ASSERT("instance data is null");
      } else {
         ZU_LOG_ERR("handle %p: p_id is NULL", h);
      }
      *why = ZU_DISK_NO_INSTANCE;
      return nullptr;
   }
   if (zu_detach_called(p_id)) {
      ZU_LOG_PASSTHRU(disk);
      *why = ZU_DISK_DETACHED;
      return nullptr;
   }
   return p_id;
}
