// The management road through the real iofilterd: scripted LIs join their
// CGs over the LI socket, and the CG list and info, gateway address and unit
// requests are made over the management socket.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/daemon/cim_fixture.h"
#include "tests/support/host_process.h"

namespace zutest {
namespace {

const std::string kIofilterd = std::string(ZU_BUILD_DIR) + "/bin/iofilterd";

class IofilterdCgRequestsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      proc_ = std::make_unique<HostProcess>(kIofilterd, std::vector<std::string>{},
                                            std::vector<std::string>{"ZU_ROOT=" + root_.path()});
      ASSERT_TRUE(proc_->started());
      ASSERT_TRUE(proc_->wait_for_line("iofilterd: ready", 10000)) << proc_->err();
   }
   void TearDown() override
   {
      lis_.clear();
      proc_->signal(SIGTERM);
      int status = proc_->wait_exit(10000);
      EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << proc_->err();
   }

   std::string cim_path() const { return root_.host_path(ZU_CIM_SOCK_PATH); }
   std::string log() const { return read_file(root_.host_path("/scratch/log/iofilterd.log")); }
   size_t joined() const
   {
      const std::string text = log();
      size_t n = 0;
      for (size_t p = text.find("returning, SUCCESS"); p != std::string::npos;
           p = text.find("returning, SUCCESS", p + 1)) {
         n++;
      }
      return n;
   }
   // Joins LI `unit` of VM vm's CG of `units` units, the first making the
   // segment, and waits until the daemon has handed it to the CG's worker.
   void join(unsigned vm, unsigned unit, unsigned units)
   {
      const size_t before = joined();
      lis_.emplace_back();
      ASSERT_TRUE(join_cg(root_.host_path("/var/run/qorinsockli"),
                          li_connect_req(vm, unit, units), unit == 0, &lis_.back()));
      ASSERT_TRUE(eventually([&] { return joined() > before; }));
   }
   CimAnswer call(uint32_t type, unsigned vm, const std::string &payload = "")
   {
      return cim_call_with_payload(cim_path(),
                                   cim_request(type, vm_text(vm), cg_text_id(vm), "vm-one"),
                                   payload);
   }
   // Whether the list answers exactly these CGs (once their LIs are in).
   bool lists(const std::vector<CgView> &views)
   {
      std::vector<cim_cg_info_t> records;
      for (const CgView &v : views) {
         records.push_back(info_record(v));
      }
      const std::string want = cg_info_answer(records);
      return eventually([&] { return call(CIM_GET_CG_LIST, 1).raw == want; });
   }

   TempRoot root_;
   std::unique_ptr<HostProcess> proc_;
   std::vector<JoinedLi> lis_;
};

TEST_F(IofilterdCgRequestsTest, ListAddressAndUnitRequestsForCgsOfScriptedLis)
{
   join(1, 0, 2);
   join(1, 1, 2);
   join(2, 0, 1);
   ASSERT_TRUE(lists({paused_cg_view(2, 1), paused_cg_view(1, 2)}));
   EXPECT_EQ(call(CIM_GET_CG_INFO, 1).raw, cg_info_answer({info_record(paused_cg_view(1, 2))}));

   // The address reaches both LIs of VM 1's CG; one of them reports a write
   // and a timing record before it answers.
   auto changed = std::async(std::launch::async,
                             [&] { return call(CIM_CHANGE_GW_IP, 1, "10.9.8.7"); });
   EXPECT_TRUE(answer_update(*lis_[0].li, "10.9.8.7",
                             io_ntf() + profile_data() + gw_ip_answer(ACK_UPDATE_GW_IP)));
   EXPECT_TRUE(answer_update(*lis_[1].li, "10.9.8.7", gw_ip_answer(ACK_UPDATE_GW_IP)));
   EXPECT_EQ(changed.get().raw,
             bytes_of(cim_response(0, "Successfully updated new Gateway IP address in KTQ "
                                      "configuration on ESX " +
                                         host_name() + " for VM vm-one")));

   // A unit for VM 2's paused CG: kept in the task file, the LI sent away.
   EXPECT_EQ(call(CIM_ADD_RU, 2, ru_list_text(2, 2, {1})).raw,
             bytes_of(cim_response(0, "Add ru for CG " + cg_text_id(2) + " is successful.")));
   EXPECT_EQ(read_file(todo_path(root_, 2)),
             todo_rec_bytes(2, TASK_UPDATE_RU_COUNT, "127.0.0.2", 2));
   EXPECT_TRUE(file_exists(vmdk_file(root_, 2, 1)));
   EXPECT_TRUE(lis_[2].li->ends());
   EXPECT_TRUE(lists({paused_cg_view(1, 2, "10.9.8.7")}));

   EXPECT_EQ(call(CIM_GROW_RU, 1, ru_list_text(1, 2, {0})).raw,
             bytes_of(cim_response(0, "Grow ru is not supported.")));
   EXPECT_EQ(log().find("bad LI msg type"), std::string::npos);
}

} // namespace
} // namespace zutest
