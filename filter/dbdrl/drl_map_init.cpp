// Zeroing maps on the sidecars: all chunks when the sidecars are created, the
// new chunks when the disk grows.
#include <cstring>

#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/dbdrl/drl_sidecar_io.h"
#include "filter/dbdrl/drl_table.h"

namespace {

using ull = unsigned long long;

// Allocates `size` bytes aligned to ZU_DRL_BUF_ALIGN, which every buffer given to the sidecar
// calls must be, and zeroes them. It returns null when the heap has no room; the caller owns the
// buffer and frees it with VMIOF_HeapFree.
void *zeroed_buffer(VMIOF_HeapHandle heap, uint64_t size)
{
   void *buf = VMIOF_HeapAllocateAligned(heap, static_cast<size_t>(size), ZU_DRL_BUF_ALIGN);
   if (buf != nullptr) {
      memset(buf, 0, static_cast<size_t>(size));
   }
   return buf;
}

} // namespace

// Writes one zeroed buffer of n_chunk_size bytes over every chunk of every one of the five
// sidecars. Chunk k lies at n_map_off + k * n_chunk_size in each sidecar. It returns 2 when the
// buffer cannot be had, or the status of the first failing write; the buffer is freed on every
// path.
int zu_dbdrl_init_map(VMIOF_HeapHandle heap, zu_drl_t *drl)
{
   ZU_LOG_INFO("Initializing DRL maps on the DRL disks");
   ZU_LOG_INFO("p_drl->n_chunks = %llu, p_drl->n_chunk_size = %llu", static_cast<ull>(drl->n_chunks),
               static_cast<ull>(drl->n_chunk_size));
   void *zeros = zeroed_buffer(heap, drl->n_chunk_size);
   if (zeros == nullptr) {
      ZU_LOG_ERR("Failed to initialize DRL map due to memory allocation failure");
      return 2;
   }
   // The order is chunk by chunk, and within a chunk sidecar 0 to 4, so a failure leaves the
   // earlier chunks zeroed on all sidecars.
   for (uint64_t k = 0; k < drl->n_chunks; k++) {
      const uint64_t offset = drl->n_map_off + k * drl->n_chunk_size;
      for (int i = 0; i < ZU_N_SIDECARS; i++) {
         ZU_LOG_INFO("Writing to %d DRL offset %llu and size %llu", i, static_cast<ull>(offset),
                     static_cast<ull>(drl->n_chunk_size));
         const VMIOF_Status st = VMIOF_DiskSidecarWrite(drl->drl_disk[i], zeros, drl->n_chunk_size, offset);
         if (st != VMIOF_SUCCESS) {
            ZU_LOG_ERR("Failed to initialize %d DRL map as write to sidecar failed with error %d", i, st);
            VMIOF_HeapFree(heap, zeros);
            return st;
         }
      }
   }
   VMIOF_HeapFree(heap, zeros);
   return 0;
}

// Zeroes only the chunks that the grow adds. For example, going from 64 GiB (1 chunk) to 100 GiB
// (2 chunks) writes chunk 1 at 24576 + 0x20000 = 155648. The offsets come from the format
// constants, not from drl, so this also works when no log is loaded.
int zu_dbdrl_extend_drlmap(VMIOF_HeapHandle heap, uint64_t new_capacity, uint64_t old_capacity,
                           VMIOF_SidecarHandle sidecars[ZU_N_SIDECARS], zu_drl_t *drl)
{
   ZU_LOG_INFO("Extending DRL maps on the DRL disks");
   void *zeros = zeroed_buffer(heap, ZU_DRL_CHUNK_SIZE);
   if (zeros == nullptr) {
      ZU_LOG_ERR("Failed to extend DRL map due to memory allocation failure");
      return 2;
   }
   const uint64_t old_chunks = SVD_NUM_CHUNKS(old_capacity);
   const uint64_t new_chunks = SVD_NUM_CHUNKS(new_capacity);
   for (uint64_t k = old_chunks; k < new_chunks; k++) {
      const uint64_t offset = ZU_DRL_MAP_OFF + k * ZU_DRL_CHUNK_SIZE;
      for (int i = 0; i < ZU_N_SIDECARS; i++) {
         // A sidecar that has no handle is skipped rather than treated as a failure.
         if (sidecars[i] == nullptr) {
            continue;
         }
         // With no loaded log there is no per-sidecar disk mutex to take, and the write goes on
         // without one.
         pthread_mutex_t *mutex = drl != nullptr ? &drl->drl_disk_mutex[i] : nullptr;
         ZU_LOG_INFO("Writing to sidecar#%d DRL offset %llu and size %llu", i, static_cast<ull>(offset),
                     static_cast<ull>(ZU_DRL_CHUNK_SIZE));
         zu_read_print(sidecars[i], __func__, " BEFORE", heap, mutex);
         const VMIOF_Status st = zu_disksidecar_write(sidecars[i], zeros, ZU_DRL_CHUNK_SIZE, offset, mutex);
         if (st != VMIOF_SUCCESS) {
            ZU_LOG_ERR("Failed to initialize extended DRL map as write to sidecar#%d failed with error (%d)", i, st);
            VMIOF_HeapFree(heap, zeros);
            return st;
         }
         zu_read_print(sidecars[i], __func__, " AFTER", heap, mutex);
      }
   }
   VMIOF_HeapFree(heap, zeros);
   return 0;
}
