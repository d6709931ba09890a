// Deleting a CG whose VM has gone while its worker still hands the ring's
// last records to a gateway that takes nothing: the delete cuts the drain,
// and its answer is true -- success only once the CG is gone and nothing
// more reaches the old gateway, failure (nothing removed) while the CG
// still drains.  The daemon runs in the test process, a scripted LI on its
// real LI socket, a scripted gateway on loopback.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/daemon/half_sent_fixture.h"
#include "tests/daemon/pass_gate.h"
#include "tests/support/li_responder.h"

namespace zutest {
namespace {

class DeleteDrainTest : public HalfSentTest {
protected:
   void SetUp() override
   {
      // The gateway that takes nothing is never given up on by the worker
      // itself within a test: only the delete ends the drain.
      zu_gw_finish_timeout_s = 600;
      zu_gw_drain_timeout_s = 600;
      zu_cim_settle_wait_us = 1000;
      HalfSentTest::SetUp();
   }

   // VM 1's CG, stored by a create and run by one LI, replicates to the
   // scripted gateway, which then stops reading while a 512 KiB write's
   // message is partly sent: bytes wait in the daemon's socket.  Then the
   // VM's LI leaves, and the CG drains to a gateway that takes nothing.
   void drain_to_a_gateway_that_takes_nothing()
   {
      const CimAnswer created = cim_call_with_payload(
         cim_path(), cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)),
         cg_conf_text(1, 1, "127.0.0.1", static_cast<unsigned>(listener_.port())));
      ASSERT_EQ(created.final_resp.response_code, 0u) << created.message();
      stored_ = conf_folder(root_);
      ASSERT_EQ(stored_.size(), 1u);
      ASSERT_NO_FATAL_FAILURE(replicate_until_a_message_is_half_sent());
      ASSERT_NO_FATAL_FAILURE(leave());
   }

   CimAnswer del() { return cim_call(cim_path(), cim_request(CIM_DEL_CG, vm_text(1), cg_text_id(1))); }

   std::map<std::string, std::string> stored_;
};

// The delete's success means the old gateway gets nothing more: what the
// daemon's socket still held is dropped with the link (a reset), not
// delivered once the gateway reads again.  The gateway may read only what
// had reached it before the answer.
TEST_F(DeleteDrainTest, AfterTheDeleteAnsweredNothingMoreReachesTheOldGateway)
{
   ASSERT_NO_FATAL_FAILURE(drain_to_a_gateway_that_takes_nothing());
   const CimAnswer deleted = del();
   ASSERT_EQ(deleted.final_resp.response_code, 0u) << deleted.message();
   EXPECT_TRUE(conf_folder(root_).empty());
   EXPECT_TRUE(link_reset_after_what_had_arrived());
}

// The delete cannot cut the drain in time: the worker is held at the start
// of a pass, so the CG is not torn down within the delete's checks.  The
// delete refuses, saying why, and removes nothing; once the worker goes on
// it tears the CG down (its link is cut already), and the delete asked
// again succeeds.
TEST_F(DeleteDrainTest, ADeleteThatCannotEndTheDrainInTimeRefusesAndRemovesNothing)
{
   ASSERT_NO_FATAL_FAILURE(drain_to_a_gateway_that_takes_nothing());
   auto gate = std::make_unique<PassGate>(cg_);
   ASSERT_TRUE(gate->wait_held());

   const CimAnswer refused = del();
   EXPECT_EQ(refused.final_resp.response_code, 1u) << refused.message();
   EXPECT_EQ(refused.message(), "Unconfigure CG failed for CG " + cg_text_id(1) + " on ESX " +
                                   host_name() +
                                   ": the CG still hands its last records to its gateway and is "
                                   "being torn down; retry in a few seconds.");
   EXPECT_EQ(conf_folder(root_), stored_);
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->wg_state; }), ZU_WG_TOBE_DELETED);

   gate.reset();
   EXPECT_TRUE(eventually(
      [&] { return under_mutex(cg_, [&] { return cg_->wg_state; }) == ZU_WG_DELETE; }));
   const CimAnswer deleted = del();
   EXPECT_EQ(deleted.final_resp.response_code, 0u) << deleted.message();
   EXPECT_TRUE(conf_folder(root_).empty());
   cg_ = nullptr;  // freed by the delete's look at the list
}

} // namespace
} // namespace zutest
