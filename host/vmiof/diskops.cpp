// Driving a disk's filter: each host call runs the filter's operation when
// the filter has one and otherwise succeeds, as the host does for a filter
// that leaves a slot empty.  Attach, open and detach first take a hold of
// the disk, and refuse the disk without calling the filter when another
// process holds it in the way.
#include <string>

#include "host/vmiof.h"
#include "host/vmiof/internal.h"
#include "host/vmiof_host.h"

namespace {

// Why the host refused this thread's last attach, open or detach.
thread_local std::string t_op_why;

// Null when the disk is null or has no filter class; every operation below then treats a null
// table, or a null slot, as success or as nothing to do.
const VMIOF_DiskOps *ops_of(VMIOF_DiskHandle disk)
{
   if (disk == nullptr) {
      return nullptr;
   }
   const VMIOF_DiskFilterClass *cls = vmiofi::disk_filter(disk);
   return cls == nullptr ? nullptr : cls->ops;
}

// Built from the disk's current capacity, one link name and the caller's open flags; every other
// field stays zero.
VMIOF_DiskInfo disk_info(VMIOF_DiskHandle disk, uint8_t openFlags, const char *const *links)
{
   VMIOF_DiskInfo info = {};
   info.capacity = vmiofi::disk_capacity(disk);
   info.numLinks = 1;
   info.linkNames = links;
   info.openFlags = openFlags;
   return info;
}

bool shared(uint8_t openFlags)
{
   return (openFlags & VMIOF_OPEN_SHARED) != 0;
}

} // namespace

namespace vmiofi {

// Stores the reason in this thread's string, which vmiofHostOpWhy returns. Each operation clears
// it first, so it only ever explains this thread's last call.
void op_why_set(const std::string &why)
{
   t_op_why = why;
}

} // namespace vmiofi

namespace {

// The info the filter is told: the caller's, or else the disk's own, made
// only once the disk is held, since the hold reads the descriptor again and
// may find the disk grown by another process since the handle was made.
struct InfoOf {
   // Members are built in declared order, so links is filled before own points at it. The info
   // pointer refers into this object, so it lives only as long as the object.
   InfoOf(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *given, uint8_t openFlags)
      : links{vmiofi::disk_path(disk)}, own(disk_info(disk, openFlags, links)),
        info(given != nullptr ? given : &own)
   {
   }
   const char *links[1];
   const VMIOF_DiskInfo own;
   const VMIOF_DiskInfo *info;
};

// A failed hold returns before adopting or calling the filter. Once the hold is taken it is given
// back whatever adoption or the filter returned.
VMIOF_Status held_attach(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *given, uint8_t openFlags)
{
   t_op_why.clear();
   vmiofi::DiskHold hold;
   VMIOF_Status st = vmiofi::disk_call_hold(disk, &hold);
   if (st != VMIOF_SUCCESS) {
      return st;
   }
   // The host adopts the disk first: the filter reads its uuid at attach.
   st = vmiofi::disk_adopt(disk);
   if (st == VMIOF_SUCCESS) {
      const InfoOf of(disk, given, openFlags);
      const VMIOF_DiskOps *ops = ops_of(disk);
      // When adoption fails the filter is not called and the adoption status is returned.
      st = ops == nullptr || ops->attach == nullptr ? VMIOF_SUCCESS : ops->attach(disk, of.info);
   }
   vmiofi::hold_give(hold);
   return st;
}

// Sharing comes from the caller's info when one is given, else from openFlags. On success the open
// hold stays taken until vmiofHostOpClose gives it back; if the filter fails it is given back
// here.
VMIOF_Status held_open(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *given, uint8_t openFlags)
{
   t_op_why.clear();
   const bool is_shared = shared(given != nullptr ? given->openFlags : openFlags);
   VMIOF_Status st = vmiofi::disk_open_hold(disk, is_shared);
   if (st != VMIOF_SUCCESS) {
      return st;
   }
   const InfoOf of(disk, given, openFlags);
   const VMIOF_DiskOps *ops = ops_of(disk);
   st = ops == nullptr || ops->open == nullptr ? VMIOF_SUCCESS : ops->open(disk, of.info);
   if (st != VMIOF_SUCCESS) {
      vmiofi::disk_open_unhold(disk);
   }
   return st;
}

} // namespace

// The info variants refuse a null info instead of building one; the 0 flags passed on are then
// unused, since the given info wins.
extern "C" VMIOF_Status vmiofHostOpAttachInfo(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *info)
{
   t_op_why.clear();
   if (disk == nullptr || info == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   return held_attach(disk, info, 0);
}

extern "C" VMIOF_Status vmiofHostOpOpenInfo(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *info)
{
   t_op_why.clear();
   if (disk == nullptr || info == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   return held_open(disk, info, 0);
}

// Points into this thread's string, so it stays valid only until the next attach, open or detach
// on this thread clears it.
extern "C" const char *vmiofHostOpWhy(void)
{
   return t_op_why.c_str();
}

extern "C" VMIOF_Status vmiofHostOpAttach(VMIOF_DiskHandle disk, uint8_t openFlags)
{
   t_op_why.clear();
   return disk == nullptr ? VMIOF_BAD_PARAM : held_attach(disk, nullptr, openFlags);
}

extern "C" VMIOF_Status vmiofHostOpOpen(VMIOF_DiskHandle disk, uint8_t openFlags)
{
   t_op_why.clear();
   return disk == nullptr ? VMIOF_BAD_PARAM : held_open(disk, nullptr, openFlags);
}

// The open hold is given back even when the filter's close fails; a null disk still returns
// success, with nothing given back.
extern "C" VMIOF_Status vmiofHostOpClose(VMIOF_DiskHandle disk)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   const VMIOF_Status st =
      ops == nullptr || ops->close == nullptr ? VMIOF_SUCCESS : ops->close(disk);
   if (disk != nullptr) {
      vmiofi::disk_open_unhold(disk);
   }
   return st;
}

// A null disk succeeds without calling the filter. It takes the same call hold as attach, and a
// null info is replaced by a zero-filled one.
extern "C" VMIOF_Status vmiofHostOpDetach(VMIOF_DiskHandle disk, const VMIOF_DiskDetachInfo *info)
{
   t_op_why.clear();
   if (disk == nullptr) {
      return VMIOF_SUCCESS;
   }
   vmiofi::DiskHold hold;
   VMIOF_Status st = vmiofi::disk_call_hold(disk, &hold);
   if (st != VMIOF_SUCCESS) {
      return st;
   }
   const VMIOF_DiskOps *ops = ops_of(disk);
   const VMIOF_DiskDetachInfo none = {};
   st = ops == nullptr || ops->detach == nullptr ? VMIOF_SUCCESS
                                                 : ops->detach(disk, info ? info : &none);
   vmiofi::hold_give(hold);
   return st;
}

// Release and the calls below take no hold of the disk; each returns the filter's result, or
// success when the slot is empty.
extern "C" VMIOF_Status vmiofHostOpRelease(VMIOF_DiskHandle disk)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   return ops == nullptr || ops->release == nullptr ? VMIOF_SUCCESS : ops->release(disk);
}

// Like detach, a null info becomes a zero-filled one; snapshot, collapse, grow, clone and
// migration instead pass their info on unchanged, null included.
extern "C" VMIOF_Status vmiofHostOpStun(VMIOF_DiskHandle disk, const VMIOF_DiskStunInfo *info)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   const VMIOF_DiskStunInfo none = {};
   return ops == nullptr || ops->stun == nullptr ? VMIOF_SUCCESS
                                                 : ops->stun(disk, info != nullptr ? info : &none);
}

extern "C" void vmiofHostOpUnstun(VMIOF_DiskHandle disk)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   if (ops != nullptr && ops->unstun != nullptr) {
      ops->unstun(disk);
   }
}

extern "C" VMIOF_Status vmiofHostOpSnapshot(VMIOF_DiskHandle disk,
                                            const VMIOF_DiskSnapshotInfo *info)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   return ops == nullptr || ops->snapshot == nullptr ? VMIOF_SUCCESS : ops->snapshot(disk, info);
}

extern "C" VMIOF_Status vmiofHostOpCollapse(VMIOF_DiskHandle disk,
                                            const VMIOF_DiskCollapseInfo *info)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   return ops == nullptr || ops->collapse == nullptr ? VMIOF_SUCCESS : ops->collapse(disk, info);
}

extern "C" VMIOF_Status vmiofHostOpGrow(VMIOF_DiskHandle disk, const VMIOF_DiskGrowInfo *info)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   return ops == nullptr || ops->grow == nullptr ? VMIOF_SUCCESS : ops->grow(disk, info);
}

extern "C" VMIOF_Status vmiofHostOpClone(VMIOF_DiskHandle disk, const VMIOF_DiskCloneInfo *info)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   return ops == nullptr || ops->clone == nullptr ? VMIOF_SUCCESS : ops->clone(disk, info);
}

extern "C" VMIOF_Status vmiofHostOpVmMigration(VMIOF_DiskHandle disk,
                                               const VMIOF_VmMigrationInfo *info)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   return ops == nullptr || ops->vmMigration == nullptr ? VMIOF_SUCCESS
                                                        : ops->vmMigration(disk, info);
}

extern "C" VMIOF_Status vmiofHostOpSetProperties(VMIOF_DiskHandle disk,
                                                 VMIOF_DiskFilterProperty **props)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   return ops == nullptr || ops->setProperties == nullptr ? VMIOF_SUCCESS
                                                          : ops->setProperties(disk, props);
}

// The list is set to null first, so without a getProperties slot, or with one that sets nothing,
// the caller gets a null list.
extern "C" void vmiofHostOpGetProperties(VMIOF_DiskHandle disk, VMIOF_DiskFilterProperty ***props)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   if (props != nullptr) {
      *props = nullptr;
   }
   if (ops != nullptr && ops->getProperties != nullptr) {
      ops->getProperties(disk, props);
   }
}

extern "C" void vmiofHostOpFreeProperties(VMIOF_DiskHandle disk)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   if (ops != nullptr && ops->freeProperties != nullptr) {
      ops->freeProperties(disk);
   }
}

extern "C" VMIOF_Status vmiofHostOpPropertiesValid(VMIOF_DiskHandle disk,
                                                   VMIOF_DiskFilterProperty **props)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   return ops == nullptr || ops->propertiesValid == nullptr ? VMIOF_SUCCESS
                                                            : ops->propertiesValid(disk, props);
}

extern "C" VMIOF_Status vmiofHostOpAbortIO(VMIOF_DiskHandle disk, VMIOF_DiskIO *io)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   return ops == nullptr || ops->abortIO == nullptr ? VMIOF_SUCCESS : ops->abortIO(disk, io);
}

extern "C" void vmiofHostOpResetIOs(VMIOF_DiskHandle disk, uint64_t resetId)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   if (ops != nullptr && ops->resetIOs != nullptr) {
      ops->resetIOs(disk, resetId);
   }
}

extern "C" void vmiofHostOpDeletedBlocks(VMIOF_DiskHandle disk,
                                         const VMIOF_DiskDeletedBlocksInfo *info)
{
   const VMIOF_DiskOps *ops = ops_of(disk);
   if (ops != nullptr && ops->deletedBlocks != nullptr) {
      ops->deletedBlocks(disk, info);
   }
}

// Needs no disk. The requirements are zeroed before the class fills them, so an empty slot yields
// all zeros; a null req is ignored.
extern "C" void vmiofHostFilterRequirements(const VMIOF_DiskFilterClass *cls,
                                            VMIOF_DiskRequirements *req)
{
   if (req == nullptr) {
      return;
   }
   *req = VMIOF_DiskRequirements{};
   if (cls != nullptr && cls->ops != nullptr && cls->ops->requirements != nullptr) {
      cls->ops->requirements(req);
   }
}
