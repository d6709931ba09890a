// The gateway link's control messages and the persist-id cycle, against a
// scripted gateway on loopback: persist-id acknowledgements and their
// lengths, the id sent with no ring record after the switch markers, US acks,
// sync markers and statistics, the flush marker and its wait, the budgets of
// blocking sends, and profile records.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "common/debug.h"
#include "daemon/cg/cg_state.h"
#include "daemon/li/li_exchange.h"
#include "tests/daemon/gw_fixture.h"

namespace zutest {
namespace {

using GwCtlTest = GwLinkTest;

// A whole message from its parts as GwClient::recv gives them.
std::vector<uint8_t> whole(const GwMsg &m)
{
   std::vector<uint8_t> out(sizeof m.hdr + m.elems.size());
   memcpy(out.data(), &m.hdr, sizeof m.hdr);
   memcpy(out.data() + sizeof m.hdr, m.elems.data(), m.elems.size());
   return out;
}

// The CG marker a marker message carries.
zu_gw_marker marker_of(const GwMsg &m)
{
   std::vector<uint8_t> bytes = whole(m);
   zu_gw_msg_ctx ctx;
   zu_gw_marker out{};
   EXPECT_EQ(zu_init_msg_from_ostream(&ctx, bytes.data(), bytes.size()), 0);
   EXPECT_EQ(zu_gw_parse_marker(&ctx, &out), 0);
   return out;
}

// The daemon's next message other than the heartbeats and statistics it
// sends on its own timers.
std::optional<GwMsg> next_sent(GwClient *gw, int timeout_ms = 5000)
{
   for (;;) {
      std::optional<GwMsg> m = gw->recv(timeout_ms);
      if (!m || (m->hdr.messagetype != ZU_GW_MSG_HB && m->hdr.messagetype != ZU_GW_MSG_STATS)) {
         return m;
      }
   }
}

// Every unit and the CG back at HANDSHAKE_DONE.
void handshake_done(zu_cg_t *cg)
{
   zu_cg_mutex_guard lock(cg);
   cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_HANDSHAKE_DONE;
   for (uint32_t i = 0; i < cg->n_rus; i++) {
      cg->svd_ctxt[i]->li_hshake_state = ZU_LI_HSTATE_HANDSHAKE_DONE;
   }
}

// A persist-id acknowledgement carries the id at payload offset 16 and is at
// most 24 bytes long: 24 is taken, 25 drops the link; a payload too short for
// an id, or another id, matches nothing and is dropped with a warning.
TEST_F(GwCtlTest, PersistIdAcknowledgementsAreCheckedBeforeUse)
{
   ASSERT_NE(make_cg(1), nullptr);
   struct Case {
      const char *name;
      uint32_t type;
      uint64_t length;
      uint32_t id;
      bool matched, dropped;
   };
   const Case cases[] = {
      {"source, 20 bytes", ZU_GW_MSG_SOURCE_PERSIST_ID, 20, 42, true, false},
      {"target, 24 bytes", ZU_GW_MSG_TARGET_PERSIST_ID, 24, 42, true, false},
      {"source, 25 bytes", ZU_GW_MSG_SOURCE_PERSIST_ID, 25, 42, false, true},
      {"target, 16 bytes", ZU_GW_MSG_TARGET_PERSIST_ID, 16, 42, false, false},
      {"source, another id", ZU_GW_MSG_SOURCE_PERSIST_ID, 20, 41, false, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      reconnect();
      const bool source = c.type == ZU_GW_MSG_SOURCE_PERSIST_ID;
      zu_persist_t zu_cg_t::*which = source ? &zu_cg_t::source_persist : &zu_cg_t::target_persist;
      under_mutex(cg_, [&] { return (cg_->*which) = {ZU_PERSIST_ID_ACKWAIT_ID, 42, 1}; });
      std::string payload(32, '\0');
      zu_gw_elem_hdr e = {c.type, 4};
      memcpy(&payload[0], &e, sizeof e);
      memcpy(&payload[16], &c.id, sizeof c.id);
      payload.resize(c.length);
      // A US ack behind it ends the reading where nothing else does.
      ASSERT_TRUE(gw_->send_raw(gw_header_bytes(c.type, 0, c.length) + payload +
                                gw_header_bytes(ZU_GW_MSG_US_ACK, 0, 0)));
      int more = 0;
      ASSERT_TRUE(eventually([&] {
         recv_gw(&more);
         return more != 0;
      }));
      const zu_persist_t p = under_mutex(cg_, [&] { return cg_->*which; });
      EXPECT_EQ(p.persist_id_state, static_cast<uint32_t>(c.matched ? ZU_PERSIST_ID_SEND_MAP_CLEAN
                                                                    : ZU_PERSIST_ID_ACKWAIT_ID));
      if (c.matched) {
         // The clean starts on every LI.
         EXPECT_EQ(under_mutex(cg_, [&] { return cg_->cg_plat_ctxt.cg_hshake_state; }),
                   static_cast<uint32_t>(source ? ZU_CG_HSTATE_SEND_SMAP_CLEAN
                                                : ZU_CG_HSTATE_SEND_TMAP_CLEAN));
      }
      EXPECT_EQ(link_state() == ZU_GW_CSTATE_READY2CONN, c.dropped);
      if (c.dropped) {
         EXPECT_TRUE(gw_->closed_by_peer());
      }
   }
   EXPECT_TRUE(log_.contains("ERR cg " + cg_text_id(1) +
                             ": invalid source_persist_id ack received, ack_buf.length 25"));
   EXPECT_TRUE(log_.contains("WARN cg " + cg_text_id(1) +
                             ": dropping ack for target persist_id 0, current persist_id 42"));
   EXPECT_TRUE(log_.contains("WARN cg " + cg_text_id(1) +
                             ": dropping ack for source persist_id 41, current persist_id 42"));
}

// The LIs put their switch markers into the ring before they answer the
// switch, so the transfer has walked the markers before the answers make the
// id due.  With no ring record after them the id still goes to the gateway;
// a unit that refused the switch does not hold it back.
TEST_F(GwCtlTest, ThePersistIdReachesTheGatewayWithNoRecordAfterTheSwitchMarkers)
{
   ASSERT_NE(make_cg(2), nullptr);
   ASSERT_EQ(connect(), 0);
   under_mutex(cg_, [&] {
      cg_->target_persist = {ZU_PERSIST_ID_SEND_MAP_SWITCH, 7, 1};
      cg_->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_ACKWAIT_TMAP_SWITCH;
      for (uint32_t i = 0; i < 2; i++) {
         cg_->svd_ctxt[i]->li_hshake_state = ZU_LI_HSTATE_ACKWAIT_TMAP_SWITCH;
      }
      return 0;
   });
   zu_li_map_switch_marker_data_t d{};
   d.map_switch = {7, 1};
   ASSERT_NE(seg_->put_marker(0, TMAP_SWITCH_DONE, &d), nullptr);
   EXPECT_EQ(transfer(), 0);
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->svd_ctxt[0]->tmap_done.persist_id; }), 7u);
   EXPECT_TRUE(gw_->recv_bytes(1, 100).empty());

   // The answers: LI 0 switched, LI 1 refused.
   ASSERT_EQ(zu_process_li_handshake_ack(cg_->svd_ctxt[0], ACK_TMAP_SWITCH), 0);
   ASSERT_EQ(zu_process_li_handshake_ack(cg_->svd_ctxt[1], NACK_TMAP_SWITCH), 0);
   ASSERT_EQ(under_mutex(cg_, [&] { return cg_->target_persist.persist_id_state; }),
             static_cast<uint32_t>(ZU_PERSIST_ID_SEND_ID_TO_GW));

   EXPECT_EQ(transfer(), 0);
   std::optional<GwMsg> m = gw_->recv();
   ASSERT_TRUE(m.has_value());
   EXPECT_EQ(m->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_TARGET_PERSIST_ID));
   std::vector<uint8_t> bytes = whole(*m);
   zu_gw_msg_ctx ctx;
   uint32_t id = 0;
   ASSERT_EQ(zu_init_msg_from_ostream(&ctx, bytes.data(), bytes.size()), 0);
   ASSERT_EQ(zu_gw_parse_persist_id(&ctx, &id), 0);
   EXPECT_EQ(id, 7u);
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->target_persist.persist_id_state; }),
             static_cast<uint32_t>(ZU_PERSIST_ID_ACKWAIT_ID));
   EXPECT_TRUE(log_.contains("INFO cg " + cg_text_id(1) +
                             ": recvd TMAP_SWITCH_DONE marker from all LIs, sending target "
                             "persist_id 7, counter 1 to GW"));

   // The gateway's acknowledgement starts the clean.
   ASSERT_TRUE(gw_->send(&ctx));
   ASSERT_TRUE(eventually([&] {
      recv_gw();
      return under_mutex(cg_, [&] { return cg_->cg_plat_ctxt.cg_hshake_state; }) ==
             ZU_CG_HSTATE_SEND_TMAP_CLEAN;
   }));
}

// The id goes to the gateway only once every unit's switch marker of this
// very round has passed.  A round that every LI refused is sent again with
// its counter one up; a marker of the refused round still in the ring, read
// after the retry began, carries the same id and must not count.
TEST_F(GwCtlTest, OnlyTheSwitchMarkersOfTheCurrentRoundReleaseThePersistId)
{
   ASSERT_NE(make_cg(2), nullptr);
   ASSERT_EQ(connect(), 0);
   struct Side {
      const char *name;
      zu_persist_t zu_cg_t::*persist;
      uint32_t cg_ackwait, unit_ackwait, ack, nack, marker, msg;
   };
   const Side sides[] = {
      {"source", &zu_cg_t::source_persist, ZU_CG_HSTATE_ACKWAIT_SMAP_SWITCH,
       ZU_LI_HSTATE_ACKWAIT_SMAP_SWITCH, ACK_SMAP_SWITCH, NACK_SMAP_SWITCH, SMAP_SWITCH_DONE,
       ZU_GW_MSG_SOURCE_PERSIST_ID},
      {"target", &zu_cg_t::target_persist, ZU_CG_HSTATE_ACKWAIT_TMAP_SWITCH,
       ZU_LI_HSTATE_ACKWAIT_TMAP_SWITCH, ACK_TMAP_SWITCH, NACK_TMAP_SWITCH, TMAP_SWITCH_DONE,
       ZU_GW_MSG_TARGET_PERSIST_ID},
   };
   const uint32_t id = 7;
   for (const Side &s : sides) {
      SCOPED_TRACE(s.name);
      // The worker has sent the round's switch to both LIs.
      auto round_sent = [&] {
         under_mutex(cg_, [&] {
            zu_check_persist_id_tasks_locked(cg_);
            cg_->cg_plat_ctxt.cg_hshake_state = s.cg_ackwait;
            for (uint32_t i = 0; i < 2; i++) {
               cg_->svd_ctxt[i]->li_hshake_state = s.unit_ackwait;
            }
            return 0;
         });
      };
      auto markers = [&](uint32_t counter) {
         zu_li_map_switch_marker_data_t d{};
         d.map_switch = {id, counter};
         for (uint32_t i = 0; i < 2; i++) {
            ASSERT_NE(seg_->put_marker(i, s.marker, &d), nullptr);
         }
      };
      under_mutex(cg_, [&] { return (cg_->*s.persist) = {ZU_PERSIST_ID_SEND_MAP_SWITCH, id, 1}; });
      round_sent();
      for (uint32_t i = 0; i < 2; i++) {
         ASSERT_EQ(zu_process_li_handshake_ack(cg_->svd_ctxt[i], s.nack), 0);
      }
      ASSERT_EQ(under_mutex(cg_, [&] { return (cg_->*s.persist).map_switch_counter; }), 2u);

      // Round 2 goes out; round 1's markers turn up in the ring meanwhile.
      round_sent();
      markers(1);
      EXPECT_EQ(transfer(), 0);
      for (uint32_t i = 0; i < 2; i++) {
         ASSERT_EQ(zu_process_li_handshake_ack(cg_->svd_ctxt[i], s.ack), 0);
      }
      ASSERT_EQ(under_mutex(cg_, [&] { return (cg_->*s.persist).persist_id_state; }),
                static_cast<uint32_t>(ZU_PERSIST_ID_SEND_ID_TO_GW));
      EXPECT_EQ(transfer(), 0);
      EXPECT_EQ(under_mutex(cg_, [&] { return (cg_->*s.persist).persist_id_state; }),
                static_cast<uint32_t>(ZU_PERSIST_ID_SEND_ID_TO_GW));
      EXPECT_TRUE(gw_->recv_bytes(1, 100).empty());

      // Round 2's markers pass: now the id goes.
      markers(2);
      EXPECT_EQ(transfer(), 0);
      std::optional<GwMsg> m = next_sent(gw_.get());
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->hdr.messagetype, s.msg);
      EXPECT_EQ(under_mutex(cg_, [&] { return (cg_->*s.persist).persist_id_state; }),
                static_cast<uint32_t>(ZU_PERSIST_ID_ACKWAIT_ID));
   }
   EXPECT_EQ(log_.matching("from all LIs, sending").size(), 2u);
   EXPECT_TRUE(log_.contains("INFO cg " + cg_text_id(1) +
                             ": recvd SMAP_SWITCH_DONE marker from all LIs, sending source "
                             "persist_id 7, counter 2 to GW"));
}

// Each US ack moves a source cycle waiting in NEW to its switch; a target
// cycle only every fifth.  With both due, the source's switch is started.
TEST_F(GwCtlTest, UsAcksScheduleTheSourceSwitchEachTimeAndTheTargetEveryFifth)
{
   ASSERT_NE(make_cg(1), nullptr);
   ASSERT_EQ(connect(), 0);
   for (uint32_t n = 1; n <= 5; n++) {
      SCOPED_TRACE(n);
      handshake_done(cg_);
      under_mutex(cg_, [&] {
         cg_->source_persist.persist_id_state = ZU_PERSIST_ID_NEW;
         cg_->target_persist.persist_id_state = ZU_PERSIST_ID_NEW;
         return 0;
      });
      ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_US_ACK));
      ASSERT_TRUE(eventually([&] {
         recv_gw();
         return under_mutex(cg_, [&] { return cg_->us_ack_counter; }) == n;
      }));
      under_mutex(cg_, [&] {
         EXPECT_EQ(cg_->source_persist.persist_id_state,
                   static_cast<uint32_t>(ZU_PERSIST_ID_SEND_MAP_SWITCH));
         EXPECT_EQ(cg_->target_persist.persist_id_state,
                   static_cast<uint32_t>(n == 5 ? ZU_PERSIST_ID_SEND_MAP_SWITCH
                                                : ZU_PERSIST_ID_NEW));
         EXPECT_EQ(cg_->cg_plat_ctxt.cg_hshake_state,
                   static_cast<uint32_t>(ZU_CG_HSTATE_SEND_SMAP_SWITCH));
         EXPECT_EQ(cg_->svd_ctxt[0]->li_hshake_state,
                   static_cast<uint32_t>(ZU_LI_HSTATE_SEND_SMAP_SWITCH));
         return 0;
      });
   }
}

// Sync markers carry the units' byte counts, statistics go before a write
// when due in a sync, and the end marker closes the counts.
TEST_F(GwCtlTest, SyncMarkersAndStatisticsCarryTheByteCounts)
{
   ASSERT_NE(make_cg(1), nullptr);
   ASSERT_EQ(connect(), 0);
   zu_li_sync_marker_data_t d{};
   d.svd_total_sync_bytes = 100;
   d.svd_pending_sync_bytes = 60;
   ASSERT_NE(seg_->put_marker(0, FULL_SYNC_START, &d), nullptr);
   std::string data(512, 's');
   ASSERT_NE(seg_->put_write(0, 0, data.data(), 512), nullptr);
   under_mutex(cg_, [&] { return cg_->gw_stats_due = 1; });
   ASSERT_EQ(transfer(), 0);

   std::optional<GwMsg> start = gw_->recv();
   ASSERT_TRUE(start.has_value());
   zu_gw_marker m = marker_of(*start);
   EXPECT_EQ(m.marker, static_cast<uint32_t>(CG_FULL_SYNC_START));
   EXPECT_EQ(m.total_sync_bytes, 100u);
   EXPECT_EQ(m.pending_sync_bytes, 60u);
   std::optional<GwMsg> stats = gw_->recv();
   ASSERT_TRUE(stats.has_value());
   ASSERT_EQ(stats->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_STATS));
   std::vector<uint8_t> bytes = whole(*stats);
   zu_gw_msg_ctx ctx;
   uint64_t total = 0, pending = 0;
   ASSERT_EQ(zu_init_msg_from_ostream(&ctx, bytes.data(), bytes.size()), 0);
   ASSERT_EQ(zu_gw_parse_stats(&ctx, &total, &pending), 0);
   EXPECT_EQ(total, 100u);
   EXPECT_EQ(pending, 60u);
   std::optional<GwMsg> io = gw_->recv();
   ASSERT_TRUE(io.has_value());
   EXPECT_EQ(io->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_IO));
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->gw_stats_due; }), 0);

   // A statistics record updates the pending count; the end marker goes with
   // the total, and the CG is active again.
   ASSERT_NE(seg_->put_sync_stats(0, 10), nullptr);
   EXPECT_EQ(transfer(), 0);
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->svd_ctxt[0]->svd_pending_sync_bytes; }), 10u);
   ASSERT_NE(seg_->put_marker(0, FULL_SYNC_END), nullptr);
   EXPECT_EQ(transfer(), 0);
   std::optional<GwMsg> end = gw_->recv();
   ASSERT_TRUE(end.has_value());
   m = marker_of(*end);
   EXPECT_EQ(m.marker, static_cast<uint32_t>(CG_FULL_SYNC_END));
   EXPECT_EQ(m.total_sync_bytes, 100u);
   EXPECT_EQ(m.pending_sync_bytes, 0u);
   under_mutex(cg_, [&] {
      EXPECT_EQ(cg_->cg_current_state, static_cast<uint32_t>(ZU_CG_STATE_ACTIVE));
      EXPECT_EQ(cg_->svd_ctxt[0]->svd_total_sync_bytes, 0u);
      return 0;
   });
}

// A CG's sync ends only when its last unit's does: the gateway takes the
// replica as consistent at the CG's end marker.  The first unit's end marker
// yields nothing (the write behind it comes next); the second's yields the
// CG's end.
TEST_F(GwCtlTest, TheCgsSyncEndWaitsForItsLastUnit)
{
   ASSERT_NE(make_cg(2), nullptr);
   ASSERT_EQ(connect(), 0);
   struct Case {
      const char *name;
      uint32_t start, end;        // the units' markers
      uint32_t cg_start, cg_end;  // the CG's
   };
   const Case cases[] = {
      {"full sync", FULL_SYNC_START, FULL_SYNC_END, CG_FULL_SYNC_START, CG_FULL_SYNC_END},
      {"differential sync", DRL_SYNC_START, DRL_SYNC_END, CG_DRL_SYNC_START, CG_DRL_SYNC_END},
   };
   const std::string data(512, 'w');
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      zu_li_sync_marker_data_t d{};
      d.svd_total_sync_bytes = 4096;
      d.svd_pending_sync_bytes = 4096;
      ASSERT_NE(seg_->put_marker(0, c.start, &d), nullptr);
      ASSERT_NE(seg_->put_marker(1, c.start, &d), nullptr);
      ASSERT_EQ(transfer(), 0);
      std::optional<GwMsg> m = next_sent(gw_.get());
      ASSERT_TRUE(m.has_value());
      ASSERT_EQ(m->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_MARKER));
      EXPECT_EQ(marker_of(*m).marker, c.cg_start);

      ASSERT_NE(seg_->put_marker(0, c.end), nullptr);
      const uint64_t write = seg_->put_write(0, 0, data.data(), 512)->seqno;
      ASSERT_EQ(transfer(), 0);
      m = next_sent(gw_.get());
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_IO));
      EXPECT_EQ(m->hdr.seqno, write);
      EXPECT_EQ(under_mutex(cg_, [&] { return cg_->cg_current_state; }),
                static_cast<uint32_t>(ZU_CG_STATE_SYNC));

      ASSERT_NE(seg_->put_marker(1, c.end), nullptr);
      ASSERT_EQ(transfer(), 0);
      m = next_sent(gw_.get());
      ASSERT_TRUE(m.has_value());
      ASSERT_EQ(m->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_MARKER));
      EXPECT_EQ(marker_of(*m).marker, c.cg_end);
      EXPECT_EQ(under_mutex(cg_, [&] { return cg_->cg_current_state; }),
                static_cast<uint32_t>(ZU_CG_STATE_ACTIVE));
   }
}

// The flush marker carries the seqno after the last IO message (1 when there
// was none); the wait reads past everything else the gateway sends until
// that marker's acknowledgement, and gives up after its budget.
TEST_F(GwCtlTest, TheFlushMarkerCarriesTheSeqnoAfterTheLastIo)
{
   ASSERT_NE(make_cg(1), nullptr);
   ASSERT_EQ(connect(), 0);
   std::string data(512, 'f');
   struct Case {
      const char *name;
      int writes;
      bool answered;
   };
   const Case cases[] = {{"no IO yet", 0, true}, {"after three writes", 3, true},
                         {"a gateway that never answers", 0, false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      uint64_t last = cg_->last_io_seqno;
      for (int i = 0; i < c.writes; i++) {
         last = seg_->put_write(0, 0, data.data(), 512)->seqno;
      }
      if (c.writes > 0) {
         ASSERT_EQ(transfer(), 0);
         ASSERT_EQ(gw_->recv_bytes(static_cast<size_t>(c.writes) * (ZU_GW_IO_FIRST_PIECE_LEN + 512))
                      .size(),
                   static_cast<size_t>(c.writes) * (ZU_GW_IO_FIRST_PIECE_LEN + 512));
      }
      const uint64_t want = last + 1;
      const auto began = std::chrono::steady_clock::now();
      auto done = std::async(std::launch::async, [this] { return zu_send_flush_marker(cg_); });
      std::optional<GwMsg> m = gw_->recv();
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_MARKER));
      EXPECT_EQ(m->hdr.seqno, want);
      if (c.answered) {
         // A heartbeat, an IO acknowledgement with elements, the start
         // marker's acknowledgement, then the flush marker's.
         ASSERT_TRUE(gw_->send_raw(gw_header_bytes(ZU_GW_MSG_HB, 0, 0) +
                                   gw_header_bytes(ZU_GW_MSG_IO, want - 1, 300) +
                                   std::string(300, 'e') + gw_header_bytes(ZU_GW_MSG_MARKER, 0, 0) +
                                   gw_header_bytes(ZU_GW_MSG_MARKER, want, 0)));
      }
      EXPECT_EQ(done.get(), c.answered ? 0 : -1);
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
   }
   EXPECT_EQ(log_.matching("received ack from GW, FLUSH marker send completed").size(), 2u);
   EXPECT_TRUE(log_.contains("no ack for FLUSH marker seqno"));
}

// A stopped CG flushes its link: the flush marker reaches the gateway
// before the link closes.  A gateway reset closes the link without one.
TEST_F(GwCtlTest, AStoppedCgFlushesTheLinkBeforeClosingIt)
{
   ASSERT_NE(make_cg(1), nullptr);
   struct Case {
      const char *name;
      uint32_t event;
      bool flushed;
      uint32_t link;  // afterwards
   };
   const Case cases[] = {
      {"gateway reset", ZU_CG_EVENT_GW_RESET, false, ZU_GW_CSTATE_READY2CONN},
      {"stop", ZU_CG_EVENT_STOP, true, ZU_GW_CSTATE_DISCONNECTED},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(connect(), 0);
      under_mutex(cg_, [&] { return cg_->cg_current_state = ZU_CG_STATE_ACTIVE; });
      const uint64_t flush = cg_->last_io_seqno + 1;
      auto done = std::async(std::launch::async, [&] { return zu_cg_state_update(cg_, c.event); });
      std::optional<GwMsg> m = next_sent(gw_.get());
      if (c.flushed) {
         ASSERT_TRUE(m.has_value());
         ASSERT_EQ(m->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_MARKER));
         EXPECT_EQ(marker_of(*m).marker, static_cast<uint32_t>(REPLICATION_FLUSH));
         EXPECT_EQ(m->hdr.seqno, flush);
         ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_MARKER, flush));
      } else {
         EXPECT_FALSE(m.has_value()) << m->hdr.messagetype;
      }
      EXPECT_EQ(done.get(), 0);
      EXPECT_TRUE(gw_->closed_by_peer());
      EXPECT_EQ(link_state(), c.link);
   }
   EXPECT_EQ(log_.matching("received ack from GW, FLUSH marker send completed").size(), 1u);
}

// A gateway that stops reading does not hold the CG's worker: a marker that
// cannot go out within the budget drops the link.
TEST_F(GwCtlTest, AGatewayThatStopsReadingDropsTheLink)
{
   ASSERT_NE(make_cg(1), nullptr);
   ASSERT_EQ(connect(), 0);
   const int fd = cg_->gw_config->gw_sock;
   set_sndbuf(4096);
   // Filled until it stays full.
   std::string junk(4096, 'j');
   for (bool took = true; took;) {
      took = false;
      while (send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0 ||
             send(fd, junk.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
         took = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   ASSERT_NE(seg_->put_marker(0, LI_PAUSED), nullptr);
   const auto began = std::chrono::steady_clock::now();
   int more = 0;
   EXPECT_EQ(transfer(&more), -1);
   EXPECT_EQ(more, 1);
   EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
   EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_READY2CONN));
   EXPECT_TRUE(log_.contains("ERR cg " + cg_text_id(1) +
                             ": failed to send marker 32 (DRL_SYNC_START) to GW"));
}

// Writes as the link's non-blocking send does, but takes only 50 bytes of
// the first message, and nothing of the second.
std::atomic<int> g_sends{0};
int partial_send(int fd, const void *buf, int32_t len, int32_t *sent)
{
   switch (g_sends++) {
   case 0:
      *sent = static_cast<int32_t>(send(fd, buf, 50, MSG_NOSIGNAL));
      return ZU_XFER_AGAIN;
   case 1:
      *sent = 0;
      return ZU_XFER_AGAIN;
   default:
      return zu_noblock_send_msg(fd, buf, len, sent);
   }
}

// A profile record the link took in part is finished, never left half
// written; one it took none of is dropped, and among the call's own records
// that ends the call.  Queued records go whether or not they were sent.
TEST_F(GwCtlTest, AProfileRecordTakenInPartIsFinished)
{
   ASSERT_NE(make_cg(1), nullptr);
   ASSERT_EQ(connect(), 0);
   auto rec = [](const char *name, uint64_t value) {
      zu_li_profile_rec_t r;
      zu_gw_profile_rec(&r, name, value);
      return r;
   };
   auto received = [&](const char *name) {
      std::optional<GwMsg> m = gw_->recv(1000);
      if (!m || m->hdr.messagetype != ZU_GW_MSG_PROFILE) {
         return false;
      }
      std::vector<uint8_t> bytes = whole(*m);
      zu_gw_msg_ctx ctx;
      zu_li_profile_rec_t r;
      return zu_init_msg_from_ostream(&ctx, bytes.data(), bytes.size()) == 0 &&
             zu_gw_parse_profile(&ctx, &r) == 0 && strcmp(r.name, name) == 0;
   };
   g_sends = 0;
   zu_gw_noblock_send_hook = partial_send;
   zu_li_profile_rec_t queued = rec("queued", 1);
   add_gw_profile_data(cg_, &queued);
   const zu_li_profile_rec_t extra[2] = {rec("dropped", 2), rec("never", 3)};
   EXPECT_EQ(zu_send_profile_data_to_gw(cg_, extra, 2), 0);
   EXPECT_TRUE(received("queued"));
   EXPECT_TRUE(gw_->recv_bytes(1, 100).empty());
   EXPECT_EQ(g_sends.load(), 2);
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->gw_profile_list.send; }), nullptr);

   // Later records go whole, in the order the chain holds them.
   zu_li_profile_rec_t later = rec("later", 4);
   add_gw_profile_data(cg_, &later);
   EXPECT_EQ(zu_send_profile_data_to_gw(cg_, nullptr, 0), 0);
   EXPECT_TRUE(received("later"));
}

} // namespace
} // namespace zutest
