// The filter's memory requirements, from which disk open sizes each disk's
// heap.
#include "common/debug.h"
#include "filter/dbdrl/drl_types.h"
#include "filter/disk_ops.h"

void zu_disk_requirements(VMIOF_DiskRequirements *out)
{
   // Everything open and open for business take besides the maps: the
   // records, the header and table blocks, ten task records, the sync buffer,
   // the chunk pool with room to spare, and the in-core log with its chunk
   // records for a disk that grows while open.
   const VMIOF_HeapAllocationParam fixed[] = {
      {sizeof(zu_instance_id_t), 0, 1},
      {0x106000, 4096, 2},
      {sizeof(ZU_SVD_CONTEXT), 0, 1},
      {sizeof(ZU_CG_CONTEXT), 0, 1},
      {40, 0, 10},
      {ZU_SYNC_BUF_SIZE, 0, 1},
      {ZU_DRL_CHUNK_SIZE, 4096, 20},
      {ZU_DRL_CHUNK_SIZE, 4096, 1},
      {sizeof(zu_drl_t), 4096, 2},
      {sizeof(zu_drl_chunk_t) * ZU_DRL_CHUNK_ROOM, 4096, 1},
   };
   uint32_t n = VMIOF_DiskMaxOutstandingIOsGet();
   if (n == 0) {
      n = 1;
   }
   const VMIOF_HeapAllocationParam per_io[] = {
      {sizeof(zu_io_ctx_t), 0, n},
      {40, 0, n},
   };
   out->requiredMemoryPerDiskMiB = ZU_MEMORY_PER_DISK_MIB;
   out->requiredStaticMemory = VMIOF_HeapEstimateRequiredSize(fixed, sizeof fixed / sizeof fixed[0]);
   out->requiredMemoryPerIO = VMIOF_HeapEstimateRequiredSize(per_io, sizeof per_io / sizeof per_io[0]) / n;
   ZU_LOG_INFO("requiredMemoryPerDiskMiB = %lu, requiredMemoryPerIO = %lu, requiredStaticMemory = %lu, max "
               "outstanding IOs = %d",
               static_cast<unsigned long>(out->requiredMemoryPerDiskMiB),
               static_cast<unsigned long>(out->requiredMemoryPerIO),
               static_cast<unsigned long>(out->requiredStaticMemory), static_cast<int>(n));
}
