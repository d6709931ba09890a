// The LI connection handshake and the LI link of the daemon library loaded by
// the real iofilterd, spoken to by scripted LIs over its real LI socket, with
// real segments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/config/todo_file.h"
#include "common/config/vmdk_files.h"
#include "common/shmem/keys_file.h"
#include "tests/daemon/li_fixture.h"
#include "tests/support/host_process.h"

namespace zutest {
namespace {

const std::string kIofilterd = std::string(ZU_BUILD_DIR) + "/bin/iofilterd";

class LiHandshakeTest : public ::testing::Test {
protected:
   void start()
   {
      proc_ = std::make_unique<HostProcess>(kIofilterd, std::vector<std::string>{},
                                            std::vector<std::string>{"ZU_ROOT=" + root_.path()});
      ASSERT_TRUE(proc_->started());
      ASSERT_TRUE(proc_->wait_for_line("iofilterd: ready", 10000)) << proc_->err();
   }
   void TearDown() override
   {
      if (proc_ && proc_->started()) {
         proc_->signal(SIGTERM);
         int status = proc_->wait_exit(10000);
         EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << proc_->err();
      }
   }

   std::string li_path() const { return root_.host_path("/var/run/qorinsockli"); }
   std::string cim_path() const { return root_.host_path(ZU_CIM_SOCK_PATH); }
   std::string keys_file() const { return root_.host_path(ZU_SHM_KEYS_FILE); }
   std::string log() const { return read_file(root_.host_path("/scratch/log/iofilterd.log")); }

   size_t log_count(const std::string &needle) const
   {
      std::string text = log();
      size_t n = 0;
      for (size_t pos = text.find(needle); pos != std::string::npos;
           pos = text.find(needle, pos + 1)) {
         n++;
      }
      return n;
   }
   // Waits until needle has been logged at least n times.
   bool logged(const std::string &needle, size_t n = 1, int timeout_ms = 5000) const
   {
      return eventually([&] { return log_count(needle) >= n; },
                        std::chrono::milliseconds(timeout_ms));
   }
   // Joins and waits until the daemon has handed the unit to the worker.
   void join(const zu_li_connect_req_t &req, bool make_segment, JoinedLi *out)
   {
      size_t before = log_count("returning, SUCCESS");
      ASSERT_TRUE(join_cg(li_path(), req, make_segment, out));
      ASSERT_TRUE(logged("returning, SUCCESS", before + 1));
   }

   TempRoot root_;
   std::unique_ptr<HostProcess> proc_;
};

int attach_count(int shmid)
{
   struct shmid_ds ds;
   return shmctl(shmid, IPC_STAT, &ds) == 0 ? static_cast<int>(ds.shm_nattch) : -1;
}

TEST_F(LiHandshakeTest, DisksOfACgGetTheNextSlotsAndItsOneKey)
{
   start();
   JoinedLi first;
   join(li_connect_req(1, 0, 2), true, &first);
   EXPECT_EQ(first.resp.svd_ndx, 0);
   ASSERT_NE(first.resp.shm_key, -1);
   EXPECT_EQ(read_file(keys_file()), std::to_string(first.resp.shm_key) + "\n");
   // The daemon attached the segment the LI made.
   EXPECT_EQ(attach_count(first.seg->shmid()), 2);

   JoinedLi second;
   join(li_connect_req(1, 1, 2), false, &second);
   EXPECT_EQ(bytes_of(second.resp), bytes_of(zu_li_connect_resp_t{1, first.resp.shm_key}));
   EXPECT_EQ(read_file(keys_file()), std::to_string(first.resp.shm_key) + "\n");

   // Refused without an answer, the CG left as it was.
   zu_li_connect_req_t resized = li_connect_req(1, 1, 2);
   resized.vmdk_size -= 512;
   struct Case {
      const char *name;
      zu_li_connect_req_t req;
      std::string logged;
   };
   const Case cases[] = {
      {"a disk beyond the CG's units", li_connect_req(1, 2, 2),
       "but couldn't able to populate VMDK info"},
      {"a disk whose LI is still connected", li_connect_req(1, 0, 2),
       "svd_ndx 0: rejecting the connection request from LI, li_conn_state 1, wg_state"},
      {"a disk of another size", resized,
       "there is a mismatch in VMDK size, old size 2147483648, new size 2147483136"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      FakeLi li(li_path());
      ASSERT_TRUE(li.request(ZU_LI_REQ_CONNECT, c.req));
      EXPECT_TRUE(li.ends());
      EXPECT_TRUE(logged(c.logged));
   }
   EXPECT_EQ(attach_count(first.seg->shmid()), 2);
   EXPECT_EQ(read_file(keys_file()), std::to_string(first.resp.shm_key) + "\n");
}

// A disk that grew while its CG lived connects again with its new size: it
// keeps its slot and the unit takes the size; a smaller one stays refused.
TEST_F(LiHandshakeTest, AKnownDiskThatGrewRejoinsWithItsNewSize)
{
   start();
   JoinedLi first;
   join(li_connect_req(1, 0, 2), true, &first);
   JoinedLi second;
   join(li_connect_req(1, 1, 2), false, &second);
   second.li.reset();
   ASSERT_TRUE(logged("svd_ndx 1: svd cleanup done"));

   zu_li_connect_req_t shrunk = li_connect_req(1, 1, 2);
   shrunk.vmdk_size -= 1 << 20;
   FakeLi refused(li_path());
   ASSERT_TRUE(refused.request(ZU_LI_REQ_CONNECT, shrunk));
   EXPECT_TRUE(refused.ends());
   EXPECT_TRUE(logged("there is a mismatch in VMDK size, old size 2147483648, new size 2146435072"));

   zu_li_connect_req_t grown = li_connect_req(1, 1, 2);
   grown.vmdk_size += 1 << 20;
   JoinedLi again;
   join(grown, false, &again);
   EXPECT_EQ(bytes_of(again.resp), bytes_of(zu_li_connect_resp_t{1, first.resp.shm_key}));
   EXPECT_TRUE(logged("svd_ndx 1: VMDK size grew from 2147483648 to 2148532224, the gateway link starts "
                      "again to learn it"));

   // The unit keeps the new size: the old one is a shrink now.
   again.li.reset();
   ASSERT_TRUE(logged("svd_ndx 1: svd cleanup done", 2));
   FakeLi old_size(li_path());
   ASSERT_TRUE(old_size.request(ZU_LI_REQ_CONNECT, li_connect_req(1, 1, 2)));
   EXPECT_TRUE(old_size.ends());
   EXPECT_TRUE(logged("there is a mismatch in VMDK size, old size 2148532224, new size 2147483648"));
}

// A no-op LI's CG has no segment: its LIs get key -1 and acknowledge 0.
TEST_F(LiHandshakeTest, ACgMadeByANoopLiHasNoSegment)
{
   start();
   JoinedLi noop;
   join(li_connect_req(1, 0, 2, LI_NOOP), true, &noop);
   EXPECT_EQ(bytes_of(noop.resp), bytes_of(zu_li_connect_resp_t{0, -1}));
   JoinedLi healthy;
   join(li_connect_req(1, 1, 2), true, &healthy);
   EXPECT_EQ(bytes_of(healthy.resp), bytes_of(zu_li_connect_resp_t{1, -1}));
   EXPECT_EQ(read_file(keys_file()), "");
   EXPECT_TRUE(logged("LI (svd_ndx 0) is in NOOP mode"));
}

TEST_F(LiHandshakeTest, RequestWordsOutOfOrderAreRefusedWithTheirText)
{
   start();
   // A configuration for VM 1's disks, so that a configuration request is
   // answered and the exchange goes on.
   ASSERT_EQ(cim_call_with_payload(cim_path(), cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)),
                                   cg_conf_text(1, 2))
                .final_resp.response_code,
             0u);
   zu_li_conf_req_t conf{uuid_of(vm_text(1)), uuid_of(vmdk_text(0))};
   zu_li_pending_task_req_t pending{uuid_of(vm_text(1)), uuid_of(cg_text_id(1))};

   struct Step {
      uint32_t word;
      size_t answer;  // bytes the daemon answers with
   };
   struct Case {
      const char *name;
      std::vector<Step> served;
      uint32_t refused;
   };
   const Case cases[] = {
      {"an unknown first word", {}, 3},
      {"a word far out of range", {}, 0xffffffffu},
      {"conf twice", {{ZU_LI_REQ_CONF, sizeof(zu_li_conf_resp_t)}}, ZU_LI_REQ_CONF},
      {"conf after the pending task",
       {{ZU_LI_REQ_PENDING_TASK, sizeof(zu_li_pending_task_resp_t)}},
       ZU_LI_REQ_CONF},
      {"the pending task twice",
       {{ZU_LI_REQ_CONF, sizeof(zu_li_conf_resp_t)},
        {ZU_LI_REQ_PENDING_TASK, sizeof(zu_li_pending_task_resp_t)}},
       ZU_LI_REQ_PENDING_TASK},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string text = "ERR invalid req_type " + std::to_string(static_cast<int>(c.refused)) +
                               " received from LI, expected req type 2";
      size_t before = log_count(text);
      FakeLi li(li_path());
      for (const Step &s : c.served) {
         ASSERT_TRUE(s.word == ZU_LI_REQ_CONF ? li.request(s.word, conf)
                                              : li.request(s.word, pending));
         EXPECT_EQ(li.read(s.answer).size(), s.answer);
      }
      ASSERT_TRUE(li.send_raw(&c.refused, sizeof c.refused));
      EXPECT_TRUE(li.ends());
      EXPECT_TRUE(logged(text, before + 1));
   }
}

TEST_F(LiHandshakeTest, ConfigurationRequestIsAnsweredFromThePerDiskFile)
{
   start();
   ASSERT_EQ(cim_call_with_payload(cim_path(), cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)),
                                   cg_conf_text(1, 2))
                .final_resp.response_code,
             0u);
   // What the file holds, read here through the same root.
   zu_li_conf_resp_t expected;
   memset(&expected, 0, sizeof expected);
   uint8_t disk_type = 0;
   uint8_t feature = 0;
   ASSERT_EQ(zu_populate_vmdk_conf(&expected.conf, &disk_type, vmdk_text(1).c_str(),
                                   vm_text(1).c_str(), &feature),
             0);
   expected.disk_type = static_cast<int8_t>(disk_type);
   expected.feature_support = feature;

   FakeLi li(li_path());
   ASSERT_TRUE(li.request(ZU_LI_REQ_CONF,
                          zu_li_conf_req_t{uuid_of(vm_text(1)), uuid_of(vmdk_text(1))}));
   EXPECT_EQ(li.read(sizeof expected), bytes_of(expected));
   // The exchange goes on.
   ASSERT_TRUE(li.request(ZU_LI_REQ_PENDING_TASK,
                          zu_li_pending_task_req_t{uuid_of(vm_text(1)), uuid_of(cg_text_id(1))}));
   EXPECT_EQ(li.read(sizeof(zu_li_pending_task_resp_t)).size(), sizeof(zu_li_pending_task_resp_t));
   // Handshakes run one at a time: this one ends before the next begins.
   li.close();

   // No file for the disk: status 3, zeros, and the end.
   FakeLi unknown(li_path());
   ASSERT_TRUE(unknown.request(ZU_LI_REQ_CONF,
                               zu_li_conf_req_t{uuid_of(vm_text(1)), uuid_of(vmdk_text(7))}));
   zu_li_conf_resp_t not_found;
   memset(&not_found, 0, sizeof not_found);
   not_found.status = ZU_LI_CONF_NOT_FOUND;
   EXPECT_EQ(unknown.read(sizeof not_found), bytes_of(not_found));
   EXPECT_TRUE(unknown.ends());
}

zu_li_pending_task_resp_t task_resp(uint32_t status, int32_t count, const std::string &ip)
{
   zu_li_pending_task_resp_t r;
   memset(&r, 0, sizeof r);
   r.status = status;
   r.ru_count = count;
   memcpy(r.gw_ip, ip.data(), ip.size());
   return r;
}

TEST_F(LiHandshakeTest, PendingTasksComeFromTheLiveCgOrTheTaskFile)
{
   start();
   auto ask = [&](unsigned cg) {
      FakeLi li(li_path());
      EXPECT_TRUE(li.request(ZU_LI_REQ_PENDING_TASK, zu_li_pending_task_req_t{
                                                        uuid_of(vm_text(1)), uuid_of(cg_text_id(cg))}));
      return li.read(sizeof(zu_li_pending_task_resp_t));
   };
   EXPECT_EQ(ask(1), bytes_of(task_resp(ZU_LI_TASK_NONE, 0, "")));

   // An address change alone: the count is not to change.
   ASSERT_EQ(zu_add_task_todofile(vm_text(1).c_str(), cg_text_id(1).c_str(), "10.0.0.9",
                                  TASK_UPDATE_GW_IP, 0),
             0);
   EXPECT_EQ(ask(1), bytes_of(task_resp(ZU_LI_TASK_FOUND, -1, "10.0.0.9")));

   // A live CG of the same id answers for itself ...
   JoinedLi li0;
   join(li_connect_req(1, 0, 2), true, &li0);
   EXPECT_EQ(ask(1), bytes_of(task_resp(ZU_LI_TASK_FOUND, 2, "127.0.0.1")));
   // ... one of another id falls through to the task file.
   ASSERT_EQ(zu_add_task_todofile(vm_text(1).c_str(), cg_text_id(5).c_str(), "10.0.0.7",
                                  TASK_UPDATE_RU_COUNT, 3),
             0);
   EXPECT_EQ(ask(5), bytes_of(task_resp(ZU_LI_TASK_FOUND, 3, "10.0.0.7")));
}

TEST_F(LiHandshakeTest, AKeyAlreadyListedClosesWithoutAnswerAndLeavesNothing)
{
   // The key the daemon draws first, already listed for a segment that is
   // still in use (so the start-up sweep keeps its line).
   const std::string tmp = root_.host_path("/tmp/");
   key_t taken = ftok(tmp.c_str(), 0);
   ASSERT_NE(taken, -1);
   FakeSegment in_use(taken, kSegmentSize);
   ASSERT_TRUE(in_use.ok());
   write_file(keys_file(), std::to_string(taken) + "\n");
   start();

   FakeLi refused(li_path());
   ASSERT_TRUE(refused.request(ZU_LI_REQ_CONNECT, li_connect_req(1, 0, 1)));
   EXPECT_TRUE(refused.ends());
   EXPECT_EQ(read_file(keys_file()), std::to_string(taken) + "\n");
   EXPECT_EQ(attach_count(in_use.shmid()), 1);

   // The next attempt builds the CG anew, with the next key.
   JoinedLi li;
   join(li_connect_req(1, 0, 1), true, &li);
   EXPECT_EQ(li.resp.shm_key, ftok(tmp.c_str(), 1));
   EXPECT_EQ(log_count("not found in the in-memory cg list, populating in-memory CG structure"),
             2u);
   EXPECT_EQ(read_file(keys_file()),
             std::to_string(taken) + "\n" + std::to_string(li.resp.shm_key) + "\n");
}

TEST_F(LiHandshakeTest, AFailedAcknowledgementUndoesTheNewKeyAndSegment)
{
   start();
   FakeLi li(li_path());
   ASSERT_TRUE(li.request(ZU_LI_REQ_CONNECT, li_connect_req(1, 0, 1)));
   zu_li_connect_resp_t resp;
   ASSERT_TRUE(li.read_rec(&resp));
   auto seg = std::make_unique<FakeSegment>(resp.shm_key, kSegmentSize);
   ASSERT_TRUE(seg->ok());
   const int shmid = seg->shmid();
   seg->detach();
   // The LI goes before acknowledging.
   li.close();
   EXPECT_TRUE(logged("failed to recv connection ack from LI"));
   EXPECT_TRUE(eventually([&] { return !segment_exists(shmid); }));
   // The line goes after the segment.
   EXPECT_TRUE(eventually([&] { return read_file(keys_file()).empty(); }));
}

TEST_F(LiHandshakeTest, GarbageOnTheLiSocketClosesOnlyThatConnection)
{
   start();
   zu_li_connect_req_t none = li_connect_req(1, 0, 0);
   zu_li_connect_req_t too_many = li_connect_req(1, 0, 257);
   zu_li_conf_req_t conf{};
   zu_li_connect_req_t req = li_connect_req(1, 0, 1);
   struct Case {
      const char *name;
      std::string bytes;
      std::string logged;
   };
   auto word = [](uint32_t w) { return bytes_of(w); };
   const Case cases[] = {
      {"half a request word", std::string(2, '\0'), "failed to recv request type from LI, ret 32"},
      {"a short configuration request", word(ZU_LI_REQ_CONF) + bytes_of(conf).substr(0, 10),
       "failed to recv conf request from LI"},
      {"a short connection request", word(ZU_LI_REQ_CONNECT) + bytes_of(req).substr(0, 100),
       "failed to recv connection request from LI"},
      {"no units", word(ZU_LI_REQ_CONNECT) + bytes_of(none),
       "invalid n_rus 0 in connection request from LI, expected 1 to 256"},
      {"257 units", word(ZU_LI_REQ_CONNECT) + bytes_of(too_many),
       "invalid n_rus 257 in connection request from LI, expected 1 to 256"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      FakeLi li(li_path());
      ASSERT_TRUE(li.send_raw(c.bytes.data(), c.bytes.size()));
      shutdown(li.fd(), SHUT_WR);
      EXPECT_TRUE(li.ends());
      EXPECT_TRUE(logged("ERR " + c.logged));
   }
   EXPECT_EQ(log_count("populating in-memory CG structure"), 0u);
   // The daemon still serves the next LI.
   JoinedLi good;
   join(req, true, &good);
   EXPECT_EQ(good.resp.svd_ndx, 0);
}

TEST_F(LiHandshakeTest, TheRingIsFlushedOnlyWhenTheLastLiHasAcknowledgedTrackOn)
{
   start();
   JoinedLi lis[3];
   join(li_connect_req(1, 0, 3), true, &lis[0]);
   FakeSegment &seg = *lis[0].seg;
   ASSERT_TRUE(seg.put_writes(3, 0));
   join(li_connect_req(1, 1, 3), false, &lis[1]);
   EXPECT_FALSE(seg.ring_empty());
   join(li_connect_req(1, 2, 3), false, &lis[2]);
   EXPECT_TRUE(seg.ring_empty());
   EXPECT_EQ(log_count("every LI acknowledged TRACK_ON, ring flushed"), 1u);
   // Tracking LIs are sent nothing while the CG has no gateway link.
   for (JoinedLi &j : lis) {
      EXPECT_TRUE(j.li->quiet_for(100));
   }
}

TEST_F(LiHandshakeTest, ACgWithAnLiMissingNeverOpensTheGatewayLink)
{
   ASSERT_EQ(zu_add_task_todofile(vm_text(1).c_str(), cg_text_id(1).c_str(), "10.0.0.9",
                                  TASK_UPDATE_GW_IP, 0),
             0);
   const std::string todo = root_.host_path("/tmp//KJMB/todo_" + vm_text(1) + ".conf");
   start();
   const std::string missing = "WARN cg " + cg_text_id(1) +
                               ": not initiating connect with gateway. LI (svd_ndx 1) is not "
                               "connected yet";
   const std::string connecting =
      "cg " + cg_text_id(1) + ": trying to connect to gateway (127.0.0.1:4000)";
   JoinedLi li0;
   join(li_connect_req(1, 0, 2), true, &li0);
   EXPECT_TRUE(logged(missing));
   // Every pass warns again: an IO notification brings one.
   ASSERT_TRUE(li0.li->send_msg(IO_NTF));
   EXPECT_TRUE(logged(missing, 2));
   EXPECT_EQ(log_count(connecting), 0u);
   EXPECT_TRUE(file_exists(todo));

   // With both LIs the task file goes and the link is tried.
   JoinedLi li1;
   join(li_connect_req(1, 1, 2), false, &li1);
   EXPECT_TRUE(logged(connecting));
   EXPECT_FALSE(file_exists(todo));
}

TEST_F(LiHandshakeTest, TheLastLiClosingTearsTheCgDown)
{
   start();
   JoinedLi li;
   join(li_connect_req(1, 0, 1), true, &li);
   const int shmid = li.seg->shmid();
   li.seg->detach();
   ASSERT_TRUE(li.li->send_msg(LI_CLOSE));
   EXPECT_TRUE(li.li->ends());
   EXPECT_TRUE(logged("svd_ndx 0: LI closing normally"));
   EXPECT_TRUE(logged("INFO cg " + cg_text_id(1) + ": all LIs disconnected"));
   EXPECT_TRUE(logged("INFO cg " + cg_text_id(1) + ": cleanup done"));
   EXPECT_TRUE(eventually([&] { return !segment_exists(shmid); }));
   EXPECT_TRUE(eventually([&] { return read_file(keys_file()).empty(); }));

   // The VM's next LI builds a new CG, once the old one is gone (until then
   // it is refused, and tries again as an LI does).
   JoinedLi again;
   ASSERT_TRUE(eventually([&] {
      again = JoinedLi();
      return join_cg(li_path(), li_connect_req(1, 0, 1), true, &again);
   }));
   EXPECT_TRUE(logged("returning, SUCCESS", 2));
   EXPECT_EQ(log_count("not found in the in-memory cg list, populating in-memory CG structure"),
             2u);
}

// A message the daemon does not take, or whose length is not the one its type
// has, is skipped whole: the next header is read where it begins.
TEST_F(LiHandshakeTest, PayloadsNotTakenAreSkippedWhole)
{
   start();
   JoinedLi li;
   join(li_connect_req(1, 0, 1), true, &li);
   // Payloads that, read as a header, would show as message types 77 and 78.
   const std::string fake77 = li_msg_bytes(77);
   const std::string fake78 = li_msg_bytes(78);
   ASSERT_TRUE(li.li->send_msg(SYNC_START, fake77.data(), fake77.size()));
   ASSERT_TRUE(li.li->send_msg(ACK_TRACK_ON, fake78.data(), fake78.size()));
   zu_li_profile_rec_t profile{};
   ASSERT_TRUE(li.li->send_msg(PROFILE_DATA, &profile, sizeof profile));
   ASSERT_TRUE(li.li->send_msg(LI_CLOSE));
   EXPECT_TRUE(logged("svd_ndx 0: LI closing normally"));
   EXPECT_EQ(log_count("received bad LI msg type 4"), 1u);
   EXPECT_EQ(log_count("LI msg type 3 has data_len 12, expected 0, skipping it"), 1u);
   EXPECT_EQ(log_count("msg type 77"), 0u);
   EXPECT_EQ(log_count("msg type 78"), 0u);

   // A length past any message's closes the LI.
   JoinedLi huge;
   join(li_connect_req(2, 0, 1), true, &huge);
   ASSERT_TRUE(huge.li->send_msg(ACK_SYNC_START, nullptr, 0, 1ull << 40));
   EXPECT_TRUE(huge.li->ends());
   EXPECT_TRUE(logged("LI msg payload of 1099511627776 bytes is too long to skip"));
}

} // namespace
} // namespace zutest
