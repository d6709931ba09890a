// One slow party holds up only its own CG: a worker slow to stop, an LI slow
// to answer the address a management request pushes, an LI slow to finish
// its own connection handshake.  Meanwhile the LIs of other VMs join and
// management requests are answered (the daemon started in the test process,
// scripted LIs on its real LI socket, requests on its real management
// socket).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "tests/daemon/cim_fixture.h"
#include "tests/daemon/pass_gate.h"

namespace zutest {
namespace {

class ListLockTest : public CimCgTest {
protected:
   void SetUp() override
   {
      CimCgTest::SetUp();
      // Long enough that a wait behind a slow LI would show.
      zu_li_peer_timeout_s = 30;
   }

   CimAnswer change(unsigned vm, const std::string &address)
   {
      return cim_call_with_payload(
         cim_path(), cim_request(CIM_CHANGE_GW_IP, vm_text(vm), cg_text_id(vm), "vm-one"),
         address);
   }
   std::future<CimAnswer> change_async(unsigned vm, const std::string &address)
   {
      return std::async(std::launch::async, [=, this] { return change(vm, address); });
   }
   CimAnswer list()
   {
      return cim_call(cim_path(), cim_request(CIM_GET_CG_LIST));
   }

   // What must go on while a management request waits on a CG (requests
   // themselves run one at a time): an LI of VM `vm` joins a new CG.
   void another_vm_joins(unsigned vm, std::vector<JoinedLi> *keep)
   {
      keep->emplace_back();
      const size_t joined = log_.matching("returning, SUCCESS").size();
      EXPECT_TRUE(join_cg(li_path(), li_connect_req(vm, 0, 1), true, &keep->back()));
      EXPECT_TRUE(eventually([&] { return log_.matching("returning, SUCCESS").size() > joined; }));
   }
};

// A management request stops a CG's worker, or waits for its LIs' answers
// to a pushed address: the LIs of other VMs still join; the request
// completes once the worker or the LI goes on.
TEST_F(ListLockTest, AManagementRequestWaitingOnACgHoldsUpNoOtherCg)
{
   enum class slow { worker, li_answer };
   const std::pair<slow, const char *> cases[] = {
      {slow::worker, "a worker slow to stop"},
      {slow::li_answer, "an LI slow to answer the pushed address"},
   };
   unsigned vm = 1;
   for (const auto &[kind, name] : cases) {
      SCOPED_TRACE(name);
      std::vector<JoinedLi> lis;
      zu_cg_t *cg = join_all_lis(li_path(), log_, vm, 2, &lis);
      ASSERT_NE(cg, nullptr);
      const std::string address = "10.0.0." + std::to_string(vm);
      std::future<CimAnswer> answer;
      std::vector<JoinedLi> others;
      if (kind == slow::worker) {
         PassGate gate(cg);
         ASSERT_TRUE(lis[0].li->send_msg(IO_NTF));
         ASSERT_TRUE(gate.wait_held());
         answer = change_async(vm, address);
         ASSERT_TRUE(eventually([&] {
            return log_.contains("cg " + cg_text_id(vm) + ": waiting for the workgroup to exit");
         }));
         another_vm_joins(vm + 1, &others);
         EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
         gate.open();
         for (auto &li : lis) {
            EXPECT_TRUE(answer_update(*li.li, address, gw_ip_answer(ACK_UPDATE_GW_IP)));
         }
      } else {
         answer = change_async(vm, address);
         EXPECT_TRUE(answer_update(*lis[0].li, address, ""));
         another_vm_joins(vm + 1, &others);
         EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
         EXPECT_TRUE(lis[0].li->send_raw(gw_ip_answer(ACK_UPDATE_GW_IP).data(),
                                         gw_ip_answer(ACK_UPDATE_GW_IP).size()));
         EXPECT_TRUE(answer_update(*lis[1].li, address, gw_ip_answer(ACK_UPDATE_GW_IP)));
      }
      const CimAnswer done = answer.get();
      EXPECT_EQ(done.final_resp.response_code, 0u) << done.message();
      EXPECT_NE(done.message().find("Successfully updated"), std::string::npos) << done.message();
      vm += 2;
   }
}

// An LI that takes its time over the connection handshake -- the first of
// its VM, or one joining a CG that runs -- holds up neither the management
// requests nor the workers: the CG list is answered and another CG's worker
// is stopped and started again by a request while the LI's handshake is
// still open.
TEST_F(ListLockTest, AnLiSlowToFinishItsHandshakeHoldsUpNoRequest)
{
   const struct {
      const char *name;
      bool cg_exists;
   } cases[] = {{"the first LI of its VM", false}, {"an LI joining a running CG", true}};
   unsigned vm = 1;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<JoinedLi> first;
      if (c.cg_exists) {
         // Unit 0 of a CG of two units.
         first.resize(1);
         const size_t joined = log_.matching("returning, SUCCESS").size();
         ASSERT_TRUE(join_cg(li_path(), li_connect_req(vm, 0, 2), true, &first[0]));
         ASSERT_TRUE(eventually([&] { return log_.matching("returning, SUCCESS").size() > joined; }));
      }
      std::vector<JoinedLi> other;
      ASSERT_NE(join_all_lis(li_path(), log_, vm + 1, 1, &other), nullptr);

      // The slow LI sends its request and reads the reply, and stops there.
      FakeLi slow(li_path());
      ASSERT_TRUE(slow.request(ZU_LI_REQ_CONNECT, li_connect_req(vm, c.cg_exists ? 1 : 0, 2)));
      zu_li_connect_resp_t resp{};
      ASSERT_TRUE(slow.read_rec(&resp));

      const CimAnswer l = list();
      EXPECT_TRUE(l.well_formed);
      size_t listed = 0;
      for (const cim_cg_info_t &info : l.infos) {
         listed += std::string(info.cg_id) == cg_text_id(vm) ? 1 : 0;
      }
      EXPECT_EQ(listed, c.cg_exists ? 1u : 0u);
      std::future<CimAnswer> change = change_async(vm + 1, "10.0.0.9");
      EXPECT_TRUE(answer_update(*other[0].li, "10.0.0.9", gw_ip_answer(ACK_UPDATE_GW_IP)));
      EXPECT_EQ(change.get().final_resp.response_code, 0u);
      EXPECT_FALSE(log_.contains("failed to recv connection ack from LI"));

      slow.close();
      EXPECT_TRUE(eventually([&] { return log_.contains("failed to recv connection ack from LI"); }));
      log_.clear();
      vm += 2;
   }
}

} // namespace
} // namespace zutest
