// Ring records to the gateway and the gateway's answers, against a scripted
// gateway on loopback: IO messages sent from the ring and resumed where the
// link stopped taking them, twenty records a call, cumulative packet
// acknowledgements, the checks on ring records written by the VM process and
// on the gateway's messages.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <random>

#include "common/debug.h"
#include "include/net_common.h"
#include "daemon/li/li_exchange.h"
#include "tests/daemon/gw_fixture.h"
#include "tests/support/files.h"

namespace zutest {
namespace {

using GwXferTest = GwLinkTest;

uint64_t data_head(const zu_cg_t *cg)
{
   return std::atomic_ref<uint64_t>(cg->shm_meta->dataq.head).load();
}

// A write whose data piece the link takes only in part: the call returns 11
// with the message in flight (its data still held in the ring) and a writable
// poll set; later calls send exactly the rest, then the next record, and the
// data goes back to the ring once the message is out.
TEST_F(GwXferTest, APartialSendResumesExactlyTheRest)
{
   ASSERT_NE(make_cg(1, 8u << 20), nullptr);
   ASSERT_EQ(connect(), 0);
   // Small buffers on both ends: the link fills at once.
   set_sndbuf(4096);
   TwoWrites w{pattern(1u << 20, 1), pattern(1000, 2)};
   ASSERT_NO_FATAL_FAILURE(put_two_writes(&w));
   const uint64_t head = data_head(cg_);

   int more = 0;
   ASSERT_EQ(transfer(&more), ZU_XFER_AGAIN);
   EXPECT_EQ(more, 0);
   under_mutex(cg_, [&] {
      EXPECT_EQ(cg_->valid, 1u);
      EXPECT_EQ(cg_->send_idx, 1u);
      EXPECT_EQ(cg_->send_done[0], ZU_GW_IO_FIRST_PIECE_LEN);
      EXPECT_GT(cg_->send_done[1], 0u);
      EXPECT_LT(cg_->send_done[1], w.big.size());
      EXPECT_NE(cg_->gw_wrt_poll, nullptr);
      return 0;
   });
   EXPECT_EQ(data_head(cg_), head);

   // The gateway reads as the worker goes on (with room to send again).
   set_sndbuf(1 << 20);
   std::string stream;
   ASSERT_NO_FATAL_FAILURE(transfer_while_reading([&](size_t n, int ms) { return gw_->recv_bytes(n, ms); },
                                                  w.stream_bytes(), &stream));
   ASSERT_NO_FATAL_FAILURE(expect_two_writes(stream, w));
   // Both data areas are back; the records wait for their acknowledgements.
   EXPECT_EQ(data_head(cg_), std::atomic_ref<uint64_t>(cg_->shm_meta->dataq.tail).load());
   EXPECT_EQ(oldest_seqno(), static_cast<int64_t>(w.seqnos[0]));
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->valid; }), 0u);
}

// The gateway asks for flow control while an IO message is partly sent: the
// CG pauses with the link up, and once every LI tracks, the ring is flushed
// and the message can never be finished.  Nothing more may go on that link:
// it is marked for the worker to drop, so no flush marker follows the half
// message either.
TEST_F(GwXferTest, AMessageLeftHalfSentByTheRingFlushEndsTheLink)
{
   ASSERT_NE(make_cg(1, 8u << 20), nullptr);
   ASSERT_EQ(connect(), 0);
   set_sndbuf(4096);
   const std::string big = pattern(1u << 20, 4);
   ASSERT_NE(seg_->put_write(0, 0, big.data(), static_cast<int32_t>(big.size())), nullptr);
   ASSERT_EQ(transfer(), ZU_XFER_AGAIN);
   ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_FLOW_CONTROL));
   int more = 0;
   ASSERT_TRUE(eventually([&] {
      recv_gw(&more);
      return under_mutex(cg_, [&] { return cg_->cg_pause_flags; }) != 0;
   }));
   EXPECT_EQ(more, 1);
   EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_CONNECTED));
   // The worker sent TRACK_ON; the LI acknowledges it.
   under_mutex(cg_, [&] {
      cg_->svd_ctxt[0]->li_hshake_state = ZU_LI_HSTATE_ACKWAIT_TRACK_ON;
      cg_->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_ACKWAIT_TRACK_ON;
      return 0;
   });
   ASSERT_EQ(zu_process_li_handshake_ack(cg_->svd_ctxt[0], ACK_TRACK_ON), 0);
   EXPECT_TRUE(seg_->ring_empty());
   under_mutex(cg_, [&] {
      EXPECT_EQ(cg_->valid, 0u);
      EXPECT_EQ(cg_->gw_conn_state, static_cast<uint32_t>(ZU_GW_CSTATE_TIMED_OUT));
      return 0;
   });
   // Stopping the CG closes the link without a flush marker: the gateway
   // gets the half message and the end of the stream, nothing else.
   EXPECT_EQ(zu_cg_state_update(cg_, ZU_CG_EVENT_STOP), 0);
   std::string rest;
   for (std::string got; !(got = gw_->recv_bytes(1 << 16, 200)).empty();) {
      rest += got;
   }
   EXPECT_LT(rest.size(), ZU_GW_IO_FIRST_PIECE_LEN + big.size());
   EXPECT_TRUE(gw_->closed_by_peer());
   EXPECT_FALSE(log_.contains("sending FLUSH marker"));
}

// One call handles twenty records and asks for another pass; the next sends
// the last five.  A record not yet ready stops the walk, whatever follows it.
TEST_F(GwXferTest, TwentyFiveRecordsGoAsTwentyThenFive)
{
   ASSERT_NE(make_cg(1), nullptr);
   ASSERT_EQ(connect(), 0);
   ASSERT_TRUE(seg_->put_writes(25, 0));
   auto ios_received = [&](size_t n) {
      std::vector<IoMsg> msgs;
      std::string bytes = gw_->recv_bytes(n * (ZU_GW_IO_FIRST_PIECE_LEN + 512));
      EXPECT_TRUE(parse_io_stream(bytes, &msgs));
      EXPECT_TRUE(gw_->recv_bytes(1, 50).empty());
      return msgs.size();
   };
   int more = 0;
   EXPECT_EQ(transfer(&more), ZU_XFER_AGAIN);
   EXPECT_EQ(more, 1);
   EXPECT_EQ(ios_received(20), 20u);
   more = 0;
   EXPECT_EQ(transfer(&more), 0);
   EXPECT_EQ(more, 0);
   EXPECT_EQ(ios_received(5), 5u);

   std::string data(512, 'n');
   zu_iomsg_t *held = seg_->put_write(0, 0, data.data(), 512, false);
   ASSERT_NE(seg_->put_write(0, 8, data.data(), 512), nullptr);
   EXPECT_EQ(transfer(), 0);
   EXPECT_EQ(ios_received(0), 0u);
   seg_->set_ready(held);
   EXPECT_EQ(transfer(), 0);
   EXPECT_EQ(ios_received(2), 2u);
}

// A link whose every send outlasts a tick of the gateway timer, while the
// gateway heart-beats once a tick.
zu_cg_t *g_slow_cg;
GwClient *g_slow_gw;
int slow_send(int fd, const void *buf, int32_t len, int32_t *sent)
{
   g_slow_gw->send_bare(ZU_GW_MSG_HB);
   zu_gw_conn_timer(g_slow_cg);
   return zu_noblock_send_msg(fd, buf, len, sent);
}

// Records that go so slowly that the gateway timer ticks during each, as on a
// loaded host, while the gateway heart-beats every tick: a call ends after
// the record during which the timer ticked, the heartbeats are read after
// it, as the worker's pass reads them, and the link is never counted silent
// long enough to time out.  Every record still goes, in order.
TEST_F(GwXferTest, AWalkEndsAtATickOfTheTimerSoThatTheGatewayIsHeard)
{
   ASSERT_NE(make_cg(1), nullptr);
   ASSERT_EQ(connect(), 0);
   ASSERT_TRUE(seg_->put_writes(25, 0));
   g_slow_cg = cg_;
   g_slow_gw = gw_.get();
   zu_gw_noblock_send_hook = slow_send;
   int r = ZU_XFER_AGAIN;
   for (int call = 0; call < 100 && r == ZU_XFER_AGAIN; call++) {
      int more = 0;
      r = transfer(&more);
      ASSERT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_CONNECTED)) << "call " << call;
      EXPECT_EQ(more, r == ZU_XFER_AGAIN ? 1 : 0);
      // The heartbeats may reach the daemon a little after their sends.
      ASSERT_TRUE(eventually([&] {
         recv_gw();
         return under_mutex(cg_, [&] { return cg_->gw_inactive_time; }) == 0;
      })) << "call " << call;
   }
   zu_gw_noblock_send_hook = nullptr;
   EXPECT_EQ(r, 0);
   std::vector<IoMsg> msgs;
   EXPECT_TRUE(parse_io_stream(gw_->recv_bytes(25 * (ZU_GW_IO_FIRST_PIECE_LEN + 512)), &msgs));
   ASSERT_EQ(msgs.size(), 25u);
   for (size_t i = 1; i < msgs.size(); i++) {
      EXPECT_EQ(msgs[i].seqno, msgs[i - 1].seqno + 1);
   }
   EXPECT_FALSE(log_.contains("gateway is inactive for 120 secs"));
}

// An acknowledgement releases every record through the acknowledged write,
// the processed markers among them; the writes it covers without naming them
// are logged once per acknowledgement.
TEST_F(GwXferTest, AnAcknowledgementReleasesEverythingThroughItsWrite)
{
   ASSERT_NE(make_cg(1), nullptr);
   ASSERT_EQ(connect(), 0);
   std::string data(512, 'a');
   uint64_t w[4];
   for (int i = 0; i < 4; i++) {
      if (i == 2) {
         zu_li_map_switch_marker_data_t d{};
         ASSERT_NE(seg_->put_marker(0, SMAP_SWITCH_DONE, &d), nullptr);
      }
      w[i] = seg_->put_write(0, static_cast<uint64_t>(i) * 8, data.data(), 512)->seqno;
   }
   ASSERT_EQ(transfer(), 0);
   ASSERT_EQ(gw_->recv_bytes(4 * (ZU_GW_IO_FIRST_PIECE_LEN + 512)).size(),
             4 * (ZU_GW_IO_FIRST_PIECE_LEN + 512));

   ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_IO, w[1]));
   ASSERT_TRUE(eventually([&] {
      recv_gw();
      return oldest_seqno() != static_cast<int64_t>(w[0]);
   }));
   EXPECT_EQ(oldest_seqno(), static_cast<int64_t>(w[2] - 1));  // the marker
   ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_IO, w[3]));
   ASSERT_TRUE(eventually([&] {
      recv_gw();
      return oldest_seqno() == -1;
   }));
   EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_CONNECTED));
   EXPECT_EQ(log_.matching("hdrq seqno").size(), 2u);
   EXPECT_TRUE(log_.contains("hdrq seqno " + std::to_string(w[0]) + " ack packetid " +
                             std::to_string(w[1])));
   EXPECT_TRUE(log_.contains("hdrq seqno " + std::to_string(w[2]) + " ack packetid " +
                             std::to_string(w[3])));
}

// Only a write that went out whole and is not yet acknowledged can be
// acknowledged.  Any other seqno -- a duplicate, a late one, the write still
// in flight, a write not sent, a marker's -- is logged and ignored: the link
// stays, nothing more is released (the processed markers at the front go all
// the same), and a later acknowledgement of the write releases it.
TEST_F(GwXferTest, AnAcknowledgementOfAnythingElseIsLoggedAndIgnored)
{
   ASSERT_NE(make_cg(1, 8u << 20), nullptr);
   enum kind { acked, unsent, in_flight, marker, unknown };
   const std::pair<kind, const char *> cases[] = {
      {acked, "a write already acknowledged"}, {unsent, "a write not sent yet"},
      {in_flight, "the write in flight"},      {marker, "a marker's seqno"},
      {unknown, "a seqno never used"},
   };
   std::string data(512, 'b');
   const std::string big = pattern(1u << 20, 3);
   for (const auto &[k, name] : cases) {
      SCOPED_TRACE(name);
      reconnect();
      set_sndbuf(1 << 20);
      uint64_t sent = seg_->put_write(0, 0, data.data(), 512)->seqno;
      zu_li_map_switch_marker_data_t d{};
      uint64_t mark = seg_->put_marker(0, SMAP_SWITCH_DONE, &d)->seqno;
      ASSERT_EQ(transfer(), 0);
      uint64_t ack = sent;
      int64_t oldest_after = static_cast<int64_t>(sent);
      if (k == acked) {
         ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_IO, sent));
         ASSERT_TRUE(eventually([&] {
            recv_gw();
            return oldest_seqno() == static_cast<int64_t>(mark);
         }));
         oldest_after = -1;  // the processed marker at the front goes
      } else if (k == unsent) {
         ack = seg_->put_write(0, 8, data.data(), 512)->seqno;
      } else if (k == in_flight) {
         set_sndbuf(4096);
         ack = seg_->put_write(0, 16, big.data(), static_cast<int32_t>(big.size()))->seqno;
         ASSERT_EQ(transfer(), ZU_XFER_AGAIN);
      } else if (k == marker) {
         ack = mark;
      } else {
         ack = sent + 1000;
      }
      // With the marker gone the ring is empty, which is logged as such.
      const std::string line = k == acked ? "no iomsg in shared memory to delete"
                                          : "unexpected gw ack packetid " + std::to_string(ack) +
                                               " ignoring";
      ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_IO, ack));
      ASSERT_TRUE(eventually([&] {
         recv_gw();
         return log_.contains(line);
      }));
      EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_CONNECTED));
      EXPECT_EQ(oldest_seqno(), oldest_after);
      if (k != acked) {
         ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_IO, sent));
         ASSERT_TRUE(eventually([&] {
            recv_gw();
            return oldest_seqno() != static_cast<int64_t>(sent);
         }));
         EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_CONNECTED));
      }
      zu_gw_connection_cleanup(cg_, ZU_GW_CSTATE_READY2CONN);
   }
}

// Ring records come from the VM's process and are checked before use: a
// record naming a unit the CG lacks, data outside the data ring or not where
// the ring's order puts the next data, or a write that runs past its disk is
// never sent; the link is dropped (and the CG paused) instead.
TEST_F(GwXferTest, ABadRingRecordIsNeverSent)
{
   ASSERT_NE(make_cg(1), nullptr);
   // What a tampering knows of the ring.
   struct Ring {
      uint64_t last_sector, shm_sz, data_head;
   };
   struct Case {
      const char *name;
      uint32_t marker;  // 0: a write
      void (*tamper)(zu_iomsg_t *rec, const Ring &ring);
      bool sent;
   };
   const Case cases[] = {
      {"the disk's last sector", 0, [](zu_iomsg_t *r, const Ring &g) { r->sector = g.last_sector; },
       true},
      {"a unit the CG lacks", 0, [](zu_iomsg_t *r, const Ring &) { r->svd_index = 1; }, false},
      {"a sector at the disk's end", 0,
       [](zu_iomsg_t *r, const Ring &g) { r->sector = g.last_sector + 1; }, false},
      {"a write running past the end", 0,
       [](zu_iomsg_t *r, const Ring &g) {
          r->sector = g.last_sector;
          r->datalen = 1024;
       },
       false},
      {"data in the segment's header", 0, [](zu_iomsg_t *r, const Ring &) { r->data_off = 8; },
       false},
      {"data past the data ring", 0, [](zu_iomsg_t *r, const Ring &) { r->datalen = 4u << 20; },
       false},
      {"data not at the data ring's head", 0,
       [](zu_iomsg_t *r, const Ring &) { r->data_off += 512; }, false},
      {"a marker's data outside the ring", FULL_SYNC_START,
       [](zu_iomsg_t *r, const Ring &g) { r->data_off = g.shm_sz; }, false},
      {"a marker's data not at the head", DRL_SYNC_START,
       [](zu_iomsg_t *r, const Ring &) { r->data_off += 512; }, false},
      {"data named by a marker that carries none", LI_PAUSED,
       [](zu_iomsg_t *r, const Ring &g) {
          r->data_off = g.data_head;
          r->datalen = 512;
       },
       false},
   };
   std::string data(512, 'c');
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      reconnect();
      zu_iomsg_t *rec;
      if (c.marker == 0) {
         rec = seg_->put_write(0, 0, data.data(), 512, false);
      } else {
         zu_li_sync_marker_data_t d{};
         rec = seg_->put_marker(0, c.marker, &d, false);
      }
      ASSERT_NE(rec, nullptr);
      const Ring ring = {unit_size(0) / 512 - 1, cg_->shm_sz,
                         std::atomic_ref<uint64_t>(cg_->shm_meta->dataq.head).load()};
      c.tamper(rec, ring);
      seg_->set_ready(rec);
      const int r = transfer();
      if (c.sent) {
         EXPECT_EQ(r, 0);
         std::vector<IoMsg> msgs;
         ASSERT_TRUE(parse_io_stream(gw_->recv_bytes(ZU_GW_IO_FIRST_PIECE_LEN + 512), &msgs));
         ASSERT_EQ(msgs.size(), 1u);
         EXPECT_EQ(msgs[0].sector, unit_size(0) / 512 - 1);
         continue;
      }
      EXPECT_EQ(r, -1);
      EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_READY2CONN));
      EXPECT_EQ(under_mutex(cg_, [&] { return cg_->cg_pause_flags; }),
                static_cast<uint32_t>(ZU_CG_PAUSE_GW_DISCONNECTED));
      std::string extra = gw_->recv_bytes(1, 500);
      EXPECT_TRUE(extra.empty());
      EXPECT_TRUE(gw_->closed_by_peer());
   }
}

// A disk that grew while the link was up: its LI connected again with the
// larger size, which the daemon takes from another thread at any moment, a
// worker pass perhaps already past its check for grown units.  A write past
// the size the link's handshake announced is never sent on that link (the
// gateway would refuse it); the link drops, the next handshake announces the
// new size, and the write goes over the new link.
TEST_F(GwXferTest, AWritePastTheSizeTheLinkAnnouncedWaitsForTheNextLink)
{
   ASSERT_NE(make_cg(1), nullptr);
   reconnect();
   const uint64_t old_size = unit_size(0);
   const uint64_t grown = old_size + (1u << 20);
   {
      // As the LI's connection takes the larger size.
      zu_cg_mutex_guard lock(cg_);
      cg_->svd_ctxt[0]->svd_size = grown;
      cg_->gw_units_grew = 1;
   }
   const std::string data(4096, 'g');
   const zu_iomsg_t *rec = seg_->put_write(0, old_size / 512 - 4, data.data(), 4096);
   ASSERT_NE(rec, nullptr);
   const uint64_t seqno = rec->seqno;
   EXPECT_EQ(transfer(), -1);
   EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_READY2CONN));
   EXPECT_TRUE(gw_->recv_bytes(1, 500).empty());
   EXPECT_TRUE(gw_->closed_by_peer());
   EXPECT_TRUE(log_.contains("svd_ndx 0: write seqno " + std::to_string(seqno) +
                             " of 4096 bytes at sector " +
                             std::to_string(old_size / 512 - 4) + " lies past the " +
                             std::to_string(old_size) + " bytes the gateway knows of the disk"));

   reconnect();
   const auto req = parsed_handshake();
   ASSERT_NE(req, nullptr);
   ASSERT_EQ(req->n_units, 1u);
   EXPECT_EQ(req->units[0].svd_size, grown);
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->gw_units_grew; }), 0u);

   ASSERT_NE(seg_->put_write(0, old_size / 512 - 4, data.data(), 4096), nullptr);
   EXPECT_EQ(transfer(), 0);
   std::vector<IoMsg> msgs;
   ASSERT_TRUE(parse_io_stream(gw_->recv_bytes(ZU_GW_IO_FIRST_PIECE_LEN + 4096), &msgs));
   ASSERT_EQ(msgs.size(), 1u);
   EXPECT_EQ(msgs[0].sector, old_size / 512 - 4);
}

// The VM's process can write the ring's positions as well as its records: a
// head or tail that is not a record slot of the header ring the daemon laid
// out for the segment is never followed, by the transfer's walk nor by an
// acknowledgement's; the link is dropped instead.  (The ring's own start
// and end fields are the process's to write too, and are not looked at.)
TEST_F(GwXferTest, RingPositionsOutsideTheHeaderRingAreNeverFollowed)
{
   ASSERT_NE(make_cg(1), nullptr);
   zu_shm_meta_t *meta = cg_->shm_meta;
   const uint64_t start = meta->hdrq.start;
   const uint64_t end = meta->hdrq.end;
   struct Case {
      const char *name;
      uint64_t head;
      uint64_t tail;   // 0: as the producer left it
      uint64_t q_end;  // 0: as laid out
   };
   const Case cases[] = {
      {"a head far past the segment", 0x5656565656565656ull, 0, 0},
      {"a head between two records", start + 8, 0, 0},
      {"a head in the data ring", end + sizeof(zu_iomsg_t), 0, 0},
      {"a head past the ring, with the ring's end moved along", end + sizeof(zu_iomsg_t), 0,
       cg_->shm_sz},
      {"a tail past the ring", start, end + 10 * sizeof(zu_iomsg_t), 0},
   };
   std::string data(512, 'p');
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      reconnect();
      seg_->put_write(0, 0, data.data(), 512);
      const zu_shm_queue_t saved = meta->hdrq;
      meta->hdrq.head = c.head;
      meta->hdrq.tail = c.tail != 0 ? c.tail : saved.tail;
      meta->hdrq.end = c.q_end != 0 ? c.q_end : saved.end;
      EXPECT_EQ(transfer(), -1);
      meta->hdrq = saved;
      EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_READY2CONN));
      EXPECT_TRUE(gw_->recv_bytes(1, 300).empty());
      EXPECT_TRUE(log_.contains("is not a record slot of the ring"));
   }

   SCOPED_TRACE("an acknowledgement of a write sent before the head was overwritten");
   reconnect();
   const uint64_t sent = seg_->put_write(0, 0, data.data(), 512)->seqno;
   ASSERT_EQ(transfer(), 0);
   ASSERT_EQ(gw_->recv_bytes(ZU_GW_IO_FIRST_PIECE_LEN + 512).size(),
             ZU_GW_IO_FIRST_PIECE_LEN + 512);
   const zu_shm_queue_t saved = meta->hdrq;
   meta->hdrq.head = 0x5656565656565656ull;
   ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_IO, sent));
   EXPECT_TRUE(eventually([&] {
      if (link_state() == ZU_GW_CSTATE_CONNECTED) {
         recv_gw();
      }
      return link_state() == ZU_GW_CSTATE_READY2CONN;
   }));
   EXPECT_EQ(meta->hdrq.head, 0x5656565656565656ull);
   meta->hdrq = saved;

}

// The record the VM's process writes over while its message goes out.
zu_iomsg_t *g_scribbled = nullptr;

int scribbling_send(int fd, const void *buf, int32_t len, int32_t *sent)
{
   if (g_scribbled != nullptr) {
      g_scribbled->data_off += 1024;
      g_scribbled = nullptr;
   }
   return zu_noblock_send_msg(fd, buf, len, sent);
}

// A release the ring refuses -- the VM's process wrote over a record after
// it was checked -- is a broken ring: one error line, the link dropped and
// the CG paused, whether the refusal comes as a write's data goes back once
// sent or as an acknowledged record goes.  Nothing is tried again.
TEST_F(GwXferTest, ARefusedReleaseIsABrokenRingNotARetry)
{
   ASSERT_NE(make_cg(1, 8u << 20), nullptr);
   const std::pair<bool, const char *> cases[] = {
      {false, "the data of a write once sent"},
      {true, "an acknowledged write"},
   };
   std::string data(512, 'd');
   for (const auto &[on_ack, name] : cases) {
      SCOPED_TRACE(name);
      reconnect();
      log_.clear();
      zu_iomsg_t *rec = seg_->put_write(0, 0, data.data(), 512);
      ASSERT_NE(rec, nullptr);
      if (!on_ack) {
         g_scribbled = rec;
         zu_gw_noblock_send_hook = scribbling_send;
         EXPECT_EQ(transfer(), -1);
         zu_gw_noblock_send_hook = nullptr;
      } else {
         ASSERT_EQ(transfer(), 0);
         rec->data_off = std::atomic_ref<uint64_t>(cg_->shm_meta->dataq.head).load() + 512;
         ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_IO, rec->seqno));
         // A release tried again and again would never return: the record is
         // mended after a while so that the test ends either way.
         std::atomic<bool> given_up{false};
         auto reading = std::async(std::launch::async, [&] {
            while (!given_up && link_state() == ZU_GW_CSTATE_CONNECTED) {
               recv_gw();
            }
         });
         if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the acknowledgement is still being handled";
            given_up = true;
            rec->data_off = 0;
         }
         reading.get();
      }
      EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_READY2CONN));
      EXPECT_EQ(under_mutex(cg_, [&] { return cg_->cg_pause_flags; }),
                static_cast<uint32_t>(ZU_CG_PAUSE_GW_DISCONNECTED));
      EXPECT_EQ(log_.matching("the ring refused to release record").size(), 1u);
      EXPECT_LE(log_.matching("ERR").size(), 3u);
   }
}

// Only persist-id acknowledgements carry elements.  Elements behind any other
// header are read and dropped so that the stream stays in step, up to what
// the reading buffer holds; a header announcing more drops the link.
TEST_F(GwXferTest, TheGatewaysMessageLengthsAreCheckedBeforeUse)
{
   ASSERT_NE(make_cg(1), nullptr);
   auto header = [](uint32_t type, uint64_t length) { return gw_header_bytes(type, 0, length); };
   struct Case {
      const char *name;
      std::string bytes;
      bool dropped;
   };
   const Case cases[] = {
      {"type 5 with 8 bytes of elements", header(5, 8) + std::string(8, 'x'), false},
      {"a heartbeat with 4048 bytes", header(ZU_GW_MSG_HB, 4048) + std::string(4048, 'x'), false},
      {"an acknowledgement announcing 4049", header(ZU_GW_MSG_IO, 4049), true},
      {"a heartbeat announcing 2^64 - 1", header(ZU_GW_MSG_HB, ~0ull), true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      reconnect();
      // Then a US ack, which ends the reading when it is reached.
      ASSERT_TRUE(gw_->send_raw(c.bytes + header(ZU_GW_MSG_US_ACK, 0)));
      ASSERT_TRUE(eventually([&] {
         if (link_state() == ZU_GW_CSTATE_CONNECTED) {
            recv_gw();
         }
         return link_state() != ZU_GW_CSTATE_CONNECTED ||
                under_mutex(cg_, [&] { return cg_->us_ack_counter; }) == 1;
      }));
      EXPECT_EQ(link_state() == ZU_GW_CSTATE_READY2CONN, c.dropped);
      if (c.dropped) {
         EXPECT_TRUE(gw_->closed_by_peer());
      } else {
         zu_gw_connection_cleanup(cg_, ZU_GW_CSTATE_READY2CONN);
      }
   }
   EXPECT_TRUE(log_.contains("ERR cg " + cg_text_id(1) + ": invalid msg from gateway 0x5"));
}

} // namespace
} // namespace zutest
