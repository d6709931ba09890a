// Markers and synchronisation statistics into the ring.
#include "filter/li_markers.h"

#include <cstring>
#include <thread>

#include "common/debug.h"
#include "common/network/li_proto.h"
#include "common/shmem/shm_ref.h"
#include "filter/noop_mode.h"

std::mutex zu_shmq_lock;
uint64_t zu_shm_record_seq = 0;
std::atomic<uint8_t> zu_shm_stats_armed{1};

zu_iomsg_t *zu_shm_reserve_record(zu_shm_meta_t **meta, int32_t datalen, uint32_t svd_index,
                                  uint32_t flags, uint32_t marker)
{
   // On failure the pin is not kept: it is released before returning null.
   zu_shm_meta_t *m = zu_shm_pin();
   if (m == nullptr) {
      return nullptr;
   }
   zu_iomsg_t *rec;
   {
      std::lock_guard<std::mutex> lock(zu_shmq_lock);
      // Reservation and stamping share one critical section, so sequence order follows ring order
      // across all disks.
      rec = zu_enqueue_io(m, datalen);
      if (rec != nullptr) {
         // The counter rises only when a reservation succeeds, so a failed try leaves no gap in
         // the numbers.
         rec->seqno = zu_shm_record_seq++;
         rec->marker = marker;
         // The consumer polls the flags word for READY.
         std::atomic_ref<uint32_t>(rec->flags).store(flags, std::memory_order_relaxed);
         rec->svd_index = svd_index;
      }
   }
   if (rec == nullptr) {
      zu_shm_unpin();
      return nullptr;
   }
   *meta = m;
   return rec;
}

namespace {

// The data block of a marker, zero where it carries nothing.
void marker_data(zu_instance_id_t *p_id, uint32_t marker, uint8_t *block)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   // The whole block is zeroed first, so unused bytes after a short structure, and markers of
   // other kinds, carry zeros.
   memset(block, 0, ZU_LI_RING_DATA_LEN);
   switch (marker) {
   case FULL_SYNC_START:
   case DRL_SYNC_START: {
      zu_li_sync_marker_data_t d = {};
      d.svd_total_sync_bytes = svd->svd_total_sync_bytes;
      d.svd_pending_sync_bytes = svd->svd_pending_sync_bytes;
      memcpy(block, &d, sizeof d);
      break;
   }
   case SMAP_SWITCH_DONE:
   case TMAP_SWITCH_DONE: {
      zu_li_map_switch_marker_data_t d = {};
      // SMAP_SWITCH_DONE takes source_switch and TMAP_SWITCH_DONE takes target_switch.
      d.map_switch = marker == SMAP_SWITCH_DONE ? svd->source_switch : svd->target_switch;
      memcpy(block, &d, sizeof d);
      break;
   }
   default:
      break;
   }
}

void publish(zu_shm_meta_t *meta, zu_iomsg_t *rec, const uint8_t *data)
{
   if (rec->datalen != 0) {
      // Only datalen bytes are copied, even though the caller's block may be longer.
      memcpy(zu_shm_addr(meta, rec->data_off), data, static_cast<size_t>(rec->datalen));
   }
   // Ready is set only after the data copy, and the unpin that follows matches the pin taken in
   // zu_shm_reserve_record.
   zu_iomsg_set_ready(rec);
   zu_shm_unpin();
}

} // namespace

int zu_send_marker_to_daemon(zu_instance_id_t *p_id, uint32_t marker)
{
   // The data length depends only on the marker; markers without data reserve a record with no
   // payload.
   const uint32_t datalen = zu_li_marker_data_len(marker);
   const auto svd_index = static_cast<uint32_t>(zu_svd_ndx(p_id));
   zu_shm_meta_t *meta = nullptr;
   zu_iomsg_t *rec = nullptr;
   // Up to six tries with a 1 ms sleep before each retry, so a full ring delays the caller by
   // about 5 ms at most.
   for (int i = 0; i < ZU_MARKER_TRIES && rec == nullptr; i++) {
      if (i > 0) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      rec = zu_shm_reserve_record(&meta, static_cast<int32_t>(datalen), svd_index, ZU_IOMSG_MARKER,
                                  marker);
   }
   if (rec == nullptr) {
      ZU_LOG_ERR("svd_ndx: %d: could not enqueue marker %d to SHM", zu_svd_ndx(p_id), static_cast<int>(marker));
      // Only markers without data request no-op mode; markers with data just fail with -1.
      if (datalen == 0) {
         ZU_REQUEST_NOOP(p_id);
      }
      return -1;
   }
   uint8_t block[ZU_LI_RING_DATA_LEN];
   marker_data(p_id, marker, block);
   publish(meta, rec, block);
   return 0;
}

int zu_send_sync_stats_to_daemon(zu_instance_id_t *p_id)
{
   zu_shm_meta_t *meta = nullptr;
   // The record always reserves a full ZU_LI_RING_DATA_LEN of data, although only the statistics
   // structure is filled.
   zu_iomsg_t *rec = zu_shm_reserve_record(&meta, ZU_LI_RING_DATA_LEN,
                                           static_cast<uint32_t>(zu_svd_ndx(p_id)),
                                           ZU_IOMSG_SYNC_STATS, 0);
   if (rec == nullptr) {
      // A full ring: the sync read pauses the LI with PAUSE_MEM_CAP, from
      // which it comes back by itself; no-op mode would end replication.
      ZU_LOG_ASSERT("zu_enqueue_io failed");
      return -1;
   }
   zu_li_sync_stats_data_t d = {};
   d.svd_pending_sync_bytes = p_id->p_svd_ctxt->svd_pending_sync_bytes;
   publish(meta, rec, reinterpret_cast<const uint8_t *>(&d));
   return 0;
}

void zu_reset_and_signal(zu_instance_id_t *p_id, int task)
{
   std::atomic_ref<uint32_t> flag(p_id->abort_flag);
   ZU_LOG_INFO("svd_ndx %d: Called with abort_flag = %d, task = %d", zu_svd_ndx(p_id),
               static_cast<int>(flag.load(std::memory_order_relaxed)), task);
   // Without ZU_ABORT_REQUESTED, nothing is set, so a finished task that nobody aborted leaves the
   // flag word unchanged.
   if ((flag.load(std::memory_order_relaxed) & ZU_ABORT_REQUESTED) == 0) {
      return;
   }
   // fetch_or sets one bit without disturbing the others; a task number other than 1 or 2 sets
   // nothing.
   if (task == ZU_ABORT_TASK_SYNC) {
      flag.fetch_or(ZU_ABORT_SYNC_DONE, std::memory_order_relaxed);
   } else if (task == ZU_ABORT_TASK_MAP_CLEAN) {
      flag.fetch_or(ZU_ABORT_DRL_CLEAR_DONE, std::memory_order_relaxed);
   }
}
