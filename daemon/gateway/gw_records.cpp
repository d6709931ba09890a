// The ring records the transfer walks, as the daemon reads them: checks that
// a record written by the VM process can be used, and the markers and
// statistics records that change the daemon's view of synchronisation.
#include <atomic>
#include <cstring>

#include "common/debug.h"
#include "common/network/li_proto.h"
#include "common/shmem/ring.h"
#include "daemon/cg/cg_list.h"
#include "daemon/gateway/gw_msg_codec.h"
#include "daemon/gateway/gw_parts.h"

namespace {

using ul = unsigned long;

// Bytes of data a record must carry to be read: a write's whole length (at
// least one byte), a marker's or statistics block's fixed block.
uint64_t data_needed(const zu_iomsg_t *rec)
{
   if (rec->flags & ZU_IOMSG_MARKER) {
      return zu_li_marker_data_len(rec->marker);
   }
   if (rec->flags & ZU_IOMSG_SYNC_STATS) {
      return sizeof(zu_li_sync_stats_data_t);
   }
   return rec->datalen > 0 ? rec->datalen : 1;
}

// The record's data lies inside the data ring, which lies inside the segment.
bool data_in_ring(const zu_cg_t *cg, const zu_iomsg_t *rec, uint64_t needed)
{
   const zu_shm_queue_t &q = cg->shm_meta->dataq;
   const uint64_t start = q.start;
   const uint64_t end = q.end;
   if (start < sizeof(zu_shm_meta_t) || start > end || end > cg->shm_sz) {
      return false;
   }
   return rec->data_off >= start && rec->datalen >= needed && rec->datalen <= end - start &&
          rec->data_off <= end - rec->datalen;
}

// The record's data is the next the data ring gives back: data is released
// in the order it was reserved, so the next is at the ring's head, or at its
// start when the producer left the bytes before the end unused and wrapped
// (the tail then lies before the head).  Data anywhere else could never be
// released.
bool data_in_ring_order(const zu_cg_t *cg, const zu_iomsg_t *rec)
{
   zu_shm_queue_t &q = cg->shm_meta->dataq;
   const uint64_t head = std::atomic_ref<uint64_t>(q.head).load(std::memory_order_relaxed);
   const uint64_t tail = std::atomic_ref<uint64_t>(q.tail).load(std::memory_order_acquire);
   return rec->data_off == head || (rec->data_off == q.start && tail < head);
}

// A write inside a disk of `size` bytes: a sector of size / 512 is already
// past the end.
bool write_fits(const zu_iomsg_t *rec, uint64_t size)
{
   return rec->sector < size / 512 && rec->datalen <= size - rec->sector * 512;
}

bool in_sync(const zu_ru_t *ru, uint32_t type)
{
   return ru != nullptr && ru->li_state == LI_STATE_SYNC && ru->li_synctype == type;
}

// Under cg_mutex.
bool any_unit_in_sync(const zu_cg_t *cg, uint32_t type)
{
   for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
      if (in_sync(cg->svd_ctxt[i], type)) {
         return true;
      }
   }
   return false;
}

// Under cg_mutex.
bool all_units_active(const zu_cg_t *cg)
{
   for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr || ru->li_state != LI_STATE_ACTIVE) {
         return false;
      }
   }
   return true;
}

// Under cg_mutex: a differential sync of the CG begins, unless a unit runs a
// full one or the CG already runs a differential one.
uint32_t drl_sync_starts_locked(zu_cg_t *cg)
{
   if (any_unit_in_sync(cg, SYNCTYPE_FULL) ||
       (cg->cg_current_state == ZU_CG_STATE_SYNC && cg->cg_synctype == SYNCTYPE_DRL)) {
      return NO_MARKER;
   }
   cg->cg_current_state = ZU_CG_STATE_SYNC;
   cg->cg_synctype = SYNCTYPE_DRL;
   return CG_DRL_SYNC_START;
}

// Under cg_mutex.
void unit_syncs_locked(zu_ru_t *ru, uint32_t type, const zu_li_sync_marker_data_t &d)
{
   ru->li_state = LI_STATE_SYNC;
   ru->li_synctype = type;
   ru->svd_total_sync_bytes = d.svd_total_sync_bytes;
   ru->svd_pending_sync_bytes = d.svd_pending_sync_bytes;
}

// Under cg_mutex: the CG marker a marker record produces.
uint32_t apply_marker_locked(zu_cg_t *cg, zu_ru_t *ru, uint32_t marker, const uint8_t *data)
{
   zu_li_sync_marker_data_t sync{};
   zu_li_map_switch_t map{};
   if (marker == FULL_SYNC_START || marker == DRL_SYNC_START) {
      memcpy(&sync.svd_total_sync_bytes, data, 2 * sizeof(uint64_t));
   } else if (marker == SMAP_SWITCH_DONE || marker == TMAP_SWITCH_DONE) {
      memcpy(&map, data, sizeof map);
   }
   switch (marker) {
   case LI_PAUSED:
      ru->li_state = LI_STATE_PAUSED;
      return drl_sync_starts_locked(cg);
   case FULL_SYNC_START:
      unit_syncs_locked(ru, SYNCTYPE_FULL, sync);
      if ((cg->cg_current_state == ZU_CG_STATE_SYNC && cg->cg_synctype == SYNCTYPE_FULL) ||
          any_unit_in_sync(cg, SYNCTYPE_DRL)) {
         return NO_MARKER;
      }
      cg->cg_current_state = ZU_CG_STATE_SYNC;
      cg->cg_synctype = SYNCTYPE_FULL;
      return CG_FULL_SYNC_START;
   case FULL_SYNC_END:
   case DRL_SYNC_END: {
      ru->li_state = LI_STATE_ACTIVE;
      ru->li_synctype = SYNCTYPE_NONE;
      ru->svd_pending_sync_bytes = 0;
      if (!all_units_active(cg) || cg->cg_current_state == ZU_CG_STATE_ACTIVE) {
         return NO_MARKER;
      }
      const uint32_t end = cg->cg_synctype == SYNCTYPE_FULL ? CG_FULL_SYNC_END : CG_DRL_SYNC_END;
      cg->cg_current_state = ZU_CG_STATE_ACTIVE;
      cg->cg_synctype = SYNCTYPE_NONE;
      return end;
   }
   case DRL_SYNC_START:
      unit_syncs_locked(ru, SYNCTYPE_DRL, sync);
      return drl_sync_starts_locked(cg);
   case SMAP_SWITCH_DONE:
   case TMAP_SWITCH_DONE:
      (marker == SMAP_SWITCH_DONE ? ru->smap_done : ru->tmap_done) = map;
      ZU_LOG_DEBUG(200,
                   "cg %s, svd_ndx %d: recvd %s marker from LI for persist_id %d, counter %d",
                   cg->cg_uuid_str, static_cast<int>(ru->svd_ndx), zu_li_marker_to_str(marker),
                   static_cast<int>(map.persist_id), static_cast<int>(map.map_switch_counter));
      return NO_MARKER;
   default:
      return NO_MARKER;
   }
}

// A marker or statistics record has been handled: its data goes back to the
// ring, and the record waits for a packet acknowledgement beyond it.
void processed(zu_cg_t *cg, zu_iomsg_t *rec, const zu_iomsg_t *checked, bool has_data)
{
   if (has_data && checked->data_off != 0 && rec->data_off != 0) {
      zu_queue_release_data(cg->shm_meta, rec);
   }
   zu_iomsg_set_processed(rec);
   zu_cg_mutex_guard lock(cg);
   cg->valid = 0;
}

} // namespace

int zu_gw_check_record(zu_cg_t *cg, const zu_iomsg_t *rec)
{
   const uint32_t n = zu_cg_unit_slots(cg);
   if (rec->svd_index >= n || cg->svd_ctxt[rec->svd_index] == nullptr) {
      ZU_LOG_ERR("cg %s: ring record seqno %lu names unit %u, which the CG does not have",
                 cg->cg_uuid_str, static_cast<ul>(rec->seqno), rec->svd_index);
      return -1;
   }
   const uint64_t needed = data_needed(rec);
   if (needed != 0 && !data_in_ring(cg, rec, needed)) {
      ZU_LOG_ERR("cg %s, svd_ndx %u: ring record seqno %lu has data of %lu bytes at %lu, outside "
                 "the data ring",
                 cg->cg_uuid_str, rec->svd_index, static_cast<ul>(rec->seqno),
                 static_cast<ul>(rec->datalen), static_cast<ul>(rec->data_off));
      return -1;
   }
   if (needed == 0 ? rec->data_off != 0 : !data_in_ring_order(cg, rec)) {
      ZU_LOG_ERR("cg %s, svd_ndx %u: ring record seqno %lu has data of %lu bytes at %lu, not where "
                 "the data ring's order puts it",
                 cg->cg_uuid_str, rec->svd_index, static_cast<ul>(rec->seqno),
                 static_cast<ul>(rec->datalen), static_cast<ul>(rec->data_off));
      return -1;
   }
   if ((rec->flags & (ZU_IOMSG_MARKER | ZU_IOMSG_SYNC_STATS)) != 0) {
      return 0;
   }
   // A write lies inside its disk as the gateway knows it: the size the
   // link's handshake announced, which a disk that grew since (its LI
   // connected again with a larger size) exceeds until the next handshake.
   const zu_ru_t *ru = cg->svd_ctxt[rec->svd_index];
   if (write_fits(rec, ru->gw_size)) {
      return 0;
   }
   uint64_t size;
   {
      zu_cg_mutex_guard lock(cg);
      size = ru->svd_size;
   }
   if (write_fits(rec, size)) {
      ZU_LOG_INFO("cg %s, svd_ndx %u: write seqno %lu of %lu bytes at sector %lu lies past the "
                  "%llu bytes the gateway knows of the disk, starting the gateway link again to "
                  "announce %llu",
                  cg->cg_uuid_str, rec->svd_index, static_cast<ul>(rec->seqno),
                  static_cast<ul>(rec->datalen), static_cast<ul>(rec->sector),
                  static_cast<unsigned long long>(ru->gw_size),
                  static_cast<unsigned long long>(size));
      return -1;
   }
   ZU_LOG_ERR("cg %s, svd_ndx %u: d_io->hdr.svd_index %d svd_index %d svd_size %ld",
              cg->cg_uuid_str, rec->svd_index, static_cast<int>(rec->svd_index),
              static_cast<int>(ru->svd_ndx), static_cast<long>(size));
   ZU_LOG_ERR("cg %s, svd_ndx %u: write seqno %lu of %lu bytes at sector %lu runs past the disk",
              cg->cg_uuid_str, rec->svd_index, static_cast<ul>(rec->seqno),
              static_cast<ul>(rec->datalen), static_cast<ul>(rec->sector));
   return -1;
}

uint32_t zu_process_li_marker(zu_cg_t *cg, zu_iomsg_t *rec, const zu_iomsg_t *checked)
{
   const uint32_t marker = checked->marker;
   const bool has_data = zu_li_marker_data_len(marker) != 0;
   uint8_t data[16] = {};
   if (has_data) {
      memcpy(data, zu_shm_addr(cg->shm_meta, checked->data_off), sizeof data);
   }
   cg->last_iomsg = rec;
   uint32_t cg_marker;
   uint32_t state;
   {
      zu_cg_mutex_guard lock(cg);
      ZU_LOG_DEBUG(200, "cg %s: processing LI CTL msg with marker %d (%s), cg state %d",
                   cg->cg_uuid_str, static_cast<int>(marker), zu_li_marker_to_str(marker),
                   static_cast<int>(cg->cg_current_state));
      cg_marker = apply_marker_locked(cg, cg->svd_ctxt[checked->svd_index], marker, data);
      state = cg->cg_current_state;
   }
   processed(cg, rec, checked, has_data);
   ZU_LOG_DEBUG(200, "cg %s: cg marker %d, cg state %d", cg->cg_uuid_str,
                static_cast<int>(cg_marker), static_cast<int>(state));
   return cg_marker;
}

void zu_process_li_sync_stats(zu_cg_t *cg, zu_iomsg_t *rec, const zu_iomsg_t *checked)
{
   uint64_t pending;
   memcpy(&pending, zu_shm_addr(cg->shm_meta, checked->data_off), sizeof pending);
   cg->last_iomsg = rec;
   {
      zu_cg_mutex_guard lock(cg);
      ZU_LOG_DEBUG(176, "cg %s: processing LI sync stats msg, cg state %d", cg->cg_uuid_str,
                   static_cast<int>(cg->cg_current_state));
      if (cg->cg_current_state == ZU_CG_STATE_SYNC) {
         zu_ru_t *ru = cg->svd_ctxt[checked->svd_index];
         ru->svd_pending_sync_bytes = pending;
         ZU_LOG_DEBUG(177, "cg %s, svd_ndx %d: svd_total_sync_bytes %llu, svd_pending_sync_bytes "
                           "%llu",
                      cg->cg_uuid_str, static_cast<int>(ru->svd_ndx),
                      static_cast<unsigned long long>(ru->svd_total_sync_bytes),
                      static_cast<unsigned long long>(pending));
      }
   }
   processed(cg, rec, checked, true);
}
