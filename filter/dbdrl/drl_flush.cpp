// The flush job of a chunk, on the disk's single-worker DRL work group: take
// the waiting requests as one batch, set their bits, write the changed 4 KiB
// pages to the source active map, pass the writes on, and queue the next job
// when requests came in meanwhile.
#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/dbdrl/drl_bits.h"
#include "filter/dbdrl/drl_sidecar_io.h"
#include "filter/flow/io_tap.h"
#include "filter/li_profile.h"
#include "filter/noop_mode.h"

namespace {

using ull = unsigned long long;

// Each write also marks the 8 regions (512 KiB) that follow it within the
// chunk, so that a sequential stream finds most of its bits set already.
constexpr uint64_t kFollowingRegions = 8;

// Take the whole list; the chunk's state_mutex is held.
zu_drl_req_t *take_list(zu_drl_chunk_t *chunk)
{
   zu_drl_req_t *list = chunk->req_head;
   chunk->req_head = nullptr;
   chunk->req_tail = nullptr;
   return list;
}

// Step 3: set the batch's bits; low and high bound them.
void zu_flush_drl_chunk(zu_drl_t *drl, zu_drl_chunk_t *chunk, zu_drl_req_t *batch, int ndx,
                        uint64_t *low, uint64_t *high)
{
   const uint64_t last_bit = drl->n_chunk_size * 8 - 1;
   *low = last_bit + 1;
   *high = 0;
   pthread_mutex_lock(&chunk->bitmap_mutex);
   for (zu_drl_req_t *r = batch; r != nullptr; r = r->next) {
      r->end_bit = r->end_bit + kFollowingRegions < last_bit ? r->end_bit + kFollowingRegions : last_bit;
      ZU_LOG_DEBUG(135, "svd_ndx %d: Updating IO %p at offset %llu, size %llu for DRL, (regions:%llu-%llu)",
                   ndx, static_cast<void *>(r->p_io_ctx), static_cast<ull>(r->p_io_ctx->start_sector * 512),
                   static_cast<ull>(r->p_io_ctx->io_len), static_cast<ull>(r->start_bit),
                   static_cast<ull>(r->end_bit));
      *low = r->start_bit < *low ? r->start_bit : *low;
      *high = r->end_bit > *high ? r->end_bit : *high;
      zu_drl_set_bits(chunk->bitmap, r->start_bit, r->end_bit);
   }
   pthread_mutex_unlock(&chunk->bitmap_mutex);
}

// Step 4: write the pages holding bits low to high to the source active map.
VMIOF_Status zu_write_drl_chunk_to_disk(zu_drl_t *drl, zu_drl_chunk_t *chunk, zu_instance_id_t *p_id,
                                        uint64_t low, uint64_t high)
{
   const int ndx = zu_svd_ndx(p_id);
   const uint64_t first_page = low / ZU_DRL_PAGE_BITS;
   const uint64_t last_page = high / ZU_DRL_PAGE_BITS;
   const uint64_t from = first_page * ZU_DRL_PAGE_SIZE;
   uint64_t len = (last_page - first_page + 1) * ZU_DRL_PAGE_SIZE;
   if (len > drl->n_chunk_size - from) {
      len = drl->n_chunk_size - from;
   }
   pthread_mutex_lock(&drl->drl_mutex);
   ZU_LOG_DEBUG(133, "svd_ndx %d: drl_cleared %d", ndx, static_cast<int>(drl->drl_cleared));
   pthread_mutex_lock(&chunk->bitmap_mutex);
   const uint32_t idx = drl->src_active_map_idx;
   const uint64_t offset = drl->n_map_off + chunk->n_index * drl->n_chunk_size + from;
   const VMIOF_Status st = zu_dbdrl_disk_write(drl->drl_disk[idx], chunk->bitmap + static_cast<size_t>(from),
                                               offset, len, &drl->drl_disk_mutex[idx]);
   pthread_mutex_unlock(&chunk->bitmap_mutex);
   pthread_mutex_unlock(&drl->drl_mutex);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("svd_ndx %d: Failed to write to source sidecar#%d, error %d. Offset = %llu, len = %llu", ndx,
                 static_cast<int>(idx), st, static_cast<ull>(offset), static_cast<ull>(len));
      ZU_REQUEST_NOOP(p_id);
   }
   return st;
}

// Step 6: back to IDLE, or the next job for the requests that came in during
// the flush.  When that job cannot be had, the requests are passed on at once
// and the disk goes towards no-op mode.
void zu_flush_drl_chunk_complete(zu_drl_t *drl, zu_drl_chunk_t *chunk, zu_instance_id_t *p_id)
{
   const int ndx = zu_svd_ndx(p_id);
   pthread_mutex_lock(&chunk->state_mutex);
   chunk->n_flags = 0;
   if (chunk->req_head == nullptr) {
      ZU_LOG_DEBUG(130, "svd_ndx %d: Setting ZU_DRL_CHUNK_IDLE", ndx);
      chunk->n_flags = ZU_DRL_CHUNK_IDLE;
      pthread_mutex_unlock(&chunk->state_mutex);
      return;
   }
   VMIOF_Status st;
   auto *next = static_cast<zu_drl_chunk_ctxt_t *>(VMIOF_HeapAllocate(p_id->heap, sizeof(zu_drl_chunk_ctxt_t)));
   if (next == nullptr) {
      ZU_LOG_ERR("svn_ndx %d: failed to allocate memory. Moving to NOOP mode", ndx);
      st = 2;
   } else {
      next->p_drl = drl;
      next->p_chunk = chunk;
      next->p_id = p_id;
      next->is_heap = 1;
      st = VMIOF_WorkQueue(p_id->drl_wg, zu_flush_drl_chunk_job, next);
      if (st != VMIOF_SUCCESS) {
         VMIOF_HeapFree(p_id->heap, next);
         ZU_LOG_ERR("svd_ndx %d: Failed to queue work, error %d. Moving to NOOP mode", ndx, st);
      }
   }
   if (st == VMIOF_SUCCESS) {
      chunk->n_flags = ZU_DRL_CHUNK_QUEUED;
      ZU_LOG_DEBUG(141, "svd_ndx %d: Setting ZU_DRL_CHUNK_QUEUED", ndx);
      pthread_mutex_unlock(&chunk->state_mutex);
      return;
   }
   zu_drl_req_t *list = take_list(chunk);
   chunk->n_flags = ZU_DRL_CHUNK_IDLE;
   pthread_mutex_unlock(&chunk->state_mutex);
   ZU_REQUEST_NOOP(p_id);
   zu_dbdrl_pass_io_to_next_layer(p_id, chunk, list, st);
}

} // namespace

void zu_dbdrl_pass_io_to_next_layer(zu_instance_id_t *p_id, zu_drl_chunk_t *chunk, zu_drl_req_t *list,
                                    int status)
{
   const int ndx = zu_svd_ndx(p_id);
   while (list != nullptr) {
      // Once its count is down, the write may be continued and completed (and
      // its context, which holds the embedded requests, freed) by another
      // thread: read everything needed first.
      zu_drl_req_t *r = list;
      list = r->next;
      const bool heap = r->is_heap != 0;
      zu_io_ctx_t *ioc = r->p_io_ctx;
      const uint64_t offset = ioc->start_sector * 512;
      if (status != 0) {
         ZU_LOG_ERR("svd_ndx %d: Aborting DRL update for IO %p at offset %llu size %llu", ndx,
                    static_cast<void *>(ioc), static_cast<ull>(offset), static_cast<ull>(ioc->io_len));
         ZU_LOG_ERR("svd_ndx %d: Aborted DRL update for IO %p, region [%llu-%llu] in chunk [%llu]", ndx,
                    static_cast<void *>(ioc), static_cast<ull>(r->start_bit), static_cast<ull>(r->end_bit),
                    static_cast<ull>(chunk->n_index));
      } else {
         ZU_LOG_DEBUG(127, "svd_ndx %d: Completing DRL for IO %p at offset %llu size %llu", ndx,
                      static_cast<void *>(ioc), static_cast<ull>(offset), static_cast<ull>(ioc->io_len));
         ZU_LOG_DEBUG(128, "svd_ndx %d: Completed DRL update for IO %p, region [%llu-%llu] in chunk [%llu]", ndx,
                      static_cast<void *>(ioc), static_cast<ull>(r->start_bit), static_cast<ull>(r->end_bit),
                      static_cast<ull>(chunk->n_index));
      }
      if (zu_atomic_dec_and_get64(&ioc->io_mutex, &ioc->n_ref_cnt) == 0) {
         if (zu_profile_on()) {
            zu_send_profile(p_id, zu_now_ms(), "pass_to_next_layer_start_ts", offset);
         }
         zu_plat_pass_io_to_next_layer(ioc);
      }
      if (heap) {
         VMIOF_HeapFree(p_id->heap, r);
      }
   }
}

void zu_flush_drl_chunk_job(void *arg)
{
   auto *ctxt = static_cast<zu_drl_chunk_ctxt_t *>(arg);
   if (ctxt == nullptr) {
      ZU_LOG_ERR("Invalid parameter: p_chunk_ctxt %p", arg);
      return;
   }
   zu_drl_t *drl = ctxt->p_drl;
   zu_drl_chunk_t *chunk = ctxt->p_chunk;
   zu_instance_id_t *p_id = ctxt->p_id;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_DEBUG(136, "svd_ndx %d: p_chunk_ctxt %p, p_chunk_ctxt->p_drl = %p, p_chunk_ctxt->p_id = %p, "
                     "p_chunk_ctxt->p_chunk = %p",
                ndx, arg, static_cast<void *>(drl), static_cast<void *>(p_id), static_cast<void *>(chunk));
   const bool profile = zu_profile_on();
   const uint64_t job_start = profile ? zu_now_ms() : 0;

   pthread_mutex_lock(&chunk->state_mutex);
   zu_drl_req_t *batch = take_list(chunk);
   if (batch == nullptr) {
      // The update that queued this job took its request back.
      ZU_LOG_DEBUG(130, "svd_ndx %d: Setting ZU_DRL_CHUNK_IDLE", ndx);
      chunk->n_flags = ZU_DRL_CHUNK_IDLE;
      pthread_mutex_unlock(&chunk->state_mutex);
      VMIOF_HeapFree(p_id->heap, ctxt);
      return;
   }
   chunk->n_flags = ZU_DRL_CHUNK_FLUSHING;
   pthread_mutex_unlock(&chunk->state_mutex);

   uint64_t low = 0;
   uint64_t high = 0;
   zu_flush_drl_chunk(drl, chunk, batch, ndx, &low, &high);
   const uint64_t write_start = profile ? zu_now_ms() : 0;
   const VMIOF_Status st = zu_write_drl_chunk_to_disk(drl, chunk, p_id, low, high);
   if (profile) {
      zu_send_profile(p_id, write_start, "zu_write_drl_chunk_to_disk", zu_now_ms() - write_start);
   }
   zu_dbdrl_pass_io_to_next_layer(p_id, chunk, batch, st);
   zu_flush_drl_chunk_complete(drl, chunk, p_id);
   if (profile) {
      zu_send_profile(p_id, job_start, "zu_flush_drl_chunk", zu_now_ms() - job_start);
   }
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("svn_ndx %d: zu_flush_drl_chunk failed", ndx);
      ZU_REQUEST_NOOP(p_id);
   }
   if (ctxt->is_heap) {
      VMIOF_HeapFree(p_id->heap, ctxt);
   }
}
