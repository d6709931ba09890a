// The chunk buffers the map code borrows: the CG context's ten-slot pool
// first, the disk's heap when all ten are lent.
#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/test_hooks.h"

// Returns 0 with *buf set, or 2 when the test hook is present or the heap allocation fails. *slot
// is the pool index plus one for a pool buffer, and 0 for a heap buffer. zu_dbdrl_put_chunk_buf
// relies on that 0 to tell the two apart.
int zu_dbdrl_get_chunk_buf(zu_instance_id_t *p_id, void **buf, uint32_t *slot)
{
   if (zu_test_hook_present(ZU_HOOK_CHUNK_ALLOC_FAILURE)) {
      ZU_LOG_INFO("emulating chunk alloc failure");
      return 2;
   }
   ZU_CG_CONTEXT *cg = p_id->p_cg_ctxt;
   pthread_mutex_lock(&cg->chunk_pool_mutex);
   for (uint32_t i = 0; i < ZU_CHUNK_POOL_SLOTS; i++) {
      zu_chunk_pool_slot_t *s = &cg->chunk_pool[i];
      // Only a slot that already has a buffer is lent. A slot with a null buf is passed over.
      if (s->in_use == 0 && s->buf != nullptr) {
         s->in_use = 1;
         *buf = s->buf;
         *slot = i + 1;
         pthread_mutex_unlock(&cg->chunk_pool_mutex);
         return 0;
      }
   }
   // The mutex is released before the heap fallback, so the allocation runs without blocking other
   // borrowers.
   pthread_mutex_unlock(&cg->chunk_pool_mutex);
   *slot = 0;
   *buf = VMIOF_HeapAllocateAligned(p_id->heap, ZU_DRL_CHUNK_SIZE, ZU_DRL_BUF_ALIGN);
   if (*buf == nullptr) {
      ZU_LOG_ERR("svd_ndx %d: Failed to allocate memory for chunk buf", zu_svd_ndx(p_id));
      return 2;
   }
   return 0;
}

void zu_dbdrl_put_chunk_buf(zu_instance_id_t *p_id, void **buf, uint32_t slot)
{
   // A pool buffer only has its slot marked free again; the buffer stays with the pool. Anything
   // else is heap memory and is freed. Either way the caller's pointer is nulled.
   if (slot >= 1 && slot <= ZU_CHUNK_POOL_SLOTS) {
      ZU_CG_CONTEXT *cg = p_id->p_cg_ctxt;
      pthread_mutex_lock(&cg->chunk_pool_mutex);
      cg->chunk_pool[slot - 1].in_use = 0;
      pthread_mutex_unlock(&cg->chunk_pool_mutex);
   } else if (*buf != nullptr) {
      VMIOF_HeapFree(p_id->heap, *buf);
   }
   *buf = nullptr;
}
