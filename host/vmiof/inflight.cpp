// The guest I/Os a disk has in flight, and the host's abort and reset of
// them (as a host does when a guest's command times out or its adapter
// resets).
#include "host/vmiof.h"
#include "host/vmiof/diskio.h"
#include "host/vmiof/internal.h"
#include "host/vmiof_host.h"

namespace vmiofi {

void guest_track(HostIO *h)
{
   GuestList *list = disk_guests(h->disk);
   std::lock_guard<std::mutex> lock(list->mu);
   h->guest_prev = nullptr;
   h->guest_next = list->head;
   if (list->head != nullptr) {
      list->head->guest_prev = h;
   }
   list->head = h;
}

void guest_untrack(HostIO *h)
{
   GuestList *list = disk_guests(h->disk);
   std::lock_guard<std::mutex> lock(list->mu);
   if (h->guest_prev != nullptr) {
      h->guest_prev->guest_next = h->guest_next;
   } else {
      list->head = h->guest_next;
   }
   if (h->guest_next != nullptr) {
      h->guest_next->guest_prev = h->guest_prev;
   }
   h->guest_prev = h->guest_next = nullptr;
}

} // namespace vmiofi

extern "C" VMIOF_Status vmiofHostDiskAbortInFlight(VMIOF_DiskHandle disk, uint32_t *aborted)
{
   if (disk == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   uint32_t n = 0;
   const VMIOF_DiskFilterClass *cls = vmiofi::disk_filter(disk);
   if (cls != nullptr && cls->ops != nullptr && cls->ops->abortIO != nullptr) {
      vmiofi::GuestList *list = vmiofi::disk_guests(disk);
      // Held across the filter's calls: no listed I/O can be freed meanwhile,
      // even one the filter completes or continues under the walk.
      std::lock_guard<std::mutex> lock(list->mu);
      for (vmiofi::HostIO *h = list->head; h != nullptr; h = h->guest_next) {
         if (h->state.load(std::memory_order_acquire) != vmiofi::IO_AT_FILTER) {
            continue;  // below the filter: it completes by its normal road
         }
         const VMIOF_Status st = cls->ops->abortIO(disk, &h->io);
         VMIOF_Log(VMIOF_LOG_INFO, "vmiof: abort of I/O %p at offset %llu: the filter answered %d\n",
                   static_cast<void *>(&h->io), static_cast<unsigned long long>(h->io.offset), st);
         if (st == VMIOF_IO_ABORTED) {
            n++;
         }
      }
   }
   if (aborted != nullptr) {
      *aborted = n;
   }
   return VMIOF_SUCCESS;
}

extern "C" VMIOF_Status vmiofHostDiskResetInFlight(VMIOF_DiskHandle disk, uint64_t resetId, uint32_t *aborted)
{
   if (disk == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   vmiofi::GuestList *list = vmiofi::disk_guests(disk);
   const uint32_t before = list->aborted.load(std::memory_order_relaxed);
   vmiofHostOpResetIOs(disk, resetId);
   const uint32_t n = list->aborted.load(std::memory_order_relaxed) - before;
   VMIOF_Log(VMIOF_LOG_INFO, "vmiof: reset of the I/Os with identifier %llu: the filter completed %u\n",
             static_cast<unsigned long long>(resetId), n);
   if (aborted != nullptr) {
      *aborted = n;
   }
   return VMIOF_SUCCESS;
}
