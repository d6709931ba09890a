// A CG whose first LI is still in its connection handshake: a management
// request that meets it waits for the join within its own wait, or refuses;
// it never answers success for a change that is not made.  The daemon runs
// in the test process; scripted LIs on its real LI socket stop in the middle
// of their handshake; requests go to its real management socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "common/shmem/keys_file.h"
#include "daemon/cim_api/cim_ids.h"
#include "tests/daemon/cim_fixture.h"

namespace zutest {
namespace {

// The first LI of a VM that has sent its connect request and read the reply,
// and holds there: the daemon waits for its acknowledgement.
struct HeldJoin {
   std::unique_ptr<FakeLi> li;
   zu_li_connect_req_t req{};
   zu_li_connect_resp_t resp{};
   std::unique_ptr<FakeSegment> seg;

   // The LI makes the segment of the key it was given (a healthy LI) and
   // acknowledges: the daemon ends the handshake.
   bool finish()
   {
      zu_li_connect_ack_t ack{};
      if (resp.shm_key != -1) {
         seg = std::make_unique<FakeSegment>(resp.shm_key, kSegmentSize);
         if (!seg->ok()) {
            return false;
         }
         ack.shm_sz = kSegmentSize;
      }
      return li->send_raw(&ack, sizeof ack);
   }
};

class JoiningCgTest : public CimCgTest {
protected:
   void SetUp() override
   {
      CimCgTest::SetUp();
      // The daemon waits this long for an LI that holds its handshake.
      zu_li_peer_timeout_s = 30;
   }
   void TearDown() override
   {
      zu_cim_step_hook.store(nullptr);
      CimCgTest::TearDown();
   }

   bool hold_join(unsigned vm, uint32_t mode, HeldJoin *j)
   {
      j->li = std::make_unique<FakeLi>(li_path());
      j->req = li_connect_req(vm, 0, 1, mode);
      return j->li->request(ZU_LI_REQ_CONNECT, j->req) && j->li->read_rec(&j->resp);
   }
   size_t joined() const { return log_.matching("returning, SUCCESS").size(); }

   std::future<CimAnswer> request_async(uint32_t type, unsigned vm, const std::string &payload)
   {
      return std::async(std::launch::async,
                        [=, this] { return request(type, vm, payload); });
   }
   // The gateway address VM vm's CG shows; empty when no CG is shown.
   std::string shown_address(unsigned vm)
   {
      CimAnswer a = cim_call(cim_path(), cim_request(CIM_GET_CG_INFO, vm_text(vm), cg_text_id(vm)));
      return a.infos.size() == 1 ? std::string(a.infos[0].gw_info.gw_addr) : "";
   }

   const std::string host_ = host_name();

   // What the request does at a step: set by a test, called on the
   // management thread.
   static inline std::function<void(zu_cim_step)> on_step_;
   static void step_hook(zu_cim_step step)
   {
      if (on_step_) {
         on_step_(step);
      }
   }
};

// A request that meets the joining CG waits for the join within its own
// wait: an address change (by itself or in a create request) is then pushed
// to the LI, a unit request sends the LI away to fetch the new count, a
// delete counts the joining healthy LI as connected; a request that the join
// outlasts is refused; a delete goes on once the joining LI has gone.
TEST_F(JoiningCgTest, ARequestMeetingAJoiningCgWaitsForTheJoinOrRefuses)
{
   enum class end { finishes, leaves };
   const std::string retry = "Failed to update new Gateway IP address in KTQ configuration on ESX " +
                             host_ + " for VM vm-one, please retry this operation";
   const std::string pushed = "Successfully updated new Gateway IP address in KTQ configuration "
                              "on ESX " +
                              host_ + " for VM vm-one";
   struct row {
      const char *name;
      uint32_t type;
      std::string payload;
      uint32_t waits;       // the request's wait, in checks of 1 ms
      end how;              // what the LI does once the request waits
      bool pushed;          // the LI is sent the new address
      uint32_t code;
      std::string message;  // how the answer starts
      std::string task;     // the task file afterwards, empty for none
      std::string address;  // the CG's address afterwards, empty for no CG
   };
   const std::string ip = "127.0.0.9";
   unsigned vm = 1;
   const row cases[] = {
      {"an address change while the join ends", CIM_CHANGE_GW_IP, ip, 20000, end::finishes, true,
       0, pushed, "", ip},
      {"an address change that the join outlasts", CIM_CHANGE_GW_IP, ip, 3, end::finishes, false,
       1, retry, "", "127.0.0.1"},
      {"a create with a new address while the join ends", CIM_ADD_CG, cg_conf_text(3, 1, ip),
       20000, end::finishes, true, 0, "Configuration for CG " + cg_text_id(3) + " is successful",
       "", ip},
      {"a unit request while the join ends", CIM_ADD_RU, ru_list_text(4, 2, {1}), 20000,
       end::finishes, false, 0, "Add ru for CG " + cg_text_id(4) + " is successful.",
       todo_rec_bytes(4, TASK_UPDATE_RU_COUNT, "127.0.0.2", 2), ""},
      {"a delete while a healthy LI joins", CIM_DEL_CG, "", 150, end::finishes, false, 1,
       "Unconfigure CG failed for CG " + cg_text_id(5), "", "127.0.0.1"},
      {"a delete while the joining LI leaves", CIM_DEL_CG, "", 20000, end::leaves, false, 0,
       "Unconfigure CG is successful for CG " + cg_text_id(6), "", ""},
   };
   for (const row &c : cases) {
      SCOPED_TRACE(c.name);
      log_.clear();
      ASSERT_EQ(request(CIM_ADD_CG, vm, cg_conf_text(vm, 1)).final_resp.response_code, 0u);
      HeldJoin j;
      ASSERT_TRUE(hold_join(vm, LI_HEALTHY, &j));
      zu_cim_settle_waits = c.waits;
      std::future<CimAnswer> answer = request_async(c.type, vm, c.payload);
      // The request has looked at the list (and found the CG joining).
      ASSERT_TRUE(eventually([&] {
         return log_.contains("searching cg in the global list") &&
                (log_.contains("cg " + cg_text_id(vm) + ": its first LI is still joining") ||
                 answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
      }));
      if (c.waits < 150) {
         // The join outlasts the request.
         answer.wait();
      }
      const size_t before = joined();
      if (c.how == end::finishes) {
         ASSERT_TRUE(j.finish());
         ASSERT_TRUE(eventually([&] { return joined() > before; }));
      } else {
         j.li->close();
      }
      if (c.pushed) {
         EXPECT_TRUE(answer_update(*j.li, ip, gw_ip_answer(ACK_UPDATE_GW_IP)));
      }
      const CimAnswer a = answer.get();
      EXPECT_EQ(a.final_resp.response_code, c.code) << a.message();
      EXPECT_EQ(a.message().rfind(c.message, 0), 0u) << a.message();
      if (c.task.empty()) {
         EXPECT_FALSE(file_exists(todo_path(root_, vm)));
      } else {
         EXPECT_EQ(read_file(todo_path(root_, vm)), c.task);
      }
      EXPECT_EQ(shown_address(vm), c.address);
      if (c.how == end::finishes && c.address.empty()) {
         EXPECT_TRUE(j.li->ends()) << "the LI is not sent away";
      }
      EXPECT_EQ(file_exists(vmdk_file(root_, vm, 0)), c.type != CIM_DEL_CG || c.code != 0);
      zu_cim_settle_waits = 150;
      vm++;
   }
}

// An address change that comes after the first LI of a VM read its pending
// tasks but before its connect request: the request finds no CG and keeps
// the address in the task file; the LI, which did not read it, is sent away
// and reads it when it comes again, so the CG it makes has the new address.
TEST_F(JoiningCgTest, AnAddressChangeBeforeTheLisConnectRequestReachesItsCg)
{
   const std::string later = "Could not update new Gateway IP in KTQ configuration on ESX " +
                             host_ + " for VM vm-one. It will be updated later";
   const zu_li_pending_task_req_t pending{uuid_of(vm_text(1)), uuid_of(cg_text_id(1))};
   FakeLi first(li_path());
   zu_li_pending_task_resp_t none{};
   ASSERT_TRUE(first.request(ZU_LI_REQ_PENDING_TASK, pending));
   ASSERT_TRUE(first.read_rec(&none));
   EXPECT_EQ(none.status, static_cast<uint32_t>(ZU_LI_TASK_NONE));

   EXPECT_EQ(request(CIM_CHANGE_GW_IP, 1, "127.0.0.9").raw, bytes_of(cim_response(0, later)));

   // Its connect request carries the address it had.
   ASSERT_TRUE(first.request(ZU_LI_REQ_CONNECT, li_connect_req(1, 0, 1)));
   std::string reply;
   EXPECT_TRUE(first.ends(5000, &reply));
   EXPECT_EQ(reply.size(), 0u) << "the LI joined without the address change";
   first.close();

   // Coming again, it reads the task and asks with the new address.
   JoinedLi again;
   again.li = std::make_unique<FakeLi>(li_path());
   zu_li_pending_task_resp_t task{};
   ASSERT_TRUE(again.li->request(ZU_LI_REQ_PENDING_TASK, pending));
   ASSERT_TRUE(again.li->read_rec(&task));
   EXPECT_EQ(task.status, static_cast<uint32_t>(ZU_LI_TASK_FOUND));
   EXPECT_EQ(std::string(task.gw_ip), "127.0.0.9");
   zu_li_connect_req_t req = li_connect_req(1, 0, 1);
   snprintf(req.gw_ip, sizeof req.gw_ip, "%s", task.gw_ip);
   const size_t before = joined();
   ASSERT_TRUE(finish_join(req, true, &again));
   ASSERT_TRUE(eventually([&] { return joined() > before; }));
   EXPECT_EQ(shown_address(1), "127.0.0.9");
}

// An address change for a VM with no CG listed keeps the address in the
// VM's task file, and then looks for the VM's CG once more: its first LI may
// have been listed meanwhile, and it holds its handshake past the request's
// wait here.  The answer is what happens.  An LI that read the record joins
// with the new address, which is then kept for later.  One that joins with
// the address it had -- it read its tasks, and looked at them again as its CG
// was listed, before the record was written; to the daemon an LI that asks
// for no tasks is one whose look is behind it -- would have the record
// dropped when its CG goes to its gateway, or fetched by the VM's next LI if
// it left instead: the record is taken back, and the request refused.  So is
// a request whose change neither reaches the CG, which joined meanwhile and
// waits for its other LI, nor can be recorded again; it says that its record
// stays when it cannot take it back.  An LI that joins with the new address
// without having read it (its disk had it already) is one that takes the
// change.  Each LI joins a CG of two units, so
// that the CG does not go to its gateway (which removes the task file); each
// leaves afterwards, and the VM's next LI reads what the task file holds.
TEST_F(JoiningCgTest, AnAddressRecordedBeforeTheVmsFirstLiJoinsIsAnsweredAsItTakesEffect)
{
   const std::string later = "Could not update new Gateway IP in KTQ configuration on ESX " +
                             host_ + " for VM vm-one. It will be updated later";
   const std::string retry = "Failed to update new Gateway IP address in KTQ configuration on ESX " +
                             host_ + " for VM vm-one, please retry this operation";
   const std::string ip = "127.0.0.9";
   enum class li { reads_record, had_address, joins_and_folder_refused };
   struct row {
      const char *name;
      li what;
      std::string earlier;  // the address of an earlier task of the VM, or empty
      std::string joins_with;
      uint32_t code;
      std::string message;
      std::string next_reads;  // what the VM's next LI is given, empty for nothing
   };
   const row cases[] = {
      {"the LI read the record", li::reads_record, "", ip, 0, later, ip},
      {"the LI joins with the address it had", li::had_address, "", "127.0.0.1", 1, retry, ""},
      // Not read from the record, but what the CG takes all the same.
      {"the LI had the new address already", li::had_address, "", ip, 0, later, ip},
      {"the LI joins with the address of an earlier task", li::had_address, "127.0.0.8",
       "127.0.0.8", 1, retry, "127.0.0.8"},
      {"the CG joined, and the folder refuses the record", li::joins_and_folder_refused, "",
       "127.0.0.1", 1,
       retry + "; the task recorded for the request's CG stays in the VM's task file", ip},
   };
   const std::string folder = root_.host_path("/tmp//KJMB");
   zu_cim_step_hook.store(step_hook);
   unsigned vm = 21;
   for (const row &c : cases) {
      SCOPED_TRACE(c.name);
      const zu_li_pending_task_req_t pending{uuid_of(vm_text(vm)), uuid_of(cg_text_id(vm))};
      std::string before;
      if (!c.earlier.empty()) {
         ASSERT_EQ(zu_add_task_todofile(vm_text(vm).c_str(), cg_text_id(vm).c_str(),
                                        c.earlier.c_str(), TASK_UPDATE_GW_IP, 0),
                   0);
         before = read_file(todo_path(root_, vm));
      }
      HeldJoin j;
      bool listed = false;
      on_step_ = [&](zu_cim_step step) {
         if (step != ZU_CIM_TASK_ADDED || listed) {
            return;
         }
         listed = true;
         j.li = std::make_unique<FakeLi>(li_path());
         if (c.what == li::reads_record) {
            zu_li_pending_task_resp_t task{};
            EXPECT_TRUE(j.li->request(ZU_LI_REQ_PENDING_TASK, pending));
            EXPECT_TRUE(j.li->read_rec(&task));
            EXPECT_EQ(std::string(task.gw_ip), ip);
         }
         j.req = li_connect_req(vm, 0, 2);
         snprintf(j.req.gw_ip, sizeof j.req.gw_ip, "%s", c.joins_with.c_str());
         EXPECT_TRUE(j.li->request(ZU_LI_REQ_CONNECT, j.req) && j.li->read_rec(&j.resp));
         if (c.what == li::joins_and_folder_refused) {
            const size_t before_join = joined();
            EXPECT_TRUE(j.finish());
            EXPECT_TRUE(eventually([&] { return joined() > before_join; }));
            // Writable by others: the daemon's files are not read nor
            // written there.
            EXPECT_EQ(chmod(folder.c_str(), 0777), 0);
         }
      };
      zu_cim_settle_waits = 3;
      const CimAnswer a = request(CIM_CHANGE_GW_IP, vm, ip);
      on_step_ = nullptr;
      zu_cim_settle_waits = 150;
      chmod(folder.c_str(), 0700);
      ASSERT_TRUE(listed);
      EXPECT_EQ(a.final_resp.response_code, c.code) << a.message();
      EXPECT_EQ(a.message(), c.message);
      if (c.next_reads == ip) {
         EXPECT_EQ(read_file(todo_path(root_, vm)),
                   before + todo_rec_bytes(vm, TASK_UPDATE_GW_IP, ip, 0));
      } else {
         EXPECT_EQ(file_exists(todo_path(root_, vm)), !before.empty());
         EXPECT_EQ(read_file(todo_path(root_, vm)), before);
      }

      if (c.what != li::joins_and_folder_refused) {
         const size_t before_join = joined();
         ASSERT_TRUE(j.finish());
         ASSERT_TRUE(eventually([&] { return joined() > before_join; }));
      }
      EXPECT_EQ(shown_address(vm), c.joins_with);
      ASSERT_TRUE(j.li->send_msg(LI_CLOSE));
      ASSERT_TRUE(eventually([&] { return cg_of(vm) == nullptr; }));
      FakeLi next(li_path());
      zu_li_pending_task_resp_t task{};
      ASSERT_TRUE(next.request(ZU_LI_REQ_PENDING_TASK, pending));
      ASSERT_TRUE(next.read_rec(&task));
      EXPECT_EQ(task.status, static_cast<uint32_t>(c.next_reads.empty() ? ZU_LI_TASK_NONE
                                                                         : ZU_LI_TASK_FOUND));
      EXPECT_EQ(std::string(task.gw_ip), c.next_reads);
      vm++;
   }
}

// A first LI that holds its handshake after the daemon's reply (it has not
// made its segment yet) holds up nobody: another CG's teardown, which deletes
// its segment, ends, and a request that looks at every CG is answered.  A
// sweep of the keys file meanwhile keeps the held LI's key, whose segment is
// not made yet, and the LI then joins.
TEST_F(JoiningCgTest, AFirstLiHoldingItsHandshakeHoldsNoTeardownNorRequest)
{
   JoinedLi other;
   ASSERT_TRUE(join_cg(li_path(), li_connect_req(2, 0, 1), true, &other));
   HeldJoin j;
   ASSERT_TRUE(hold_join(1, LI_HEALTHY, &j));
   ASSERT_NE(j.resp.shm_key, -1);

   // VM 2's LI goes: its CG is torn down and its segment deleted.
   ASSERT_TRUE(other.li->send_msg(LI_CLOSE));
   EXPECT_TRUE(eventually([&] { return log_.contains("cg " + cg_text_id(2) + ": cleanup done"); }))
      << "the teardown waits for the held LI";
   const CimAnswer list = cim_call(cim_path(), cim_request(CIM_GET_CG_LIST), "", 10000);
   EXPECT_EQ(list.final_resp.response_code, 0u) << "a request waits for the held LI";

   zu_refresh_keys_file(nullptr);
   EXPECT_NE(read_file(root_.host_path(ZU_SHM_KEYS_FILE)).find(std::to_string(j.resp.shm_key)),
             std::string::npos)
      << "the sweep dropped the key of a segment its LI is making";
   const size_t before = joined();
   ASSERT_TRUE(j.finish());
   EXPECT_TRUE(eventually([&] { return joined() > before; }));
}

} // namespace
} // namespace zutest
