// Construction and tear-down of the per-disk records.
#include "filter/disk_records.h"

#include <cstddef>
#include <cstring>

#include "common/debug.h"

namespace {

template <typename T>
void zero_range(T *rec, size_t from, size_t to_end)
{
   // Clears the bytes from offset from up to, but not including, to_end. Callers pass the end of
   // the last field, so the range depends on the field order in ZU_SVD_CONTEXT.
   memset(reinterpret_cast<char *>(rec) + from, 0, to_end - from);
}

} // namespace

int zu_init_svd_context(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   // p_svd_ctxt must already point at allocated memory. The steps after this re-zero parts that
   // are already zero, and the first non-zero status stops the chain.
   memset(svd, 0, sizeof *svd);
   int r = zu_queue_init(&svd->iotrackq);
   if (r != 0) {
      return r;
   }
   r = zu_init_plat_svd_context(p_id);
   if (r != 0) {
      return r;
   }
   return zu_init_svd_sub_context(p_id);
}

int zu_init_plat_svd_context(zu_instance_id_t *p_id)
{
   // The range ends with stale_poll; daemon_poll_calls, which follows it, is cleared only by the
   // full memset in zu_init_svd_context.
   zero_range(p_id->p_svd_ctxt, offsetof(ZU_SVD_CONTEXT, disk_uuid),
              offsetof(ZU_SVD_CONTEXT, stale_poll) + sizeof(VMIOF_PollHandle));
   return 0;
}

int zu_init_svd_sub_context(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   // sync_buf is inside the range, so a failed allocation leaves it null, and
   // zu_free_svd_sub_context then skips the free.
   zero_range(svd, offsetof(ZU_SVD_CONTEXT, svd_region_off),
              offsetof(ZU_SVD_CONTEXT, sync_buf) + sizeof(void *));
   pthread_mutex_init(&svd->svd_io_mutex, nullptr);
   zu_nolock_queue_init(&svd->svd_waitq);
   zu_nolock_queue_init(&svd->svd_region_waitq);
   zu_nolock_queue_init(&svd->svd_insync_q);
   zu_nolock_queue_init(&svd->taskq);
   zu_nolock_queue_init(&svd->region_taskq);
   svd->sync_buf = VMIOF_HeapAllocate(p_id->heap, ZU_SYNC_BUF_SIZE);
   if (svd->sync_buf == nullptr) {
      ZU_LOG_ERR("handle %p: mem allocation failure", static_cast<void *>(p_id->heap));
      // The mutex and queues are already set up at this point; zu_free_svd_sub_context undoes
      // them.
      return 2;
   }
   return 0;
}

void zu_free_svd_sub_context(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   if (svd->sync_buf != nullptr) {
      VMIOF_HeapFree(p_id->heap, svd->sync_buf);
      svd->sync_buf = nullptr;
   }
   pthread_mutex_destroy(&svd->svd_io_mutex);
   // The iotrackq mutex comes from zu_queue_init in zu_init_svd_context, yet it is destroyed here.
   pthread_mutex_destroy(&svd->iotrackq.mutex);
}

int zu_init_cg_context(ZU_CG_CONTEXT *cg, VMIOF_HeapHandle heap)
{
   // The zeroing leaves every slot's buf null, so after a partial fill zu_free_cg_sub_context
   // frees only the buffers that were allocated.
   memset(cg, 0, sizeof *cg);
   pthread_mutex_init(&cg->chunk_pool_mutex, nullptr);
   return zu_init_cg_sub_context(cg, heap);
}

int zu_init_cg_sub_context(ZU_CG_CONTEXT *cg, VMIOF_HeapHandle heap)
{
   for (zu_chunk_pool_slot_t &slot : cg->chunk_pool) {
      slot.in_use = 0;
      slot.buf = VMIOF_HeapAllocateAligned(heap, ZU_DRL_CHUNK_SIZE, ZU_DRL_BUF_ALIGN);
      if (slot.buf == nullptr) {
         ZU_LOG_ERR("Failed to pre-allocate temporary chunk buffers");
         return 2;
      }
   }
   return 0;
}

void zu_free_cg_sub_context(ZU_CG_CONTEXT *cg, VMIOF_HeapHandle heap)
{
   for (zu_chunk_pool_slot_t &slot : cg->chunk_pool) {
      if (slot.buf != nullptr) {
         VMIOF_HeapFree(heap, slot.buf);
         slot.buf = nullptr;
      }
      slot.in_use = 0;
   }
   // This mutex is created in zu_init_cg_context, not in zu_init_cg_sub_context.
   pthread_mutex_destroy(&cg->chunk_pool_mutex);
}

zu_io_ctx_t *zu_create_io_context(VMIOF_HeapHandle heap)
{
   auto *ctx = static_cast<zu_io_ctx_t *>(VMIOF_HeapAllocate(heap, sizeof(zu_io_ctx_t)));
   if (ctx == nullptr) {
      ZU_LOG_ERR("handle %p: mem allocation failure", static_cast<void *>(heap));
      return nullptr;
   }
   // The zeroing gives n_ref_cnt 0 and null pointers before io_mutex and the links are set up.
   memset(ctx, 0, sizeof *ctx);
   pthread_mutex_init(&ctx->io_mutex, nullptr);
   zu_nolock_queue_entry_init(&ctx->iotrack_link);
   zu_nolock_queue_entry_init(&ctx->wait_link);
   ctx->is_completed = 0;
   return ctx;
}

void zu_free_io_context(VMIOF_HeapHandle heap, zu_io_ctx_t *p_io_ctx)
{
   // A null context is accepted and does nothing.
   if (p_io_ctx == nullptr) {
      return;
   }
   pthread_mutex_destroy(&p_io_ctx->io_mutex);
   VMIOF_HeapFree(heap, p_io_ctx);
}
