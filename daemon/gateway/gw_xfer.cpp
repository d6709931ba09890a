// Moving a CG's ring records to its gateway and reading what the gateway
// sends back: IO messages sent straight from the ring without blocking and
// resumed where they stopped, the walk over the ring, the gateway's messages
// and its cumulative packet acknowledgements.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/debug.h"
#include "common/shmem/ring.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cg/cg_state.h"
#include "daemon/gateway/gw_link.h"
#include "daemon/gateway/gw_msg_codec.h"
#include "daemon/gateway/gw_parts.h"
#include "daemon/gateway/gw_transport.h"

namespace {

using ul = unsigned long;
using ull = unsigned long long;

void set_valid(zu_cg_t *cg, uint32_t value)
{
   zu_cg_mutex_guard lock(cg);
   cg->valid = value;
}

uint64_t record_offset(const zu_shm_meta_t *meta, const zu_iomsg_t *rec)
{
   return static_cast<uint64_t>(reinterpret_cast<const char *>(rec) -
                                reinterpret_cast<const char *>(meta));
}

bool is_write(uint32_t flags)
{
   return (flags & (ZU_IOMSG_MARKER | ZU_IOMSG_SYNC_STATS)) == 0;
}

// The link would block: make sure a writable poll wakes the worker.  False
// when it could not be added.
bool poll_writable(zu_cg_t *cg)
{
   zu_cg_mutex_guard lock(cg);
   ZU_LOG_DEBUG(37, "cg %s: GW stream is full, gw_wrt_poll %p", cg->cg_uuid_str,
                static_cast<void *>(cg->gw_wrt_poll));
   if (cg->gw_wrt_poll != nullptr) {
      return true;
   }
   const int fd = cg->gw_config->gw_sock;
   ZU_LOG_DEBUG(38, "cg %s: adding GW socket fd %d for polling", cg->cg_uuid_str, fd);
   VMIOF_PollHandle h = nullptr;
   if (VMIOF_PollAdd(fd, VMIOF_POLL_WRITE, zu_gw_wrt_poll_handler, cg, &h) != VMIOF_SUCCESS) {
      ZU_LOG_ERR("cg %s: failed to add GW socket fd %d", cg->cg_uuid_str, fd);
      cg->gw_wrt_poll = nullptr;
      return false;
   }
   cg->gw_wrt_poll = h;
   ZU_LOG_DEBUG(40, "cg %s: returning EAGAIN", cg->cg_uuid_str);
   return true;
}

// Nothing to read: make sure a readable poll wakes the worker.
void poll_readable(zu_cg_t *cg)
{
   zu_cg_mutex_guard lock(cg);
   if (cg->gw_rd_poll != nullptr) {
      return;
   }
   const int fd = cg->gw_config->gw_sock;
   ZU_LOG_DEBUG(33, "cg %s: adding gateway sock fd %d for polling", cg->cg_uuid_str, fd);
   VMIOF_PollHandle h = nullptr;
   if (VMIOF_PollAdd(fd, VMIOF_POLL_READ, zu_gw_poll_handler, cg, &h) != VMIOF_SUCCESS) {
      ZU_LOG_ERR("cg %s: failed to add gateway sock fd %d for polling", cg->cg_uuid_str, fd);
      h = nullptr;
   }
   cg->gw_rd_poll = h;
}

// The link's silence as its timer has counted it.
uint32_t inactive_time(zu_cg_t *cg)
{
   zu_cg_mutex_guard lock(cg);
   return cg->gw_inactive_time;
}

// One of the daemon's own profile records, with DEBUG-202 or 203 on.
void profile(zu_cg_t *cg, const char *name, uint64_t value)
{
   zu_li_profile_rec_t rec;
   zu_gw_profile_rec(&rec, name, value);
   add_gw_profile_data(cg, &rec);
}

enum class next { read_on, stop };

// Reads and drops n bytes of elements the daemon does not use.  False when
// the link failed.
bool skip_elements(zu_cg_t *cg, uint64_t n)
{
   uint8_t buf[ZU_GW_REPLY_BUF_LEN];
   return n == 0 ||
          zu_recv_msg_ex(cg, buf, static_cast<int32_t>(n), 1, zu_deadline_in(zu_gw_io_timeout_s)) ==
             ZU_XFER_OK;
}

// A persist-id acknowledgement (type 8 or 9).
next on_persist_ack(zu_cg_t *cg, const zu_gw_msg_hdr &hdr, int *more)
{
   const bool source = hdr.messagetype == ZU_GW_MSG_SOURCE_PERSIST_ID;
   const char *which = source ? "source" : "target";
   if (hdr.length == 0) {
      return next::read_on;
   }
   if (hdr.length > ZU_GW_PERSIST_ACK_MAX_LEN) {
      ZU_LOG_ERR("cg %s: invalid %s_persist_id ack received, ack_buf.length %d", cg->cg_uuid_str,
                 which, static_cast<int>(hdr.length > INT32_MAX ? INT32_MAX : hdr.length));
      zu_gw_link_lost(cg, more);
      return next::stop;
   }
   uint8_t payload[ZU_GW_PERSIST_ACK_MAX_LEN];
   if (zu_recv_msg_ex(cg, payload, static_cast<int32_t>(hdr.length), 1,
                      zu_deadline_in(zu_gw_io_timeout_s)) != ZU_XFER_OK) {
      ZU_LOG_ERR("cg %s: failed to recv %s persist id from gateway", cg->cg_uuid_str, which);
      zu_gw_link_lost(cg, more);
      return next::stop;
   }
   uint32_t id = 0;
   const bool has_id = zu_gw_persist_ack_id(payload, hdr.length, &id) == 0;
   if (zu_gw_persist_ack(cg, hdr.messagetype, has_id, id)) {
      *more = 1;
      return next::stop;
   }
   return next::read_on;
}

// One message whose header has been read.
next on_message(zu_cg_t *cg, const zu_gw_msg_hdr &hdr, int *more)
{
   const uint32_t type = hdr.messagetype;
   if (type == ZU_GW_MSG_SOURCE_PERSIST_ID || type == ZU_GW_MSG_TARGET_PERSIST_ID) {
      return on_persist_ack(cg, hdr, more);
   }
   // Only persist-id acknowledgements carry elements.  Any others are read
   // and dropped, so that the next header is read where it begins; more than
   // the reading buffer holds is a broken gateway.
   if (!zu_gw_hdr_fits(&hdr, ZU_GW_REPLY_BUF_LEN)) {
      ZU_LOG_ERR("cg %s: gateway msg type 0x%x announces %llu bytes of elements, more than %d",
                 cg->cg_uuid_str, type, static_cast<ull>(hdr.length),
                 ZU_GW_REPLY_BUF_LEN - ZU_GW_MSG_HDR_LEN);
      zu_gw_link_lost(cg, more);
      return next::stop;
   }
   if (!skip_elements(cg, hdr.length)) {
      ZU_LOG_ERR("cg %s: gateway socket closed", cg->cg_uuid_str);
      zu_gw_link_lost(cg, more);
      return next::stop;
   }
   switch (type) {
   case ZU_GW_MSG_IO:
      ZU_LOG_DEBUG(29, "cg %s: received pkt ack from gateway with packetid %lu", cg->cg_uuid_str,
                   static_cast<unsigned long>(hdr.seqno));
      if (zu_handle_gw_pkt_ack(cg, &hdr) != 0) {
         zu_gw_link_lost(cg, more);
         return next::stop;
      }
      return next::read_on;
   case ZU_GW_MSG_MARKER:
      ZU_LOG_DEBUG(30, "cg %s: received MARKER ack with packetid %lu", cg->cg_uuid_str,
                   static_cast<unsigned long>(hdr.seqno));
      return next::read_on;
   case ZU_GW_MSG_FLOW_CONTROL:
      ZU_LOG_INFO("cg %s: received flow control from gateway", cg->cg_uuid_str);
      zu_cg_state_update(cg, ZU_CG_EVENT_GW_FLOW_CONTROL);
      // The LIs are due TRACK_ON: the next pass sends it.
      *more = 1;
      return next::read_on;
   case ZU_GW_MSG_US_ACK:
      zu_gw_us_ack(cg);
      *more = 1;
      return next::stop;
   case ZU_GW_MSG_HB:
      ZU_LOG_DEBUG(31, "cg %s: HB from gateway", cg->cg_uuid_str);
      return next::read_on;
   case ZU_GW_MSG_STATS:
   case ZU_GW_MSG_PROFILE:
      ZU_LOG_DEBUG(174, "cg %s: received STATS ack", cg->cg_uuid_str);
      return next::read_on;
   default:
      ZU_LOG_ERR("cg %s: invalid msg from gateway 0x%x", cg->cg_uuid_str, type);
      return next::read_on;
   }
}

// The record after the last one handled, or the oldest; *broken when the
// VM process has overwritten the ring's positions.
zu_iomsg_t *next_record(zu_cg_t *cg, bool *broken)
{
   return cg->last_iomsg != nullptr
             ? zu_hdr_queue_next_in(cg->shm_meta, cg->shm_sz, cg->last_iomsg, broken)
             : zu_hdr_queue_first_in(cg->shm_meta, cg->shm_sz, broken);
}

// A write record that passed the checks: statistics when due, the queued
// profile records, then its IO message.
int transfer_write(zu_cg_t *cg, zu_iomsg_t *rec, const zu_iomsg_t &snap, int *more)
{
   bool stats;
   {
      zu_cg_mutex_guard lock(cg);
      stats = cg->cg_current_state == ZU_CG_STATE_SYNC && cg->gw_stats_due != 0;
      if (stats) {
         cg->gw_stats_due = 0;
      }
   }
   // A control message that did not go out whole leaves the stream out of
   // step: the link is of no further use.
   if (stats && zu_send_stats_to_gw(cg) != 0) {
      zu_gw_link_lost(cg, more);
      return -1;
   }
   zu_li_profile_rec_t recs[2];
   int n = 0;
   if (zu_msg_on(202)) {
      zu_gw_profile_rec(&recs[n++], "zu_io_2_gw_ts", snap.sector);
      zu_gw_profile_rec(&recs[n++], "zu_seq_number", snap.seqno);
   }
   if (zu_send_profile_data_to_gw(cg, recs, n) != 0) {
      zu_gw_link_lost(cg, more);
      return -1;
   }
   return zu_send_data_to_gw(cg, rec, &snap, more);
}

// How many records, from the oldest on, the walk has handled: through
// last_iomsg, or none when that record is no longer in the ring.
uint64_t handled_records(const zu_cg_t *cg, zu_shm_meta_t *meta, zu_iomsg_t *first)
{
   const uint64_t span = zu_shmem_hdr_ring_len(cg->shm_sz);
   if (cg->last_iomsg == nullptr || span == 0) {
      return 0;
   }
   const uint64_t head = record_offset(meta, first);
   auto dist = [&](uint64_t off) { return (off + span - head) % span; };
   const uint64_t tail =
      std::atomic_ref<uint64_t>(meta->hdrq.tail).load(std::memory_order_acquire);
   const uint64_t last = dist(record_offset(meta, cg->last_iomsg));
   return last < dist(tail) ? last / sizeof(zu_iomsg_t) + 1 : 0;
}

// A release the ring refused: its records no longer follow its own order
// (the VM's process wrote over them), and every later release would be
// refused the same way.  Logged once; the caller drops the link, which
// pauses the CG until the ring is flushed.
void ring_broken(const zu_cg_t *cg, const zu_iomsg_t *rec)
{
   ZU_LOG_ERR("cg %s: the ring refused to release record seqno %lu (data at %lu, %lu bytes), "
              "dropping the gateway link",
              cg->cg_uuid_str, static_cast<ul>(rec->seqno), static_cast<ul>(rec->data_off),
              static_cast<ul>(rec->datalen));
}

// Removes the oldest record, the one at the ring's head.  False when the ring
// refused (logged).
bool dequeue_oldest(zu_cg_t *cg, zu_shm_meta_t *meta, zu_iomsg_t *r)
{
   const uint32_t flags = zu_iomsg_flags(r);
   if (flags & ZU_IOMSG_MARKER) {
      ZU_LOG_INFO("cg %s: removing msg with marker %d", cg->cg_uuid_str,
                  static_cast<int>(r->marker));
   } else if (flags & ZU_IOMSG_SYNC_STATS) {
      ZU_LOG_DEBUG(178, "cg %s: removing sync stats msg", cg->cg_uuid_str);
   }
   if (zu_dequeue_io(meta, r) != 0) {
      ring_broken(cg, r);
      return false;
   }
   return true;
}

} // namespace

int zu_send_data_to_gw(zu_cg_t *cg, zu_iomsg_t *rec, const zu_iomsg_t *checked, int *more)
{
   const zu_iomsg_t &snap = *checked;
   ZU_LOG_DEBUG(41, "cg %s: sending data to gateway, seqno %lu, len %lu", cg->cg_uuid_str,
                static_cast<unsigned long>(snap.seqno), static_cast<unsigned long>(snap.datalen));
   const zu_ru_t *ru = cg->svd_ctxt[snap.svd_index];
   const void *data = zu_shm_addr(cg->shm_meta, snap.data_off);
   if (zu_gw_build_io(&cg->gw_msg_ctx, cg->gw_msg_buf, sizeof cg->gw_msg_buf, snap.seqno,
                      &ru->ru_uuid, snap.sector, data, snap.datalen) != 0) {
      ZU_LOG_ERR("cg %s: failed to build IO message, seqno %lu", cg->cg_uuid_str,
                 static_cast<unsigned long>(snap.seqno));
      zu_gw_link_lost(cg, more);
      return -1;
   }
   cg->last_iomsg = rec;
   cg->send_idx = 0;
   cg->last_io_seqno = snap.seqno;
   uint32_t n = 0;
   uint64_t len = 0;
   for (const uint8_t *p; n < ZU_GW_SEND_PIECES - 1 &&
                          (p = zu_get_msg_nw_stream(&cg->gw_msg_ctx, &len)) != nullptr;
        n++) {
      cg->send_buf[n] = p;
      cg->send_len[n] = len;
      cg->send_done[n] = 0;
   }
   cg->send_buf[n] = nullptr;
   set_valid(cg, 1);
   int r = zu_send_data_to_gw_low_level(cg, more);
   ZU_LOG_DEBUG(42, "cg %s: send ret %d", cg->cg_uuid_str, r);
   return r;
}

int zu_send_data_to_gw_low_level(zu_cg_t *cg, int *more)
{
   ZU_LOG_DEBUG(35, "cg %s: called", cg->cg_uuid_str);
   if (cg->valid != 1) {
      ZU_LOG_ERR_ASSERT();
      return 0;
   }
   while (cg->send_idx < ZU_GW_SEND_PIECES && cg->send_buf[cg->send_idx] != nullptr) {
      const uint32_t i = cg->send_idx;
      const uint64_t left = cg->send_len[i] - cg->send_done[i];
      const int32_t chunk = left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
      int32_t sent = 0;
      int r = zu_noblock_send_msg_ex(cg, cg->send_buf[i] + cg->send_done[i], chunk, &sent);
      if (sent > 0) {
         cg->send_done[i] += static_cast<uint64_t>(sent);
      }
      ZU_LOG_DEBUG(36,
                   "cg %s: IO seqno %lu, data_len %lu, cur_buf = %d, sent data %lu out of %lu, "
                   "ret = %d",
                   cg->cg_uuid_str, static_cast<unsigned long>(cg->last_io_seqno),
                   static_cast<unsigned long>(cg->send_len[i]), static_cast<int>(i),
                   static_cast<unsigned long>(cg->send_done[i]),
                   static_cast<unsigned long>(cg->send_len[i]), r);
      if (zu_msg_on(203)) {
         char name[ZU_LI_PROFILE_NAME_LEN];
         snprintf(name, sizeof name, "%s#%lu#%lu", "zu_send_data_to_gw_low_level",
                  static_cast<unsigned long>(cg->last_io_seqno),
                  static_cast<unsigned long>(cg->send_len[i]));
         profile(cg, name, static_cast<uint64_t>(sent > 0 ? sent : 0));
      }
      if (cg->send_done[i] == cg->send_len[i]) {
         cg->send_idx++;
         continue;
      }
      if (r == ZU_XFER_OK) {
         continue;
      }
      if (r == ZU_XFER_AGAIN && poll_writable(cg)) {
         return ZU_XFER_AGAIN;
      }
      ZU_LOG_WARN("cg %s: returning ERROR", cg->cg_uuid_str);
      zu_gw_link_lost(cg, more);
      return -1;
   }
   // The message is on the link: its data area goes back to the ring; the
   // record stays until the gateway acknowledges it.
   zu_iomsg_t *rec = cg->last_iomsg;
   if (rec != nullptr && rec->data_off != 0 && zu_queue_release_data(cg->shm_meta, rec) != 0) {
      ring_broken(cg, rec);
      zu_gw_link_lost(cg, more);
      return -1;
   }
   cg->send_idx = 0;
   set_valid(cg, 0);
   ZU_LOG_DEBUG(39, "cg %s: returning SUCCESS", cg->cg_uuid_str);
   return 0;
}

int zu_transfer_data_to_gw(zu_cg_t *cg, int stopping, int *more)
{
   if (cg->valid != 0) {
      int r = zu_send_data_to_gw_low_level(cg, more);
      if (r != 0) {
         return r;
      }
   }
   if (stopping != 0) {
      return ZU_XFER_AGAIN;
   }
   ZU_LOG_DEBUG(43, "cg %s: sending data to gateway from shared memory", cg->cg_uuid_str);
   if (cg->shm_meta == nullptr) {
      return 0;
   }
   // The gateway's messages are read only between calls, and its silence is
   // counted meanwhile: a walk still going when the link's timer ticks ends
   // there, so that what the gateway sent while the worker was sending is
   // read long before the count reaches the timeout, however slowly the
   // records go.
   const uint32_t silence = inactive_time(cg);
   for (int handled = 0; handled < ZU_GW_XFER_BATCH; handled++) {
      bool broken = false;
      zu_iomsg_t *rec = next_record(cg, &broken);
      if (broken) {
         zu_gw_link_lost(cg, more);
         return -1;
      }
      if (rec == nullptr || !zu_iomsg_is_ready(rec)) {
         ZU_LOG_DEBUG(44, "cg %s: no data to send to gateway right now", cg->cg_uuid_str);
         // A persist id whose switch markers were walked before every LI had
         // answered the switch goes now, not only after some later record:
         // an idle VM must not hold it back.
         return zu_gw_persist_step(cg, more) == 0 ? 0 : -1;
      }
      // Checked and used as read once: the producer's process may write the
      // ring meanwhile.
      zu_iomsg_t snap = *rec;
      snap.flags = zu_iomsg_flags(rec);
      if (zu_gw_check_record(cg, &snap) != 0) {
         zu_gw_link_lost(cg, more);
         return -1;
      }
      if (snap.flags & (ZU_IOMSG_MARKER | ZU_IOMSG_SYNC_STATS)) {
         uint32_t marker = 0;
         if (snap.flags & ZU_IOMSG_MARKER) {
            marker = zu_process_li_marker(cg, rec, &snap);
         } else {
            zu_process_li_sync_stats(cg, rec, &snap);
         }
         // Handling the record gave its data back to the ring.
         if (snap.data_off != 0 && rec->data_off != 0) {
            ring_broken(cg, &snap);
            zu_gw_link_lost(cg, more);
            return -1;
         }
         if (marker != 0) {
            ZU_LOG_INFO("cg %s: sending marker %d (%s)to GW", cg->cg_uuid_str,
                        static_cast<int>(marker), zu_cg_marker_to_str(marker));
            if (zu_send_marker_to_gw(cg, marker, more) != 0) {
               ZU_LOG_ERR("cg %s: failed to send marker %d (%s) to GW", cg->cg_uuid_str,
                          static_cast<int>(marker), zu_cg_marker_to_str(marker));
               return -1;
            }
         }
      } else {
         int r = transfer_write(cg, rec, snap, more);
         if (r != 0) {
            return r;
         }
      }
      if (zu_gw_persist_step(cg, more) != 0) {
         return -1;
      }
      if (inactive_time(cg) != silence) {
         break;
      }
   }
   *more = 1;
   return ZU_XFER_AGAIN;
}

int zu_handle_gw_pkt_ack(zu_cg_t *cg, const zu_gw_msg_hdr *hdr)
{
   const uint64_t ack = hdr->seqno;
   if (zu_msg_on(202)) {
      profile(cg, "zu_gw_acked_seqno_ts", ack);
   }
   zu_shm_meta_t *meta = cg->shm_meta;
   // Positions the VM process overwrote: the caller drops the link.
   bool broken = false;
   zu_iomsg_t *first =
      meta != nullptr ? zu_hdr_queue_first_in(meta, cg->shm_sz, &broken) : nullptr;
   if (broken) {
      return -1;
   }
   if (first == nullptr) {
      ZU_LOG_ERR("cg %s: no iomsg in shared memory to delete", cg->cg_uuid_str);
      return 0;
   }
   // Only what the walk has handled is looked at: the records from the
   // oldest through the last one handled, without a write still in flight.
   uint64_t handled = handled_records(cg, meta, first);
   const zu_iomsg_t *in_flight = cg->valid != 0 ? cg->last_iomsg : nullptr;

   // Processed markers and statistics at the front go whatever the
   // acknowledgement names.
   while (handled > 0 && first != in_flight &&
          (zu_iomsg_flags(first) & ZU_IOMSG_PROCESSED) != 0) {
      if (!dequeue_oldest(cg, meta, first)) {
         return -1;
      }
      handled--;
      first = zu_hdr_queue_first_in(meta, cg->shm_sz, &broken);
      if (broken) {
         return -1;
      }
      if (first == nullptr) {
         ZU_LOG_ERR("cg %s: no iomsg in shared memory to delete", cg->cg_uuid_str);
         return 0;
      }
   }
   ZU_LOG_DEBUG(25, "cg %s: ack seqno %lu, curr iomsg seqno %lu", cg->cg_uuid_str,
                static_cast<unsigned long>(ack), static_cast<unsigned long>(first->seqno));

   // Only a write that went out whole and is not yet acknowledged can be
   // acknowledged.  Nothing more is released before the match is found: a
   // gateway that acknowledges twice, late or out of turn loses nothing.
   zu_iomsg_t *match = nullptr;
   uint64_t skipped = 0;
   uint64_t first_skipped = 0;
   uint64_t n = 0;
   for (zu_iomsg_t *r = first; r != nullptr && n < handled && r != in_flight;
        r = zu_hdr_queue_next_in(meta, cg->shm_sz, r, &broken), n++) {
      if (!is_write(zu_iomsg_flags(r))) {
         continue;
      }
      if (r->seqno == ack) {
         match = r;
         break;
      }
      if (skipped++ == 0) {
         first_skipped = r->seqno;
      }
   }
   if (broken) {
      return -1;
   }
   if (match == nullptr) {
      ZU_LOG_ERR("cg %s: unexpected gw ack packetid %lu ignoring...", cg->cg_uuid_str,
                 static_cast<unsigned long>(ack));
      return 0;
   }
   if (skipped != 0) {
      // Once per acknowledgement, however many writes it covers.
      ZU_LOG_ERR("cg %s: hdrq seqno %lu ack packetid %lu", cg->cg_uuid_str,
                 static_cast<unsigned long>(first_skipped), static_cast<unsigned long>(ack));
   }
   // The match was the (n+1)th record from the oldest: releasing the oldest
   // that many times reaches it, unless the VM's process wrote over the ring
   // meanwhile, which must not keep this loop going round it.
   bool reached = false;
   uint64_t left = n + 1;
   for (zu_iomsg_t *r = first; r != nullptr && left > 0;
        r = zu_hdr_queue_first_in(meta, cg->shm_sz, &broken), left--) {
      const bool last = r == match;
      if (!dequeue_oldest(cg, meta, r)) {
         return -1;
      }
      if (last) {
         reached = true;
         break;
      }
   }
   if (broken) {
      return -1;
   }
   if (!reached) {
      ZU_LOG_ERR("cg %s: the ring changed under the acknowledgement of packetid %lu, dropping "
                 "the gateway link",
                 cg->cg_uuid_str, static_cast<unsigned long>(ack));
      return -1;
   }
   if (zu_msg_on(202)) {
      profile(cg, "zu_io_del_from_shm_ts", ack);
   }
   return 0;
}

int zu_gw_recv_msg(zu_cg_t *cg, int *more)
{
   for (;;) {
      ZU_LOG_DEBUG(26, "cg %s: reading ack/hb from gateway", cg->cg_uuid_str);
      zu_gw_msg_hdr hdr;
      auto *p = reinterpret_cast<uint8_t *>(&hdr);
      // Nothing waiting ends the reading; a header that has begun is
      // finished within the budget.
      int r = zu_recv_msg_ex(cg, p, 1, 0, zu_deadline_in(0));
      if (r == ZU_XFER_AGAIN) {
         ZU_LOG_DEBUG(32, "cg %s: no msg to read from gateway right now", cg->cg_uuid_str);
         poll_readable(cg);
         return 0;
      }
      if (r == ZU_XFER_OK) {
         r = zu_recv_msg_ex(cg, p + 1, ZU_GW_MSG_HDR_LEN - 1, 1,
                            zu_deadline_in(zu_gw_io_timeout_s));
      }
      if (r != ZU_XFER_OK) {
         ZU_LOG_ERR("cg %s: gateway socket closed", cg->cg_uuid_str);
         zu_gw_link_lost(cg, more);
         return 0;
      }
      {
         zu_cg_mutex_guard lock(cg);
         cg->gw_inactive_time = 0;
      }
      if (on_message(cg, hdr, more) == next::stop) {
         return 0;
      }
   }
}
