// A VM started again at once: its disk's LI asks to join while the VM's old
// CG is still being torn down (here: the old CG waits for its gateway to
// acknowledge the flush marker).  The daemon runs in the test process, the
// LIs are scripted on its real LI socket, the gateway on loopback.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "daemon/li/li_conn.h"
#include "tests/daemon/cim_fixture.h"
#include "tests/daemon/gw_fixture.h"
#include "tests/support/li_responder.h"

namespace zutest {
namespace {

class LiRejoinTest : public DaemonTest {
protected:
   void SetUp() override
   {
      zu_gw_flush_timeout_s = 600;
      DaemonTest::SetUp();
   }
   void TearDown() override
   {
      responders_.clear();
      DaemonTest::TearDown();
      old_.clear();
      zu_gw_flush_timeout_s = saved_flush_s_;
      zu_li_teardown_wait_ms = saved_wait_ms_;
      zu_li_teardown_rearm_ms = saved_rearm_ms_;
   }

   // VM 1's CG of `units` units, connected to the scripted gateway; then its
   // LIs leave, and the CG's teardown waits for the flush marker's
   // acknowledgement, which the gateway holds back.  *flush_seqno: the seqno
   // to acknowledge it with.
   void leave_until_the_flush_waits(uint64_t *flush_seqno, unsigned units = 1)
   {
      old_.resize(units);
      for (unsigned i = 0; i < units; i++) {
         zu_li_connect_req_t req = li_connect_req(1, i, units);
         req.gw_port = static_cast<uint32_t>(listener_.port());
         ASSERT_TRUE(join_cg(li_path(), req, i == 0, &old_[i]));
         responders_.push_back(
            std::make_unique<LiResponder>(old_[i].li.get(), old_[0].seg.get(), i));
      }
      gw_ = listener_.accept();
      ASSERT_NE(gw_, nullptr);
      ASSERT_TRUE(gw_->recv().has_value());  // the handshake
      ASSERT_TRUE(send_handshake_reply(gw_.get(), 0, ZU_GW_SYNC_FLAG_FULL));
      ASSERT_TRUE(eventually([&] { return log_.contains("connected to gateway 127.0.0.1"); }));

      for (const std::unique_ptr<LiResponder> &r : responders_) {
         ASSERT_TRUE(r->send(LI_CLOSE));
      }
      for (;;) {
         std::optional<GwMsg> m = gw_->recv(20000);
         ASSERT_TRUE(m.has_value()) << "no flush marker";
         if (m->hdr.messagetype != ZU_GW_MSG_MARKER) {
            continue;
         }
         std::vector<uint8_t> whole(sizeof m->hdr + m->elems.size());
         memcpy(whole.data(), &m->hdr, sizeof m->hdr);
         memcpy(whole.data() + sizeof m->hdr, m->elems.data(), m->elems.size());
         zu_gw_msg_ctx ctx;
         zu_gw_marker marker;
         ASSERT_EQ(zu_init_msg_from_ostream(&ctx, whole.data(), whole.size()), 0);
         ASSERT_EQ(zu_gw_parse_marker(&ctx, &marker), 0);
         if (marker.marker == REPLICATION_FLUSH) {
            *flush_seqno = m->hdr.seqno;
            break;
         }
      }
      ASSERT_TRUE(
         eventually([&] { return log_.contains("waiting for the ack for FLUSH marker"); }));
   }

   // The gateway acknowledges the flush marker, and VM 1's old CG is torn
   // down.
   void let_the_teardown_end(uint64_t flush)
   {
      ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_MARKER, flush));
      ASSERT_TRUE(
         eventually([&] { return log_.contains("cg " + cg_text_id(1) + ": cleanup done"); }));
   }

   // The VM's disk asks to join again, on a thread of its own.
   std::future<bool> rejoin(JoinedLi *out)
   {
      return std::async(std::launch::async, [this, out] {
         return join_cg(li_path(), li_connect_req(1, 0, 1), true, out);
      });
   }

   // An LI connects with req; once the daemon has queued its handshake
   // (handshakes are served one at a time in that order), it asks to join on
   // a thread of its own, waiting up to reply_ms for the answer.
   std::future<bool> ask(const zu_li_connect_req_t &req, bool make_segment, JoinedLi *out,
                         int reply_ms = 20000)
   {
      const size_t before = log_.matching("received connection from LI").size();
      out->li = std::make_unique<FakeLi>(li_path());
      EXPECT_TRUE(eventually(
         [&] { return log_.matching("received connection from LI").size() > before; }));
      return std::async(std::launch::async, [req, make_segment, out, reply_ms] {
         return finish_join(req, make_segment, out, reply_ms);
      });
   }

   size_t waits() const { return log_.matching("still being torn down, waiting up to").size(); }
   size_t cgs_built() const
   {
      return log_.matching("not found in the in-memory cg list, populating in-memory CG structure")
         .size();
   }

   // The daemon has taken up the rejoining LI's request: it waits for the
   // teardown, or has turned the LI away.
   bool request_taken_up()
   {
      return eventually([&] {
         return log_.contains("still being torn down") ||
                log_.contains("rejecting the connection request from LI");
      });
   }

   GwListener listener_{4096};
   std::vector<JoinedLi> old_;
   std::vector<std::unique_ptr<LiResponder>> responders_;
   std::unique_ptr<GwClient> gw_;
   const int32_t saved_flush_s_ = zu_gw_flush_timeout_s;
   const uint32_t saved_wait_ms_ = zu_li_teardown_wait_ms;
   const uint32_t saved_rearm_ms_ = zu_li_teardown_rearm_ms;
};

// The old CG's teardown ends while the LI waits: the LI is taken at once by a
// new CG, not turned away to try again a minute later.  The wait holds no
// lock a request needs: the CG list is answered meanwhile.
TEST_F(LiRejoinTest, AnLiArrivingDuringItsOldCgsTeardownIsTakenOnceItEnds)
{
   uint64_t flush = 0;
   ASSERT_NO_FATAL_FAILURE(leave_until_the_flush_waits(&flush));
   JoinedLi next;
   std::future<bool> joined = rejoin(&next);
   ASSERT_TRUE(request_taken_up());
   const CimAnswer list = cim_call(cim_path(), cim_request(CIM_GET_CG_LIST), "", 20000);
   EXPECT_EQ(list.final_resp.response_code, 0u);

   ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_MARKER, flush));
   EXPECT_TRUE(joined.get()) << "the LI was turned away";
   EXPECT_FALSE(log_.contains("rejecting the connection request from LI"));
   EXPECT_TRUE(log_.contains("cg " + cg_text_id(1) + ": cleanup done"));
   EXPECT_EQ(log_.matching("not found in the in-memory cg list, populating in-memory CG "
                           "structure")
                .size(),
             2u);
   EXPECT_NE(next.resp.shm_key, old_[0].resp.shm_key);
}

// A teardown that outlasts the wait (200 ms here): the LI is turned away as
// before, and tries again later; by then the CG is gone and the LI is taken.
TEST_F(LiRejoinTest, AnLiWhoseOldCgIsTornDownForLongIsTurnedAwayAfterTheWait)
{
   zu_li_teardown_wait_ms = 200;
   uint64_t flush = 0;
   ASSERT_NO_FATAL_FAILURE(leave_until_the_flush_waits(&flush));
   JoinedLi turned_away;
   std::future<bool> first = rejoin(&turned_away);
   ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the LI waits for the teardown without bound";
   EXPECT_FALSE(first.get());
   EXPECT_TRUE(log_.contains("cg " + cg_text_id(1) +
                             ", svd_ndx 0: rejecting the connection request from LI, "
                             "li_conn_state 2, wg_state 4"));

   ASSERT_NO_FATAL_FAILURE(let_the_teardown_end(flush));
   JoinedLi again;
   EXPECT_TRUE(rejoin(&again).get());
}

// Both disks of a VM started again at once come while its old CG is still
// being torn down, and another VM's disk comes behind them: the old CG is
// given one wait, not one for each of its disks, so the handshakes queued
// behind them wait for that one only.  The second disk, coming once the
// wait has run out, is turned away without waiting again.
TEST_F(LiRejoinTest, TheDisksOfARestartedVmShareOneWaitForTheirOldCg)
{
   zu_li_teardown_wait_ms = 500;
   uint64_t flush = 0;
   ASSERT_NO_FATAL_FAILURE(leave_until_the_flush_waits(&flush, 2));
   const size_t built = cgs_built();
   JoinedLi disk0, disk1, other;
   std::future<bool> first = ask(li_connect_req(1, 0, 2), true, &disk0);
   std::future<bool> second = ask(li_connect_req(1, 1, 2), true, &disk1);
   std::future<bool> vm2 = ask(li_connect_req(2, 0, 1), true, &other);
   EXPECT_TRUE(vm2.get()) << "VM 2's disk was turned away";
   EXPECT_EQ(waits(), 1u) << "each disk of VM 1 waited for the old CG";
   EXPECT_FALSE(first.get());
   EXPECT_FALSE(second.get());
   EXPECT_EQ(log_.matching("rejecting the connection request from LI, li_conn_state 2, "
                           "wg_state 4")
                .size(),
             2u);
   EXPECT_EQ(cgs_built(), built + 1) << "only VM 2's CG is new";
   ASSERT_NO_FATAL_FAILURE(let_the_teardown_end(flush));
}

// An LI that closes its socket while it waits for its old CG (the filter
// gave up: a stun, a close, a PREPARE ends the attempt) ends the wait at
// once: the next VM's disk is served well before the wait (minutes here)
// would run out, and no CG is built for the LI that has gone, also once the
// teardown ends.
TEST_F(LiRejoinTest, AnLiThatClosesWhileItWaitsForItsOldCgEndsTheWaitAndGetsNoCg)
{
   zu_li_teardown_wait_ms = 600000;
   uint64_t flush = 0;
   ASSERT_NO_FATAL_FAILURE(leave_until_the_flush_waits(&flush));
   const size_t built = cgs_built();
   {
      FakeLi gone(li_path());
      ASSERT_TRUE(gone.request(ZU_LI_REQ_CONNECT, li_connect_req(1, 0, 1)));
      ASSERT_TRUE(eventually([&] { return waits() == 1; }));
   }
   JoinedLi other;
   EXPECT_TRUE(ask(li_connect_req(2, 0, 1), true, &other).get())
      << "VM 2's disk waited behind an LI that had gone";
   EXPECT_TRUE(log_.contains("cg " + cg_text_id(1) +
                             ": the LI closed its connection while it waited for the teardown"));
   ASSERT_NO_FATAL_FAILURE(let_the_teardown_end(flush));
   EXPECT_FALSE(log_.contains("torn down, taking the LI"));
   EXPECT_EQ(cgs_built(), built + 1) << "only VM 2's CG is new";
}

// A CG that drains for long gives its wait to each round of the VM's tries:
// once the rearm time has passed since the wait ran out, the VM's next try
// waits again, and is taken when the teardown ends then (rather than turned
// away for another minute).
TEST_F(LiRejoinTest, ALongTeardownGivesTheVmsNextRoundOfTriesAWaitAgain)
{
   zu_li_teardown_wait_ms = 200;
   zu_li_teardown_rearm_ms = 300;
   uint64_t flush = 0;
   ASSERT_NO_FATAL_FAILURE(leave_until_the_flush_waits(&flush));
   JoinedLi first_try;
   EXPECT_FALSE(ask(li_connect_req(1, 0, 1), true, &first_try).get());
   const auto ran_out = std::chrono::steady_clock::now();
   ASSERT_TRUE(eventually([&] {
      return std::chrono::steady_clock::now() - ran_out > std::chrono::milliseconds(400);
   }));

   zu_li_teardown_wait_ms = 600000;
   JoinedLi next_round;
   std::future<bool> asked = ask(li_connect_req(1, 0, 1), true, &next_round, 60000);
   ASSERT_TRUE(eventually([&] { return waits() == 2; })) << "the next round is turned away at once";
   ASSERT_NO_FATAL_FAILURE(let_the_teardown_end(flush));
   EXPECT_TRUE(asked.get());
}

// A daemon that stops while an LI waits for its old CG ends the wait at once:
// the stop completes (within its own bound, far below the wait) and the LI is
// turned away.
TEST_F(LiRejoinTest, AnLiWaitingForItsOldCgIsTurnedAwayWhenTheDaemonStops)
{
   zu_li_teardown_wait_ms = 600000;
   uint64_t flush = 0;
   ASSERT_NO_FATAL_FAILURE(leave_until_the_flush_waits(&flush));
   JoinedLi waiting;
   std::future<bool> asked = ask(li_connect_req(1, 0, 1), true, &waiting, 60000);
   ASSERT_TRUE(eventually([&] { return waits() == 1; }));
   started_ = false;
   EXPECT_TRUE(stop_daemon());
   EXPECT_FALSE(asked.get());
}

} // namespace
} // namespace zutest
