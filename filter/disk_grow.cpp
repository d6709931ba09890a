// A disk that grows: its sidecars, their maps, the in-core dirty-region log
// and both records of its capacity.  A disk in whole-disk no-op mode has no
// instance, so its grow builds a temporary one around the sidecars.
#include <cstring>

#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/disk_events.h"
#include "filter/disk_ops.h"
#include "filter/flow/li_state.h"
#include "filter/noop_mode.h"
#include "filter/sidecar_hdr.h"
#include "host/vmiof_status_words.h"

namespace {

using ull = unsigned long long;

void *handle_of(VMIOF_DiskHandle disk)
{
   return static_cast<void *>(disk);
}

// The five sidecars resized to size in key order; when one fails, those
// already resized go back to old_size, last first.  Sidecars the disk does
// not have (a null handle) are left out.  0 or the failing status.
VMIOF_Status resize_sidecars(zu_instance_id_t *p_id, uint64_t size, uint64_t old_size)
{
   for (int i = 0; i < ZU_N_SIDECARS; i++) {
      if (p_id->sidecar_hdl[i] == nullptr) {
         continue;
      }
      const VMIOF_Status st = VMIOF_DiskSidecarSetSize(p_id->sidecar_hdl[i], size);
      if (st == VMIOF_SUCCESS) {
         continue;
      }
      ZU_LOG_ERR("handle %p: failed to extend sidecar#%d, errno = %d (%s)",
                 handle_of(p_id->disk_handle), i, st, vmiof_status_words(st).text);
      for (int j = i - 1; j >= 0; j--) {
         if (p_id->sidecar_hdl[j] != nullptr) {
            const VMIOF_Status back = VMIOF_DiskSidecarSetSize(p_id->sidecar_hdl[j], old_size);
            if (back != VMIOF_SUCCESS) {
               ZU_LOG_ERR("handle %p: failed to set sidecar#%d back to %llu bytes, errno = %d (%s)",
                          handle_of(p_id->disk_handle), j, static_cast<ull>(old_size), back,
                          vmiof_status_words(back).text);
            }
         }
      }
      return st;
   }
   return VMIOF_SUCCESS;
}

// A live disk open for business grew: the daemon knows it by the size its
// connection announced, and refuses any write past that end, so the LI
// connects again and announces the new size (the daemon then starts the
// gateway link again for it).  The pause is queued before the grow returns
// and so before the host lets the guest write past the old end: such writes
// are held until the LI has paused, and are then only tracked, until the
// sync after the new connection sends them.
void announce_growth(zu_instance_id_t *p_id, uint64_t old_capacity, uint64_t capacity)
{
   if (zu_svd_drl(p_id->p_svd_ctxt) == nullptr ||
       std::atomic_ref<uint32_t>(p_id->li_mode).load(std::memory_order_relaxed) != LI_HEALTHY) {
      return;
   }
   ZU_LOG_INFO("handle %p: disk grew from %llu to %llu bytes, connecting to daemon again to announce it",
               handle_of(p_id->disk_handle), static_cast<ull>(old_capacity), static_cast<ull>(capacity));
   zu_li_change_state_async(p_id, LI_STATE_PAUSED, PAUSE_DAEMON_DISC, SYNCTYPE_NONE, ZU_LI_REASON_GROWN);
}

// The grow of a live or a temporary instance (svd null): 0 or the
// failure.
VMIOF_Status grow_instance(zu_instance_id_t *p_id, ZU_SVD_CONTEXT *svd, uint64_t old_capacity,
                           const VMIOF_DiskGrowInfo *info)
{
   void *h = handle_of(p_id->disk_handle);
   const uint64_t capacity = info->newCapacity;
   const uint64_t old_size = MY_SIDECAR_SIZE(old_capacity);
   const uint64_t new_size = MY_SIDECAR_SIZE(capacity);
   ZU_LOG_INFO("disk notify grow, handle=%p, capacity=%lusidecar newsize=%llu sidecar oldsize=%llu, progressFunc=%p, ",
               h, static_cast<unsigned long>(capacity), static_cast<ull>(new_size), static_cast<ull>(old_size),
               reinterpret_cast<void *>(info->progressFunc));
   // A smaller capacity within the same sidecar size is a shrink as well:
   // the capacities below must never go down.
   if (new_size < old_size || capacity < old_capacity) {
      ZU_LOG_ERR("handle %p: shrink operation is not supported", h);
      return VMIOF_FAILURE;
   }
   if (capacity == old_capacity) {
      return VMIOF_SUCCESS;
   }
   // Equal sidecar sizes (the sidecar already holds the maps of up to 512 GiB
   // more) still need the new chunks and both capacities: without them the
   // region past the old end could be written but never tracked.
   if (new_size != old_size) {
      const VMIOF_Status st = resize_sidecars(p_id, new_size, old_size);
      if (st != VMIOF_SUCCESS) {
         return st;
      }
   }
   zu_drl_t *drl = svd != nullptr ? zu_svd_drl(svd) : nullptr;
   int r = zu_dbdrl_extend_drlmap(p_id->heap, capacity, old_capacity, p_id->sidecar_hdl, drl);
   if (r == 0 && drl != nullptr) {
      r = zu_dbdrl_grow(p_id->heap, drl, capacity);
   }
   if (r != 0) {
      ZU_LOG_ERR("handle %p: failed to extend DRL maps", h);
      return r;
   }
   // The in-core header is the live one: every change goes there first, and
   // some wait there for the next write.  Reading the sidecar's back into it
   // would put back what other threads changed meanwhile (a map switch's
   // persist id, a sync start's flags), and this write would then store that.
   const VMIOF_Status st = zu_sidecar_hdr_update(p_id, [&](ZU_SIDECAR &hdr) { hdr.capacity = capacity; });
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: failed to update config sidecar header", h);
      return st;
   }
   if (svd != nullptr) {
      std::atomic_ref<uint64_t>(svd->capacity).store(capacity, std::memory_order_relaxed);
      zu_noop_mark_grown(p_id);
      announce_growth(p_id, old_capacity, capacity);
   }
   return VMIOF_SUCCESS;
}

// The temporary instance of a disk in whole-disk no-op mode: its heap, the
// instance, the header buffer and the five open sidecars with the header
// read.  0 or the failure; what was built is in *out for close_temporary.
VMIOF_Status open_temporary(VMIOF_DiskHandle disk, uint64_t capacity, VMIOF_HeapHandle *heap, zu_instance_id_t **out)
{
   void *h = handle_of(disk);
   const VMIOF_HeapAllocationParam params[] = {
      {sizeof(zu_instance_id_t), 0, 1},
      {static_cast<size_t>(MY_SIDECAR_SIZE(capacity)), ZU_DRL_BUF_ALIGN, 2},
      {static_cast<size_t>(ZU_DRL_CHUNK_SIZE), ZU_DRL_BUF_ALIGN, 1},
   };
   const size_t bytes = VMIOF_HeapEstimateRequiredSize(params, sizeof params / sizeof params[0]);
   ZU_LOG_INFO("required heap size is %zd. max outstanding ios = %d", static_cast<ssize_t>(bytes),
               static_cast<int>(VMIOF_DiskMaxOutstandingIOsGet()));
   VMIOF_Status st = VMIOF_HeapCreate(bytes, heap);
   if (st != VMIOF_SUCCESS) {
      *heap = nullptr;
      ZU_LOG_ERR("Creating filter heap failed with error (%d)", st);
      return st;
   }
   auto *p_id = static_cast<zu_instance_id_t *>(VMIOF_HeapAllocate(*heap, sizeof(zu_instance_id_t)));
   if (p_id == nullptr) {
      ZU_LOG_ERR("Could not allocate instance id. Failing the disk_grow.");
      return VMIOF_FAILURE;
   }
   memset(p_id, 0, sizeof *p_id);
   pthread_mutex_init(&p_id->sidecar_hdr_mutex, nullptr);
   p_id->disk_handle = disk;
   p_id->heap = *heap;
   *out = p_id;
   p_id->sidecar_hdr =
      static_cast<ZU_SIDECAR *>(VMIOF_HeapAllocateAligned(*heap, ZU_SIDECAR_HDR_SIZE, ZU_DRL_BUF_ALIGN));
   if (p_id->sidecar_hdr == nullptr) {
      ZU_LOG_ERR("Could not allocate active sidecar buffer");
      return VMIOF_NO_MEMORY;
   }
   for (int i = 0; i < ZU_N_SIDECARS; i++) {
      st = VMIOF_DiskSidecarOpen(disk, static_cast<VMIOF_SidecarKey>(i + 1), &p_id->sidecar_hdl[i]);
      if (st != VMIOF_SUCCESS) {
         p_id->sidecar_hdl[i] = nullptr;
         ZU_LOG_ERR("sidecar#%d open failed with error (%d)", i, st);
         return VMIOF_NO_MEMORY;
      }
      ZU_LOG_INFO("Opened sidecar#%d successfully", i);
   }
   st = VMIOF_DiskSidecarRead(p_id->sidecar_hdl[0], p_id->sidecar_hdr, ZU_SIDECAR_HDR_SIZE, 0);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: failed to read config sidecar header", h);
      return st;
   }
   return VMIOF_SUCCESS;
}

void close_temporary(VMIOF_HeapHandle heap, zu_instance_id_t *p_id)
{
   if (p_id != nullptr) {
      for (VMIOF_SidecarHandle &hdl : p_id->sidecar_hdl) {
         if (hdl != nullptr) {
            const VMIOF_Status st = VMIOF_DiskSidecarClose(hdl);
            if (st != VMIOF_SUCCESS) {
               ZU_LOG_ERR("Closing sidecar failed with error (%d)", st);
            }
            hdl = nullptr;
         }
      }
      if (p_id->sidecar_hdr != nullptr) {
         VMIOF_HeapFree(heap, p_id->sidecar_hdr);
      }
      pthread_mutex_destroy(&p_id->sidecar_hdr_mutex);
      VMIOF_HeapFree(heap, p_id);
   }
   if (heap != nullptr) {
      VMIOF_HeapDestroy(heap);
   }
}

} // namespace

extern "C" VMIOF_Status zu_disk_grow(VMIOF_DiskHandle disk, const VMIOF_DiskGrowInfo *info)
{
   void *h = handle_of(disk);
   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(disk);
   if (priv == 0) {
      ZU_LOG_ASSERT("instance data is null");
      return VMIOF_FAILURE;
   }
   if (info == nullptr) {
      ZU_LOG_ERR("handle %p: disk_grow without a grow record", h);
      return VMIOF_BAD_PARAM;
   }
   VMIOF_Status st;
   if (priv != ZU_NOOP_MARK) {
      auto *p_id = reinterpret_cast<zu_instance_id_t *>(priv);
      if (zu_detach_called(p_id)) {
         ZU_LOG_PASSTHRU(disk);
         return VMIOF_SUCCESS;
      }
      ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
      st = grow_instance(p_id, svd, std::atomic_ref<uint64_t>(svd->capacity).load(std::memory_order_relaxed), info);
   } else {
      ZU_LOG_INFO("handle %p: inside disk_grow: LI is in no-op mode,allowing growing of the sidecars.", h);
      VMIOF_HeapHandle heap = nullptr;
      zu_instance_id_t *p_id = nullptr;
      st = open_temporary(disk, info->newCapacity, &heap, &p_id);
      if (heap == nullptr) {
         return st;
      }
      if (st == VMIOF_SUCCESS) {
         st = grow_instance(p_id, nullptr, p_id->sidecar_hdr->capacity, info);
      }
      close_temporary(heap, p_id);
   }
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: disk_grow returning FAILURE [%d]", h, st);
      return st;
   }
   ZU_LOG_INFO("handle %p: disk_grow returning SUCCESS", h);
   return VMIOF_SUCCESS;
}
