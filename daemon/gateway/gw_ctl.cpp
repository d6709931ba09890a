// The control messages of the gateway link: CG markers and the flush marker
// with its wait, sync statistics, heartbeats and persist ids.  Each is built
// in blocks of the daemon heap and written whole with the link's blocking
// send, within a budget: a gateway that stops reading drops the link rather
// than hold the CG's worker.
#include <cstring>

#include "common/debug.h"
#include "daemon/cg/cg_list.h"
#include "daemon/daemon.h"
#include "daemon/gateway/gw_link.h"
#include "daemon/gateway/gw_msg_codec.h"
#include "daemon/gateway/gw_parts.h"
#include "daemon/gateway/gw_transport.h"

namespace {

using ull = unsigned long long;

// Builds a message with build(ctx, buf, capacity) in blocks of the daemon
// heap and sends it.  0, or -1 (logged by the caller, or here for memory).
template <typename Build>
int send_ctl(zu_cg_t *cg, Build build)
{
   // Two zeroed heap blocks are taken: one for the message context and one of ZU_GW_CTL_BUF_LEN
   // bytes for the message itself. Both are freed when msg goes out of scope, which is after
   // zu_gw_send_msg has written every piece.
   zu_gw_heap_msg msg(cg, ZU_GW_CTL_BUF_LEN);
   // If either block could not be allocated, the zu_gw_heap_msg constructor has already logged
   // which one, so nothing more is logged here.
   if (!msg.ok()) {
      return -1;
   }
   zu_gw_msg_ctx *ctx = msg.ctx();
   if (build(ctx, msg.buf(), ZU_GW_CTL_BUF_LEN) != 0) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   return zu_gw_send_msg(cg, ctx);
}

// The units' sync byte counts summed, each unit logged at `debug_id` (0:
// INFO); end markers then zero them.  Under cg_mutex.
void sum_sync_bytes_locked(zu_cg_t *cg, int debug_id, uint64_t *total, uint64_t *pending)
{
   *total = 0;
   *pending = 0;
   // Slots holding no unit are skipped, so the sums cover present units only. For example, two
   // units with totals 100 and 50 give *total 150.
   for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr) {
         continue;
      }
      // zu_send_marker passes 0, so a marker send logs each unit at INFO. zu_send_stats_to_gw
      // passes 198, so its per-unit lines go to debug output; the totals line is logged at INFO
      // either way.
      if (debug_id == 0) {
         ZU_LOG_INFO("cg %s, svd_ndx %d: svd_total_sync_bytes %llu, svd_pending_sync_bytes %llu",
                     cg->cg_uuid_str, static_cast<int>(i),
                     static_cast<ull>(ru->svd_total_sync_bytes),
                     static_cast<ull>(ru->svd_pending_sync_bytes));
      } else {
         ZU_LOG_DEBUG(198,
                      "cg %s, svd_ndx %d: svd_total_sync_bytes %llu, svd_pending_sync_bytes %llu",
                      cg->cg_uuid_str, static_cast<int>(i),
                      static_cast<ull>(ru->svd_total_sync_bytes),
                      static_cast<ull>(ru->svd_pending_sync_bytes));
      }
      *total += ru->svd_total_sync_bytes;
      *pending += ru->svd_pending_sync_bytes;
   }
   ZU_LOG_INFO("cg %s: total_sync_bytes %llu, pending_sync_bytes %llu", cg->cg_uuid_str,
               static_cast<ull>(*total), static_cast<ull>(*pending));
}

} // namespace

// A size of 0 allocates nothing and leaves p null. Any block that is allocated is zeroed, so a
// context starts with every field 0.
zu_heap_block::zu_heap_block(size_t size)
   : p(size != 0 ? VMIOF_HeapAllocate(zu_daemon_heap_handle, size) : nullptr)
{
   if (p != nullptr) {
      memset(p, 0, size);
   }
}

// The message buffer is requested only when the context block exists. Otherwise ostream gets size
// 0 and stays null without allocating, and only the first failure is logged.
zu_gw_heap_msg::zu_gw_heap_msg(const zu_cg_t *cg, uint64_t capacity)
   : pmsg(sizeof(zu_gw_msg_ctx)), ostream(pmsg.p != nullptr ? capacity : 0)
{
   if (pmsg.p == nullptr) {
      ZU_LOG_ERR("cg %s: failed to allocate memory for pmsg", cg->cg_uuid_str);
   } else if (ostream.p == nullptr) {
      ZU_LOG_ERR("cg %s: failed to allocate memory for ostream", cg->cg_uuid_str);
   }
}

// Only a block that was actually allocated is returned to the daemon heap.
zu_heap_block::~zu_heap_block()
{
   if (p != nullptr) {
      VMIOF_HeapFree(zu_daemon_heap_handle, p);
   }
}

int zu_gw_send_msg(zu_cg_t *cg, zu_gw_msg_ctx *ctx)
{
   uint32_t in_flight;
   {
      zu_cg_mutex_guard lock(cg);
      // A non-zero valid marks an IO message whose pieces are not all written yet. Sending now
      // would put control bytes in the middle of that message on the stream.
      in_flight = cg->valid;
   }
   if (in_flight != 0) {
      ZU_LOG_ERR("cg %s: gateway message not sent, an IO message is partly sent",
                 cg->cg_uuid_str);
      return -1;
   }
   // Rewinding makes the first piece start at the header again, even if the context was walked
   // before.
   zu_init_msg_context(ctx);
   uint64_t len = 0;
   // One budget for the whole message, whatever its pieces.
   const zu_deadline_t deadline = zu_deadline_in(zu_gw_io_timeout_s);
   // Each piece is either a run of header plus inline elements or the data of one by-reference
   // element. A control message made only of inline elements goes out as a single piece.
   for (const uint8_t *p; (p = zu_get_msg_nw_stream(ctx, &len)) != nullptr;) {
      // Any transfer result other than OK ends the send with -1. Pieces already written stay on
      // the link, so callers such as zu_send_marker_to_gw treat the failure as a lost link.
      if (zu_send_msg_ex(cg, p, static_cast<int32_t>(len), deadline) != ZU_XFER_OK) {
         return -1;
      }
   }
   return 0;
}

int zu_send_marker(zu_cg_t *cg, uint32_t marker, uint64_t seqno)
{
   ZU_LOG_INFO("cg %s: sending marker %d to gateway", cg->cg_uuid_str, static_cast<int>(marker));
   uint64_t total = 0;
   uint64_t pending = 0;
   // Summing and resetting happen under one hold of cg_mutex, so no unit's counters change between
   // the values reported and their reset. The end markers zero the counters so the next sync
   // counts from 0.
   if (zu_cg_marker_is_sync(marker)) {
      zu_cg_mutex_guard lock(cg);
      sum_sync_bytes_locked(cg, 0, &total, &pending);
      if (marker == CG_FULL_SYNC_END || marker == CG_DRL_SYNC_END) {
         for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
            if (zu_ru_t *ru = cg->svd_ctxt[i]) {
               ru->svd_total_sync_bytes = 0;
               ru->svd_pending_sync_bytes = 0;
            }
         }
      }
   }
   // cg_mutex is released before this blocking send. The lambda captures by reference only values
   // that are already fixed.
   int r = send_ctl(cg, [&](zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t cap) {
      return zu_gw_build_marker(ctx, buf, cap, marker, seqno, total, pending);
   });
   if (r != 0) {
      ZU_LOG_ERR("cg %s: failed to send marker %d msg to gateway", cg->cg_uuid_str,
                 static_cast<int>(marker));
      return -1;
   }
   ZU_LOG_INFO("cg %s: marker %d send successful", cg->cg_uuid_str, static_cast<int>(marker));
   return 0;
}

int zu_send_marker_to_gw(zu_cg_t *cg, uint32_t marker, int *more)
{
   if (zu_send_marker(cg, marker, 0) == 0) {
      return 0;
   }
   ZU_LOG_INFO("cg %s: gateway sock closed", cg->cg_uuid_str);
   // A failed marker send is handled as the loss of the link, and *more is handed on to
   // zu_gw_link_lost.
   zu_gw_link_lost(cg, more);
   return -1;
}

int zu_send_flush_marker(zu_cg_t *cg)
{
   ZU_LOG_INFO("cg %s: sending FLUSH marker to gateway", cg->cg_uuid_str);
   // The flush seqno is the next IO seqno, with 0 skipped because a marker's seqno 0 carries no
   // flush seqno. For example, 41 gives 42, and UINT64_MAX wraps to 0 and becomes 1.
   const uint64_t flush = cg->last_io_seqno + 1 != 0 ? cg->last_io_seqno + 1 : 1;
   if (zu_send_marker(cg, REPLICATION_FLUSH, flush) != 0) {
      return -1;
   }
   ZU_LOG_INFO("cg %s: waiting for the ack for FLUSH marker, seqno %lu", cg->cg_uuid_str,
               static_cast<unsigned long>(flush));
   // The wait for the acknowledgement has its own budget, separate from the one used for the send.
   const zu_deadline_t deadline = zu_deadline_in(zu_gw_flush_timeout_s);
   // Reads until the marker's acknowledgement; anything else is dropped.
   int r = ZU_XFER_OK;
   for (;;) {
      zu_gw_msg_hdr hdr;
      r = zu_recv_msg_ex(cg, &hdr, sizeof hdr, 1, deadline);
      if (r != ZU_XFER_OK) {
         break;
      }
      // Only a MARKER message carrying this exact seqno counts as the acknowledgement.
      // Acknowledgements of earlier markers and every other message are consumed and dropped.
      if (hdr.messagetype == ZU_GW_MSG_MARKER && hdr.seqno == flush) {
         ZU_LOG_INFO("cg %s: received ack from GW, FLUSH marker send completed", cg->cg_uuid_str);
         return 0;
      }
      ZU_LOG_DEBUG(187, "cg %s: recvd msg from GW, type %d, seqno %lu, length %lu",
                   cg->cg_uuid_str, static_cast<int>(hdr.messagetype),
                   static_cast<unsigned long>(hdr.seqno), static_cast<unsigned long>(hdr.length));
      // The body of a dropped message is read away in chunks of up to 128 bytes, so the next read
      // starts on a header. For example, a length of 300 is read as 128, 128 and 44.
      uint8_t junk[128];
      for (uint64_t left = hdr.length; left > 0 && r == ZU_XFER_OK;) {
         const int32_t n = left < sizeof junk ? static_cast<int32_t>(left) : sizeof junk;
         r = zu_recv_msg_ex(cg, junk, n, 1, deadline);
         left -= static_cast<uint64_t>(n);
      }
      if (r != ZU_XFER_OK) {
         break;
      }
   }
   // ZU_XFER_GONE means the gateway closed the socket. Any other result, such as the deadline
   // passing, is logged as a missing acknowledgement.
   if (r == ZU_XFER_GONE) {
      ZU_LOG_WARN("cg %s: gateway socket closed", cg->cg_uuid_str);
   } else {
      ZU_LOG_ERR("cg %s: unexpected ret %d, no ack for FLUSH marker seqno %lu within %d secs",
                 cg->cg_uuid_str, r, static_cast<unsigned long>(flush),
                 static_cast<int>(zu_gw_flush_timeout_s));
   }
   return -1;
}

int zu_send_stats_to_gw(zu_cg_t *cg)
{
   uint64_t total;
   uint64_t pending;
   {
      zu_cg_mutex_guard lock(cg);
      // Statistics are only summed here, never zeroed; only the sync end markers reset the
      // counters.
      sum_sync_bytes_locked(cg, 198, &total, &pending);
   }
   int r = send_ctl(cg, [&](zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t cap) {
      return zu_gw_build_stats(ctx, buf, cap, total, pending);
   });
   if (r != 0) {
      ZU_LOG_ERR("cg %s: failed to send sync stats to gateway", cg->cg_uuid_str);
      return -1;
   }
   ZU_LOG_DEBUG(198, "cg %s: sync stats send successful", cg->cg_uuid_str);
   return 0;
}

int zu_send_HB_to_gw(zu_cg_t *cg)
{
   int r = send_ctl(cg, [](zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t cap) {
      return zu_gw_build_bare(ctx, buf, cap, ZU_GW_MSG_HB, 0);
   });
   if (r != 0) {
      ZU_LOG_ERR("cg %s: failed to send HB to gateway", cg->cg_uuid_str);
      return -1;
   }
   ZU_LOG_INFO("cg %s: HB send successful", cg->cg_uuid_str);
   return 0;
}

int zu_send_persist_id_to_gw(zu_cg_t *cg, uint32_t type)
{
   uint32_t id;
   {
      zu_cg_mutex_guard lock(cg);
      // Any type other than ZU_GW_MSG_SOURCE_PERSIST_ID sends the target's persist id.
      id = type == ZU_GW_MSG_SOURCE_PERSIST_ID ? cg->source_persist.persist_id
                                               : cg->target_persist.persist_id;
   }
   int r = send_ctl(cg, [&](zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t cap) {
      return zu_gw_build_persist_id(ctx, buf, cap, type, id);
   });
   if (r != 0) {
      ZU_LOG_ERR("cg %s: failed to send persist_id to gateway", cg->cg_uuid_str);
      return -1;
   }
   return 0;
}
