// Region quiesce for synchronisation: before the filter reads a region back
// from the disk, writes overlapping it are held, and the read is issued only
// when every earlier overlapping write tapped in SYNC has completed.
#include <thread>

#include "common/debug.h"
#include "filter/flow/io_tap.h"
#include "filter/flow/quiesce.h"

namespace {

constexpr uint64_t kRegionFlags = ZU_SVD_FLAG_REGION_QUIESCE | ZU_SVD_FLAG_REGION_QUIESCED;

bool region_quiesced(ZU_SVD_CONTEXT *svd)
{
   return (zu_svd_flags(svd).load(std::memory_order_relaxed) & ZU_SVD_FLAG_REGION_QUIESCED) != 0;
}

// Writes of svd_insync_q that overlap the held region (svd_io_mutex held).
uint64_t overlapping_in_sync(ZU_SVD_CONTEXT *svd)
{
   uint64_t n = 0;
   for (zu_queue_entry_t *e = svd->svd_insync_q.head.next; e != &svd->svd_insync_q.head; e = e->next) {
      const zu_io_ctx_t *ioc = ZU_QUEUE_RECORD(e, zu_io_ctx_t, wait_link);
      if (zu_plat_is_io_accessing_region(ioc, svd->svd_region_off, svd->svd_region_len)) {
         n++;
      }
   }
   return n;
}

// Run the task with svd_io_mutex released, then drop it from region_taskq
// and free it (svd_io_mutex held on entry and on return).
void run_region_task(ZU_SVD_CONTEXT *svd, zu_task_t *task, VMIOF_HeapHandle heap)
{
   task->executing = 1;
   pthread_mutex_unlock(&svd->svd_io_mutex);
   task->callback(task->arg);
   pthread_mutex_lock(&svd->svd_io_mutex);
   zu_nolock_queue_delete_this_entry(&svd->region_taskq, &task->entry);
   VMIOF_HeapFree(heap, task);
}

} // namespace

int zu_quiesce_svd_region(ZU_SVD_CONTEXT *svd, uint64_t off, uint64_t len, zu_task_t *task,
                          VMIOF_HeapHandle heap)
{
   ZU_LOG_DEBUG(111, "Called");
   pthread_mutex_lock(&svd->svd_io_mutex);
   if ((zu_svd_flags(svd).load(std::memory_order_relaxed) & ZU_SVD_FLAG_REGION_QUIESCE) != 0) {
      pthread_mutex_unlock(&svd->svd_io_mutex);
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   svd->svd_region_off = off;
   svd->svd_region_len = len;
   zu_nolock_queue_add_entry(&svd->region_taskq, &task->entry);
   zu_svd_flags(svd).fetch_or(kRegionFlags, std::memory_order_relaxed);
   svd->inflight_writers += overlapping_in_sync(svd);
   ZU_LOG_DEBUG(112, "region quiesce initiated. pending IOs = %d, pending tasks = %d",
                static_cast<int>(svd->inflight_writers), static_cast<int>(zu_nolock_queue_cnt(&svd->region_taskq)));
   if (svd->inflight_writers == 0) {
      run_region_task(svd, task, heap);
   }
   pthread_mutex_unlock(&svd->svd_io_mutex);
   ZU_LOG_DEBUG(113, "returning");
   return 0;
}

void zu_complete_li_in_sync(zu_io_ctx_t *p_io_ctx)
{
   ZU_SVD_CONTEXT *svd = p_io_ctx->p_svd;
   ZU_LOG_DEBUG(118, "called");
   pthread_mutex_lock(&svd->svd_io_mutex);
   zu_nolock_queue_delete_this_entry(&svd->svd_insync_q, &p_io_ctx->wait_link);
   if (region_quiesced(svd) && svd->inflight_writers != 0 &&
       zu_plat_is_io_accessing_region(p_io_ctx, svd->svd_region_off, svd->svd_region_len)) {
      svd->inflight_writers--;
      ZU_LOG_DEBUG(119, "inflight_writers %llu", static_cast<unsigned long long>(svd->inflight_writers));
      if (svd->inflight_writers == 0) {
         zu_queue_entry_t *e;
         // A task queued meanwhile for a new region (the read just run may
         // have completed and walked on) counts its own writers.
         while (svd->inflight_writers == 0 && (e = zu_nolock_queue_get_entry(&svd->region_taskq)) != nullptr) {
            zu_task_t *task = ZU_QUEUE_RECORD(e, zu_task_t, entry);
            if (task->executing) {
               // Its quiesce is running it in another thread.
               pthread_mutex_unlock(&svd->svd_io_mutex);
               std::this_thread::yield();
               pthread_mutex_lock(&svd->svd_io_mutex);
               continue;
            }
            run_region_task(svd, task, p_io_ctx->p_id->heap);
         }
      }
   }
   pthread_mutex_unlock(&svd->svd_io_mutex);
   ZU_LOG_DEBUG(120, "returning");
}

void zu_unquiesce_svd_region(ZU_SVD_CONTEXT *svd)
{
   ZU_LOG_DEBUG(114, "Called");
   zu_nolock_queue_t held;
   zu_nolock_queue_init(&held);
   pthread_mutex_lock(&svd->svd_io_mutex);
   if ((zu_svd_flags(svd).load(std::memory_order_relaxed) & ZU_SVD_FLAG_REGION_QUIESCE) == 0) {
      pthread_mutex_unlock(&svd->svd_io_mutex);
      ZU_LOG_ERR_ASSERT();
      return;
   }
   zu_svd_flags(svd).fetch_and(~kRegionFlags, std::memory_order_relaxed);
   zu_nolock_queue_cpy(&svd->svd_region_waitq, &held);
   zu_nolock_queue_init(&svd->svd_region_waitq);
   pthread_mutex_unlock(&svd->svd_io_mutex);
   zu_process_quiesced_ios_q(&held, 1);
   ZU_LOG_DEBUG(115, "returning");
}
