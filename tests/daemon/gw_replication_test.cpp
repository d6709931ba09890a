// Replication end to end over loopback: the zu-gateway peer on one side, the
// daemon on the other (loaded by the real iofilterd, or started in the test
// process), and scripted LIs that answer the daemon as the filter's LIs do and
// fill the CG's ring with writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/config/conf_folder.h"
#include "tests/daemon/li_fixture.h"
#include "tests/support/gw_wire.h"
#include "tests/support/host_process.h"
#include "tests/support/li_responder.h"

namespace zutest {
namespace {

const std::string kIofilterd = std::string(ZU_BUILD_DIR) + "/bin/iofilterd";

// `len` bytes of a replica image from `off`, and whether anything past them
// holds data.
std::string image_bytes(const std::string &path, uint64_t off, size_t len, bool *data_after)
{
   std::string out(len, '\0');
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return "";
   }
   ssize_t n = pread(fd, out.data(), len, static_cast<off_t>(off));
   out.resize(n > 0 ? static_cast<size_t>(n) : 0);
   *data_after = lseek(fd, static_cast<off_t>(off + len), SEEK_DATA) >= 0;
   close(fd);
   return out;
}

// The first `len` bytes of a replica image, and whether anything past them
// holds data.
std::string image_head(const std::string &path, size_t len, bool *data_after)
{
   return image_bytes(path, 0, len, data_after);
}

// Puts a write into the ring, waiting while the ring is full (the gateway's
// acknowledgements free it).  Its seqno.
uint64_t put_write(FakeSegment *seg, LiResponder *li, uint32_t svd, uint64_t sector,
                   const std::string &data)
{
   for (int tries = 0; tries < 2000; tries++) {
      zu_iomsg_t *rec = seg->put_write(svd, sector, data.data(), static_cast<int32_t>(data.size()));
      if (rec != nullptr) {
         return rec->seqno;
      }
      li->notify();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   ADD_FAILURE() << "the ring stayed full";
   return 0;
}

// The last `n` bytes of a text, for a failure's reader.
std::string tail_of(const std::string &text, size_t n)
{
   return text.size() > n ? text.substr(text.size() - n) : text;
}

// The daemon loaded by iofilterd replicates a VM's writes to zu-gateway: the
// replica image ends equal to the disk as the writes left it (later writes
// over earlier ones), the persist-id cycle reaches the gateway, and when the
// VM's last LI closes the flush marker, carrying the seqno after the last
// write, is acknowledged.
TEST(GwReplication, TheReplicaEndsEqualToWhatWasWritten)
{
   TempRoot root;
   const std::string replica = root.host_path("/replica");
   ASSERT_EQ(mkdir(replica.c_str(), 0700), 0);
   GwPeer peer(replica, {}, {"VMIOF_TIMER_SCALE=20"});
   ASSERT_NE(peer.port(), 0);
   HostProcess daemon(kIofilterd, {}, {"ZU_ROOT=" + root.path(), "VMIOF_TIMER_SCALE=20"});
   ASSERT_TRUE(daemon.wait_for_line("iofilterd: ready", 10000)) << daemon.err();
   const std::string log = root.host_path("/scratch/log/iofilterd.log");

   zu_li_connect_req_t req = li_connect_req(1, 0, 1);
   req.gw_port = static_cast<uint32_t>(peer.port());
   JoinedLi li;
   ASSERT_TRUE(join_cg(root.host_path("/var/run/qorinsockli"), req, true, &li));
   {
      LiResponder answers(li.li.get(), li.seg.get(), 0, zu_li_sync_ack_t{4096, 4096, 0, 0});
      ASSERT_TRUE(answers.wait_count(SYNC_START, 1)) << read_file(log);
      // A unit the gateway has not seen before: a full sync.
      EXPECT_EQ(answers.last_sync_start().sync_type, static_cast<uint32_t>(SYNCTYPE_FULL));

      constexpr size_t kSpan = 8u << 20;
      std::string expected(kSpan, '\0');
      std::mt19937 rng(7);
      uint64_t last = 0;
      uint64_t bytes = 0;
      const int kWrites = 300;
      for (int i = 0; i < kWrites; i++) {
         const size_t len = 512 * (1 + rng() % 32);
         const uint64_t sector = rng() % (kSpan / 512 - 32);
         std::string data(len, '\0');
         for (char &c : data) {
            c = static_cast<char>(rng());
         }
         last = put_write(li.seg.get(), &answers, 0, sector, data);
         expected.replace(sector * 512, len, data);
         bytes += len;
         if (i % 16 == 15) {
            answers.notify();
         }
      }
      answers.notify();
      ASSERT_TRUE(peer.wait_text("acked seqno " + std::to_string(last) + ",", 20000))
         << peer.proc().out();
      ASSERT_TRUE(peer.wait_text("source persist_id", 10000)) << peer.proc().out();

      bool data_after = true;
      const bool equal =
         image_head(replica + "/" + ru_text(0) + ".img", kSpan, &data_after) == expected;
      EXPECT_TRUE(equal) << "the gateway's output:\n"
                         << peer.proc().out() << "\nthe daemon's log (its end):\n"
                         << tail_of(read_file(log), 30000);
      EXPECT_FALSE(data_after);

      // The VM's last LI closes: the daemon flushes the link and tears the
      // CG down.
      ASSERT_TRUE(answers.send(LI_CLOSE));
      ASSERT_TRUE(peer.wait_text("marker REPLICATION_FLUSH seqno " + std::to_string(last + 1) +
                                 "\n"))
         << peer.proc().out();
      ASSERT_TRUE(peer.wait_text("connection 1 closed: bytes " + std::to_string(bytes) +
                                 ", ios " + std::to_string(kWrites) + ", last seqno " +
                                 std::to_string(last) + ", acked seqno " + std::to_string(last)))
         << peer.proc().out();
      EXPECT_TRUE(eventually([&] { return answers.gone(); }));
   }
   EXPECT_TRUE(eventually([&] {
      return read_file(log).find("received ack from GW, FLUSH marker send completed") !=
             std::string::npos;
   }));
   // The CG's teardown follows the flush marker's acknowledgement.
   EXPECT_TRUE(eventually([&] {
      return read_file(log).find(" INFO cg " + cg_text_id(1) + ": cleanup done") !=
             std::string::npos;
   }));
   daemon.signal(SIGTERM);
   const int status = daemon.wait_exit(10000);
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon.err();
}

class GwRejoinTest : public DaemonTest {
protected:
   // Both units of CG 1 joined to the gateway at port, answered, and the CG
   // found (cg_).
   void join_both(int port)
   {
      for (unsigned i = 0; i < 2; i++) {
         reqs_[i] = li_connect_req(1, i, 2);
         reqs_[i].gw_port = static_cast<uint32_t>(port);
         ASSERT_TRUE(join_cg(li_path(), reqs_[i], i == 0, &lis_[i]));
         answers_[i] = std::make_unique<LiResponder>(lis_[i].li.get(), lis_[0].seg.get(), i);
      }
      zu_uuid_t vm = uuid_of(vm_text(1));
      std::lock_guard<std::mutex> lock(zu_cg_list_lock);
      cg_ = zu_find_cg_in_list(&vm, nullptr, nullptr);
      ASSERT_NE(cg_, nullptr);
   }

   // Both units of CG 1 joined to a gateway peer that writes its replicas
   // under `replica`, each answered with its sync, and the CG active on its
   // link to the peer.
   void replicate_to_a_peer(const std::string &replica, std::unique_ptr<GwPeer> *peer)
   {
      ASSERT_EQ(mkdir(replica.c_str(), 0700), 0);
      *peer = std::make_unique<GwPeer>(replica, std::vector<std::string>{},
                                       std::vector<std::string>{"VMIOF_TIMER_SCALE=20"});
      ASSERT_NE((*peer)->port(), 0);
      ASSERT_NO_FATAL_FAILURE(join_both((*peer)->port()));
      for (unsigned i = 0; i < 2; i++) {
         ASSERT_TRUE(answers_[i]->wait_count(SYNC_START, 1)) << i;
      }
      ASSERT_TRUE(eventually([&] { return active_and_connected(); }));
   }

   bool active_and_connected()
   {
      zu_cg_mutex_guard lock(cg_);
      return cg_->cg_current_state == ZU_CG_STATE_ACTIVE &&
             cg_->gw_conn_state == ZU_GW_CSTATE_CONNECTED;
   }

   // Unit 1's LI goes; the CG and its link stay.
   void unit1_leaves()
   {
      answers_[1].reset();
      ASSERT_TRUE(lis_[1].li->send_msg(LI_CLOSE));
      // The daemon may have sent the unit a step of the running CG's map
      // cycle (SMAP_SWITCH and the like) before it read LI_CLOSE; then it
      // closes.
      std::string sent_first;
      bool ended = lis_[1].li->ends(5000, &sent_first);
      if (!ended && sent_first.size() >= sizeof(zu_li_msg_hdr_t)) {
         zu_li_msg_hdr_t hdr;
         memcpy(&hdr, sent_first.data(), sizeof hdr);
         const uint32_t t = hdr.msg_type;
         EXPECT_TRUE(t == SMAP_SWITCH || t == SMAP_CLEAN || t == TMAP_SWITCH || t == TMAP_CLEAN)
            << zu_li_msg_type_to_str(t);
         EXPECT_EQ(sent_first.size(), sizeof hdr + hdr.data_len);
         ended = lis_[1].li->ends();
      }
      EXPECT_TRUE(ended) << sent_first.size() << " bytes came before the close";
      ASSERT_TRUE(eventually(
         [&] { return log_.contains("cg " + cg_text_id(1) + ", svd_ndx 1: svd cleanup done"); }));
   }

   zu_li_connect_req_t reqs_[2];
   JoinedLi lis_[2];
   std::unique_ptr<LiResponder> answers_[2];
   zu_cg_t *cg_ = nullptr;
};

// A unit whose LI goes and connects again while the rest of its CG
// replicates, the CG resting at HANDSHAKE_DONE with its gateway link up, is
// sent SYNC_START (a differential sync), and its writes reach the gateway
// again.
TEST_F(GwRejoinTest, AUnitThatConnectsAgainIsSyncedAndReplicatesAgain)
{
   const std::string replica = root_.host_path("/replica");
   std::unique_ptr<GwPeer> peer;
   ASSERT_NO_FATAL_FAILURE(replicate_to_a_peer(replica, &peer));
   ASSERT_NO_FATAL_FAILURE(unit1_leaves());

   JoinedLi again;
   ASSERT_TRUE(join_cg(li_path(), reqs_[1], false, &again));
   LiResponder rejoined(again.li.get(), lis_[0].seg.get(), 1);
   ASSERT_TRUE(rejoined.wait_count(SYNC_START, 1));
   EXPECT_EQ(rejoined.last_sync_start().sync_type, static_cast<uint32_t>(SYNCTYPE_DRL));
   {
      zu_cg_mutex_guard lock(cg_);
      EXPECT_EQ(cg_->gw_conn_state, static_cast<uint32_t>(ZU_GW_CSTATE_CONNECTED));
   }

   std::string data(4096, 'r');
   const uint64_t seqno = put_write(lis_[0].seg.get(), &rejoined, 1, 16, data);
   rejoined.notify();
   ASSERT_TRUE(peer->wait_text("acked seqno " + std::to_string(seqno) + ",", 10000))
      << peer->proc().out();
   bool data_after = true;
   EXPECT_EQ(image_head(replica + "/" + ru_text(1) + ".img", 16 * 512 + data.size(), &data_after),
             std::string(16 * 512, '\0') + data);
   EXPECT_FALSE(data_after);
}

// A CG of a VM that has no pending management task (no task file, the
// usual case) connects to its gateway and replicates without a single error
// line: the connect's removal of the VM's task file finds none, which is
// normal.  (The daemon's start, without the host's TLS files here, logs
// errors of its own before the test begins.)
TEST_F(GwRejoinTest, AVmWithoutATaskFileConnectsToItsGatewayWithoutAnErrorLine)
{
   log_.clear();
   // The configuration folder, as the CG's add_cg leaves it, without a task
   // file.
   ASSERT_EQ(zu_conf_dir_create(nullptr, 0, nullptr), 0);
   const std::string replica = root_.host_path("/replica");
   std::unique_ptr<GwPeer> peer;
   ASSERT_NO_FATAL_FAILURE(replicate_to_a_peer(replica, &peer));
   std::string errors;
   for (const LogLine &l : log_.lines()) {
      if (l.level == VMIOF_LOG_ERROR) {
         errors += l.text;
      }
   }
   EXPECT_EQ(errors, "");
}

// A unit whose LI connects again with a larger size (its disk grew) while
// the rest of its CG replicates over a live link: the link starts again,
// once, and its handshake announces the new size to the gateway, whose
// replica takes it; a write past the old end then reaches the replica.
TEST_F(GwRejoinTest, AUnitThatRejoinsLargerRestartsTheLinkWhichAnnouncesItsSize)
{
   const std::string replica = root_.host_path("/replica");
   ASSERT_EQ(mkdir(replica.c_str(), 0700), 0);
   GwPeer peer(replica, {}, {"VMIOF_TIMER_SCALE=20"});
   ASSERT_NE(peer.port(), 0);
   ASSERT_NO_FATAL_FAILURE(join_both(peer.port()));
   auto settled = [&] { return active_and_connected(); };
   ASSERT_TRUE(eventually(settled));
   const uint64_t old_size = reqs_[1].vmdk_size;
   ASSERT_TRUE(peer.wait_text("connection 1: unit " + ru_text(1) + ", " +
                              std::to_string(old_size) + " bytes"));

   ASSERT_NO_FATAL_FAILURE(unit1_leaves());
   zu_li_connect_req_t grown = reqs_[1];
   grown.vmdk_size = old_size + (1u << 20);
   JoinedLi again;
   ASSERT_TRUE(join_cg(li_path(), grown, false, &again));
   LiResponder rejoined(again.li.get(), lis_[0].seg.get(), 1);

   // Nothing past the old end has been written: the link starts again for
   // the size alone.
   ASSERT_TRUE(peer.wait_text("connection 2: unit " + ru_text(1) + ", " +
                              std::to_string(grown.vmdk_size) + " bytes"))
      << peer.proc().out();
   ASSERT_TRUE(eventually(settled));
   struct stat st = {};
   ASSERT_EQ(stat((replica + "/" + ru_text(1) + ".img").c_str(), &st), 0);
   EXPECT_EQ(static_cast<uint64_t>(st.st_size), grown.vmdk_size);

   const std::string data(4096, 'z');
   const uint64_t sector = old_size / 512;
   const uint64_t seqno = put_write(lis_[0].seg.get(), &rejoined, 1, sector, data);
   rejoined.notify();
   ASSERT_TRUE(peer.wait_text("acked seqno " + std::to_string(seqno) + ",")) << peer.proc().out();
   bool data_after = true;
   EXPECT_EQ(image_bytes(replica + "/" + ru_text(1) + ".img", old_size, data.size(), &data_after),
             data);
   EXPECT_FALSE(data_after);
   EXPECT_EQ(peer.proc().out().find("connection 3 from"), std::string::npos);
   EXPECT_EQ(peer.proc().out().find("runs past the end"), std::string::npos);
}

} // namespace
} // namespace zutest
