// Stopping a CG's worker while an IO message to the gateway is partly sent:
// the worker finishes the message whatever the CG's handshake state, never
// spins while it waits, and gives a gateway that takes nothing (it may still
// send heartbeats) a budget, then drops the link.  The daemon runs in the
// test process, a scripted LI on its real LI socket, a scripted gateway on
// loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/half_sent_fixture.h"
#include "tests/daemon/pass_gate.h"
#include "tests/support/li_responder.h"

namespace zutest {
namespace {

class WorkerStopTest : public HalfSentTest {
protected:
   void SetUp() override
   {
      zu_gw_finish_timeout_s = 1;
      zu_gw_flush_timeout_s = 1;
      HalfSentTest::SetUp();
   }
   void TearDown() override
   {
      stop_heartbeats();
      HalfSentTest::TearDown();
   }

   // A management request stops the worker while it is in a pass (a
   // heartbeat from the gateway woke it); `gate` holds that pass until the
   // stop waits for it.
   std::future<int> stop_during_a_pass(PassGate *gate)
   {
      EXPECT_TRUE(gw_->send_bare(ZU_GW_MSG_HB));
      EXPECT_TRUE(gate->wait_held());
      auto stop = std::async(std::launch::async, [&] { return zu_stop_cg_worker(cg_); });
      EXPECT_TRUE(eventually([&] {
         return log_.contains("cg " + cg_text_id(1) + ": waiting for the workgroup to exit");
      }));
      gate->open();
      return stop;
   }

   // Everything the gateway has been sent, read for up to timeout_ms.
   std::string drain_gateway(int timeout_ms)
   {
      std::string all;
      for (std::string got; !(got = gw_->recv_bytes(1 << 16, timeout_ms)).empty();) {
         all += got;
      }
      return all;
   }

   // A gateway that never reads yet is alive: it heart-beats every 100 ms
   // until stop_heartbeats.
   void start_heartbeats()
   {
      beating_ = true;
      heartbeats_ = std::async(std::launch::async, [this] {
         while (beating_) {
            gw_->send_bare(ZU_GW_MSG_HB);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
      });
   }
   void stop_heartbeats()
   {
      beating_ = false;
      if (heartbeats_.valid()) {
         heartbeats_.get();
      }
   }

   // A gateway that reads a trickle: `bytes` every 20 ms until
   // stop_heartbeats.
   void start_trickle(size_t bytes)
   {
      beating_ = true;
      heartbeats_ = std::async(std::launch::async, [this, bytes] {
         while (beating_) {
            gw_->recv_bytes(bytes, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
      });
   }

   // The VM's last LI goes while a message is partly sent and the gateway
   // reads `trickle` bytes every 20 ms: the CG drains.
   void leave_while_trickling(size_t trickle)
   {
      ASSERT_NO_FATAL_FAILURE(replicate_until_a_message_is_half_sent());
      ASSERT_NE(join_all_lis(li_path(), log_, 2, 1, &others_), nullptr);

      start_trickle(trickle);
      ASSERT_NO_FATAL_FAILURE(leave());
   }

   // An address change for CG 2, whose LI answers it, asked while CG 1
   // drains; it must be answered within 20 s.
   void change_another_cg(std::future<CimAnswer> *change)
   {
      *change = std::async(std::launch::async, [&] {
         return cim_call_with_payload(
            cim_path(), cim_request(CIM_CHANGE_GW_IP, vm_text(2), cg_text_id(2), "vm-two"),
            "127.0.0.8", 60000);
      });
      EXPECT_TRUE(answer_update(*others_[0].li, "127.0.0.8", gw_ip_answer(ACK_UPDATE_GW_IP)));
      EXPECT_EQ(change->wait_for(std::chrono::seconds(20)), std::future_status::ready)
         << "a request for another CG waits for the drain";
   }

   // VM 1's delete, asked on a thread of its own with a minute to answer.
   std::future<CimAnswer> delete_async()
   {
      return std::async(std::launch::async, [&] {
         return cim_call(cim_path(), cim_request(CIM_DEL_CG, vm_text(1), cg_text_id(1)), "",
                         60000);
      });
   }
   // The CG has been torn down and freed (by the delete's last look at the
   // list).
   void expect_torn_down()
   {
      zu_uuid_t vm = uuid_of(vm_text(1));
      EXPECT_FALSE(zu_hold_cg_in_list(&vm));
      cg_ = nullptr;
      EXPECT_TRUE(log_.contains("cg " + cg_text_id(1) + ": cleanup done"));
   }

   std::vector<JoinedLi> others_;
   std::atomic<bool> beating_{false};
   std::future<void> heartbeats_;
};

// The gateway asks for flow control while a message is partly sent, and the
// LI is slow to acknowledge the TRACK_ON that follows: the CG is back at
// TRACK_ON when a management request stops the worker.  The worker finishes
// the message (the gateway reads again) and stops.
TEST_F(WorkerStopTest, AStoppedWorkerFinishesItsMessageWhateverTheHandshakeState)
{
   ASSERT_NO_FATAL_FAILURE(replicate_until_a_message_is_half_sent());
   responder_.reset();  // the LI answers nothing more
   ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_FLOW_CONTROL));
   ASSERT_TRUE(eventually([&] {
      return under_mutex(cg_, [&] { return cg_->cg_plat_ctxt.cg_hshake_state; }) ==
             ZU_CG_HSTATE_ACKWAIT_TRACK_ON;
   }));
   ASSERT_EQ(under_mutex(cg_, [&] { return cg_->valid; }), 1u);

   PassGate gate(cg_);
   const auto began = std::chrono::steady_clock::now();
   std::future<int> stop = stop_during_a_pass(&gate);
   const std::string received = drain_gateway(500);
   const bool stopped = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
   const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
   EXPECT_TRUE(stopped) << "the stopped worker never finishes its message";
   // Each pass sleeps: at most about a thousand a second.
   EXPECT_LT(static_cast<double>(gate.passes()), 2000 * seconds + 100);
   if (!stopped) {
      // The ring flush that TRACK_ON's acknowledgement brings ends it.
      EXPECT_TRUE(li_.li->send_msg(ACK_TRACK_ON));
   }
   EXPECT_EQ(stop.get(), 0);
   // The message went out whole: its data ends the stream.
   ASSERT_GE(received.size(), big_.size());
   EXPECT_EQ(received.substr(received.size() - big_.size()), big_);
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->valid; }), 0u);
}

// A gateway that heart-beats but never reads: the stopped worker waits for
// it only its budget (1 s here), sleeping between its passes, then drops the
// link; the stop completes and the CG is paused with the link down.
TEST_F(WorkerStopTest, AGatewayThatNeverReadsHoldsAStopOnlyForItsBudget)
{
   ASSERT_NO_FATAL_FAILURE(replicate_until_a_message_is_half_sent());
   start_heartbeats();
   PassGate gate(cg_);
   const auto began = std::chrono::steady_clock::now();
   std::future<int> stop = stop_during_a_pass(&gate);
   const bool stopped = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
   const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
   stop_heartbeats();
   EXPECT_TRUE(stopped) << "the stop waits for the gateway for ever";
   if (!stopped) {
      drain_gateway(500);
   }
   EXPECT_EQ(stop.get(), 0);
   // Each pass sleeps: at most about a thousand a second.
   EXPECT_LT(static_cast<double>(gate.passes()), 2000 * seconds + 100);
   EXPECT_EQ(log_.matching("is still partly sent 1 s into the worker's stop, dropping the "
                           "gateway link")
                .size(),
             1u);
   under_mutex(cg_, [&] {
      EXPECT_EQ(cg_->valid, 0u);
      EXPECT_EQ(cg_->gw_conn_state, static_cast<uint32_t>(ZU_GW_CSTATE_READY2CONN));
      EXPECT_EQ(cg_->cg_pause_flags, static_cast<uint32_t>(ZU_CG_PAUSE_GW_DISCONNECTED));
      return 0;
   });
   EXPECT_TRUE(gw_->closed_by_peer());
}

// A management request stops the worker while a message is partly sent to
// a gateway that takes a trickle, and the VM's last LI leaves during that
// stop: the CG turns to sending its ring's last records, which may last up
// to the drain budget.  The stop gives up at once and the request is
// answered (the change goes to the task file), and so is the request queued
// behind it, while the CG drains on its own and is torn down once the
// gateway reads again.
TEST_F(WorkerStopTest, AStopDuringWhichTheLastLiLeavesDoesNotWaitForTheDrain)
{
   zu_gw_finish_timeout_s = 2;
   zu_gw_drain_timeout_s = 600;
   ASSERT_NO_FATAL_FAILURE(replicate_until_a_message_is_half_sent());
   PassGate gate(cg_);
   ASSERT_TRUE(gw_->send_bare(ZU_GW_MSG_HB));
   ASSERT_TRUE(gate.wait_held());
   start_trickle(64);
   auto change = std::async(std::launch::async, [&] {
      return cim_call_with_payload(
         cim_path(), cim_request(CIM_CHANGE_GW_IP, vm_text(1), cg_text_id(1), "vm-one"),
         "127.0.0.8", 60000);
   });
   ASSERT_TRUE(eventually([&] {
      return log_.contains("cg " + cg_text_id(1) + ": waiting for the workgroup to exit");
   }));
   ASSERT_TRUE(responder_->send(LI_CLOSE));
   gate.open();

   const bool answered = change.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
   EXPECT_TRUE(answered) << "the stop waits for the drain";
   auto list = std::async(std::launch::async, [&] {
      return cim_call(cim_path(), cim_request(CIM_GET_CG_LIST), "", 60000);
   });
   const bool listed = list.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
   EXPECT_TRUE(listed) << "the request behind the stop waits for the drain";
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->wg_state; }), ZU_WG_TOBE_DELETED)
      << "the drain was cut short";

   stop_heartbeats();
   drain_gateway(500);
   EXPECT_TRUE(eventually(
      [&] { return under_mutex(cg_, [&] { return cg_->wg_state; }) == ZU_WG_DELETE; },
      std::chrono::seconds(20)));
   const CimAnswer changed = change.get();
   EXPECT_EQ(changed.final_resp.response_code, 0u) << changed.message();
   EXPECT_NE(changed.message().find("It will be updated later"), std::string::npos)
      << changed.message();
   EXPECT_EQ(list.get().final_resp.response_code, 0u);
}

// The VM's last LI goes while a message is partly sent and the gateway
// heart-beats but never reads: the worker, which sends what the ring holds
// before it tears the CG down, waits only while the gateway takes something,
// then drops the link and tears down.
TEST_F(WorkerStopTest, AGatewayThatNeverReadsHoldsALeavingCgOnlyForItsBudget)
{
   ASSERT_NO_FATAL_FAILURE(replicate_until_a_message_is_half_sent());
   start_heartbeats();
   ASSERT_TRUE(responder_->send(LI_CLOSE));
   auto torn_down = [&] {
      return under_mutex(cg_, [&] { return cg_->wg_state; }) == ZU_WG_DELETE;
   };
   const bool ended = eventually(torn_down, std::chrono::seconds(20));
   stop_heartbeats();
   EXPECT_TRUE(ended) << "the CG waits for the gateway for ever";
   if (!ended) {
      drain_gateway(500);
      EXPECT_TRUE(eventually(torn_down, std::chrono::seconds(20)));
   }
   EXPECT_EQ(log_.matching("the gateway has taken nothing for 1 s while the CG's last records "
                           "go, dropping the link")
                .size(),
             1u);
   EXPECT_TRUE(log_.contains("cg " + cg_text_id(1) + ": cleanup done"));
   EXPECT_TRUE(gw_->closed_by_peer());
}

// The VM's last LI goes while a message is partly sent and the gateway
// reads a trickle: the gateway takes something all the while, yet the drain
// ends at its total budget (1 s here), and the CG is torn down.  Meanwhile a
// request for another CG is answered: no request waits for the drain.
TEST_F(WorkerStopTest, AGatewayThatTakesATrickleHoldsALeavingCgOnlyForItsTotalBudget)
{
   zu_gw_finish_timeout_s = 60;  // never reached: the gateway takes something every 20 ms
   zu_gw_drain_timeout_s = 1;
   ASSERT_NO_FATAL_FAILURE(leave_while_trickling(512));
   std::future<CimAnswer> change;
   change_another_cg(&change);

   auto torn_down = [&] {
      return under_mutex(cg_, [&] { return cg_->wg_state; }) == ZU_WG_DELETE;
   };
   const bool ended = eventually(torn_down, std::chrono::seconds(20));
   stop_heartbeats();
   EXPECT_TRUE(ended) << "the CG drains for as long as the gateway takes a trickle";
   if (!ended) {
      drain_gateway(500);
      EXPECT_TRUE(eventually(torn_down, std::chrono::seconds(20)));
   }
   EXPECT_EQ(log_.matching("still going to the gateway 1 s after its last LI left, dropping the "
                           "link")
                .size(),
             1u);
   const CimAnswer changed = change.get();
   EXPECT_EQ(changed.final_resp.response_code, 0u) << changed.message();
   EXPECT_TRUE(gw_->closed_by_peer());
}

// A drain that may go on for long (the gateway takes 64 bytes every 20 ms,
// for minutes): a request for another CG is answered meanwhile.  A delete of
// the leaving CG, after its own checks, drops what the ring still holds and
// the link, says so, and answers success only once the CG is gone: the VM
// then gets a new CG at once, with another configuration, and its disk joins
// it.
TEST_F(WorkerStopTest, ADeleteOfADrainingCgDropsItsLastRecordsAndLeavesNothingBehind)
{
   zu_gw_finish_timeout_s = 60;
   zu_gw_drain_timeout_s = 600;
   zu_cim_settle_wait_us = 1000;
   ASSERT_NO_FATAL_FAILURE(leave_while_trickling(64));
   std::future<CimAnswer> change;
   change_another_cg(&change);
   const CimAnswer changed = change.get();
   EXPECT_EQ(changed.final_resp.response_code, 0u) << changed.message();
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->wg_state; }), ZU_WG_TOBE_DELETED);

   std::future<CimAnswer> del = delete_async();
   ASSERT_EQ(del.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the delete waits for the drain";
   const CimAnswer deleted = del.get();
   EXPECT_EQ(deleted.final_resp.response_code, 0u) << deleted.message();
   // Nothing of the old CG answers any more: a create with another gateway
   // port is no longer compared with it, and the VM's disk joins a new CG.
   const CimAnswer created = cim_call_with_payload(
      cim_path(), cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)),
      cg_conf_text(1, 1, "127.0.0.1", 4242), 20000);
   EXPECT_EQ(created.final_resp.response_code, 0u) << created.message();
   zu_li_connect_req_t req = li_connect_req(1, 0, 1);
   req.gw_port = 4242;
   JoinedLi again;
   EXPECT_TRUE(join_cg(li_path(), req, true, &again));
   zu_uuid_t vm = uuid_of(vm_text(1));
   zu_cg_hold fresh = zu_hold_cg_in_list(&vm);
   ASSERT_TRUE(fresh);
   EXPECT_EQ(under_mutex(fresh.get(), [&] { return fresh.get()->gw_config->gw_port; }), 4242u);

   EXPECT_EQ(log_.matching("the CG was deleted while its last records were still going to the "
                           "gateway, dropping them and the link")
                .size(),
             1u);
   EXPECT_TRUE(log_.contains("cg " + cg_text_id(1) + ": cleanup done"));
   stop_heartbeats();
   EXPECT_TRUE(gw_->closed_by_peer());
}

// The draining CG has sent everything and waits for its gateway to
// acknowledge the flush marker, which this gateway never does (the budget is
// ten minutes here).  A delete does not wait for that: it shuts the link, the
// wait ends, and the delete answers success with the CG torn down.
TEST_F(WorkerStopTest, ADeleteEndsWhateverTheDrainingCgWaitsForOnItsLink)
{
   zu_gw_finish_timeout_s = 60;
   zu_gw_drain_timeout_s = 600;
   zu_gw_flush_timeout_s = 600;
   zu_cim_settle_wait_us = 1000;
   ASSERT_NO_FATAL_FAILURE(leave_while_trickling(64));
   stop_heartbeats();
   drain_gateway(500);
   ASSERT_TRUE(eventually([&] { return log_.contains("waiting for the ack for FLUSH marker"); }));

   std::future<CimAnswer> del = delete_async();
   ASSERT_EQ(del.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the delete waits for the flush marker's acknowledgement";
   const CimAnswer deleted = del.get();
   EXPECT_EQ(deleted.final_resp.response_code, 0u) << deleted.message();
   expect_torn_down();
   EXPECT_TRUE(gw_->closed_by_peer());
}

// A management request stops the worker (nothing partly sent), and the VM's
// last LI leaves before the request starts the worker again, as when the LI
// does not answer a pushed address: the start queues it as a leaving CG's
// worker, which sends what is left and then waits for the gateway to
// acknowledge the flush marker, which this gateway never does (the budget is
// ten minutes here).  That run is counted like any, so a delete takes the
// CG for one that drains: it ends the wait and answers success at once.
TEST_F(WorkerStopTest, ACgWhoseLastLiLeftWhileItsWorkerWasStoppedDrainsAsACountedRun)
{
   zu_gw_flush_timeout_s = 600;
   zu_cim_settle_wait_us = 1000;
   ASSERT_NO_FATAL_FAILURE(replicate_until_a_message_is_half_sent());
   drain_gateway(500);
   ASSERT_TRUE(eventually([&] { return under_mutex(cg_, [&] { return cg_->valid; }) == 0u; }));

   ASSERT_EQ(zu_stop_cg_worker(cg_), 0);
   responder_.reset();
   zu_handle_li_disconnect(cg_->svd_ctxt[0]);
   ASSERT_EQ(under_mutex(cg_, [&] { return cg_->wg_state; }), ZU_WG_TOBE_DELETED);
   zu_start_cg_worker(cg_);
   ASSERT_TRUE(eventually([&] { return log_.contains("waiting for the ack for FLUSH marker"); }));
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->worker_runs; }), 1u);

   std::future<CimAnswer> del = delete_async();
   const bool answered = del.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
   EXPECT_TRUE(answered) << "the delete waits for the leaving CG's worker";
   if (!answered) {
      gw_.reset();  // the flush marker's wait fails: the worker tears the CG down
   }
   const CimAnswer deleted = del.get();
   EXPECT_EQ(deleted.final_resp.response_code, 0u) << deleted.message();
   expect_torn_down();
}

// An address change for the VM of a draining CG goes to the task file (the
// CG takes no LI any more): an LI of the VM that asks for its tasks then is
// given that address, not the leaving CG's.
TEST_F(WorkerStopTest, AnLiAskingForItsTasksWhileItsCgDrainsGetsTheAddressOfTheTaskFile)
{
   zu_gw_finish_timeout_s = 60;
   zu_gw_drain_timeout_s = 600;
   ASSERT_NO_FATAL_FAILURE(leave_while_trickling(64));
   const CimAnswer changed = cim_call_with_payload(
      cim_path(), cim_request(CIM_CHANGE_GW_IP, vm_text(1), cg_text_id(1), "vm-one"),
      "127.0.0.9", 20000);
   EXPECT_EQ(changed.final_resp.response_code, 0u) << changed.message();
   EXPECT_NE(changed.message().find("It will be updated later"), std::string::npos)
      << changed.message();

   FakeLi li(li_path());
   zu_li_pending_task_resp_t resp{};
   ASSERT_TRUE(li.request(ZU_LI_REQ_PENDING_TASK,
                          zu_li_pending_task_req_t{uuid_of(vm_text(1)), uuid_of(cg_text_id(1))}));
   ASSERT_TRUE(li.read_rec(&resp));
   EXPECT_EQ(resp.status, static_cast<uint32_t>(ZU_LI_TASK_FOUND));
   EXPECT_STREQ(resp.gw_ip, "127.0.0.9");
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->wg_state; }), ZU_WG_TOBE_DELETED);
}

} // namespace
} // namespace zutest
