// Attach: the filter is added to a disk, which gets its five sidecars.
#include "common/debug.h"
#include "filter/disk_ops.h"
#include "filter/disk_texts.h"
#include "filter/sidecar_create.h"

namespace {

using ull = unsigned long long;

} // namespace

// Logs the sizes the sidecars are built from, refuses a disk with more than one link, and creates
// the sidecars with a scratch heap. Attach leaves no sidecar open: every one is closed before
// returning, and if any close fails, every key is deleted and that close's status is returned.
VMIOF_Status zu_disk_attach(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *info)
{
   void *h = static_cast<void *>(disk);
   const uint64_t capacity = zu_get_disk_capacity(info);
   char flags[ZU_DISK_FLAGS_TEXT_LEN];
   ZU_LOG_INFO("handle %p: inside disk_attach", h);
   ZU_LOG_INFO("disk_info: capacity=%llu, flags=%d (%s)", static_cast<ull>(capacity), info->openFlags,
               zu_disk_flags_to_string(info->openFlags, flags));
   ZU_LOG_INFO("SVD_NUM_CHUNKS = %llu", static_cast<ull>(SVD_NUM_CHUNKS(capacity)));
   ZU_LOG_INFO("ZU_DRL_SIZE = %llu", static_cast<ull>(ZU_DRL_SIZE(capacity)));
   ZU_LOG_INFO("MY_SIDECAR_HEADER_SIZE = %llu", static_cast<ull>(MY_SIDECAR_HEADER_SIZE));
   ZU_LOG_INFO("MY_SIDECAR_SIZE = %llu", static_cast<ull>(MY_SIDECAR_SIZE(capacity)));
   ZU_LOG_INFO("ZU_SIDECAR = %llu", static_cast<ull>(sizeof(ZU_SIDECAR)));
   // The logged table size counts the header up to entries plus a single entry, not the whole
   // table area.
   ZU_LOG_INFO("ZU_DRL_TABLE = %llu",
               static_cast<ull>(offsetof(ZU_DRL_TABLE, entries) + sizeof(zu_drl_table_entry_t)));

   // A disk with snapshots: its writes would go to a delta the filter does
   // not know.
   if (info->numLinks > 1) {
      ZU_LOG_ERR("too many links in chain! Failing attach.");
      return VMIOF_FAILURE;
   }

   // Room for one 4096-aligned block the size of a whole sidecar; the heap lives only across
   // zu_create_sidecar.
   const VMIOF_HeapAllocationParam block = {static_cast<size_t>(MY_SIDECAR_SIZE(capacity)), 4096, 1};
   const size_t heap_size = VMIOF_HeapEstimateRequiredSize(&block, 1);
   ZU_LOG_INFO("heapsize estimation is %zd", heap_size);
   VMIOF_HeapHandle heap = nullptr;
   VMIOF_Status st = VMIOF_HeapCreate(heap_size, &heap);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("HeapCreate failed %d", st);
      return st;
   }
   VMIOF_SidecarHandle sidecars[ZU_N_SIDECARS] = {};
   st = zu_create_sidecar(disk, info, heap, sidecars);
   // Destroyed before the status is checked, so it goes on success and failure alike.
   VMIOF_HeapDestroy(heap);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("could not create sidecars (%d).", st);
      return st;
   }

   for (int i = 0; i < ZU_N_SIDECARS; i++) {
      st = VMIOF_DiskSidecarClose(sidecars[i]);
      if (st == VMIOF_SUCCESS) {
         ZU_LOG_INFO("sidecar#%d closed successfully", i);
         continue;
      }
      ZU_LOG_ERR("closing sidecar#%d failed (%d)", i, st);
      for (int j = i; j < ZU_N_SIDECARS; j++) {
         // The failed one is tried once more; the others for the first time.
         VMIOF_DiskSidecarClose(sidecars[j]);
      }
      // Keys 1 to ZU_N_SIDECARS are all deleted and the delete results are ignored; the status
      // returned is that of the first failed close.
      for (int key = 1; key <= ZU_N_SIDECARS; key++) {
         VMIOF_DiskSidecarDelete(disk, static_cast<VMIOF_SidecarKey>(key));
      }
      return st;
   }
   ZU_LOG_INFO("handle %p: disk_attach returning SUCCESS", h);
   return VMIOF_SUCCESS;
}
