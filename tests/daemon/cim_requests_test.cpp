// Management requests that need CGs in the daemon's list, and the request
// server's time budgets, with the daemon started in the test process and
// spoken to through its real management socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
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

// Takes every byte of the response struct, so the comparisons with an answer's raw bytes check the
// full fixed-size record and not only its message text.
std::string raw(const cim_resp_msg_t &resp)
{
   return std::string(reinterpret_cast<const char *>(&resp), sizeof resp);
}

class CimRequestTest : public DaemonTest {
protected:
   void TearDown() override
   {
      // Puts the settle wait back to 100000 µs before the base teardown, so a test that shortens
      // it, as the delete test does, doesn't carry the short wait over.
      zu_cim_settle_wait_us = 100000;
      DaemonTest::TearDown();
   }
};

TEST_F(CimRequestTest, RingStatisticsRestartNeedsACgWithASegment)
{
   // VM 1's CG gets the ring below, VM 2's CG has no segment and VM 3 has no CG, which gives the
   // three cases in order.
   zu_cg_t *with_ring = add_live_cg(1, 1, 1);
   add_live_cg(2, 1, 1);  // created by a no-op LI: no segment
   // A laid-out ring in plain memory stands in for the attached segment.
   const uint64_t size = 1u << 20;
   // The size of 1 MiB is a multiple of the 4096-byte alignment, as aligned_alloc requires.
   void *ring = aligned_alloc(4096, size);
   ASSERT_NE(ring, nullptr);
   auto *meta = static_cast<zu_shm_meta_t *>(ring);
   // After the layout, the start time is set to 1 s and fill_secs to 99, so that a restart shows
   // as fill_secs going to 0 and the start time moving past 1.
   zu_shmem_setup_layout(meta, size);
   meta->stats_start.tv_sec = 1;
   meta->fill_secs = 99;
   with_ring->shm_meta = meta;

   struct Case {
      unsigned vm;
      cim_resp_msg_t expected;
   };
   // The answers for VMs 2 and 3 also say vm-one, because that is the VM name each request
   // carries, not one looked up from the CG.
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
   // Only the VM 1 request reaches the ring, and it resets its statistics.
   EXPECT_EQ(meta->fill_secs, 0u);
   EXPECT_GT(meta->stats_start.tv_sec, 1);

   // The pointer is cleared under the CG's own lock before the memory is freed, so the CG left in
   // the list never points at freed memory.
   pthread_mutex_lock(&with_ring->cg_mutex);
   with_ring->shm_meta = nullptr;
   pthread_mutex_unlock(&with_ring->cg_mutex);
   free(ring);
}

TEST_F(CimRequestTest, AClientSilentAfterHelloDoesNotHoldTheManagementWorker)
{
   // This client says hello and then sends nothing, so the daemon's read of the request body waits
   // on it.
   int silent = cim_connect(cim_path());
   ASSERT_GE(silent, 0);
   uint32_t hello = HELLO_CIM;
   ASSERT_TRUE(send_bytes(silent, &hello, sizeof hello));
   // Waiting for the log line makes sure the worker is already serving the silent client before
   // the second client connects.
   ASSERT_TRUE(eventually([&] { return log_.contains("received connection from CIM"); }));

   // An answer within 5000 ms while the silent client is still open shows that the request was
   // served without waiting for it.
   CimAnswer answer = cim_call(cim_path(), cim_request(CIM_GET_VERSION), "", 5000);
   EXPECT_EQ(answer.raw, raw(cim_response(0, ZU_VERSION_TEXT)));
   bool closed = false;
   // An empty read that ends closed means the daemon shut the silent socket without sending
   // anything.
   EXPECT_EQ(read_until_eof(silent, 5000, &closed), "");
   EXPECT_TRUE(closed);
   close(silent);
   // The daemon logs that its read got 0 of the 8424 bytes it expected.
   EXPECT_TRUE(log_.contains("Received 0 bytes. Supposed to receive 8424"));
}

TEST_F(CimRequestTest, TheDaemonClosesAfterTheClientOrAfterItsBudget)
{
   // This is the line the daemon logs once it is done with the connection, after the socket is
   // closed.
   const std::string done = "CIM Operation type 15 completed with response code:0";
   // In the first round the client closes first. In the second the client stays open and the
   // daemon must end the connection by its own time budget.
   for (bool client_closes : {true, false}) {
      SCOPED_TRACE(client_closes);
      // The log is cleared each round, so one round's completion line can't satisfy the next
      // round's checks.
      log_.clear();
      int fd = cim_connect(cim_path());
      ASSERT_GE(fd, 0);
      uint32_t hello = HELLO_CIM;
      cim_handshake_msg_t req = cim_request(CIM_GET_VERSION);
      ASSERT_TRUE(send_bytes(fd, &hello, sizeof hello) && send_bytes(fd, &req, sizeof req));
      bool ended = false;
      EXPECT_EQ(read_until_eof(fd, 5000, &ended), raw(cim_response(0, ZU_VERSION_TEXT)));
      EXPECT_TRUE(ended);  // the daemon shut its writing side down
      // After 200 ms, with the client still open, no completion line may appear yet when the
      // client is the one to close. This shows the daemon waits for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (client_closes) {
         EXPECT_FALSE(log_.contains(done));
         close(fd);
         EXPECT_TRUE(eventually([&] { return log_.contains(done); }));
         EXPECT_TRUE(log_.contains("INFO Socket stream flushed"));
      } else {
         // With the client staying open, the daemon logs completion within 3000 ms and records
         // that the client did not close.
         EXPECT_TRUE(
            eventually([&] { return log_.contains(done); }, std::chrono::milliseconds(3000)));
         EXPECT_TRUE(log_.contains("did not close socket"));
         close(fd);
      }
   }
}

TEST_F(CimRequestTest, CreateForARunningCgMustMatchIt)
{
   // The CG runs with two units, so a create must match two units exactly to be accepted.
   add_live_cg(1, 2, 2);
   const std::string path = cim_path();
   auto add = [&](const std::string &text) {
      return cim_call_with_payload(path, cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)), text);
   };

   // Left from an earlier create: a refusal keeps it.
   ASSERT_EQ(add(cg_conf_text(1, 2)).final_resp.response_code, 0u);
   // This is a snapshot of what the first accepted create stored, two entries, which each refusal
   // must leave as is.
   const auto stored = conf_folder(root_);
   ASSERT_EQ(stored.size(), 2u);

   struct Case {
      const char *name;
      std::string text;
   };
   // The first occurrence of unit 1's size text is replaced with 1024, so only the unit size
   // differs from the stored configuration.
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
      // After each refusal the folder must be identical, byte for byte.
      EXPECT_EQ(conf_folder(root_), stored);
   }

   // The matching text is accepted, and both unit files stay in place.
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
   // The text from the last "\tRU_START" up to "CG_END" is cut out, which drops the last unit
   // block while RU_COUNT still says 2.
   text.replace(text.rfind("\tRU_START"), text.rfind("CG_END") - text.rfind("\tRU_START"), "");
   char err[CIM_MSG_LEN] = {};
   // The test parses the text itself to learn the exact error text, and requires it to be
   // non-empty so that the comparison below means something.
   ASSERT_EQ(zu_parse_cg_config_text(zu_daemon_heap_handle, text.c_str(), err), nullptr);
   ASSERT_NE(err[0], '\0');

   CimAnswer answer = cim_call_with_payload(
      cim_path(), cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)), text);
   EXPECT_EQ(answer.raw, raw(cim_response(1, err)));
}

// A refused create leaves what an earlier create stored for the VM as it
// was, byte for byte, and its answer names what it refused.  Every refused
// text also carries another gateway address than the stored one, so that a
// text taken by mistake shows in the files.
TEST_F(CimRequestTest, ARefusedCreateLeavesTheStoredConfigurationAsItWas)
{
   const std::string path = cim_path();
   auto add = [&](const std::string &vm, const std::string &cgid, const std::string &text) {
      return cim_call_with_payload(path, cim_request(CIM_ADD_CG, vm, cgid), text);
   };
   // An accepted create first stores two entries for VM 1.
   ASSERT_EQ(add(vm_text(1), cg_text_id(1), cg_conf_text(1, 2)).final_resp.response_code, 0u);
   ASSERT_EQ(conf_folder(root_).size(), 2u);
   // The file of a third unit cannot be written: a folder that is not empty
   // holds its temporary name.
   const std::string blocked = vmdk_file(root_, 1, 2) + "_tmp";
   // The folder with a file inside takes the third unit's temporary name, so opening that name as
   // a file fails. The "cannot be written" case relies on this.
   ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
   write_file(blocked + "/left", "x");
   // The snapshot is taken after the blocking folder exists, so it is part of what must stay
   // unchanged.
   const auto stored = conf_folder(root_);

   const std::string base = cg_conf_text(1, 2, "127.0.0.9");
   // Only the first match is replaced. The check flags a case whose search text is missing, since
   // replace at npos would throw.
   auto with = [&](const std::string &from, const std::string &to) {
      std::string text = base;
      EXPECT_NE(text.find(from), std::string::npos) << from;
      return text.replace(text.find(from), from.size(), to);
   };
   // "127.0.0." is 8 characters, plus 55 zeros and "1", which makes 64 characters.
   const std::string ip64 = "127.0.0." + std::string(55, '0') + "1";
   const std::string no_policy = "/vmfs/volumes/ds1/vm/disk0.vmdk";
   struct Case {
      const char *name;
      std::string vm, cgid, text, answer;
   };
   const Case cases[] = {
      {"RU_COUNT 3 with two RU blocks", vm_text(1), cg_text_id(1),
       with("RU_COUNT = 2", "RU_COUNT = 3"), "RU_COUNT 3 doesn't match with actual no. of RUs 2"},
      {"a port that is no number", vm_text(1), cg_text_id(1),
       with("GATEWAY_PORT = 4000", "GATEWAY_PORT = abc"), "invalid GATEWAY_PORT value abc"},
      {"a text without CG_END", vm_text(1), cg_text_id(1), base.substr(0, base.rfind("CG_END")),
       "invalid configuration, CG_END not found"},
      {"an address of 64 characters", vm_text(1), cg_text_id(1),
       with("GATEWAY_IP = 127.0.0.9", "GATEWAY_IP = " + ip64), "invalid GATEWAY_IP value " + ip64},
      {"a CG key missing", vm_text(1), cg_text_id(1),
       with("\tVM_PATH_FILE = /vmfs/volumes/ds1/vm/vm.vmx\n", ""),
       "invalid configuration, one or more CG params are missing: VM_PATH_FILE"},
      {"an RU key missing", vm_text(1), cg_text_id(1),
       with("\t\tRU_SIZE = " + std::to_string(unit_size(1)) + "\n", ""),
       "invalid configuration, one or more RU params are missing: RU_SIZE"},
      {"a size without digits", vm_text(1), cg_text_id(1),
       with("RU_SIZE = " + std::to_string(unit_size(1)), "RU_SIZE = abc"),
       "invalid RU_SIZE value abc"},
      {"a size of 0", vm_text(1), cg_text_id(1),
       with("RU_SIZE = " + std::to_string(unit_size(0)), "RU_SIZE = 0"),
       "invalid RU_SIZE value 0"},
      {"a disk without the storage policy", vm_text(1), cg_text_id(1),
       with("FEATURE_SUPPORT = 0", "FEATURE_SUPPORT = 2"),
       "Policy \"dorvel\" is not attached to VMDK (" + no_policy +
          "), ret = -1, errno=2 (ENOENT: No such file or directory)"},
      {"a cgid that is no identity", vm_text(1), "nonsense", base, "invalid cgid value nonsense"},
      {"the cgid of another CG", vm_text(1), cg_text_id(2), base,
       "cgid " + cg_text_id(2) + " doesn't match with CG_ID " + cg_text_id(1)},
      {"the vm_instance_uuid of another VM", vm_text(2), cg_text_id(1), base,
       "vm_instance_uuid " + vm_text(2) + " doesn't match with VM_UUID " + vm_text(1)},
      {"one disk named by two RU blocks", vm_text(1), cg_text_id(1),
       with("VMDK_ID = " + vmdk_text(1), "VMDK_ID = " + vmdk_text(0)),
       "VMDK_ID " + vmdk_text(0) + " is named by more than one RU block"},
      {"one unit named by two RU blocks", vm_text(1), cg_text_id(1),
       with("RU_ID = " + ru_text(1), "RU_ID = " + ru_text(0)),
       "RU_ID " + ru_text(0) + " is named by more than one RU block"},
      {"a unit whose file cannot be written", vm_text(1), cg_text_id(1),
       cg_conf_text(1, 3, "127.0.0.9"),
       "failed to open temporary VMDK config file " + blocked + ", errno 21"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      CimAnswer answer = add(c.vm, c.cgid, c.text);
      // Every case must fail with its own text and leave the folder unchanged.
      EXPECT_EQ(answer.final_resp.response_code, 1u);
      EXPECT_EQ(answer.message(), c.answer);
      EXPECT_EQ(conf_folder(root_), stored);
   }
   // No refusal may remove a unit file.
   EXPECT_FALSE(log_.contains("Removing vmdk config file"));

   // The identities compare as identities: upper case and braces name the
   // same CG and VM.  The other keys keep the format's leniency: a VM_VCPU
   // without digits reads as 0, a DISK_TYPE out of range as -1.
   std::string lenient = with("\tVM_VCPU = 2\n", "\tVM_VCPU = abc\n");
   // DISK_TYPE = 5 is inserted after each unit's RU_SIZE line. The find locates each unit's own
   // line only while unit_size(0) and unit_size(1) print differently.
   for (unsigned n = 0; n < 2; n++) {
      const std::string size = "\t\tRU_SIZE = " + std::to_string(unit_size(n)) + "\n";
      lenient.replace(lenient.find(size), size.size(), size + "\t\tDISK_TYPE = 5\n");
   }
   // The VM and CG identities are given in upper case, and the CG identity also in braces. They
   // must still match the lower-case identities in the text.
   CimAnswer taken = add(upper(vm_text(1)), "{" + upper(cg_text_id(1)) + "}", lenient);
   EXPECT_EQ(taken.final_resp.response_code, 0u) << taken.message();
   // Each unit file read back shows the new gateway, and the lenient values stored as 0 and -1.
   for (unsigned n = 0; n < 2; n++) {
      const std::string file = read_file(vmdk_file(root_, 1, n));
      EXPECT_NE(file.find("GATEWAY_IP = 127.0.0.9"), std::string::npos);
      EXPECT_NE(file.find("VM_VCPU = 0\n"), std::string::npos);
      EXPECT_NE(file.find("DISK_TYPE = -1\n"), std::string::npos);
   }
}

TEST_F(CimRequestTest, DeleteWaitsForHealthyLisAndTearsDownADyingCg)
{
   // A 1000 µs settle wait keeps the seven checks short. TearDown restores the wait.
   zu_cim_settle_wait_us = 1000;
   const std::string path = cim_path();
   auto del = [&](unsigned vm) {
      return cim_call(path, cim_request(CIM_DEL_CG, vm_text(vm), cg_text_id(vm)));
   };
   const std::string ok_tail = " on ESX " + host_name() + ".";

   // A healthy LI stays connected: refused after the last check.
   zu_cg_t *busy = add_live_cg(1, 2, 2);
   // Marking unit 1's LI connected gives the CG a healthy LI, which keeps the delete waiting.
   busy->svd_ctxt[1]->li_conn_state = ZU_LI_CSTATE_CONNECTED;
   // The create stores unit files, so both the refusal and the success below can be seen on disk.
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
   // Checks at 0, 25, 50, 75, 100, 125 and 150 give seven lines.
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
   // Marking the CG for deletion under its lock makes the request tear it down, even though its LI
   // shows connected.
   dying->wg_state = ZU_WG_TOBE_DELETED;
   pthread_mutex_unlock(&dying->cg_mutex);
   // The log is cleared so that the cleanup lines checked below come only from this delete.
   log_.clear();
   EXPECT_EQ(del(2).raw,
             raw(cim_response(0, "Unconfigure CG is successful for CG " + cg_text_id(2) + ok_tail)));
   EXPECT_TRUE(log_.contains("INFO cg " + cg_text_id(2) + ": cleanup done"));
   EXPECT_TRUE(log_.contains("INFO Replication is not active for this CG " + cg_text_id(2)));
   // With the list locked, the walk shows the CG of VM 2 was taken out of the list.
   std::lock_guard<std::mutex> lock(zu_cg_list_lock);
   for (zu_cg_t *cg = zu_cg_list; cg != nullptr; cg = cg->next) {
      EXPECT_NE(cg->cg_uuid_str, cg_text_id(2));
   }
}

TEST_F(CimRequestTest, DeleteRefusesAnIdentityThatIsNotAUuid)
{
   // A VM identity that is a relative path is refused with its text in the answer.
   CimAnswer answer = cim_call(cim_path(), cim_request(CIM_DEL_CG, "../../etc", cg_text_id(1)));
   EXPECT_EQ(answer.raw, raw(cim_response(1, "invalid VM UUID ../../etc\n")));
}

} // namespace
} // namespace zutest
