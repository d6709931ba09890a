// The dirty-region update of a tapped write.
//
// A write touches one chunk, rarely two.  For each chunk it touches, under
// the chunk's state_mutex: a FLUSHING chunk takes a request of the write for
// its next flush; an IDLE or QUEUED chunk whose bits for the write are all set
// needs nothing (every such bit is on the sidecar: bits change only while a
// chunk is FLUSHING, and the job writes them before it leaves that state);
// otherwise the chunk takes a request, and an IDLE one gets its flush job.
//
// The update keeps the state mutexes of all the write's chunks until it has
// handled every one of them (taken in ascending order; nothing else holds two).
// So when something fails half-way -- no memory, or the work group refuses
// the job -- the requests the write has already appended are still the last
// of their lists and no job has seen them: they are taken back, and the write
// fails once, cleanly, with nothing left queued for it.  A job queued for a
// chunk whose request was taken back finds an empty list and ends.
//
// n_ref_cnt starts with a bias of one per chunk so that no job continues the
// write before the update is done with it; the count read under io_mutex
// when the bias is removed says who continues it.
#include <cstring>

#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/dbdrl/drl_bits.h"

namespace {

using ull = unsigned long long;

zu_drl_req_t *alloc_req(VMIOF_HeapHandle heap)
{
   auto *r = static_cast<zu_drl_req_t *>(VMIOF_HeapAllocate(heap, sizeof(zu_drl_req_t)));
   if (r != nullptr) {
      memset(r, 0, sizeof *r);
      r->is_heap = 1;
   }
   return r;
}

// The request of the write for its n-th chunk: one of the two embedded in the
// context, or one from the heap (null when the heap is full).
zu_drl_req_t *request_for(zu_io_ctx_t *ioc, uint64_t n)
{
   if (n < 2) {
      zu_drl_req_t *r = &ioc->drl_req[n];
      r->is_heap = 0;
      return r;
   }
   return alloc_req(ioc->p_id->heap);
}

// An IDLE or QUEUED chunk with a clear bit of the write: the request, and a
// flush job when the chunk has none.  On a failure the chunk is left as it
// was.  0, 2 or the work group's status.
int append_with_job(zu_drl_t *drl, zu_drl_chunk_t *chunk, zu_io_ctx_t *ioc, uint64_t n,
                    uint64_t first, uint64_t last)
{
   zu_instance_id_t *p_id = ioc->p_id;
   const int ndx = zu_svd_ndx(p_id);
   zu_drl_req_t *r = request_for(ioc, n);
   if (r == nullptr) {
      ZU_LOG_ERR("svd_ndx %d: Failed to allocate update request", ndx);
      return 2;
   }
   if (chunk->n_flags == ZU_DRL_CHUNK_IDLE) {
      auto *ctxt = static_cast<zu_drl_chunk_ctxt_t *>(
         VMIOF_HeapAllocate(p_id->heap, sizeof(zu_drl_chunk_ctxt_t)));
      if (ctxt == nullptr) {
         ZU_LOG_ERR("svd_ndx %d: Failed to allocate update request", ndx);
         if (r->is_heap) {
            VMIOF_HeapFree(p_id->heap, r);
         }
         return 2;
      }
      ctxt->p_drl = drl;
      ctxt->p_chunk = chunk;
      ctxt->p_id = p_id;
      ctxt->is_heap = 1;
      ZU_LOG_DEBUG(140, "svd_ndx %d: p_chunk_ctxt = %p, p_chunk_ctxt->p_drl = %p, chunk_ctxt->p_chunk = %p, "
                        "p_chunk_ctxt->p_id = %p",
                   ndx, static_cast<void *>(ctxt), static_cast<void *>(drl), static_cast<void *>(chunk),
                   static_cast<void *>(p_id));
      // The job takes state_mutex first, so it cannot look at the list before
      // this update has released it.
      const VMIOF_Status st = VMIOF_WorkQueue(p_id->drl_wg, zu_flush_drl_chunk_job, ctxt);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("svd_ndx %d: Failed to queue work, error %d", ndx, st);
         VMIOF_HeapFree(p_id->heap, ctxt);
         if (r->is_heap) {
            VMIOF_HeapFree(p_id->heap, r);
         }
         return st;
      }
      chunk->n_flags = ZU_DRL_CHUNK_QUEUED;
      ZU_LOG_DEBUG(141, "svd_ndx %d: Setting ZU_DRL_CHUNK_QUEUED", ndx);
   }
   zu_enqueue_drl_req(chunk, r, ioc, first, last);
   return 0;
}

// Take the write's request back from the end of the chunk's list, where it
// still is while the update holds the chunk's state_mutex.
void take_back(zu_instance_id_t *p_id, zu_drl_chunk_t *chunk, zu_io_ctx_t *ioc)
{
   zu_drl_req_t *r = chunk->req_tail;
   if (r == nullptr || r->p_io_ctx != ioc) {
      return;
   }
   zu_drl_req_t *prev = nullptr;
   for (zu_drl_req_t *p = chunk->req_head; p != r; p = p->next) {
      prev = p;
   }
   if (prev == nullptr) {
      chunk->req_head = nullptr;
   } else {
      prev->next = nullptr;
   }
   chunk->req_tail = prev;
   zu_atomic_dec_and_get64(&ioc->io_mutex, &ioc->n_ref_cnt);
   if (r->is_heap) {
      VMIOF_HeapFree(p_id->heap, r);
   }
}

} // namespace

void zu_enqueue_drl_req(zu_drl_chunk_t *chunk, zu_drl_req_t *req, zu_io_ctx_t *p_io_ctx,
                        uint64_t start_bit, uint64_t end_bit)
{
   pthread_mutex_lock(&p_io_ctx->io_mutex);
   const uint64_t refs = ++p_io_ctx->n_ref_cnt;
   pthread_mutex_unlock(&p_io_ctx->io_mutex);
   ZU_LOG_DEBUG(126, "Enqueue IO %p at offset %llu size %llu for DRL, p_io_ctx->n_ref_cnt = %llu",
                static_cast<void *>(p_io_ctx), static_cast<ull>(p_io_ctx->start_sector * 512),
                static_cast<ull>(p_io_ctx->io_len), static_cast<ull>(refs));
   req->next = nullptr;
   req->p_io_ctx = p_io_ctx;
   req->start_bit = start_bit;
   req->end_bit = end_bit;
   if (chunk->req_tail == nullptr) {
      chunk->req_head = req;
   } else {
      chunk->req_tail->next = req;
   }
   chunk->req_tail = req;
}

int zu_update_persistent_drl(zu_io_ctx_t *p_io_ctx)
{
   return zu_dbdrl_update(zu_svd_drl(p_io_ctx->p_svd), p_io_ctx->start_sector * 512, p_io_ctx->io_len,
                          p_io_ctx);
}

int zu_dbdrl_update(zu_drl_t *drl, uint64_t offset, uint64_t length, zu_io_ctx_t *p_io_ctx)
{
   if (drl == nullptr || length == 0 || p_io_ctx == nullptr) {
      ZU_LOG_ASSERT("input validation failed p_drl %p sz %llu p_io_ctx %p", static_cast<void *>(drl),
                    static_cast<ull>(length), static_cast<void *>(p_io_ctx));
      return 1;
   }
   const int ndx = zu_svd_ndx(p_io_ctx->p_id);
   const uint64_t last_byte = offset + (length - 1);
   const uint64_t start_bit = offset >> ZU_DRL_BLOCK_SHIFT;
   const uint64_t end_bit = last_byte >> ZU_DRL_BLOCK_SHIFT;
   const uint64_t bits = drl->n_chunk_size * 8;
   const uint64_t s = start_bit / bits;
   const uint64_t e = end_bit / bits;
   ZU_LOG_DEBUG(137, "svd_ndx %d: Updating DRL for IO %p at offset %llu size %llu", ndx,
                static_cast<void *>(p_io_ctx), static_cast<ull>(offset), static_cast<ull>(length));
   ZU_LOG_DEBUG(138, "svd_ndx %d: n_off = %llu, n_size = %llu, n_start_bit = %llu, n_end_bit = %llu, "
                     "n_schunk = %llu, n_echunk = %llu",
                ndx, static_cast<ull>(offset), static_cast<ull>(length), static_cast<ull>(start_bit),
                static_cast<ull>(end_bit), static_cast<ull>(s), static_cast<ull>(e));
   const uint64_t n_chunks = zu_drl_n_chunks(drl);
   if (last_byte < offset || e >= n_chunks) {
      ZU_LOG_ASSERT("end chunk (%llu) is bigger than number of chunks in the DRL (%llu)",
                    static_cast<ull>(e), static_cast<ull>(n_chunks));
      return 1;
   }

   const uint64_t bias = e - s + 1;
   p_io_ctx->n_ref_cnt = bias;  // not yet shared: no lock needed
   int err = 0;
   bool appended = false;
   uint64_t c = s;
   for (; c <= e; c++) {
      zu_drl_chunk_t *chunk = &drl->p_chunks[c];
      const uint64_t first = c == s ? start_bit % bits : 0;
      const uint64_t last = c == e ? end_bit % bits : bits - 1;
      pthread_mutex_lock(&chunk->state_mutex);
      if (chunk->n_flags != ZU_DRL_CHUNK_IDLE && chunk->n_flags != ZU_DRL_CHUNK_QUEUED) {
         // The running job queues the next flush when it ends.
         ZU_LOG_DEBUG(142, "svd_ndx %d: DRL flushing", ndx);
         zu_drl_req_t *r = request_for(p_io_ctx, c - s);
         if (r == nullptr) {
            ZU_LOG_ERR("svd_ndx %d: Failed to allocate memory for update request", ndx);
            err = 2;
            break;
         }
         zu_enqueue_drl_req(chunk, r, p_io_ctx, first, last);
         appended = true;
         continue;
      }
      const uint64_t clear = zu_drl_first_clear_bit(chunk->bitmap, first, last);
      ZU_LOG_DEBUG(139, "svd_ndx %d: The first bit found clean = %llu, p_chunk->n_flags = %llu, n_chunk_ebit = %llu",
                   ndx, static_cast<ull>(clear), static_cast<ull>(chunk->n_flags), static_cast<ull>(last));
      if (clear == ZU_DRL_NO_BIT) {
         continue;
      }
      err = append_with_job(drl, chunk, p_io_ctx, c - s, first, last);
      if (err != 0) {
         break;
      }
      appended = true;
   }

   // Chunks s to `held` are locked.
   const uint64_t held = err != 0 ? c : e;
   if (err != 0) {
      for (uint64_t k = s; k <= held; k++) {
         take_back(p_io_ctx->p_id, &drl->p_chunks[k], p_io_ctx);
      }
   }
   for (uint64_t k = held + 1; k > s; k--) {
      pthread_mutex_unlock(&drl->p_chunks[k - 1].state_mutex);
   }

   pthread_mutex_lock(&p_io_ctx->io_mutex);
   p_io_ctx->n_ref_cnt -= bias;
   const uint64_t refs = p_io_ctx->n_ref_cnt;
   pthread_mutex_unlock(&p_io_ctx->io_mutex);
   ZU_LOG_DEBUG(143, "svd_ndx %d: ii = %llu, p_io_ctx->n_ref_cnt = %llu, n_echunk = %llu, n_schunk = %llu",
                ndx, static_cast<ull>(c), static_cast<ull>(refs), static_cast<ull>(e), static_cast<ull>(s));
   if (err != 0) {
      if (refs != 0) {
         ZU_LOG_ERR_ASSERT();
      }
      return err;
   }
   if (!appended) {
      ZU_LOG_DEBUG(144, "svd_ndx %d: No DRL update needed for region [%llu:%llu]", ndx,
                   static_cast<ull>(start_bit), static_cast<ull>(end_bit));
   }
   return refs != 0 ? 4 : 0;
}
