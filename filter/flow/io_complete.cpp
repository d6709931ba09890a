// Completion of tapped writes and the copy of writes into the ring.
#include "filter/flow/io_complete.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "common/debug.h"
#include "common/network/li_proto.h"
#include "common/shmem/ring.h"
#include "common/shmem/shm_ref.h"
#include "filter/flow/io_tap.h"
#include "filter/flow/li_state.h"
#include "filter/flow/quiesce.h"
#include "filter/li_markers.h"
#include "filter/li_profile.h"
#include "filter/li_send.h"

std::atomic<uint64_t> zu_io_completed_cnt{0};

namespace {

using ull = unsigned long long;

bool copies_to_ring(uint32_t state)
{
   return state == LI_STATE_ACTIVE || state == LI_STATE_SYNC;
}

} // namespace

extern "C" VMIOF_Status zu_disk_done_io_cb(VMIOF_DiskHandle, VMIOF_DiskIO *io, void *data,
                                           VMIOF_Status status)
{
   auto *ioc = static_cast<zu_io_ctx_t *>(data);
   if (zu_profile_on()) {
      zu_send_profile(ioc->p_id, zu_now_ms(), "pass_to_next_layer_end_ts", io->offset);
   }
   ioc->io_status = static_cast<uint32_t>(status);
   zu_io_complete(ioc);
   return VMIOF_SUCCESS;
}

void zu_io_complete(zu_io_ctx_t *p_io_ctx)
{
   zu_instance_id_t *p_id = p_io_ctx->p_id;
   ZU_SVD_CONTEXT *svd = p_io_ctx->p_svd;
   const int ndx = zu_svd_ndx(p_id);
   // No state change runs while this write is counted.
   const uint32_t state = zu_li_state_get(svd);
   pthread_mutex_lock(&svd->svd_io_mutex);
   const uint16_t skip = svd->skip_shmem;
   pthread_mutex_unlock(&svd->svd_io_mutex);
   ZU_LOG_DEBUG(121, "svd_ndx %d: li_state %s, skip_shmem %d", ndx, zu_li_state_to_str(state), skip);

   bool missed = false;  // a write the disk took that the ring does not get
   if (copies_to_ring(state) && skip == 0) {
      if (p_io_ctx->io_status == 0) {
         ZU_LOG_DEBUG(122, "svd_ndx %d: sending active IO to daemon", ndx);
         const int r = zu_send_io_to_daemon(p_id, p_io_ctx->p_io);
         if (r != 0) {
            // The write itself completes normally; its dirty bits stay set for
            // the sync after the pause.
            ZU_LOG_ERR("svd_ndx %d: failed to send io to daemon, ret %d", ndx, r);
            missed = r != 32;  // 32: the record is in the ring
            zu_li_change_state_async(p_id, LI_STATE_PAUSED, r == 32 ? PAUSE_DAEMON_DISC : PAUSE_MEM_CAP,
                                     SYNCTYPE_NONE, ZU_LI_REASON_NONE);
         }
      } else {
         ZU_LOG_ERR("svd_ndx %d: write failed, status %d", ndx, static_cast<int>(p_io_ctx->io_status));
      }
   } else {
      ZU_LOG_DEBUG(123, "svd_ndx %d: skipping iocopy to shmem, skip_shmem %d", ndx, skip);
      missed = copies_to_ring(state) && p_io_ctx->io_status == 0;
   }
   if (missed) {
      // Counted before io_cnt drops: a source switch waiting for this write
      // sees it when it runs.
      pthread_mutex_lock(&svd->svd_io_mutex);
      svd->copy_skips++;
      pthread_mutex_unlock(&svd->svd_io_mutex);
   }
   if (state == LI_STATE_SYNC) {
      zu_complete_li_in_sync(p_io_ctx);
   }
   zu_svd_io_cnt_dec(p_id);
   zu_queue_delete_this_entry(&svd->iotrackq, &p_io_ctx->iotrack_link);
   zu_free_io_context(p_id->heap, p_io_ctx);
   const uint64_t done = zu_io_completed_cnt.fetch_add(1, std::memory_order_relaxed) + 1;
   ZU_LOG_DEBUG(124, "%llu active io completed", static_cast<ull>(done));
}

int zu_send_io_to_daemon(zu_instance_id_t *p_id, VMIOF_DiskIO *io)
{
   int notify = 0;
   int tries = 0;
   int r;
   while ((r = zu_copy_io_to_shm(p_id, io, &notify)) != 0) {
      if (r == ZU_RING_COPY_BROKEN) {
         // Another try would reserve more of a ring that gives such areas.
         return 12;
      }
      if (++tries == ZU_RING_COPY_TRIES) {
         ZU_LOG_WARN("svd_ndx: %d: could not copy io to shm, retry_cnt %d", zu_svd_ndx(p_id), tries - 1);
         zu_send_shmem_stats(p_id);
         return 12;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   if (zu_profile_on()) {
      zu_send_profile(p_id, zu_now_ms(), "zu_io_lf_end_ts", io->offset);
   }
   if (notify && zu_send_li_msg_locked(p_id, IO_NTF, nullptr, 0, 0) == 32) {
      return 32;
   }
   return 0;
}

int zu_copy_io_to_shm(zu_instance_id_t *p_id, VMIOF_DiskIO *io, int *notify)
{
   const uint64_t len = zu_get_io_length(io);
   if (len == 0) {
      ZU_LOG_ASSERT_ALWAYS("length of IO is zero");
      return -1;
   }
   if (io->offset % 512 != 0) {
      ZU_LOG_ASSERT_ALWAYS("offset is not aligned with ZU_SECTOR_SIZE");
      return -1;
   }
   if (len > INT32_MAX) {
      return -1;  // larger than any data ring
   }
   zu_shm_meta_t *meta = nullptr;
   zu_iomsg_t *rec = zu_shm_reserve_record(&meta, static_cast<int32_t>(len),
                                           static_cast<uint32_t>(zu_svd_ndx(p_id)), ZU_IOMSG_IO, 0);
   if (rec == nullptr) {
      return -1;
   }
   if ((rec->seqno + 1) % ZU_IO_NTF_EVERY == 0) {
      *notify = 1;
   }
   rec->sector = io->offset / 512;
   if (!zu_copy_io_data(meta, io, rec)) {
      // Never ready: the daemon would send what lies at the record's data
      // offset as this write.  The write's dirty bits stay for the sync.
      zu_shm_unpin();
      return ZU_RING_COPY_BROKEN;
   }
   zu_iomsg_set_ready(rec);  // after the data: the daemon reads them once it sees the bit
   zu_shm_unpin();
   return 0;
}

bool zu_copy_io_data(zu_shm_meta_t *meta, const VMIOF_DiskIO *io, zu_iomsg_t *record)
{
   if (record->data_off == 0) {
      ZU_LOG_ERR_ASSERT();  // would write over the segment header
      return false;
   }
   auto *dst = static_cast<char *>(zu_shm_addr(meta, record->data_off));
   for (uint32_t i = 0; i < io->numElems; i++) {
      const VMIOF_DiskSGElem &e = io->elems[i];
      memcpy(dst, reinterpret_cast<const void *>(static_cast<uintptr_t>(e.addr)), static_cast<size_t>(e.length));
      dst += e.length;
   }
   return true;
}

void zu_send_shmem_stats(zu_instance_id_t *p_id)
{
   uint8_t armed = 1;
   if (!zu_shm_stats_armed.compare_exchange_strong(armed, 0)) {
      return;  // sent already in this ring-full episode
   }
   zu_shm_meta_t *meta = zu_shm_pin();
   if (meta == nullptr) {
      return;
   }
   zu_shm_stats_t st = {};
   zu_shmem_set_flag(meta, 2);
   zu_shmem_get_stats(meta, &st);
   zu_shm_unpin();
   zu_send_profile(p_id, st.fill_time, "zu_shm_time_taken", st.fill_secs);
   zu_send_profile(p_id, st.fill_time, "zu_shm_data_space_left", st.data_space_left);
}
