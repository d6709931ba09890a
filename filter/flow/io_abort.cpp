// Abort and reset of the writes the filter holds.
#include "filter/flow/io_abort.h"

#include "common/debug.h"
#include "filter/disk_ops.h"
#include "filter/flow/quiesce.h"
#include "filter/noop_mode.h"
#include "filter/test_hooks.h"

std::atomic<uint64_t> zu_reset_hook_count{0};

namespace {

void *handle_of(VMIOF_DiskHandle disk)
{
   return static_cast<void *>(disk);
}

// The guards of both operations: the instance whose held queues to search,
// or null with *result set.  A disk whose instance is draining into no-op
// mode still holds writes: only the whole-disk mark has none.
zu_instance_id_t *holding_instance(VMIOF_DiskHandle disk, VMIOF_Status *result)
{
   zu_disk_pass why;
   zu_instance_id_t *p_id = zu_disk_guard(disk, ZU_GUARD_HOLDS_IN_NOOP, &why);
   if (p_id == nullptr) {
      *result = why == ZU_DISK_DETACHED ? VMIOF_SUCCESS : 11;
      return nullptr;
   }
   *result = 11;
   if (zu_li_mode(p_id) == LI_NOOP) {
      ZU_LOG_INFO("handle %p: LI is in no-op mode", handle_of(disk));
   }
   return p_id;
}

// The held write of q whose host I/O is io (svd_io_mutex held).
zu_io_ctx_t *find_held(zu_nolock_queue_t *q, const VMIOF_DiskIO *io)
{
   for (zu_queue_entry_t *e = q->head.next; e != &q->head; e = e->next) {
      zu_io_ctx_t *ioc = ZU_QUEUE_RECORD(e, zu_io_ctx_t, wait_link);
      if (ioc->p_io == io) {
         return ioc;
      }
   }
   return nullptr;
}

// Whether ioc is in iotrackq: taken out (logged) when it is.
bool untrack(ZU_SVD_CONTEXT *svd, zu_io_ctx_t *ioc, int ndx)
{
   zu_queue_t *q = &svd->iotrackq;
   bool found = false;
   pthread_mutex_lock(&q->mutex);
   for (zu_queue_entry_t *e = q->head.next; e != &q->head; e = e->next) {
      if (e == &ioc->iotrack_link) {
         found = true;
         break;
      }
   }
   pthread_mutex_unlock(&q->mutex);
   if (found) {
      ZU_LOG_INFO("svd_ndx %d: Removing IO %p from iotrackq", ndx, static_cast<void *>(ioc->p_io));
      zu_queue_delete_this_entry(q, &ioc->iotrack_link);
   }
   return found;
}

// Complete a held write to the host with 15 and take it out of its queue
// (svd_io_mutex held).
void complete_held(zu_instance_id_t *p_id, zu_nolock_queue_t *q, zu_io_ctx_t *ioc)
{
   VMIOF_DiskIOComplete(p_id->disk_handle, ioc->p_io, VMIOF_IO_ABORTED);
   zu_nolock_queue_delete_this_entry(q, &ioc->wait_link);
   ioc->is_completed = 1;
}

// One walk of a held queue for the reset (svd_io_mutex held on entry and on
// return): the matches are completed and moved to done; *region counts those
// that were counted in io_cnt.  False when the test hook handed a match to
// the abort operation (svd_waitq only), which dropped the mutex: the queue may have changed
// under the walk, which must start again from the head.
bool reset_walk(VMIOF_DiskHandle disk, zu_instance_id_t *p_id, zu_nolock_queue_t *q, uint64_t reset_id,
                bool is_waitq, zu_nolock_queue_t *done, uint64_t *region)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   zu_queue_entry_t *next = nullptr;
   for (zu_queue_entry_t *e = q->head.next; e != &q->head; e = next) {
      next = e->next;
      zu_io_ctx_t *ioc = ZU_QUEUE_RECORD(e, zu_io_ctx_t, wait_link);
      if (ioc->p_io->resetId != reset_id) {
         continue;
      }
      ZU_LOG_INFO("svd_ndx %d: Found IO %p in %s", ndx, static_cast<void *>(ioc->p_io),
                  is_waitq ? "svd_waitq" : "svd_region_waitq");
      if (is_waitq) {
         const uint64_t v = zu_reset_hook_count.fetch_add(1, std::memory_order_relaxed);
         if (v % ZU_RESET_HOOK_PERIOD == 0 && zu_test_hook_present(ZU_HOOK_WAITQ)) {
            VMIOF_DiskIO *io = ioc->p_io;
            pthread_mutex_unlock(&svd->svd_io_mutex);
            zu_disk_abort_io(disk, io);
            pthread_mutex_lock(&svd->svd_io_mutex);
            return false;
         }
      }
      complete_held(p_id, q, ioc);
      zu_nolock_queue_add_entry(done, &ioc->wait_link);
      if (!is_waitq) {
         (*region)++;
      }
   }
   return true;
}

} // namespace

extern "C" VMIOF_Status zu_disk_abort_io(VMIOF_DiskHandle disk, VMIOF_DiskIO *io)
{
   void *h = handle_of(disk);
   ZU_LOG_INFO("handle %p: inside abort_io", h);
   VMIOF_Status result;
   zu_instance_id_t *p_id = holding_instance(disk, &result);
   if (p_id == nullptr) {
      return result;
   }
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   pthread_mutex_lock(&svd->svd_io_mutex);
   ZU_LOG_INFO("svd_ndx %d: Wait Q count = %ld", ndx, static_cast<long>(zu_nolock_queue_cnt(&svd->svd_waitq)));
   zu_nolock_queue_t *q = &svd->svd_waitq;
   zu_io_ctx_t *ioc = find_held(q, io);
   if (ioc != nullptr) {
      ZU_LOG_INFO("svd_ndx %d: Found IO %p in svd_waitq", ndx, static_cast<void *>(io));
   } else {
      q = &svd->svd_region_waitq;
      ZU_LOG_INFO("svd_ndx %d: Region Wait Q count = %ld", ndx, static_cast<long>(zu_nolock_queue_cnt(q)));
      ioc = find_held(q, io);
      if (ioc != nullptr) {
         ZU_LOG_INFO("svd_ndx %d: Found IO %p in svd_region_waitq", ndx, static_cast<void *>(io));
      }
   }
   if (ioc == nullptr) {
      pthread_mutex_unlock(&svd->svd_io_mutex);
      ZU_LOG_INFO("handle %p, svd_ndx %d: We do not own IO %p", h, ndx, static_cast<void *>(io));
      return 11;
   }
   const bool counted = q == &svd->svd_region_waitq;
   complete_held(p_id, q, ioc);
   pthread_mutex_unlock(&svd->svd_io_mutex);
   if (counted) {
      // Its completion will never come to take it out of the count: without
      // this every later quiesce and close would wait for it.
      zu_svd_io_cnt_dec(p_id);
   }
   if (!untrack(svd, ioc, ndx)) {
      ZU_LOG_INFO("handle %p, svd_ndx %d: We do not own IO %p", h, ndx, static_cast<void *>(io));
      return 11;
   }
   zu_free_io_context(p_id->heap, ioc);
   return VMIOF_IO_ABORTED;
}

extern "C" void zu_disk_reset_ios(VMIOF_DiskHandle disk, uint64_t reset_id)
{
   void *h = handle_of(disk);
   ZU_LOG_INFO("handle %p: inside disk_reset_ios", h);
   VMIOF_Status result;
   zu_instance_id_t *p_id = holding_instance(disk, &result);
   if (p_id == nullptr) {
      return;
   }
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   zu_nolock_queue_t done;
   zu_nolock_queue_init(&done);
   uint64_t region = 0;
   pthread_mutex_lock(&svd->svd_io_mutex);
   ZU_LOG_INFO("svd_ndx %d: Wait Q count = %ld", ndx, static_cast<long>(zu_nolock_queue_cnt(&svd->svd_waitq)));
   while (!reset_walk(disk, p_id, &svd->svd_waitq, reset_id, true, &done, &region)) {
   }
   ZU_LOG_INFO("svd_ndx %d: Region Wait Q count = %ld", ndx,
               static_cast<long>(zu_nolock_queue_cnt(&svd->svd_region_waitq)));
   reset_walk(disk, p_id, &svd->svd_region_waitq, reset_id, false, &done, &region);
   pthread_mutex_unlock(&svd->svd_io_mutex);
   for (; region > 0; region--) {
      zu_svd_io_cnt_dec(p_id);
   }
   if (zu_nolock_queue_cnt(&done) == 0) {
      ZU_LOG_INFO("svd_ndx %d: NO IO found matching reset identifier", ndx);
   } else {
      ZU_LOG_INFO("svd_ndx %d: At least one IO found matching reset identifier", ndx);
      // The completed writes are taken from this list, not by their host I/O:
      // the host may already have freed an I/O completed to it.
      zu_queue_entry_t *e;
      while ((e = zu_nolock_queue_remove_entry(&done)) != nullptr) {
         zu_io_ctx_t *ioc = ZU_QUEUE_RECORD(e, zu_io_ctx_t, wait_link);
         untrack(svd, ioc, ndx);
         zu_free_io_context(p_id->heap, ioc);
      }
   }
   ZU_LOG_INFO("handle %p, svd_ndx %d: disk_reset_ios returning", h, ndx);
}
