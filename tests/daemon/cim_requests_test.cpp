// Management requests that need CGs in the daemon's list, and the request
// server's time budgets, with the daemon started in the test process and
// spoken to through its real management socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/shmem/ring.h"
#include "common/version.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cim_api/cim_api.h"
#include "daemon/daemon.h"
#include "include/net_common.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/cim_client.h"

namespace zutest {
namespace {

std::string raw(const cim_resp_msg_t &resp)
{
   return std::string(reinterpret_cast<const char *>(&resp), sizeof resp);
}

class CimRequestTest : public DaemonTest {
protected:
   void TearDown() override
   {
      zu_cim_settle_wait_us = 100000;
      DaemonTest::TearDown();
   }
};

TEST_F(CimRequestTest, RingStatisticsRestartNeedsACgWithASegment)
{
   zu_cg_t *with_ring = add_live_cg(1, 1, 1);
   add_live_cg(2, 1, 1);  // created by a no-op LI: no segment
   // A laid-out ring in plain memory stands in for the attached segment.
   const uint64_t size = 1u << 20;
   void *ring = aligned_alloc(4096, size);
   ASSERT_NE(ring, nullptr);
   auto *meta = static_cast<zu_shm_meta_t *>(ring);
   zu_shmem_setup_layout(meta, size);
   meta->stats_start.tv_sec = 1;
   meta->fill_secs = 99;
   with_ring->shm_meta = meta;

   struct Case {
      unsigned vm;
      cim_resp_msg_t expected;
   };
   const Case cases[] = {
      {1, cim_response(0, "Successfully executed SH_STATS_START command  VM vm-one")},
      {2, cim_response(1, "Failed to execute SH_STATS_START command for VM vm-one. CG has no "
                          "shared memory")},
      {3, cim_response(1, "Failed to execute SH_STATS_START command for VM vm-one.CG not found")},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.vm);
      CimAnswer answer = cim_call(
         cim_path(), cim_request(CIM_SHM_STATS_START, vm_text(c.vm), cg_text_id(c.vm), "vm-one"));
      EXPECT_EQ(answer.raw, raw(c.expected));
   }
   EXPECT_EQ(meta->fill_secs, 0u);
   EXPECT_GT(meta->stats_start.tv_sec, 1);

   pthread_mutex_lock(&with_ring->cg_mutex);
   with_ring->shm_meta = nullptr;
   pthread_mutex_unlock(&with_ring->cg_mutex);
   free(ring);
}

TEST_F(CimRequestTest, AClientSilentAfterHelloDoesNotHoldTheManagementWorker)
{
   int silent = cim_connect(cim_path());
   ASSERT_GE(silent, 0);
   uint32_t hello = HELLO_CIM;
   ASSERT_TRUE(send_bytes(silent, &hello, sizeof hello));
   ASSERT_TRUE(eventually([&] { return log_.contains("received connection from CIM"); }));

   CimAnswer answer = cim_call(cim_path(), cim_request(CIM_GET_VERSION), "", 5000);
   EXPECT_EQ(answer.raw, raw(cim_response(0, ZU_VERSION_TEXT)));
   bool closed = false;
   EXPECT_EQ(read_until_eof(silent, 5000, &closed), "");
   EXPECT_TRUE(closed);
   close(silent);
   EXPECT_TRUE(log_.contains("Received 0 bytes. Supposed to receive 8424"));
}

TEST_F(CimRequestTest, TheDaemonClosesAfterTheClientOrAfterItsBudget)
{
   const std::string done = "CIM Operation type 15 completed with response code:0";
   for (bool client_closes : {true, false}) {
      SCOPED_TRACE(client_closes);
      log_.clear();
      int fd = cim_connect(cim_path());
      ASSERT_GE(fd, 0);
      uint32_t hello = HELLO_CIM;
      cim_handshake_msg_t req = cim_request(CIM_GET_VERSION);
      ASSERT_TRUE(send_bytes(fd, &hello, sizeof hello) && send_bytes(fd, &req, sizeof req));
      bool ended = false;
      EXPECT_EQ(read_until_eof(fd, 5000, &ended), raw(cim_response(0, ZU_VERSION_TEXT)));
      EXPECT_TRUE(ended);  // the daemon shut its writing side down
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (client_closes) {
         EXPECT_FALSE(log_.contains(done));
         close(fd);
         EXPECT_TRUE(eventually([&] { return log_.contains(done); }));
         EXPECT_TRUE(log_.contains("INFO Socket stream flushed"));
      } else {
         EXPECT_TRUE(
            eventually([&] { return log_.contains(done); }, std::chrono::milliseconds(3000)));
         EXPECT_TRUE(log_.contains("did not close socket"));
         close(fd);
      }
   }
}

TEST_F(CimRequestTest, CreateForARunningCgMustMatchIt)
{
   add_live_cg(1, 2, 2);
   const std::string path = cim_path();
   auto add = [&](const std::string &text) {
      return cim_call_with_payload(path, cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)), text);
   };

   // Left from an earlier create: removed before the comparison.
   ASSERT_EQ(add(cg_conf_text(1, 2)).final_resp.response_code, 0u);
   ASSERT_TRUE(file_exists(vmdk_file(root_, 1, 0)));

   struct Case {
      const char *name;
      std::string text;
   };
   std::string resized = cg_conf_text(1, 2);
   resized.replace(resized.find(std::to_string(unit_size(1))), std::to_string(unit_size(1)).size(),
                   "1024");
   const Case cases[] = {
      {"one unit more", cg_conf_text(1, 3)},
      {"another gateway port", cg_conf_text(1, 2, "127.0.0.1", 4001)},
      {"a unit of another size", resized},
   };
   const std::string refused = "Replication is already active for this VM UUID " + vm_text(1) +
                               " (CGID " + cg_text_id(1) + ") on ESX " + host_name() +
                               " and new configuration doesn't match with the existing "
                               "configuration. Please ensure that dorvel policy is detached for "
                               "this VM before re-configuring replication for it.\n";
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      CimAnswer answer = add(c.text);
      EXPECT_EQ(answer.raw, raw(cim_response(1, refused)));
      EXPECT_FALSE(file_exists(vmdk_file(root_, 1, 0)));
      EXPECT_FALSE(file_exists(vmdk_file(root_, 1, 1)));
   }

   CimAnswer same = add(cg_conf_text(1, 2));
   EXPECT_EQ(same.raw,
             raw(cim_response(0, "Configuration for CG " + cg_text_id(1) + " is successful")));
   EXPECT_TRUE(file_exists(vmdk_file(root_, 1, 0)));
   EXPECT_TRUE(file_exists(vmdk_file(root_, 1, 1)));
}

// A text that does not parse is answered with the parser's own text, also
// when the VM's CG runs (the comparison is never reached).
TEST_F(CimRequestTest, CreateWithAnUnparsableTextAnswersWithTheParseError)
{
   add_live_cg(1, 2, 2);
   std::string text = cg_conf_text(1, 2);
   text.replace(text.rfind("\tRU_START"), text.rfind("CG_END") - text.rfind("\tRU_START"), "");
   char err[CIM_MSG_LEN] = {};
   ASSERT_EQ(zu_parse_cg_config_text(zu_daemon_heap_handle, text.c_str(), err), nullptr);
   ASSERT_NE(err[0], '\0');

   CimAnswer answer = cim_call_with_payload(
      cim_path(), cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)), text);
   EXPECT_EQ(answer.raw, raw(cim_response(1, err)));
}

TEST_F(CimRequestTest, DeleteWaitsForHealthyLisAndTearsDownADyingCg)
{
   zu_cim_settle_wait_us = 1000;
   const std::string path = cim_path();
   auto del = [&](unsigned vm) {
      return cim_call(path, cim_request(CIM_DEL_CG, vm_text(vm), cg_text_id(vm)));
   };
   const std::string ok_tail = " on ESX " + host_name() + ".";

   // A healthy LI stays connected: refused after the last check.
   zu_cg_t *busy = add_live_cg(1, 2, 2);
   busy->svd_ctxt[1]->li_conn_state = ZU_LI_CSTATE_CONNECTED;
   ASSERT_EQ(cim_call_with_payload(path, cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)),
                                   cg_conf_text(1, 2))
                .final_resp.response_code,
             0u);
   CimAnswer refused = del(1);
   EXPECT_EQ(refused.raw,
             raw(cim_response(1, "Unconfigure CG failed for CG " + cg_text_id(1) +
                                    " because replication is still active on ESX " + host_name() +
                                    ". Detach the KJMB filter from VMDKs if not done already and "
                                    "retry.")));
   EXPECT_EQ(log_.matching("waitcount=").size(), 7u);  // checks 0, 25, ..., 150
   EXPECT_TRUE(file_exists(vmdk_file(root_, 1, 0)));

   // Only no-op LIs: done at once.
   busy->svd_ctxt[1]->li_mode = LI_NOOP;
   EXPECT_EQ(del(1).raw,
             raw(cim_response(0, "Unconfigure CG is successful for CG " + cg_text_id(1) + ok_tail)));
   EXPECT_FALSE(file_exists(vmdk_file(root_, 1, 0)));

   // A CG whose last LI has gone is torn down by the request and freed.
   zu_cg_t *dying = add_live_cg(2, 1, 1);
   dying->svd_ctxt[0]->li_conn_state = ZU_LI_CSTATE_CONNECTED;
   pthread_mutex_lock(&dying->cg_mutex);
   dying->wg_state = ZU_WG_TOBE_DELETED;
   pthread_mutex_unlock(&dying->cg_mutex);
   log_.clear();
   EXPECT_EQ(del(2).raw,
             raw(cim_response(0, "Unconfigure CG is successful for CG " + cg_text_id(2) + ok_tail)));
   EXPECT_TRUE(log_.contains("INFO cg " + cg_text_id(2) + ": cleanup done"));
   EXPECT_TRUE(log_.contains("INFO Replication is not active for this CG " + cg_text_id(2)));
   std::lock_guard<std::mutex> lock(zu_cg_list_lock);
   for (zu_cg_t *cg = zu_cg_list; cg != nullptr; cg = cg->next) {
      EXPECT_NE(cg->cg_uuid_str, cg_text_id(2));
   }
}

TEST_F(CimRequestTest, DeleteRefusesAnIdentityThatIsNotAUuid)
{
   CimAnswer answer = cim_call(cim_path(), cim_request(CIM_DEL_CG, "../../etc", cg_text_id(1)));
   EXPECT_EQ(answer.raw, raw(cim_response(1, "invalid VM UUID ../../etc\n")));
}

} // namespace
} // namespace zutest
