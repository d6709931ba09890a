// The write tap up to the moment a write is continued below the filter, and
// the re-driving of held writes.
#include "filter/flow/io_tap.h"

#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/flow/io_complete.h"
#include "filter/flow/li_state.h"
#include "filter/flow/quiesce.h"
#include "filter/li_profile.h"
#include "filter/noop_mode.h"
#include "filter/test_hooks.h"

std::atomic<uint64_t> zu_tap_hook_count{0};

namespace {

using ull = unsigned long long;

// The instance whose writes are tapped: live (not the whole-disk no-op mark),
// healthy, not detached, and open for business (its DRL loaded: writes before
// that, and in every process but the virtual machine's, pass untracked).
zu_instance_id_t *tapping_instance(uintptr_t priv)
{
   if (priv == 0 || priv == ZU_NOOP_MARK) {
      return nullptr;
   }
   auto *p_id = reinterpret_cast<zu_instance_id_t *>(priv);
   if (std::atomic_ref<uint32_t>(p_id->li_mode).load(std::memory_order_relaxed) != LI_HEALTHY ||
       std::atomic_ref<uint32_t>(p_id->detach_called).load(std::memory_order_relaxed) != 0 ||
       zu_svd_drl(p_id->p_svd_ctxt) == nullptr) {
      return nullptr;
   }
   return p_id;
}

bool is_result_ok(int r)
{
   return r == 0 || r == VMIOF_ASYNC;
}

} // namespace

uint64_t zu_get_io_length(const VMIOF_DiskIO *io)
{
   uint64_t len = 0;
   for (uint32_t i = 0; i < io->numElems; i++) {
      len += io->elems[i].length;
   }
   return len;
}

void zu_plat_set_io_off_len(zu_io_ctx_t *p_io_ctx)
{
   p_io_ctx->start_sector = p_io_ctx->p_io->offset / 512;
   p_io_ctx->io_len = zu_get_io_length(p_io_ctx->p_io);
   p_io_ctx->end_sector = p_io_ctx->start_sector + (p_io_ctx->io_len - 1) / 512;
}

int zu_plat_is_io_accessing_region(const zu_io_ctx_t *p_io_ctx, uint64_t off, uint64_t len)
{
   if (len == 0) {
      return 0;
   }
   return p_io_ctx->start_sector <= (off + len - 1) / 512 && p_io_ctx->end_sector >= off / 512;
}

extern "C" VMIOF_Status zu_disk_start_io(VMIOF_DiskHandle disk, VMIOF_DiskIO *io)
{
   if ((io->flags & VMIOF_IO_WRITE) == 0) {
      return VMIOF_SUCCESS;
   }
   zu_instance_id_t *p_id = tapping_instance(VMIOF_DiskFilterPrivateDataGet(disk));
   if (p_id == nullptr) {
      return VMIOF_SUCCESS;
   }
   if (zu_get_io_length(io) == 0) {
      ZU_LOG_INFO("handle %p: zero length IO", static_cast<void *>(disk));
      return VMIOF_SUCCESS;
   }
   if (zu_profile_on()) {
      zu_send_profile(p_id, zu_now_ms(), "zu_io_lf_start_ts", io->offset);
   }
   zu_io_ctx_t *ioc = nullptr;
   const int r = zu_tap_io(io, p_id, &ioc);
   if (r != 0) {
      return r;
   }
   const VMIOF_Status st = VMIOF_DiskIOCompletionCallbackSet(disk, io, zu_disk_done_io_cb, ioc);
   if (st != VMIOF_SUCCESS) {
      // Without its callback the write would never complete for the filter.
      ZU_LOG_ERR("svd_ndx %d: failed to set the completion of IO %p, status %d", zu_svd_ndx(p_id),
                 static_cast<void *>(io), st);
      ioc->io_status = static_cast<uint32_t>(st);
      zu_io_complete(ioc);
      return st;
   }
   return VMIOF_SUCCESS;
}

int zu_tap_io(VMIOF_DiskIO *io, zu_instance_id_t *p_id, zu_io_ctx_t **out)
{
   *out = nullptr;
   zu_io_ctx_t *ioc = zu_create_io_context(p_id->heap);  // logs the failure
   if (ioc == nullptr) {
      return 1;
   }
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   ioc->p_io = io;
   ioc->p_id = p_id;
   ioc->p_svd = svd;
   zu_plat_set_io_off_len(ioc);
   const bool profile = zu_profile_on();
   const uint64_t start = profile ? zu_now_ms() : 0;
   zu_queue_add_entry(&svd->iotrackq, &ioc->iotrack_link);
   if (profile) {
      zu_send_profile(p_id, start, "zu_queue_add_entry", zu_now_ms() - start);
   }
   const int r = zu_premain_logic(ioc);
   if (!is_result_ok(r)) {
      // A write refused on its first pass fails once, to the guest, with
      // nothing left of it: a leaked count would stop every later quiesce.
      zu_io_untrack(ioc);
      return r;
   }
   *out = ioc;
   return r;
}

int zu_premain_logic(zu_io_ctx_t *p_io_ctx)
{
   ZU_SVD_CONTEXT *svd = p_io_ctx->p_svd;
   pthread_mutex_lock(&svd->svd_io_mutex);
   if (std::atomic_ref<uint32_t>(p_io_ctx->p_id->detach_called).load(std::memory_order_relaxed) != 0) {
      // Passed the start-I/O check just before the detach: it continues
      // without a DRL update, and its completion still runs.
      svd->io_cnt++;
      pthread_mutex_unlock(&svd->svd_io_mutex);
      return 0;
   }
   if ((zu_svd_flags(svd).load(std::memory_order_relaxed) & ZU_SVD_FLAG_QUIESCED) == 0) {
      const uint64_t v = zu_tap_hook_count.fetch_add(1, std::memory_order_relaxed);
      if (v % ZU_WAITQ_HOOK_PERIOD != 0 || !zu_test_hook_present(ZU_HOOK_WAITQ)) {
         svd->io_cnt++;
         pthread_mutex_unlock(&svd->svd_io_mutex);
         return zu_main_logic(p_io_ctx);
      }
   }
   zu_nolock_queue_add_entry(&svd->svd_waitq, &p_io_ctx->wait_link);
   pthread_mutex_unlock(&svd->svd_io_mutex);
   return VMIOF_ASYNC;
}

int zu_main_logic(zu_io_ctx_t *p_io_ctx)
{
   switch (zu_li_state_get(p_io_ctx->p_svd)) {
   case LI_STATE_ACTIVE:
   case LI_STATE_PAUSED:
      return zu_update_persistent_drl(p_io_ctx);
   case LI_STATE_SYNC:
      return zu_tap_li_in_sync(p_io_ctx);
   default:
      return 0;
   }
}

int zu_tap_li_in_sync(zu_io_ctx_t *p_io_ctx)
{
   ZU_SVD_CONTEXT *svd = p_io_ctx->p_svd;
   pthread_mutex_lock(&svd->svd_io_mutex);
   if ((zu_svd_flags(svd).load(std::memory_order_relaxed) & ZU_SVD_FLAG_REGION_QUIESCED) != 0 &&
       zu_plat_is_io_accessing_region(p_io_ctx, svd->svd_region_off, svd->svd_region_len)) {
      zu_nolock_queue_add_entry(&svd->svd_region_waitq, &p_io_ctx->wait_link);
      pthread_mutex_unlock(&svd->svd_io_mutex);
      return VMIOF_ASYNC;
   }
   zu_nolock_queue_add_entry(&svd->svd_insync_q, &p_io_ctx->wait_link);
   const int r = zu_update_persistent_drl(p_io_ctx);
   if (!is_result_ok(r)) {
      // Out before any region hold can count it.
      zu_nolock_queue_delete_this_entry(&svd->svd_insync_q, &p_io_ctx->wait_link);
   }
   pthread_mutex_unlock(&svd->svd_io_mutex);
   return r;
}

void zu_process_quiesced_ios(zu_io_ctx_t *p_io_ctx, int counted)
{
   const int r = counted ? zu_main_logic(p_io_ctx) : zu_premain_logic(p_io_ctx);
   if (r == 0) {
      zu_plat_pass_io_to_next_layer(p_io_ctx);
      return;
   }
   if (r == VMIOF_ASYNC) {
      return;  // the DRL flush continues it, or it is held again
   }
   // Replication trouble never fails a guest write: the write goes on, still
   // counted, and since the maps no longer cover every write the disk leaves
   // replication.
   zu_instance_id_t *p_id = p_io_ctx->p_id;
   ZU_LOG_ERR("svd_ndx %d: DRL update of held IO %p at offset %llu failed with %d, continuing it and moving to "
              "noop mode",
              zu_svd_ndx(p_id), static_cast<void *>(p_io_ctx->p_io), static_cast<ull>(zu_plat_io_offset(p_io_ctx)),
              r);
   ZU_REQUEST_NOOP(p_id);
   zu_plat_pass_io_to_next_layer(p_io_ctx);
}

void zu_process_quiesced_ios_q(zu_nolock_queue_t *q, int counted)
{
   zu_queue_entry_t *e;
   while ((e = zu_nolock_queue_remove_entry(q)) != nullptr) {
      zu_process_quiesced_ios(ZU_QUEUE_RECORD(e, zu_io_ctx_t, wait_link), counted);
   }
}

VMIOF_Status zu_plat_pass_io_to_next_layer(zu_io_ctx_t *p_io_ctx)
{
   VMIOF_DiskHandle disk = p_io_ctx->p_id->disk_handle;
   VMIOF_DiskIO *io = p_io_ctx->p_io;
   VMIOF_Status st = VMIOF_DiskIOCompletionCallbackSet(disk, io, zu_disk_done_io_cb, p_io_ctx);
   if (st == VMIOF_SUCCESS) {
      st = VMIOF_DiskIOContinue(disk, io);
   }
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("svd_ndx %d: failed to continue IO %p, status %d", zu_svd_ndx(p_io_ctx->p_id),
                 static_cast<void *>(io), st);
      p_io_ctx->io_status = static_cast<uint32_t>(st);
      zu_io_complete(p_io_ctx);
      VMIOF_DiskIOComplete(disk, io, st);
   }
   return st;
}

void zu_io_untrack(zu_io_ctx_t *p_io_ctx)
{
   zu_instance_id_t *p_id = p_io_ctx->p_id;
   zu_svd_io_cnt_dec(p_id);
   zu_queue_delete_this_entry(&p_id->p_svd_ctxt->iotrackq, &p_io_ctx->iotrack_link);
   zu_free_io_context(p_id->heap, p_io_ctx);
}

uint64_t zu_wait_io_cnt(ZU_SVD_CONTEXT *svd)
{
   pthread_mutex_lock(&svd->svd_io_mutex);
   const uint64_t n = zu_nolock_queue_cnt(&svd->svd_waitq) + zu_nolock_queue_cnt(&svd->svd_region_waitq);
   pthread_mutex_unlock(&svd->svd_io_mutex);
   return n;
}

uint64_t zu_get_svd_n_writers(ZU_SVD_CONTEXT *svd)
{
   pthread_mutex_lock(&svd->svd_io_mutex);
   const uint64_t n = svd->inflight_writers;
   pthread_mutex_unlock(&svd->svd_io_mutex);
   return n;
}
