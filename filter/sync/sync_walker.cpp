// The sync walker: its start, the walk over the sync map to the next marked
// run, and the end of the disk.
#include <cstring>

#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/dbdrl/drl_bits.h"
#include "filter/dbdrl/drl_sidecar_io.h"
#include "filter/flow/li_state.h"
#include "filter/flow/quiesce.h"
#include "filter/li_markers.h"
#include "filter/noop_mode.h"
#include "filter/sync/sync.h"

namespace {

using ull = unsigned long long;

// Walks the sync map to each next run of marked regions and ends the sync side. zu_sync_start
// resets the walk state, borrows a chunk buffer for the map and calls zu_sync_start_read_io. That
// walks on from (sync_chunk, synced_blocks), loading each chunk's map from the sidecar unless a
// full sync of a wholly provisioned disk filled the buffer with ones. A found run is stored in
// sync_io_off and sync_io_len and handed to the region quiesce with zu_sync_prepare_read_io as its
// task; the read's completion calls the walker again. The end of the disk, a failure, or
// zu_sync_end clears is_sync_in_progress and gives the buffer back under li_state_mutex.
bool abort_requested(zu_instance_id_t *p_id)
{
   return (std::atomic_ref<uint32_t>(p_id->abort_flag).load(std::memory_order_relaxed) & ZU_ABORT_REQUESTED) != 0;
}

void give_back_map_buf(zu_instance_id_t *p_id)
{
   // Every caller here holds li_state_mutex. A null buffer is only reset, so a second give-back
   // does nothing.
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   if (svd->sync_map_buf != nullptr) {
      zu_dbdrl_put_chunk_buf(p_id, &svd->sync_map_buf, svd->sync_map_pool_id);
   }
   svd->sync_map_buf = nullptr;
   svd->sync_map_pool_id = 0;
}


// The first set bit in [first, last], or ZU_DRL_NO_BIT.
uint64_t first_set_bit(const uint8_t *map, uint64_t first, uint64_t last)
{
   // Word w covers bits w*64 to w*64+63. The mask keeps only bits in [first, last], and the
   // trailing-zero count picks the lowest one. For example, set bit 130 with first 70 is found in
   // word 2 as 2*64 + 2.
   for (uint64_t w = first / 64; w <= last / 64; w++) {
      const uint64_t set = zu_drl_word(map, w) & zu_drl_word_mask(w, first, last);
      if (set != 0) {
         return w * 64 + static_cast<uint64_t>(__builtin_ctzll(set));
      }
   }
   return ZU_DRL_NO_BIT;
}

// The set bits from b on (b set), at most ZU_SYNC_MAX_RUN, within [b, last].
uint64_t run_length(const uint8_t *map, uint64_t b, uint64_t last)
{
   uint64_t n = 1;
   // Bit i is bit i % 8 of byte i / 8. With bits 10 to 30 set and b 10, the run stops at 16 bits,
   // 10 to 25.
   while (n < ZU_SYNC_MAX_RUN && b + n <= last && ((map[(b + n) / 8] >> ((b + n) % 8)) & 1) != 0) {
      n++;
   }
   return n;
}

enum class Walk { read_issued, end_of_disk, failed, retry };

// Hand the run at offset to the region quiesce.
Walk issue_read(zu_instance_id_t *p_id, uint64_t offset, uint64_t length, uint64_t bits_taken)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   svd->sync_io_off = offset;
   svd->sync_io_len = length;
   zu_task_t *task = zu_create_task(zu_sync_prepare_read_io, p_id, p_id->heap);
   if (task == nullptr) {
      ZU_LOG_ERR("svd_ndx %d: failed to create the sync read task for off %llu", ndx, static_cast<ull>(offset));
      // Rewinds synced_blocks to the run's first region, so the retry walks the same run.
      svd->synced_blocks -= bits_taken;
      return Walk::retry;
   }
   if (zu_quiesce_svd_region(svd, offset, length, task, p_id->heap) != 0) {
      VMIOF_HeapFree(p_id->heap, task);
      ZU_REQUEST_NOOP(p_id);
      return Walk::failed;
   }
   ZU_LOG_DEBUG(75, "svd_ndx %d: returning", ndx);
   return Walk::read_issued;
}

// From synced_blocks of sync_chunk on, to the next marked run or the end.
Walk walk(zu_instance_id_t *p_id, zu_drl_t *drl, bool map_from_sidecar)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   const uint64_t bits = drl->n_chunk_size * 8;
   const uint64_t regions = ZU_DRL_REGIONS(svd->capacity);
   auto *map = static_cast<uint8_t *>(svd->sync_map_buf);
   for (;;) {
      // Reaching n_chunks ends the walk. A sync_chunk beyond it cannot be walked and puts the
      // instance in no-op mode.
      if (svd->sync_chunk == drl->n_chunks) {
         return Walk::end_of_disk;
      }
      if (svd->sync_chunk > drl->n_chunks) {
         ZU_LOG_ERR("svd_ndx %d: about to issue read IO of zero length!", ndx);
         ZU_REQUEST_NOOP(p_id);
         return Walk::failed;
      }
      memset(svd->sync_buf, 0, ZU_SYNC_BUF_SIZE);
      // sync_chunk_read names the chunk whose map the buffer holds, and the UINT64_MAX set by
      // zu_sync_start forces the first load. Without the sidecar the buffer keeps what
      // zu_sync_start put in it, and only the bookkeeping moves on.
      if (svd->sync_chunk_read != svd->sync_chunk) {
         if (map_from_sidecar) {
            const uint64_t off = drl->n_map_off + svd->sync_chunk * drl->n_chunk_size;
            const VMIOF_Status st = zu_dbdrl_disk_read(drl->drl_disk[ZU_SYNC_MAP], map, off, drl->n_chunk_size,
                                                       &drl->drl_disk_mutex[ZU_SYNC_MAP]);
            if (st != VMIOF_SUCCESS) {
               ZU_LOG_ERR("svd_ndx %d: failed to read sync map from sidecar with error (%d). aborting sync", ndx, st);
               ZU_REQUEST_NOOP(p_id);
               return Walk::failed;
            }
         }
         svd->sync_chunk_read = svd->sync_chunk;
         svd->synced_blocks = 0;
         ZU_LOG_INFO("svd_ndx %d: moving on to next chunk %llu", ndx, static_cast<ull>(svd->sync_chunk));
      }
      const uint64_t base = svd->sync_chunk * bits;
      // Bits past the disk's last region carry no meaning.
      const uint64_t last = base + bits <= regions ? bits - 1 : regions - base - 1;
      while (svd->synced_blocks < bits) {
         const uint64_t b = svd->synced_blocks;
         // In the disk's last chunk the scan passes last and lands here on the next turn, ending
         // the walk without moving sync_chunk.
         if (base + b >= regions) {
            return Walk::end_of_disk;
         }
         const uint64_t next = first_set_bit(map, b, last);
         const uint64_t clear_to = next == ZU_DRL_NO_BIT ? last + 1 : next;
         svd->synced_blocks = clear_to;
         // Clear regions up to the next set bit count as synced at once, at one region's bytes
         // each.
         zu_synced_bytes(svd).fetch_add((clear_to - b) << ZU_DRL_BLOCK_SHIFT, std::memory_order_relaxed);
         if (next == ZU_DRL_NO_BIT) {
            // With no set bit left, synced_blocks is last + 1. That either equals bits and ends
            // the chunk, or leads to the end-of-disk check.
            continue;
         }
         const uint64_t offset = (base + next) << ZU_DRL_BLOCK_SHIFT;
         // The run is counted up to the chunk's end, not to last; the clip to capacity below keeps
         // the read within the disk. For example, 100 KiB of disk left past offset trims a
         // 16-region run to 100 KiB.
         uint64_t length = run_length(map, next, bits - 1) << ZU_DRL_BLOCK_SHIFT;
         if (length > svd->capacity - offset) {
            length = svd->capacity - offset;
         }
         ZU_LOG_DEBUG(73, "svd_ndx %d: total bytes copied till now = %llu, Offset = %llu, Length = %u", ndx,
                      static_cast<ull>(zu_synced_bytes(svd).load(std::memory_order_relaxed)),
                      static_cast<ull>(offset), static_cast<unsigned>(length));
         const uint64_t taken = (length + ZU_DRL_BLOCK_SIZE - 1) >> ZU_DRL_BLOCK_SHIFT;
         // synced_blocks skips the regions this read takes, rounded up, so the next walk resumes
         // after the run; a failed read subtracts the same count.
         svd->synced_blocks = next + taken;
         ZU_LOG_DEBUG(74, "svd_ndx %d: synced_blocks = %llu", ndx, static_cast<ull>(svd->synced_blocks));
         return issue_read(p_id, offset, length, taken);
      }
      ZU_LOG_INFO("svd_ndx %d: reaching end of chunk [%llu]", ndx, static_cast<ull>(svd->sync_chunk));
      svd->sync_chunk++;
      ZU_LOG_INFO("svd_ndx %d: going to rd_next_chunk n_chunks %llu *p_n_chunk_read %llu *p_n_chunk %llu ", ndx,
                  static_cast<ull>(drl->n_chunks), static_cast<ull>(svd->sync_chunk_read),
                  static_cast<ull>(svd->sync_chunk));
   }
}

} // namespace

void zu_sync_end(zu_instance_id_t *p_id, bool clear_io)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   pthread_mutex_lock(&svd->li_state_mutex);
   svd->is_sync_in_progress = 0;
   if (clear_io) {
      svd->sync_io_in_progress = 0;
   }
   zu_reset_and_signal(p_id, ZU_ABORT_TASK_SYNC);
   give_back_map_buf(p_id);
   pthread_mutex_unlock(&svd->li_state_mutex);
}

void zu_sync_start(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_DEBUG(76, "svd_ndx %d: called", ndx);
   pthread_mutex_lock(&svd->li_state_mutex);
   const uint32_t sync_type = svd->sync_type;
   if (sync_type == SYNCTYPE_FULL) {
      ZU_LOG_INFO("svd_ndx %d: Starting full sync", ndx);
   } else {
      ZU_LOG_INFO("svd_ndx %d: Starting diff sync", ndx);
   }
   if (sync_type == SYNCTYPE_NONE) {
      pthread_mutex_unlock(&svd->li_state_mutex);
      ZU_LOG_ASSERT("svd_ndx %d: synctype is set to none !!!", ndx);
      ZU_REQUEST_NOOP(p_id);
      zu_sync_end(p_id, false);
      return;
   }
   // The clean counters and synced_bytes restart before the in-flight check, so they are reset
   // even when the start is refused.
   svd->last_clean_synced_bytes = 0;
   svd->sync_map_cleaned = 0;
   svd->synced_bytes_to_clean = 0;
   zu_synced_bytes(svd).store(0, std::memory_order_relaxed);
   // A read still in flight leaves the walk state and buffer untouched; only no-op mode is
   // requested.
   if (svd->sync_io_in_progress) {
      pthread_mutex_unlock(&svd->li_state_mutex);
      ZU_LOG_ASSERT("svd_ndx %d: io in progress set to true !!!", ndx);
      ZU_REQUEST_NOOP(p_id);
      return;  // the read in flight finds the sync ended
   }
   svd->sync_chunk = 0;
   svd->sync_chunk_read = UINT64_MAX;
   svd->synced_blocks = 0;
   svd->sync_first_failure_time = 0;
   give_back_map_buf(p_id);  // none: an earlier sync gave its buffer back
   pthread_mutex_unlock(&svd->li_state_mutex);

   void *buf = nullptr;
   uint32_t slot = 0;
   if (zu_dbdrl_get_chunk_buf(p_id, &buf, &slot) != 0) {
      ZU_LOG_ERR("svd_ndx %d: aborting sync", ndx);
      ZU_REQUEST_NOOP(p_id);
      zu_sync_end(p_id, false);
      return;
   }
   if (sync_type == SYNCTYPE_FULL && svd->whole_disk_provisioned) {
      // Stands for every chunk: the sync map is never read.
      memset(buf, 0xff, ZU_DRL_CHUNK_SIZE);
   }
   pthread_mutex_lock(&svd->li_state_mutex);
   svd->sync_map_buf = buf;
   svd->sync_map_pool_id = slot;
   pthread_mutex_unlock(&svd->li_state_mutex);
   zu_sync_start_read_io(p_id);
   ZU_LOG_DEBUG(77, "svd_ndx %d: returning", ndx);
}

void zu_sync_start_read_io(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_DEBUG(72, "svd_ndx %d: called", ndx);
   pthread_mutex_lock(&svd->li_state_mutex);
   // The abort flag and sync_type are read in one hold; the walk itself runs without
   // li_state_mutex.
   if (abort_requested(p_id)) {
      ZU_LOG_INFO("svd_ndx %d: aborting sync", ndx);
      zu_reset_and_signal(p_id, ZU_ABORT_TASK_SYNC);
      pthread_mutex_unlock(&svd->li_state_mutex);
      return;  // the abort gives the buffer back
   }
   const uint32_t sync_type = svd->sync_type;
   pthread_mutex_unlock(&svd->li_state_mutex);
   zu_drl_t *drl = zu_svd_drl(svd);
   // Without a sync type, a dirty-region log or a map buffer there is nothing to walk, so no-op
   // mode is requested and the sync side ends.
   if (sync_type == SYNCTYPE_NONE || drl == nullptr || svd->sync_map_buf == nullptr) {
      if (sync_type == SYNCTYPE_NONE) {
         ZU_LOG_ASSERT("svd_ndx %d: sync type is set to none", ndx);
      } else {
         ZU_LOG_ASSERT("svd_ndx %d: no dirty-region log or sync map buffer", ndx);
      }
      ZU_REQUEST_NOOP(p_id);
      zu_sync_end(p_id, false);
      return;
   }
   const bool map_from_sidecar = !(sync_type == SYNCTYPE_FULL && svd->whole_disk_provisioned);
   switch (walk(p_id, drl, map_from_sidecar)) {
   case Walk::read_issued:
      return;
   case Walk::end_of_disk:
      zu_end_of_disk_handler(p_id);
      return;
   // retry comes only from a task that could not be created; the timer brings the walker back
   // after ZU_SYNC_RETRY_US.
   case Walk::retry:
      zu_sync_delay(p_id, ZU_SYNC_RETRY_US, false, false);
      return;
   case Walk::failed:
      zu_sync_end(p_id, false);
      return;
   }
}

void zu_end_of_disk_handler(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   // One hold: neither the ACTIVE change nor a pause can run before the sync
   // side has stopped, and nothing touches the instance afterwards.
   pthread_mutex_lock(&svd->li_state_mutex);
   if (zu_li_state_get(svd) == LI_STATE_ACTIVE) {
      ZU_LOG_ASSERT("svd_ndx %d: LI is in active state", ndx);
   }
   if (svd->svd_pending_sync_bytes != 0) {
      ZU_LOG_ERR("svd_ndx %d: Sync completed but svd_pending_sync_bytes (%llu) is still not 0 !!", ndx,
                 static_cast<ull>(svd->svd_pending_sync_bytes));
   }
   // An abort requested before this point keeps ACTIVE from being requested; the sync side ends
   // either way.
   if (!abort_requested(p_id)) {
      zu_li_change_state_async(p_id, LI_STATE_ACTIVE, PAUSE_NONE, SYNCTYPE_NONE, ZU_LI_REASON_NONE);
      ZU_LOG_INFO("svd_ndx %d: sync complete", ndx);
   }
   svd->is_sync_in_progress = 0;
   zu_reset_and_signal(p_id, ZU_ABORT_TASK_SYNC);
   give_back_map_buf(p_id);
   pthread_mutex_unlock(&svd->li_state_mutex);
}
