// A VM started again at once: its disk's LI asks to join while the VM's old
// CG is still being torn down -- the old CG waits for its gateway to
// acknowledge the flush marker, or still hands the ring's last records to a
// gateway that takes nothing.  The daemon runs in the test process, the LIs
// are scripted on its real LI socket, the gateway on loopback.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/li/li_conn.h"
#include "tests/daemon/cim_fixture.h"
#include "tests/daemon/gw_fixture.h"
#include "tests/daemon/half_sent_fixture.h"
#include "tests/daemon/pass_gate.h"
#include "tests/support/li_responder.h"
#include "tests/support/silent_address.h"

namespace zutest {
namespace {

using std::chrono::seconds;

// Far below the minute after which a turned-away disk tries again, and far
// below the teardown wait these tests leave at its length (10 s) or make
// longer: a join the teardown holds misses it.
constexpr seconds kPrompt{8};

bool ready_within(std::future<bool> &f, seconds bound)
{
   return f.wait_for(bound) == std::future_status::ready;
}

// Texts of the daemon's log.
size_t waits(const LogCapture &log)
{
   return log.matching("still being torn down, waiting up to").size();
}
size_t cgs_built(const LogCapture &log)
{
   return log.matching("not found in the in-memory cg list, populating in-memory CG structure")
      .size();
}
size_t turned_away(const LogCapture &log)
{
   return log.matching("rejecting the connection request from LI").size();
}

// An LI connects with req; once the daemon has accepted it (handshakes are
// taken up in that order), it asks to join on a thread of its own, waiting
// up to reply_ms for the answer.
std::future<bool> ask(const LogCapture &log, const std::string &path,
                      const zu_li_connect_req_t &req, bool make_segment, JoinedLi *out,
                      int reply_ms = 20000)
{
   const size_t before = log.matching("received connection from LI").size();
   out->li = std::make_unique<FakeLi>(path);
   EXPECT_TRUE(
      eventually([&] { return log.matching("received connection from LI").size() > before; }));
   return std::async(std::launch::async, [req, make_segment, out, reply_ms] {
      return finish_join(req, make_segment, out, reply_ms);
   });
}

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
   }

   // VM 1's CG of `units` units, connected to the scripted gateway; then its
   // LIs leave, and the CG's teardown waits for the flush marker's
   // acknowledgement, which the gateway never sends.
   void leave_until_the_flush_waits(unsigned units = 1)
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
            break;
         }
      }
      ASSERT_TRUE(
         eventually([&] { return log_.contains("waiting for the ack for FLUSH marker"); }));
   }

   // Whether the old link ends within 10 s: with nothing left to send the
   // dropped link's end comes before its reset.
   bool old_link_ended()
   {
      for (;;) {
         pollfd p = {gw_->fd(), POLLIN, 0};
         if (poll(&p, 1, 10000) != 1) {
            return false;
         }
         char buf[4096];
         if (recv(gw_->fd(), buf, sizeof buf, 0) <= 0) {
            return true;
         }
      }
   }

   GwListener listener_{4096};
   std::vector<JoinedLi> old_;
   std::vector<std::unique_ptr<LiResponder>> responders_;
   std::unique_ptr<GwClient> gw_;
   const int32_t saved_flush_s_ = zu_gw_flush_timeout_s;
};

// The old CG's teardown waits for a flush acknowledgement that never comes:
// the restarted VM's disk does not wait for it.  The old CG drops the wait
// and its link, is torn down, and the disk joins a new CG at once.  Nothing holds a lock a request needs meanwhile:
// the CG list is answered.
TEST_F(LiRejoinTest, AnLiArrivingDuringItsOldCgsTeardownIsTakenAtOnceWithoutTheFlush)
{
   ASSERT_NO_FATAL_FAILURE(leave_until_the_flush_waits());
   JoinedLi next;
   std::future<bool> joined = ask(log_, li_path(), li_connect_req(1, 0, 1), true, &next);
   const CimAnswer list = cim_call(cim_path(), cim_request(CIM_GET_CG_LIST), "", 20000);
   EXPECT_EQ(list.final_resp.response_code, 0u);

   ASSERT_TRUE(ready_within(joined, kPrompt)) << "the disk waits for the old CG's teardown";
   EXPECT_TRUE(joined.get()) << "the LI was turned away";
   EXPECT_EQ(turned_away(log_), 0u);
   EXPECT_TRUE(log_.contains("cg " + cg_text_id(1) + ": cleanup done"));
   EXPECT_EQ(cgs_built(log_), 2u);
   EXPECT_NE(next.resp.shm_key, old_[0].resp.shm_key);
   EXPECT_TRUE(old_link_ended()) << "the old link is kept";
}

// Both disks of a VM started again at once come while its old CG is still
// being torn down, and another VM's disk comes behind them.  Nobody waits
// for the flush: the other VM's disk is taken, and so are the VM's two
// disks, in the order they came, by one new CG (the first makes its
// segment, the second gets the same key).
TEST_F(LiRejoinTest, BothDisksOfARestartedVmJoinOneNewCgAndTheNextVmIsNotHeld)
{
   ASSERT_NO_FATAL_FAILURE(leave_until_the_flush_waits(2));
   const size_t built = cgs_built(log_);
   JoinedLi disk0, disk1, other;
   std::future<bool> first = ask(log_, li_path(), li_connect_req(1, 0, 2), true, &disk0);
   std::future<bool> second = ask(log_, li_path(), li_connect_req(1, 1, 2), false, &disk1);
   std::future<bool> vm2 = ask(log_, li_path(), li_connect_req(2, 0, 1), true, &other);
   ASSERT_TRUE(ready_within(vm2, kPrompt)) << "VM 2's disk waits behind VM 1's old CG";
   EXPECT_TRUE(vm2.get()) << "VM 2's disk was turned away";
   ASSERT_TRUE(ready_within(first, kPrompt));
   ASSERT_TRUE(ready_within(second, kPrompt));
   EXPECT_TRUE(first.get());
   EXPECT_TRUE(second.get());
   EXPECT_EQ(turned_away(log_), 0u);
   EXPECT_EQ(cgs_built(log_), built + 2) << "VM 1 and VM 2 each get one new CG";
   EXPECT_EQ(disk0.resp.svd_ndx, 0);
   EXPECT_EQ(disk1.resp.svd_ndx, 1);
   EXPECT_EQ(disk1.resp.shm_key, disk0.resp.shm_key);
   EXPECT_NE(disk0.resp.shm_key, old_[0].resp.shm_key);
}

// Where the old CG's worker waits on its gateway when the VM quits.
enum class GatewayWait {
   ConnectAnswer,    // the gateway's address never answers the connect
   HandshakeAnswer,  // the gateway took the connection and never answers the handshake
   RestOfAMessage,   // the link is up; the gateway began a message and went mute
};

std::string gateway_wait_name(const ::testing::TestParamInfo<GatewayWait> &i)
{
   switch (i.param) {
   case GatewayWait::ConnectAnswer:
      return "ConnectAnswer";
   case GatewayWait::HandshakeAnswer:
      return "HandshakeAnswer";
   default:
      return "RestOfAMessage";
   }
}

class LiRejoinBusyWorkerTest : public LiRejoinTest,
                               public ::testing::WithParamInterface<GatewayWait> {
protected:
   // VM 1's CG of one unit, whose worker then waits on the scripted gateway
   // for up to a minute or more.
   void wait_on_the_gateway(GatewayWait where)
   {
      old_.resize(1);
      zu_li_connect_req_t req = li_connect_req(1, 0, 1);
      req.gw_port = where == GatewayWait::ConnectAnswer ? silent_.port() : listener_.port();
      ASSERT_NE(req.gw_port, 0u);
      ASSERT_TRUE(join_cg(li_path(), req, true, &old_[0]));
      responders_.push_back(std::make_unique<LiResponder>(old_[0].li.get(), old_[0].seg.get(), 0));
      if (where == GatewayWait::ConnectAnswer) {
         ASSERT_TRUE(eventually([&] { return log_.contains("trying to connect to gateway"); }));
         return;
      }
      gw_ = listener_.accept();
      ASSERT_NE(gw_, nullptr);
      ASSERT_TRUE(gw_->recv().has_value());  // the handshake
      ASSERT_TRUE(eventually([&] { return log_.contains("inside gateway handshake"); }));
      if (where == GatewayWait::HandshakeAnswer) {
         return;
      }
      ASSERT_TRUE(send_handshake_reply(gw_.get(), 0, ZU_GW_SYNC_FLAG_FULL));
      ASSERT_TRUE(eventually([&] { return log_.contains("connected to gateway 127.0.0.1"); }));
      zu_uuid_t vm = uuid_of(vm_text(1));
      zu_cg_t *cg;
      {
         std::lock_guard<std::mutex> lock(zu_cg_list_lock);
         cg = zu_find_cg_in_list(&vm, nullptr, nullptr);
      }
      ASSERT_NE(cg, nullptr);
      const int fd = under_mutex(cg, [&] { return cg->gw_config->gw_sock; });
      ASSERT_TRUE(gw_->send_raw(gw_header_bytes(ZU_GW_MSG_HB, 0, 0).substr(0, 1)));
      // The worker has taken the first byte: it waits for the rest.
      ASSERT_TRUE(eventually([&] {
         int unread = -1;
         return ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
      }));
   }

   SilentAddress silent_;
};

// The VM quits while its CG's worker waits on the gateway, and is started
// again at once.  The worker, which alone reads the LIs' sockets, has not
// seen its LI go: the CG is not on its way out yet.  The restarted VM's disk
// is taken within moments all the same, by a new CG, rather than turned
// away to try again a minute later.
TEST_P(LiRejoinBusyWorkerTest, ARestartedVmsDiskIsTakenWhileItsOldCgsWorkerWaitsOnTheGateway)
{
   ASSERT_NO_FATAL_FAILURE(wait_on_the_gateway(GetParam()));
   const size_t built = cgs_built(log_);
   // As the filter does when its VM quits: the close, and the socket closed.
   ASSERT_TRUE(responders_[0]->send(LI_CLOSE));
   responders_.clear();
   old_[0].li.reset();
   JoinedLi next;
   std::future<bool> joined = ask(log_, li_path(), li_connect_req(1, 0, 1), true, &next);
   ASSERT_TRUE(ready_within(joined, kPrompt)) << "the disk waits for its old CG's worker";
   EXPECT_TRUE(joined.get()) << "the disk was turned away";
   EXPECT_EQ(turned_away(log_), 0u);
   EXPECT_EQ(cgs_built(log_), built + 1);
   EXPECT_NE(next.resp.shm_key, old_[0].resp.shm_key);
}

INSTANTIATE_TEST_SUITE_P(Waits, LiRejoinBusyWorkerTest,
                         ::testing::Values(GatewayWait::ConnectAnswer, GatewayWait::HandshakeAnswer,
                                           GatewayWait::RestOfAMessage),
                         gateway_wait_name);

// What the VM's old CG had on its gateway link when the restarted VM's disk
// cut it.
struct CutRow {
   const char *name;
   bool link_up;  // a link that was up; otherwise its handshake was not answered
};

void PrintTo(const CutRow &row, std::ostream *os)
{
   *os << row.name;
}

class LiRejoinCutLineTest : public GwLinkTest, public ::testing::WithParamInterface<CutRow> {
protected:
   void TearDown() override
   {
      if (cg_ != nullptr) {
         under_mutex(cg_, [&] { return cg_->wg_state = ZU_WG_STOPPED; });
      }
      GwLinkTest::TearDown();
      zu_li_teardown_wait_ms = saved_wait_ms_;
   }
   const uint32_t saved_wait_ms_ = zu_li_teardown_wait_ms;
};

// The line of the restarted VM's disk says what its cut dropped: the CG's
// last records and the link, or a connection to the gateway still being set
// up.  The link is driven by the test here, not by the CG's worker (whose own
// checks end an attempt of a CG whose LIs have left within a millisecond):
// the cut finds the attempt wherever the test holds it.
TEST_P(LiRejoinCutLineTest, TheCutsLineSaysWhatWasCut)
{
   zu_gw_reply_timeout_s = 600;
   zu_li_teardown_wait_ms = 200;
   ASSERT_NE(make_cg(1), nullptr);
   std::future<int> attempt;
   if (GetParam().link_up) {
      ASSERT_EQ(connect(), 0);
   } else {
      attempt = std::async(std::launch::async, [this] { return zu_gw_connect_and_handshake(cg_); });
      gw_ = listener_.accept();
      ASSERT_NE(gw_, nullptr);
      ASSERT_TRUE(gw_->recv().has_value());  // the handshake, never answered
   }
   // Its LIs have left: the CG is on its way out.
   under_mutex(cg_, [&] { return cg_->wg_state = ZU_WG_TOBE_DELETED; });
   JoinedLi next;
   std::future<bool> joined = ask(log_, li_path(), li_connect_req(1, 0, 1), true, &next);
   ASSERT_TRUE(eventually([&] { return waits(log_) == 1; }));
   const std::string drain = "cg " + cg_text_id(1) +
                             ": the VM started again while the CG's last records were still "
                             "going to the gateway, dropping them and the link";
   const std::string setting_up = "cg " + cg_text_id(1) +
                                  ": the VM started again while the CG's connection to the "
                                  "gateway was still being set up, dropping that connection";
   EXPECT_EQ(log_.contains(drain), GetParam().link_up);
   EXPECT_EQ(log_.contains(setting_up), !GetParam().link_up);
   EXPECT_TRUE(gw_->closed_by_peer()) << "the link was not cut";
   if (!GetParam().link_up) {
      EXPECT_EQ(attempt.get(), -1);
   }
   // The CG is never torn down here: the disk is turned away after its wait.
   ASSERT_TRUE(ready_within(joined, seconds(20)));
   EXPECT_FALSE(joined.get());
}

INSTANTIATE_TEST_SUITE_P(Links, LiRejoinCutLineTest,
                         ::testing::Values(CutRow{"link_up", true},
                                           CutRow{"handshake_unanswered", false}),
                         [](const ::testing::TestParamInfo<CutRow> &i) {
                            return std::string(i.param.name);
                         });

// VM 1's CG drains to a gateway that takes nothing: its LI left while a
// 512 KiB write's message was partly sent, and the gateway reads no more.
// The worker itself would give the gateway up only after minutes here.
class LiRejoinDrainTest : public HalfSentTest {
protected:
   void SetUp() override
   {
      zu_gw_finish_timeout_s = 600;
      zu_gw_drain_timeout_s = 600;
      HalfSentTest::SetUp();
   }
   void TearDown() override
   {
      gate_.reset();
      HalfSentTest::TearDown();
      zu_li_teardown_wait_ms = saved_wait_ms_;
   }

   void drain_to_a_gateway_that_takes_nothing()
   {
      ASSERT_NO_FATAL_FAILURE(replicate_until_a_message_is_half_sent());
      ASSERT_NO_FATAL_FAILURE(leave());
   }

   // The old CG's worker is held at the start of its next pass: its teardown
   // cannot end, whatever is asked of it, until the gate goes.
   void hold_the_teardown()
   {
      gate_ = std::make_unique<PassGate>(cg_);
      ASSERT_TRUE(gate_->wait_held());
   }
   // The gate goes; the worker tears the old CG down (it is freed by a
   // later search: cg_ is not looked at again).
   void let_the_teardown_end()
   {
      gate_.reset();
      ASSERT_TRUE(
         eventually([&] { return log_.contains("cg " + cg_text_id(1) + ": cleanup done"); }));
   }

   std::future<bool> ask_vm(unsigned vm, JoinedLi *out, int reply_ms = 20000)
   {
      return ask(log_, li_path(), li_connect_req(vm, 0, 1), true, out, reply_ms);
   }

   std::unique_ptr<PassGate> gate_;
   const uint32_t saved_wait_ms_ = zu_li_teardown_wait_ms;
};

// The restarted VM's disk cuts its old CG's drain: what the ring still held
// is dropped with the link (the disk's dirty-region log keeps it for the new
// CG's sync), the link ends with a reset after at most what had reached the
// gateway, and the disk joins a new CG within moments -- not after the
// teardown wait, turned away, and not after the drain's minutes.
TEST_F(LiRejoinDrainTest, ARestartedVmsDiskIsTakenAtOnceWhileItsOldCgDrainsToAGatewayThatTakesNothing)
{
   ASSERT_NO_FATAL_FAILURE(drain_to_a_gateway_that_takes_nothing());
   const size_t built = cgs_built(log_);
   JoinedLi next;
   std::future<bool> joined = ask_vm(1, &next);
   ASSERT_TRUE(ready_within(joined, kPrompt)) << "the disk waits for its old CG's drain";
   EXPECT_TRUE(joined.get()) << "the disk was turned away";
   EXPECT_TRUE(log_.contains("cg " + cg_text_id(1) +
                             ": the VM started again while the CG's last records were still "
                             "going to the gateway, dropping them and the link"));
   EXPECT_EQ(cgs_built(log_), built + 1);
   EXPECT_NE(next.resp.shm_key, li_.resp.shm_key);
   // The old CG was gone before the new one was built.
   const std::vector<LogLine> lines = log_.lines();
   size_t done = lines.size();
   size_t built_at = 0;
   for (size_t i = 0; i < lines.size(); i++) {
      if (done == lines.size() &&
          lines[i].text.find("cg " + cg_text_id(1) + ": cleanup done") != std::string::npos) {
         done = i;
      }
      if (lines[i].text.find("not found in the in-memory cg list, populating") != std::string::npos) {
         built_at = i;
      }
   }
   EXPECT_LT(done, built_at);
   EXPECT_TRUE(link_reset_after_what_had_arrived());
}

// The old CG's worker does not end its teardown promptly (held here, as a
// worker busy elsewhere would be): the restarted VM's disk waits for it
// aside, and the next VM's disk, behind it, is served meanwhile.  Once the
// teardown ends the waiting disk is taken.
TEST_F(LiRejoinDrainTest, AnotherVmsDiskIsServedWhileARestartedVmWaitsForItsOldCg)
{
   zu_li_teardown_wait_ms = 600000;
   ASSERT_NO_FATAL_FAILURE(drain_to_a_gateway_that_takes_nothing());
   ASSERT_NO_FATAL_FAILURE(hold_the_teardown());
   JoinedLi vm1, vm2;
   std::future<bool> restarted = ask_vm(1, &vm1);
   ASSERT_TRUE(eventually([&] { return waits(log_) == 1; }));
   std::future<bool> other = ask_vm(2, &vm2);
   ASSERT_TRUE(ready_within(other, kPrompt)) << "VM 2's disk waits behind VM 1's old CG";
   EXPECT_TRUE(other.get()) << "VM 2's disk was turned away";
   EXPECT_FALSE(ready_within(restarted, seconds(0))) << "answered before its old CG went";

   ASSERT_NO_FATAL_FAILURE(let_the_teardown_end());
   ASSERT_TRUE(ready_within(restarted, kPrompt)) << "not taken once its old CG went";
   EXPECT_TRUE(restarted.get());
   EXPECT_TRUE(log_.contains("cg " + cg_text_id(1) + ": torn down, taking the LI"));
   EXPECT_EQ(turned_away(log_), 0u);
}

// A teardown that outlasts the wait (200 ms here): the LI is turned away as
// before, and tries again later; by then the CG is gone and the LI is taken.
TEST_F(LiRejoinDrainTest, AnLiWhoseOldCgIsTornDownForLongIsTurnedAwayAfterTheWait)
{
   zu_li_teardown_wait_ms = 200;
   ASSERT_NO_FATAL_FAILURE(drain_to_a_gateway_that_takes_nothing());
   ASSERT_NO_FATAL_FAILURE(hold_the_teardown());
   JoinedLi first;
   std::future<bool> asked = ask_vm(1, &first);
   ASSERT_TRUE(ready_within(asked, seconds(20))) << "the LI waits for the teardown without bound";
   EXPECT_FALSE(asked.get());
   EXPECT_TRUE(log_.contains("cg " + cg_text_id(1) +
                             ", svd_ndx 0: rejecting the connection request from LI, "
                             "li_conn_state 0, wg_state 4"));

   ASSERT_NO_FATAL_FAILURE(let_the_teardown_end());
   JoinedLi again;
   EXPECT_TRUE(ask_vm(1, &again).get());
}

// Each try of the VM's disk waits for the old CG anew: a try right after one
// that was turned away is not turned away at once, and is taken when the
// teardown ends then (rather than a minute later).
TEST_F(LiRejoinDrainTest, ATryRightAfterOneTurnedAwayWaitsAgain)
{
   zu_li_teardown_wait_ms = 200;
   ASSERT_NO_FATAL_FAILURE(drain_to_a_gateway_that_takes_nothing());
   ASSERT_NO_FATAL_FAILURE(hold_the_teardown());
   JoinedLi first_try;
   EXPECT_FALSE(ask_vm(1, &first_try).get());

   zu_li_teardown_wait_ms = 600000;
   JoinedLi next_try;
   std::future<bool> asked = ask_vm(1, &next_try);
   ASSERT_TRUE(eventually([&] { return waits(log_) == 2; })) << "the next try is turned away at once";
   ASSERT_NO_FATAL_FAILURE(let_the_teardown_end());
   ASSERT_TRUE(ready_within(asked, kPrompt));
   EXPECT_TRUE(asked.get());
}

// An LI that closes its socket while it waits for its old CG (the filter
// gave up: a stun, a close, a PREPARE ends the attempt) is dropped: no CG is
// built for it, also once the teardown ends, and the next VM's disk is
// served.
TEST_F(LiRejoinDrainTest, AnLiThatClosesWhileItWaitsForItsOldCgIsDroppedAndGetsNoCg)
{
   zu_li_teardown_wait_ms = 600000;
   ASSERT_NO_FATAL_FAILURE(drain_to_a_gateway_that_takes_nothing());
   ASSERT_NO_FATAL_FAILURE(hold_the_teardown());
   const size_t built = cgs_built(log_);
   {
      FakeLi gone(li_path());
      ASSERT_TRUE(gone.request(ZU_LI_REQ_CONNECT, li_connect_req(1, 0, 1)));
      ASSERT_TRUE(eventually([&] { return waits(log_) == 1; }));
   }
   ASSERT_TRUE(eventually([&] {
      return log_.contains("cg " + cg_text_id(1) +
                           ": the LI closed its connection while it waited for the teardown");
   }));
   JoinedLi other;
   std::future<bool> vm2 = ask_vm(2, &other);
   ASSERT_TRUE(ready_within(vm2, kPrompt));
   EXPECT_TRUE(vm2.get()) << "VM 2's disk was turned away";
   ASSERT_NO_FATAL_FAILURE(let_the_teardown_end());
   // VM 2's LI keeps its connection: nothing closed a descriptor twice.
   EXPECT_TRUE(other.li->quiet_for(200));
   EXPECT_FALSE(log_.contains("torn down, taking the LI"));
   EXPECT_EQ(cgs_built(log_), built + 1) << "only VM 2's CG is new";
}

// A daemon that stops while an LI waits for its old CG: the LI is turned
// away at once, before the old CG's teardown ends, and no CG is built for
// it; the stop completes once the old CG's worker goes on.
TEST_F(LiRejoinDrainTest, AnLiWaitingForItsOldCgIsTurnedAwayWhenTheDaemonStops)
{
   zu_li_teardown_wait_ms = 600000;
   ASSERT_NO_FATAL_FAILURE(drain_to_a_gateway_that_takes_nothing());
   ASSERT_NO_FATAL_FAILURE(hold_the_teardown());
   const size_t built = cgs_built(log_);
   JoinedLi waiting;
   std::future<bool> asked = ask_vm(1, &waiting, 60000);
   ASSERT_TRUE(eventually([&] { return waits(log_) == 1; }));
   started_ = false;
   std::future<bool> stopped = std::async(std::launch::async, [] { return stop_daemon(); });
   ASSERT_TRUE(ready_within(asked, kPrompt)) << "the LI is kept while the daemon stops";
   EXPECT_FALSE(asked.get());
   gate_.reset();
   EXPECT_TRUE(stopped.get());
   EXPECT_EQ(cgs_built(log_), built);
}

// How an LI set aside for its VM's old CG stops waiting, and the line that
// says so.
enum class AsideEnd { taken, turned_away, closed, stopped };

struct AsideRow {
   const char *name;
   AsideEnd end;
   const char *line;
};

void PrintTo(const AsideRow &row, std::ostream *os)
{
   *os << row.name;
}

class LiRejoinAsideLogTest : public LiRejoinDrainTest,
                             public ::testing::WithParamInterface<AsideRow> {
protected:
   // The lines from the first that says an LI was set aside to the last
   // that says a wait ran out.
   std::vector<std::string> lines_over_the_wait()
   {
      std::vector<std::string> out;
      size_t end = 0;
      for (const LogLine &l : log_.lines()) {
         if (!out.empty() ||
             l.text.find("still being torn down, waiting up to") != std::string::npos) {
            out.push_back(l.text);
         }
         if (l.text.find("the wait given to it has run out") != std::string::npos) {
            end = out.size();
         }
      }
      out.resize(end);
      return out;
   }
};

// An LI set aside is looked at again every 10 ms while its old CG is torn
// down; over a wait of a second (about a hundred looks) the daemon's log gets
// a handful of lines, not a search of the CG list each time.  That it was
// set aside, why (its old CG's drain cut) and how its wait ended are each
// said once.  Here the old CG's teardown is held; the wait is the LI's own
// when it runs out, otherwise that of a later try of the same disk, set aside
// behind it with a second's wait.
TEST_P(LiRejoinAsideLogTest, ASetAsideLiIsLookedAtAgainQuietlyAndItsEndIsSaidOnce)
{
   const AsideRow &row = GetParam();
   const bool runs_out = row.end == AsideEnd::turned_away;
   zu_li_teardown_wait_ms = runs_out ? 1000 : 600000;
   ASSERT_NO_FATAL_FAILURE(drain_to_a_gateway_that_takes_nothing());
   ASSERT_NO_FATAL_FAILURE(hold_the_teardown());
   JoinedLi first;
   std::future<bool> first_joined;
   std::unique_ptr<FakeLi> closing;
   if (row.end == AsideEnd::closed) {
      closing = std::make_unique<FakeLi>(li_path());
      ASSERT_TRUE(closing->request(ZU_LI_REQ_CONNECT, li_connect_req(1, 0, 1)));
   } else {
      first_joined = ask_vm(1, &first, 60000);
   }
   ASSERT_TRUE(eventually([&] { return waits(log_) == 1; }));
   if (runs_out) {
      ASSERT_TRUE(ready_within(first_joined, seconds(30)));
      EXPECT_FALSE(first_joined.get());
   } else {
      zu_li_teardown_wait_ms = 1000;
      JoinedLi later;
      std::future<bool> later_joined = ask_vm(1, &later);
      ASSERT_TRUE(ready_within(later_joined, seconds(30)));
      EXPECT_FALSE(later_joined.get());
   }
   const std::vector<std::string> wait = lines_over_the_wait();
   ASSERT_FALSE(wait.empty());
   EXPECT_LE(wait.size(), 20u) << "logged over the wait:\n" << ::testing::PrintToString(wait);

   switch (row.end) {
   case AsideEnd::taken:
      ASSERT_NO_FATAL_FAILURE(let_the_teardown_end());
      ASSERT_TRUE(ready_within(first_joined, kPrompt));
      EXPECT_TRUE(first_joined.get());
      break;
   case AsideEnd::turned_away:
      break;
   case AsideEnd::closed:
      closing.reset();
      ASSERT_TRUE(eventually([&] { return log_.contains(row.line); }));
      break;
   case AsideEnd::stopped: {
      started_ = false;
      std::future<bool> stopped = std::async(std::launch::async, [] { return stop_daemon(); });
      ASSERT_TRUE(ready_within(first_joined, kPrompt));
      EXPECT_FALSE(first_joined.get());
      gate_.reset();
      EXPECT_TRUE(stopped.get());
      break;
   }
   }
   EXPECT_EQ(log_.matching(row.line).size(), 1u);
   EXPECT_EQ(waits(log_), runs_out ? 1u : 2u);
   EXPECT_EQ(log_.matching("the VM started again while the CG's last records were still going "
                           "to the gateway")
                .size(),
             1u);
}

INSTANTIATE_TEST_SUITE_P(
   Ends, LiRejoinAsideLogTest,
   ::testing::Values(
      AsideRow{"taken", AsideEnd::taken, "torn down, taking the LI"},
      AsideRow{"turned_away", AsideEnd::turned_away, "the wait given to it has run out"},
      AsideRow{"closed", AsideEnd::closed,
               "the LI closed its connection while it waited for the teardown"},
      AsideRow{"stopped", AsideEnd::stopped,
               "the daemon is stopping, turning away the LI that waits for its VM's old CG"}),
   [](const ::testing::TestParamInfo<AsideRow> &i) { return std::string(i.param.name); });

// While the LI waits for its old CG, a change of the gateway address for
// the VM is recorded in its task file (its CG is on its way out): the LI,
// which read its tasks before, is sent away to read them again rather than
// joining with the address it had.
TEST_F(LiRejoinDrainTest, AnAddressChangedWhileTheLiWaitsSendsItAwayToReadIt)
{
   zu_li_teardown_wait_ms = 600000;
   ASSERT_NO_FATAL_FAILURE(drain_to_a_gateway_that_takes_nothing());
   ASSERT_NO_FATAL_FAILURE(hold_the_teardown());
   FakeLi li(li_path());
   zu_li_pending_task_req_t tasks{};
   tasks.vm_uuid = uuid_of(vm_text(1));
   tasks.cg_uuid = uuid_of(cg_text_id(1));
   ASSERT_TRUE(li.request(ZU_LI_REQ_PENDING_TASK, tasks));
   zu_li_pending_task_resp_t none{};
   ASSERT_TRUE(li.read_rec(&none));
   EXPECT_EQ(none.status, static_cast<uint32_t>(ZU_LI_TASK_NONE));
   ASSERT_TRUE(li.request(ZU_LI_REQ_CONNECT, li_connect_req(1, 0, 1)));
   ASSERT_TRUE(eventually([&] { return waits(log_) == 1; }));

   const CimAnswer changed = cim_call_with_payload(
      cim_path(), cim_request(CIM_CHANGE_GW_IP, vm_text(1), cg_text_id(1), "vm-one"),
      "127.0.0.2");
   EXPECT_EQ(changed.final_resp.response_code, 0u) << changed.message();
   ASSERT_NO_FATAL_FAILURE(let_the_teardown_end());
   EXPECT_TRUE(li.ends(10000)) << "the LI was answered";
   EXPECT_TRUE(log_.contains("the VM's task file changed after the LI read its pending tasks, "
                             "rejecting the connection request from LI"));
   zu_uuid_t vm = uuid_of(vm_text(1));
   std::lock_guard<std::mutex> lock(zu_cg_list_lock);
   EXPECT_EQ(zu_find_cg_in_list(&vm, nullptr, nullptr), nullptr) << "a CG was kept for the LI";
}

} // namespace
} // namespace zutest
