// Gateway address changes: pushed to the running LIs of a CG (scripted LIs on
// the daemon's real LI socket) or kept in the VM's task file, with the daemon
// started in the test process and spoken to through its real management
// socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "daemon/cg/cg_info.h"
#include "tests/daemon/cim_fixture.h"
#include "tests/daemon/pass_gate.h"

namespace zutest {
namespace {

class GwIpTest : public CimCgTest {
protected:
   CimAnswer change(unsigned vm, const std::string &address, const std::string &cgid = "",
                    int ignore_failures = 0)
   {
      cim_handshake_msg_t req = cim_request(CIM_CHANGE_GW_IP, vm_text(vm),
                                            cgid.empty() ? cg_text_id(vm) : cgid, "vm-one");
      req.ignore_failures = ignore_failures;
      return cim_call_with_payload(cim_path(), req, address);
   }
   std::future<CimAnswer> change_async(unsigned vm, const std::string &address)
   {
      return std::async(std::launch::async, [=, this] { return change(vm, address); });
   }
   CimAnswer info(unsigned vm)
   {
      return cim_call(cim_path(), cim_request(CIM_GET_CG_INFO, vm_text(vm), cg_text_id(vm)));
   }

   const std::string host_ = host_name();
   const std::string later_ = "Could not update new Gateway IP in KTQ configuration on ESX " +
                              host_ + " for VM vm-one. It will be updated later";
   const std::string pushed_ = "Successfully updated new Gateway IP address in KTQ "
                               "configuration on ESX " +
                               host_ + " for VM vm-one";
};

TEST_F(GwIpTest, RefusedAddressesAndIdentitiesChangeNothing)
{
   add_live_cg(1, 1, 1);
   // Names with an empty label fail without asking a name server.
   const std::string len63 = std::string(30, 'a') + ".." + std::string(31, 'b');
   const std::string len64 = len63 + "b";
   const std::string invalid_ip = "Failed to update new Gateway IP address in KTQ configuration "
                                  "on ESX " + host_ + " for VM vm-one due to invalid IP ";
   const struct {
      const char *name;
      CimAnswer answer;
      std::string expected;
   } cases[] = {
      {"64 characters", change(1, len64),
       "Failed to update new Gateway IP address in the KTQconfiguration on ESX " + host_ +
          " for VM vm-one because new IP address len (64, 64) is more than max supported len "
          "63"},
      {"63 characters pass the length check", change(1, len63),
       invalid_ip + len63 + ", provide valid IP and retry this operation"},
      {"no address", change(1, ""), invalid_ip + ", provide valid IP and retry this operation"},
      {"a VM identity that is not one",
       cim_call_with_payload(cim_path(), cim_request(CIM_CHANGE_GW_IP, "../vm", cg_text_id(1),
                                                     "vm-one"),
                             "10.1.2.3"),
       "Failed to update new Gateway IP address in the KTQconfiguration on ESX " + host_ +
          " for VM vm-one due to invalid VM UUID ../vm"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.answer.raw, bytes_of(cim_response(1, c.expected)));
   }
   EXPECT_TRUE(log_.contains("ERR Invalid GATEWAY_IP value " + len63));
   EXPECT_FALSE(file_exists(todo_path(root_, 1)));
   EXPECT_NE(cg_of(1), nullptr);
}

TEST_F(GwIpTest, WithoutACgTheAddressGoesToTheTaskFile)
{
   EXPECT_EQ(change(1, "10.1.2.3").raw, bytes_of(cim_response(0, later_)));
   EXPECT_EQ(read_file(todo_path(root_, 1)), todo_rec_bytes(1, TASK_UPDATE_GW_IP, "10.1.2.3", 0));

   // A CG identity the task file refuses: the request fails unless failures
   // may be ignored.
   EXPECT_EQ(change(2, "10.1.2.3", "not-a-cg", 1).raw,
             bytes_of(cim_response(0, "It seems dorvel policy is not attached to VM disks so "
                                      "skipped this update Gateway IP step on ESX " +
                                         host_ + " for VM vm-one.")));
   EXPECT_EQ(change(2, "10.1.2.3", "not-a-cg", 0).raw,
             bytes_of(cim_response(1, "Failed to update new Gateway IP address in the KTQ "
                                      "configuration on ESX " +
                                         host_ +
                                         " for VM vm-one. Either VM is not UP or dorvel policy "
                                         "is not attached to VM disks.")));
   EXPECT_FALSE(file_exists(todo_path(root_, 2)));
}

// Each LI's answer is the first ACK_UPDATE_GW_IP or NACK_UPDATE_GW_IP it
// sends; what comes before is read and handled.  Every LI acknowledging
// changes the running CG's address; anything else keeps the address in the
// task file and sends the LIs away to fetch it.
TEST_F(GwIpTest, RunningLisTakeTheAddressOrTheyAreSentAwayToFetchIt)
{
   zu_li_peer_timeout_s = 1;
   const std::string ack = gw_ip_answer(ACK_UPDATE_GW_IP);
   const std::string nack = gw_ip_answer(NACK_UPDATE_GW_IP);
   const struct {
      const char *name;
      std::string replies[2];
      bool pushed;
   } cases[] = {
      {"both acknowledge", {ack, ack}, true},
      {"notification and profile record before the answer",
       {io_ntf() + profile_data() + ack, profile_data("li_sync_us", 9) + io_ntf() + ack}, true},
      {"an exchange acknowledgement before the answer",
       {li_msg_bytes(ACK_TRACK_ON) + ack, ack}, true},
      {"a refusal after other messages", {io_ntf() + profile_data() + nack, ack}, false},
      {"an LI that does not answer", {"", ack}, false},
      {"an LI that leaves", {li_msg_bytes(LI_CLOSE), ack}, false},
   };
   unsigned vm = 1;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      log_.clear();
      ASSERT_NE(join_all_lis(li_path(), log_, vm, 2, &lis_), nullptr);
      const std::string address = "10.0.0." + std::to_string(vm);
      std::future<CimAnswer> answer = change_async(vm, address);
      for (int i = 0; i < 2; i++) {
         EXPECT_TRUE(answer_update(*lis_[i].li, address, c.replies[i])) << i;
      }
      EXPECT_EQ(answer.get().raw, bytes_of(cim_response(0, c.pushed ? pushed_ : later_)));
      if (c.pushed) {
         EXPECT_EQ(info(vm).raw, cg_info_answer({info_record(paused_cg_view(vm, 2, address))}));
         EXPECT_FALSE(file_exists(todo_path(root_, vm)));
         EXPECT_TRUE(lis_[0].li->quiet_for(50));
         EXPECT_FALSE(log_.contains("bad LI msg type"));
      } else {
         EXPECT_EQ(read_file(todo_path(root_, vm)),
                   todo_rec_bytes(vm, TASK_UPDATE_GW_IP, address, 0));
         EXPECT_TRUE(lis_[1].li->ends());
         EXPECT_EQ(cg_of(vm), nullptr);
      }
      lis_.clear();
      vm++;
   }
}

// A CG's LIs all live in its VM's process, and fall silent together when it
// stops.  The exchange with them has one LI's budget to send and again to
// answer in all, whatever the CG's size, so that the request answers within
// the provider's budget: LIs not reached by then are not sent the address,
// which goes to the task file as for any LI that failed.
TEST_F(GwIpTest, LisThatAllFallSilentHoldTheRequestForOneLisBudgetInAll)
{
   zu_li_peer_timeout_s = 1;
   constexpr unsigned kUnits = 4;
   ASSERT_NE(join_all_lis(li_path(), log_, 1, kUnits, &lis_), nullptr);
   EXPECT_EQ(change(1, "10.0.0.7").raw, bytes_of(cim_response(0, later_)));
   EXPECT_EQ(read_file(todo_path(root_, 1)), todo_rec_bytes(1, TASK_UPDATE_GW_IP, "10.0.0.7", 0));
   // Each of the first two waits its LI's budget for the answer: the
   // exchange's is then spent.
   for (unsigned i = 0; i < kUnits; i++) {
      SCOPED_TRACE(i);
      bool closed = false;
      const std::string got = read_until_eof(lis_[i].li->fd(), 5000, &closed);
      EXPECT_TRUE(closed);
      EXPECT_EQ(got, i < 2 ? update_gw_ip_bytes("10.0.0.7") : "");
   }
   EXPECT_EQ(log_.matching("Failed to update gw ip by LI for for CG " + cg_text_id(1) +
                           " with error: -1")
                .size(),
             2u);
   EXPECT_EQ(log_.matching("not sending UPDATE_GW_IP to LI for CG " + cg_text_id(1) +
                           ": the LIs before it took the 2 s the exchange has")
                .size(),
             2u);
   EXPECT_EQ(cg_of(1), nullptr);
}

TEST_F(GwIpTest, NothingIsSentUnlessEveryLiIsConnected)
{
   JoinedLi li;
   ASSERT_TRUE(join_cg(li_path(), li_connect_req(1, 0, 2), true, &li));
   ASSERT_TRUE(eventually([&] { return log_.contains("returning, SUCCESS"); }));
   ASSERT_TRUE(cg_resting(cg_of(1)));
   EXPECT_EQ(change(1, "10.0.0.7").raw, bytes_of(cim_response(0, later_)));
   EXPECT_TRUE(li.li->ends());  // closed without an UPDATE_GW_IP
   EXPECT_TRUE(log_.contains("svd_ndx 1: LI not connected to daemon for CG " + cg_text_id(1)));
   EXPECT_EQ(read_file(todo_path(root_, 1)), todo_rec_bytes(1, TASK_UPDATE_GW_IP, "10.0.0.7", 0));
}

// A create request that repeats the running CG's text with another gateway
// address pushes the address the same way; a refusal leaves the CG as it
// was, its LIs connected, and the per-disk files as they were.
TEST_F(GwIpTest, CreateWithAnotherGatewayAddressPushesIt)
{
   ASSERT_NE(join_all_lis(li_path(), log_, 1, 2, &lis_), nullptr);
   auto create = [&](const std::string &address) {
      return std::async(std::launch::async, [=, this] {
         return request(CIM_ADD_CG, 1, cg_conf_text(1, 2, address));
      });
   };
   // The running CG's own text: nothing to push.
   ASSERT_EQ(create("127.0.0.1").get().final_resp.response_code, 0u);
   const auto stored = conf_folder(root_);
   ASSERT_EQ(stored.size(), 2u);

   auto refused = create("127.0.0.5");
   EXPECT_TRUE(answer_update(*lis_[0].li, "127.0.0.5", gw_ip_answer(ACK_UPDATE_GW_IP)));
   EXPECT_TRUE(answer_update(*lis_[1].li, "127.0.0.5", gw_ip_answer(NACK_UPDATE_GW_IP)));
   EXPECT_EQ(refused.get().raw,
             bytes_of(cim_response(1, "Failed to update Gateway IP address in KTQ configuration "
                                      "on ESX " + host_ + ", please retry this operation")));
   EXPECT_EQ(info(1).raw, cg_info_answer({info_record(paused_cg_view(1, 2))}));
   EXPECT_EQ(conf_folder(root_), stored);

   // A disk's file cannot be written (a folder that is not empty holds its
   // temporary name): refused before the address goes to any LI.
   {
      const std::string blocked = vmdk_file(root_, 1, 1) + "_tmp";
      ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
      write_file(blocked + "/left", "x");
      const CimAnswer unwritten = create("127.0.0.7").get();
      EXPECT_EQ(unwritten.final_resp.response_code, 1u);
      EXPECT_EQ(unwritten.message(),
                "failed to open temporary VMDK config file " + blocked + ", errno 21");
      for (JoinedLi &li : lis_) {
         EXPECT_EQ(li.li->read(1, 200), "");
      }
      EXPECT_EQ(info(1).raw, cg_info_answer({info_record(paused_cg_view(1, 2))}));
      std::filesystem::remove_all(blocked);
      EXPECT_EQ(conf_folder(root_), stored);
   }

   auto taken = create("127.0.0.6");
   for (JoinedLi &li : lis_) {
      EXPECT_TRUE(answer_update(*li.li, "127.0.0.6", gw_ip_answer(ACK_UPDATE_GW_IP)));
   }
   EXPECT_EQ(taken.get().raw,
             bytes_of(cim_response(0, "Configuration for CG " + cg_text_id(1) + " is successful")));
   EXPECT_EQ(info(1).raw, cg_info_answer({info_record(paused_cg_view(1, 2, "127.0.0.6"))}));
   for (unsigned n = 0; n < 2; n++) {
      EXPECT_NE(read_file(vmdk_file(root_, 1, n)).find("GATEWAY_IP = 127.0.0.6"),
                std::string::npos);
   }

   // The LIs take the address, and only then does storing the files fail (an
   // old file of the VM cannot be removed): the answer says the address is in
   // effect all the same.
   const std::string stuck = vmdk_file(root_, 1, 2);
   ASSERT_EQ(mkdir(stuck.c_str(), 0700), 0);
   write_file(stuck + "/left", "x");
   auto half = create("127.0.0.8");
   for (JoinedLi &li : lis_) {
      EXPECT_TRUE(answer_update(*li.li, "127.0.0.8", gw_ip_answer(ACK_UPDATE_GW_IP)));
   }
   const CimAnswer half_answer = half.get();
   EXPECT_EQ(half_answer.final_resp.response_code, 1u);
   EXPECT_NE(half_answer.message().find("; gateway address 127.0.0.8 is in effect for CG " +
                                        cg_text_id(1) + " already, retry to store the disks' "
                                                        "configuration files"),
             std::string::npos)
      << half_answer.message();
   EXPECT_EQ(info(1).raw, cg_info_answer({info_record(paused_cg_view(1, 2, "127.0.0.8"))}));
   std::filesystem::remove_all(stuck);
}

// A create request that changes the address of a running CG whose gateway
// refuses connections: the worker, which tries the gateway as soon as it runs
// again, tries the new address.  Each round holds the request just after it
// has started the worker again, until the worker begins its pass; then both
// go on at once.
TEST_F(GwIpTest, TheWorkerTriesTheAddressACreateRequestSetAsSoonAsItRunsAgain)
{
   zu_cg_t *cg = join_all_lis(li_path(), log_, 1, 1, &lis_);
   ASSERT_NE(cg, nullptr);
   std::atomic<PassGate *> gate{nullptr};
   const std::string started = "cg " + cg_text_id(1) + ": cg worker started";
   log_.on_line([&](const std::string &line) {
      PassGate *g = gate.load();
      if (g != nullptr && line.find(started) != std::string::npos) {
         g->wait_held();
         g->open();
      }
   });
   // The first attempt after the LI took the address, or empty.
   auto first_attempt = [&](const std::string &address) {
      bool taken = false;
      for (const LogLine &l : log_.lines()) {
         if (l.text.find("LI took gateway address " + address) != std::string::npos) {
            taken = true;
         } else if (taken && l.text.find("trying to connect to gateway (") != std::string::npos) {
            return l.text;
         }
      }
      return std::string();
   };
   for (int round = 11; round <= 30; round++) {
      const std::string address = "127.0.0." + std::to_string(round);
      SCOPED_TRACE(address);
      auto created = std::async(std::launch::async, [=, this] {
         return request(CIM_ADD_CG, 1, cg_conf_text(1, 1, address));
      });
      // The worker is stopped while the LI answers.
      const std::string want = update_gw_ip_bytes(address);
      ASSERT_EQ(lis_[0].li->read(want.size()), want);
      std::string attempt;
      {
         PassGate held(cg);
         gate = &held;
         const std::string ack = gw_ip_answer(ACK_UPDATE_GW_IP);
         ASSERT_TRUE(lis_[0].li->send_raw(ack.data(), ack.size()));
         EXPECT_EQ(created.get().final_resp.response_code, 0u);
         ASSERT_TRUE(eventually([&] { return !(attempt = first_attempt(address)).empty(); }));
         gate = nullptr;
      }
      EXPECT_NE(attempt.find("(" + address + ":"), std::string::npos) << attempt;
      log_.clear();
   }
   log_.on_line(nullptr);
}

// The address a change sets is read at any moment on other threads (the LIs'
// pending-task requests, the CG's info), each under the CG's lock: here a
// reader on a thread of its own takes the CG's info the moment the change has
// set the address, and finds the new address whole.  The two threads are told
// of each other only through relaxed atomics, which order nothing: under the
// thread checker only the CG's lock does, and the change must write the
// address under it.
TEST_F(GwIpTest, AReaderOnAnotherThreadAsTheAddressChangesReadsItWhole)
{
   zu_cg_t *cg = join_all_lis(li_path(), log_, 1, 1, &lis_);
   ASSERT_NE(cg, nullptr);
   std::atomic<int> asked{0};
   std::atomic<int> read{0};
   std::atomic<bool> done{false};
   std::vector<std::string> seen;
   std::thread reader([&] {
      for (int n = 0;;) {
         while (asked.load(std::memory_order_relaxed) == n) {
            if (done.load(std::memory_order_relaxed)) {
               return;
            }
            std::this_thread::yield();
         }
         cim_cg_info_t rec;
         zu_copy_cg_info(cg, &rec);
         seen.emplace_back(rec.gw_info.gw_addr);
         read.store(++n, std::memory_order_relaxed);
      }
   });
   // The line comes on the changing thread, right after the address is set.
   log_.on_line([&](const std::string &line) {
      if (line.find("gateway address is now") != std::string::npos) {
         const int n = asked.fetch_add(1, std::memory_order_relaxed) + 1;
         while (read.load(std::memory_order_relaxed) != n) {
            std::this_thread::yield();
         }
      }
   });
   for (const std::string address : {"127.0.0.5", "127.0.0.6"}) {
      auto changed = change_async(1, address);
      EXPECT_TRUE(answer_update(*lis_[0].li, address, gw_ip_answer(ACK_UPDATE_GW_IP)));
      EXPECT_EQ(changed.get().raw, bytes_of(cim_response(0, pushed_))) << address;
   }
   log_.on_line(nullptr);
   done = true;
   reader.join();
   EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.5", "127.0.0.6"}));
}

} // namespace
} // namespace zutest
