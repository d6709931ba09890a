// The gateway link's connection and handshake, against a scripted gateway
// on loopback: the sync the gateway chooses, the checks on its reply, the
// link's socket, a CG of every unit slot, and the 30 s timer's dead-link rule.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>

#include "common/debug.h"
#include "daemon/cg/cg_info.h"
#include "daemon/li/li_gw_ip.h"
#include "tests/daemon/gw_fixture.h"
#include "tests/support/dead_port.h"
#include "tests/support/silent_address.h"

namespace zutest {
namespace {

using GwConnTest = GwLinkTest;

// Status byte 25 chooses the sync: bit 0 a full one (it wins over bit 1), bit
// 1 a differential one, neither fails the handshake, and so does a result
// byte other than 0.  A failed handshake leaves the link ready to connect with
// its socket closed; a good one sends the start marker.
TEST_F(GwConnTest, TheGatewaysSyncFlagsChooseTheSync)
{
   struct Case {
      uint8_t result, flags;
      int want;             // connect's result
      uint32_t sync_type;   // sync_start's afterwards
   };
   const Case cases[] = {
      {0, 3, 0, SYNCTYPE_FULL}, {0, 1, 0, SYNCTYPE_FULL}, {0, 2, 0, SYNCTYPE_DRL},
      {0, 0, -1, 0},            {0, 4, -1, 0},            {1, 1, -1, 0},
   };
   ASSERT_NE(make_cg(2), nullptr);
   for (const Case &c : cases) {
      SCOPED_TRACE("result " + std::to_string(c.result) + ", flags " + std::to_string(c.flags));
      under_mutex(cg_, [&] {
         cg_->source_persist = {ZU_PERSIST_ID_ACKWAIT_ID, 50, 3};
         cg_->us_ack_counter = 7;
         cg_->svd_ctxt[1]->smap_done = {50, 3};
         return 0;
      });
      zu_gw_handshake_reply reply{};
      reply.gw_reprovisioned = 1;
      reply.site_switched = 1;
      ASSERT_EQ(connect(c.flags, c.result, reply), c.want);
      ASSERT_TRUE(handshake_.has_value());
      EXPECT_EQ(handshake_->hdr.length, 2 * ZU_GW_HANDSHAKE_UNIT_LEN + ZU_GW_HANDSHAKE_FIXED_LEN -
                                           ZU_GW_MSG_HDR_LEN);
      if (c.want != 0) {
         EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_READY2CONN));
         EXPECT_EQ(cg_->gw_config->gw_sock, -1);
         EXPECT_TRUE(gw_->closed_by_peer());
         continue;
      }
      EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_CONNECTED));
      ASSERT_TRUE(start_marker_.has_value());
      EXPECT_EQ(start_marker_->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_MARKER));
      EXPECT_EQ(start_marker_->hdr.seqno, 0u);
      zu_gw_msg_ctx ctx;
      std::vector<uint8_t> whole(sizeof(zu_gw_msg_hdr) + start_marker_->elems.size());
      memcpy(whole.data(), &start_marker_->hdr, sizeof(zu_gw_msg_hdr));
      memcpy(whole.data() + sizeof(zu_gw_msg_hdr), start_marker_->elems.data(),
             start_marker_->elems.size());
      zu_gw_marker m;
      ASSERT_EQ(zu_init_msg_from_ostream(&ctx, whole.data(), whole.size()), 0);
      ASSERT_EQ(zu_gw_parse_marker(&ctx, &m), 0);
      EXPECT_EQ(m.marker, static_cast<uint32_t>(REPLICATION_START));
      under_mutex(cg_, [&] {
         EXPECT_EQ(cg_->sync_start.sync_type, c.sync_type);
         EXPECT_EQ(cg_->sync_start.gw_reprovisioned, 1u);
         EXPECT_EQ(cg_->sync_start.site_switched, 1u);
         // A new link starts the persist-id cycle again.
         EXPECT_EQ(cg_->source_persist.persist_id_state, static_cast<uint32_t>(ZU_PERSIST_ID_INIT));
         EXPECT_EQ(cg_->source_persist.persist_id, 1u);
         EXPECT_EQ(cg_->source_persist.map_switch_counter, 1u);
         EXPECT_EQ(cg_->us_ack_counter, 0u);
         EXPECT_EQ(cg_->svd_ctxt[1]->smap_done.persist_id, 0u);
         return 0;
      });
      zu_gw_connection_cleanup(cg_, ZU_GW_CSTATE_READY2CONN);
      EXPECT_TRUE(gw_->closed_by_peer());
   }
   EXPECT_TRUE(log_.contains("ERR cg " + cg_text_id(1) + ": GW did not give any specific sync type"));
   EXPECT_TRUE(log_.contains("handshake with gateway failed with return value: 1"));
}

// The reply's length is checked before anything of it is read: up to 4048
// bytes of elements fill the 4096-byte buffer and are read, one more fails;
// elements that run past the reply fail; no elements at all is taken with
// both flags 0.
TEST_F(GwConnTest, TheReplysLengthsAreCheckedBeforeUse)
{
   ASSERT_NE(make_cg(1), nullptr);
   // GW_REPROVISIONED (1), then an element of an unused tag filling the rest.
   auto reply_bytes = [](uint64_t length, uint64_t filler_n) {
      // Status byte 25: a full sync.
      std::string out = gw_header_bytes(ZU_GW_MSG_HANDSHAKE, 0, length, 0x0100);
      zu_gw_elem_hdr e = {ZU_ELEM_GW_REPROVISIONED, 4};
      uint32_t one = 1;
      out.append(reinterpret_cast<const char *>(&e), sizeof e);
      out.append(reinterpret_cast<const char *>(&one), sizeof one);
      if (length > 20) {
         zu_gw_elem_hdr filler = {99, filler_n};
         out.append(reinterpret_cast<const char *>(&filler), sizeof filler);
         out.append(length - 36, '\0');
      }
      return out;
   };
   struct Case {
      const char *name;
      std::string reply;
      int want;
      uint32_t reprovisioned;
   };
   const Case cases[] = {
      {"no elements", reply_bytes(0, 0).substr(0, ZU_GW_MSG_HDR_LEN), 0, 0},
      {"4048 bytes", reply_bytes(4048, 4048 - 36), 0, 1},
      {"4049 bytes", reply_bytes(4049, 4049 - 36), -1, 0},
      {"an element past the end", reply_bytes(1000, 1000), -1, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      under_mutex(cg_, [&] { return cg_->sync_start.gw_reprovisioned = 7; });
      auto done = std::async(std::launch::async, [this] { return zu_gw_connect_and_handshake(cg_); });
      gw_ = listener_.accept();
      ASSERT_NE(gw_, nullptr);
      ASSERT_TRUE(gw_->recv().has_value());
      ASSERT_TRUE(gw_->send_raw(c.reply));
      EXPECT_EQ(done.get(), c.want);
      if (c.want == 0) {
         EXPECT_EQ(under_mutex(cg_, [&] { return cg_->sync_start.gw_reprovisioned; }),
                   c.reprovisioned);
         zu_gw_connection_cleanup(cg_, ZU_GW_CSTATE_READY2CONN);
      } else {
         EXPECT_EQ(cg_->gw_config->gw_sock, -1);
      }
      EXPECT_TRUE(gw_->closed_by_peer());
   }
   EXPECT_TRUE(log_.contains("ERR cg " + cg_text_id(1) + ": received ack without payload"));
}

// A gateway that takes the handshake and then says nothing, or only part of
// a header, fails the handshake once the reply's budget (2 s here) is spent:
// the worker is never held for longer, and the link's socket is closed.
TEST_F(GwConnTest, ASilentGatewayFailsTheHandshakeWithinTheReplyBudget)
{
   ASSERT_NE(make_cg(1), nullptr);
   const std::string partial = gw_header_bytes(ZU_GW_MSG_HANDSHAKE, 0, 0, 0x0100).substr(0, 10);
   for (const std::string &said : {std::string(), partial}) {
      SCOPED_TRACE("bytes sent: " + std::to_string(said.size()));
      auto done = std::async(std::launch::async, [this] { return zu_gw_connect_and_handshake(cg_); });
      gw_ = listener_.accept();
      ASSERT_NE(gw_, nullptr);
      ASSERT_TRUE(gw_->recv().has_value());
      if (!said.empty()) {
         ASSERT_TRUE(gw_->send_raw(said));
      }
      ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "handshake hangs";
      EXPECT_EQ(done.get(), -1);
      EXPECT_EQ(cg_->gw_config->gw_sock, -1);
      EXPECT_TRUE(gw_->closed_by_peer());
   }
}

// A gateway address that never answers fails the connect once its budget (1
// s here) is spent, not after the system's connect timeout of minutes: the
// worker is never held longer, the socket is closed and the link stays ready
// to connect, for the 30 s timer to try again.
TEST_F(GwConnTest, AnAddressThatNeverAnswersFailsTheConnectWithinItsBudget)
{
   SilentAddress silent;
   ASSERT_NE(silent.port(), 0u);
   ASSERT_NE(make_cg(1), nullptr);
   {
      zu_cg_mutex_guard lock(cg_);
      cg_->gw_config->gw_port = silent.port();
   }
   auto done = std::async(std::launch::async, [this] { return zu_gw_connect_and_handshake(cg_); });
   const bool in_time = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
   EXPECT_TRUE(in_time) << "the connect waits for the system's timeout";
   EXPECT_EQ(done.get(), -1);
   EXPECT_TRUE(log_.contains("ERR cg " + cg_text_id(1) + ": socket connect failed with errno " +
                             std::to_string(ETIMEDOUT)));
   EXPECT_TRUE(log_.contains("ERR cg " + cg_text_id(1) + ": failed to create socket connection"));
   EXPECT_EQ(cg_->gw_config->gw_sock, -1);
   EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_READY2CONN));
   EXPECT_NE(under_mutex(cg_, [&] { return cg_->gw_timer; }), nullptr);
}

// A gateway port nobody listens on: each attempt logs the refusal once, in
// words, with the address it tried.
TEST_F(GwConnTest, ARefusedConnectIsLoggedWithItsReasonOncePerAttempt)
{
   DeadPort dead;
   ASSERT_NE(dead.port(), 0u);
   ASSERT_NE(make_cg(1), nullptr);
   {
      zu_cg_mutex_guard lock(cg_);
      cg_->gw_config->gw_port = dead.port();
   }
   const std::string line = "ERR cg " + cg_text_id(1) + ": could not connect to gateway 127.0.0.1:" +
                            std::to_string(dead.port()) + ": Connection refused\n";
   for (size_t attempt = 1; attempt <= 3; attempt++) {
      EXPECT_EQ(zu_gw_connect_and_handshake(cg_), -1);
      EXPECT_EQ(log_.matching(line).size(), attempt);
   }
}

// A link that ends within seconds of its handshake makes the next attempt
// wait on a timer: 1 s, then twice as long after each such link, up to the
// 30 s of the gateway timer.  A link that lasts ends the waits, and the next
// short one waits 1 s again.  Each wait is logged once, and its timer ends
// it.
TEST_F(GwConnTest, ALinkThatEndsSoonAfterItsHandshakeMakesTheNextAttemptWait)
{
   ASSERT_NE(make_cg(1), nullptr);
   auto wait_s = [&] { return under_mutex(cg_, [&] { return cg_->gw_retry_wait_us; }) / 1000000; };
   auto end_link = [&](int64_t lasted_s) {
      EXPECT_EQ(connect(), 0);
      under_mutex(cg_, [&] { return cg_->gw_link_up_us -= lasted_s * 1000000; });
      zu_gw_connection_cleanup(cg_, ZU_GW_CSTATE_READY2CONN);
   };
   EXPECT_FALSE(zu_gw_attempt_waits(cg_));

   // The first wait's timer ends it by itself.
   end_link(0);
   EXPECT_EQ(wait_s(), 1u);
   EXPECT_TRUE(log_.contains("INFO cg " + cg_text_id(1) + ": the gateway link ended "));
   EXPECT_TRUE(log_.contains(" ms after its handshake, the next connection waits 1000 ms\n"));
   ASSERT_TRUE(eventually([&] { return under_mutex(cg_, [&] { return cg_->gw_retry_due; }) != 0; }));
   EXPECT_FALSE(zu_gw_attempt_waits(cg_));
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->gw_retry_timer; }), nullptr);

   const uint64_t waits[] = {2, 4, 8, 16, 30, 30};
   for (uint64_t want : waits) {
      SCOPED_TRACE(want);
      end_link(0);
      EXPECT_EQ(wait_s(), want);
      EXPECT_TRUE(zu_gw_attempt_waits(cg_));
      zu_gw_retry_timer(cg_);  // as the timer does when the wait is over
      EXPECT_FALSE(zu_gw_attempt_waits(cg_));
   }

   end_link(6);  // a link that lasted
   EXPECT_EQ(wait_s(), 0u);
   EXPECT_FALSE(zu_gw_attempt_waits(cg_));
   end_link(0);
   EXPECT_EQ(wait_s(), 1u);
   EXPECT_TRUE(zu_gw_attempt_waits(cg_));
}

int wmem_max()
{
   int v = 0;
   std::ifstream("/proc/sys/net/core/wmem_max") >> v;
   return v;
}

// The link's socket never blocks the worker and gets a send buffer of at
// least 2 MiB (as far as the host allows); the gateway may raise it, never
// lower it.
TEST_F(GwConnTest, TheLinkIsNonBlockingWithALargeSendBuffer)
{
   ASSERT_NE(make_cg(1), nullptr);
   for (uint32_t asked : {1024u, 64u << 20}) {
      SCOPED_TRACE(asked);
      zu_gw_handshake_reply reply{};
      reply.sndbuf = asked;
      ASSERT_EQ(connect(ZU_GW_SYNC_FLAG_FULL, 0, reply), 0);
      const int fd = cg_->gw_config->gw_sock;
      EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      int size = 0;
      socklen_t len = sizeof size;
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len), 0);
      // Linux keeps twice what is set, up to twice its limit.
      const int cap = wmem_max();
      const int floor = std::min(ZU_GW_MIN_SNDBUF, cap > 0 ? 2 * cap : ZU_GW_MIN_SNDBUF);
      EXPECT_GE(size, floor);
      EXPECT_TRUE(log_.contains("received TCP SO_SNDBUF value as " + std::to_string(asked)));
      zu_gw_connection_cleanup(cg_, ZU_GW_CSTATE_READY2CONN);
   }
}

// The handshake of a CG with every one of its 256 unit slots goes out whole
// and reads back unit for unit.
TEST_F(GwConnTest, ACgOfEveryUnitSlotHandshakes)
{
   ASSERT_NE(make_cg(ZU_MAX_RUS), nullptr);
   ASSERT_EQ(connect(ZU_GW_SYNC_FLAG_DIFF), 0);
   ASSERT_TRUE(handshake_.has_value());
   EXPECT_EQ(handshake_->hdr.length, ZU_GW_HANDSHAKE_BUF_LEN - ZU_GW_MSG_HDR_LEN);
   const auto req = parsed_handshake();
   ASSERT_NE(req, nullptr);
   ASSERT_EQ(req->n_units, static_cast<uint32_t>(ZU_MAX_RUS));
   for (unsigned i = 0; i < ZU_MAX_RUS; i += 85) {
      EXPECT_EQ(zu_uuid_cmp(&req->units[i].svdid, &cg_->svd_ctxt[i]->ru_uuid), 0) << i;
      EXPECT_EQ(req->units[i].svd_size, unit_size(i)) << i;
   }
   EXPECT_EQ(zu_uuid_cmp(&req->vm_id, &cg_->vm_uuid), 0);
}

// Each 30 s tick counts the gateway's silence and makes statistics due; the
// tick that takes it past 120 s (the fifth) marks the link timed out.  Any
// message from the gateway starts the count again.
TEST_F(GwConnTest, AGatewaySilentForMoreThanTwoMinutesIsDeclaredDead)
{
   ASSERT_NE(make_cg(1), nullptr);
   ASSERT_EQ(connect(), 0);
   for (int tick = 1; tick <= 4; tick++) {
      zu_gw_conn_timer(cg_);
      EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_CONNECTED)) << tick;
   }
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->gw_stats_due; }), 1);
   // A heartbeat: the silence starts again.
   ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_HB));
   ASSERT_TRUE(eventually([&] {
      recv_gw();
      return under_mutex(cg_, [&] { return cg_->gw_inactive_time; }) == 0;
   }));
   for (int tick = 1; tick <= 5; tick++) {
      zu_gw_conn_timer(cg_);
      EXPECT_EQ(link_state(), static_cast<uint32_t>(tick < 5 ? ZU_GW_CSTATE_CONNECTED
                                                              : ZU_GW_CSTATE_TIMED_OUT))
         << tick;
   }
   EXPECT_TRUE(log_.contains("INFO cg " + cg_text_id(1) + ": gateway is inactive for 120 secs"));
}

// The CG's gateway address changes while its link is up (a management
// request set it, with the worker stopped): until the worker's next pass the
// CG's info names the address of the link it shows as connected; that pass
// drops the link, and the next connection goes to the new address at once,
// however soon after its handshake the old link was dropped, and whatever
// wait a link to the old address that failed had left.  A link whose address
// did not change is kept.
TEST_F(GwConnTest, ALinkToAnAddressTheCgNoLongerHasIsMadeAgainToTheNewOne)
{
   ASSERT_NE(make_cg(1), nullptr);
   ASSERT_EQ(connect(), 0);
   auto info = [&] {
      cim_cg_info_t rec;
      zu_copy_cg_info(cg_, &rec);
      return std::string(rec.gw_info.gw_addr) + " " + rec.gw_info.gw_conn_state;
   };
   int more = 0;
   zu_gw_restart_if_due(cg_, &more);
   EXPECT_EQ(more, 0);
   EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_CONNECTED));
   EXPECT_EQ(info(), "127.0.0.1 Connected");

   zu_set_cg_gw_ip(cg_, "localhost", 9);
   EXPECT_EQ(info(), "127.0.0.1 Connected");
   zu_gw_restart_if_due(cg_, &more);
   EXPECT_EQ(more, 1);
   EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_READY2CONN));
   EXPECT_TRUE(gw_->closed_by_peer());
   EXPECT_EQ(info(), "localhost Ready2conn");
   EXPECT_TRUE(log_.contains("cg " + cg_text_id(1) +
                             ": the gateway address changed from 127.0.0.1 to localhost, "
                             "starting the gateway link again"));

   // Dropped on purpose, soon after its handshake: no wait before the new
   // address is tried.
   EXPECT_FALSE(zu_gw_attempt_waits(cg_));
   EXPECT_FALSE(log_.contains("the next connection waits"));

   ASSERT_EQ(connect(), 0);
   EXPECT_EQ(info(), "localhost Connected");
   EXPECT_TRUE(log_.contains("cg " + cg_text_id(1) + ": trying to connect to gateway (localhost:"));

   // This link fails soon after its handshake: the next attempt would wait,
   // but not one to an address the CG has been given since.
   zu_gw_link_lost(cg_, &more);
   EXPECT_TRUE(log_.contains("the next connection waits 1000 ms"));
   EXPECT_TRUE(zu_gw_attempt_waits(cg_));
   zu_set_cg_gw_ip(cg_, "127.0.0.1", 9);
   EXPECT_FALSE(zu_gw_attempt_waits(cg_));
}

} // namespace
} // namespace zutest
