// The VM process stops and starts again: writes before and after reach the
// replicas.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_system.h"
#include "tests/support/cg_texts.h"
#include "tests/support/files.h"
#include "tests/support/vmx_process.h"

namespace e2etest {
namespace {

TEST_F(E2eTest, WritesBeforeAndAfterAVmRestartAreReplicated)
{
   ASSERT_NO_FATAL_FAILURE(start_all());
   ASSERT_NO_FATAL_FAILURE(start_workload(1.5, 51));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(replicas_equal());
   EXPECT_EQ(h.stop(E2eHarness::Vmx), 0) << h.err(E2eHarness::Vmx);

   ASSERT_NO_FATAL_FAILURE(start_vmx());
   ASSERT_NO_FATAL_FAILURE(start_workload(1.5, 61));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(replicas_equal());
   EXPECT_TRUE(all_running());
   EXPECT_EQ(h.stop(E2eHarness::Vmx), 0) << h.err(E2eHarness::Vmx);
}

// Timers at their own pace: a disk that the daemon turns away tries again
// only a minute later.
class RealTimeE2eTest : public E2eTest {
protected:
   RealTimeE2eTest() : E2eTest(ZU_BUILD_DIR, {}) {}
};

// The VM quits while it writes and is started again at once, several times
// in a row.  Each time the old CG is still being torn down (its last records
// go to the gateway, then the flush marker) when the new VM's disks ask to
// join: they are taken once that ends, and the CG reaches its gateway again
// within seconds, not after the disks' retry a minute later.  Every replica
// equals its disk at the end.
TEST_F(RealTimeE2eTest, AVmStartedAgainAtOnceReachesItsGatewayEveryTime)
{
   ASSERT_NO_FATAL_FAILURE(start_all({"--flush-delay-ms", "1500"}));
   const std::string connected = "connected to gateway 127.0.0.1";
   ASSERT_TRUE(h.wait_log(E2eHarness::Daemon, connected, 1, 30000));
   constexpr int kRestarts = 5;
   for (int i = 1; i <= kRestarts; i++) {
      SCOPED_TRACE("restart " + std::to_string(i));
      ASSERT_NO_FATAL_FAILURE(start_workload(1.0, 70 + 10 * static_cast<uint64_t>(i)));
      pause_ms(300);
      ASSERT_EQ(h.stop(E2eHarness::Vmx), 0) << h.err(E2eHarness::Vmx);
      ASSERT_NO_FATAL_FAILURE(start_vmx());
      // Well before the disks' own retry a minute later.
      ASSERT_TRUE(h.wait_log(E2eHarness::Daemon, connected, static_cast<size_t>(i) + 1, 30000))
         << "the restarted VM's CG does not reach its gateway";
   }
   ASSERT_NO_FATAL_FAILURE(start_workload(1.0, 151));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(replicas_equal(60000));
   EXPECT_TRUE(all_running());
}

// A VM of one disk with a CG of its own, run by a vmx of its own, so that
// several replicate beside each other under one daemon.
struct OneDiskVm {
   std::string vm, cg, local_cg;
   TestDisk disk;
   E2eHarness::Program gateway = E2eHarness::Gateway;
   std::unique_ptr<zutest::VmxProcess> vmx;
   int starts = 0;
};

// Timers at their own pace, and several one-disk VMs beside the fixture's
// programs: VMs 1 to 3 replicate to the first gateway, VM 4 to the second.
class VmsRestartedTogetherTest : public RealTimeE2eTest {
protected:
   // Bounds that a sanitizer build on a loaded machine keeps, and that a
   // disk kept waiting behind one 10 s teardown wait -- let alone three, or
   // a disk turned away to try again a minute later -- misses.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
   static constexpr int kPromptMs = 15000;
#else
   static constexpr int kPromptMs = 8000;
#endif
   // Larger than the workloads below write: the differential sync after
   // the restart sends what the disk's log has marked, not the whole disk.
   static constexpr uint64_t kVmDiskSize = 256ull << 20;

   void TearDown() override
   {
      for (OneDiskVm &v : vms) {
         if (v.vmx) {
            quit(v);
         }
      }
      RealTimeE2eTest::TearDown();
   }

   void make_vms(unsigned count)
   {
      char id[64];
      for (unsigned i = 1; i <= count; i++) {
         OneDiskVm v;
         snprintf(id, sizeof id, "5e2e0000-0000-4000-8000-0000000b%04u", i);
         v.vm = id;
         snprintf(id, sizeof id, "5e2e0000-0000-4000-8000-0000000c%04u", i);
         v.cg = id;
         snprintf(id, sizeof id, "5e2e0000-0000-4000-8000-0000000d%04u", i);
         v.local_cg = id;
         const std::string dir = h.root() + "/vm" + std::to_string(i);
         std::filesystem::create_directories(dir);
         ASSERT_EQ(zudemo::make_disk(dir, i, kVmDiskSize, 4ull << 20, &v.disk), "");
         vms.push_back(std::move(v));
      }
   }

   void add_cg(const OneDiskVm &v)
   {
      std::string keys = zutest::cg_key_lines(
         v.cg, v.vm, v.local_cg, "127.0.0.1", static_cast<unsigned>(h.gateway_port(v.gateway)), 1);
      // The smallest ring: four of them live at once.
      const std::string memory = "VM_MEMORY_MB = 4096";
      keys.replace(keys.find(memory), memory.size(), "VM_MEMORY_MB = 1024");
      const std::string text = "CG_START\n" + keys + "\tFEATURE_SUPPORT = 0\n\tRU_START\n\t\tRU_ID = " +
                               v.disk.unit_uuid + "\n\t\tVMDK_ID = " + v.disk.vmdk_uuid +
                               "\n\t\tVMDK_PATH = " + v.disk.descriptor + "\n\t\tRU_SIZE = " +
                               std::to_string(kVmDiskSize) + "\n\tRU_END\nCG_END\n";
      const std::string conf = h.root() + "/cg-" + v.cg + ".conf";
      zutest::write_file(conf, text);
      const E2eHarness::CimResult r = h.cim({"add_cg", "payload=@" + conf, "vm_instance_uuid=" + v.vm,
                                            "cgid=" + v.cg, "vm_name=vm"});
      ASSERT_EQ(r.code, 0) << r.out;
   }

   void start(OneDiskVm &v)
   {
      v.starts++;
      const std::string log = h.root() + "/vmx-" + v.cg + "." + std::to_string(v.starts) + ".log";
      v.vmx = std::make_unique<zutest::VmxProcess>(
         ZU_BUILD_DIR, h.root(),
         std::vector<std::string>{"--vm-uuid", v.vm, "--log", log, "--commands", "-",
                                  v.disk.descriptor});
      std::string line;
      ASSERT_TRUE(v.vmx->next_line(&line, 30000) && line == "vmx: ready")
         << line << "\n" << v.vmx->err();
   }

   void quit(OneDiskVm &v)
   {
      v.vmx->send("quit");
      EXPECT_EQ(v.vmx->wait_exit(30000), 0) << v.vmx->err();
      v.vmx.reset();
   }

   // `count` writes of 64 KiB from the disk's start on, with the data of
   // `seed`: what they mark in the disk's log is exactly the range written.
   void workload(OneDiskVm &v, unsigned count, uint64_t seed)
   {
      ASSERT_EQ(v.vmx->ask("workload " + v.disk.descriptor + " seq 64k 8 " + std::to_string(count) +
                           " " + std::to_string(seed)),
                "ok");
   }

   void wait_idle(OneDiskVm &v) { EXPECT_EQ(v.vmx->ask("wait-idle", 60000).rfind("ok ", 0), 0u); }

   // Whether the VM's disk has a connected LI by the deadline.
   bool connected_by(const OneDiskVm &v, std::chrono::steady_clock::time_point deadline)
   {
      for (;;) {
         const E2eHarness::CimResult info = h.cim({"get_cg_info", "cgid=" + v.cg});
         if (info.code == 0 && info.out.find("\"li_conn_state\":\"Connected\"") != std::string::npos) {
            return true;
         }
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         pause_ms(100);
      }
   }

   ::testing::AssertionResult replica_equal(const OneDiskVm &v, int timeout_ms)
   {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      for (;;) {
         const zudemo::Comparison c = zudemo::compare_with_replica(
            v.disk, h.replica_dir(v.gateway) + "/" + v.disk.unit_uuid + ".img");
         if (c.error.empty() && c.equal) {
            return ::testing::AssertionSuccess();
         }
         if (std::chrono::steady_clock::now() > deadline) {
            return ::testing::AssertionFailure()
                   << v.disk.descriptor << ": "
                   << (c.error.empty() ? std::to_string(c.differing_mib) +
                                            " MiB differ from its replica, the first at byte " +
                                            std::to_string(c.first_difference)
                                       : c.error);
         }
         pause_ms(200);
      }
   }

   std::vector<OneDiskVm> vms;
};

// Three VMs replicate to a gateway that then takes nothing (its process
// stopped, its kernel still taking data until its buffers fill) while they
// write more than the sockets between hold; each is quit and started again
// at once, while its old CG still hands its last records to that gateway.  A fourth VM, whose own gateway is
// healthy, starts just after them.  Its CG reaches its gateway promptly, and
// each restarted VM's disk is taken by a new CG within moments of its
// restart, not turned away for a minute -- also when one is started again
// while its new CG still waits for that gateway's handshake answer.  Once
// the first gateway goes on,
// the new CGs sync what the old ones dropped, and every replica equals its
// disk byte for byte.
TEST_F(VmsRestartedTogetherTest, VmsRestartedWhileTheirGatewayTakesNothingHoldNoOtherVm)
{
   ASSERT_TRUE(h.start_gateway()) << h.err(E2eHarness::Gateway);
   ASSERT_TRUE(h.start_gateway({}, 20000, E2eHarness::Gateway2)) << h.err(E2eHarness::Gateway2);
   ASSERT_TRUE(h.start_daemon()) << h.err(E2eHarness::Daemon);
   ASSERT_NO_FATAL_FAILURE(make_vms(4));
   vms[3].gateway = E2eHarness::Gateway2;
   for (OneDiskVm &v : vms) {
      ASSERT_NO_FATAL_FAILURE(add_cg(v));
   }
   for (unsigned i = 0; i < 3; i++) {
      ASSERT_NO_FATAL_FAILURE(start(vms[i]));
   }
   ASSERT_TRUE(h.wait_log(E2eHarness::Gateway, "marker FULL_SYNC_END", 3, 90000));
   for (unsigned i = 0; i < 3; i++) {
      ASSERT_NO_FATAL_FAILURE(workload(vms[i], 128, 200 + i));
   }
   for (unsigned i = 0; i < 3; i++) {
      wait_idle(vms[i]);
   }

   const pid_t gateway = h.pid(E2eHarness::Gateway);
   ASSERT_EQ(::kill(gateway, SIGSTOP), 0);
   struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
   } resume{gateway};
   for (unsigned i = 0; i < 3; i++) {
      ASSERT_NO_FATAL_FAILURE(workload(vms[i], 512, 300 + i));
   }
   for (unsigned i = 0; i < 3; i++) {
      wait_idle(vms[i]);
   }
   std::vector<std::chrono::steady_clock::time_point> restarted;
   for (unsigned i = 0; i < 3; i++) {
      quit(vms[i]);
      ASSERT_NO_FATAL_FAILURE(start(vms[i]));
      restarted.push_back(std::chrono::steady_clock::now());
   }
   pause_ms(300);
   ASSERT_NO_FATAL_FAILURE(start(vms[3]));
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway2, "connection 1: handshake", 1, kPromptMs))
      << "VM 4's CG is held behind the restarted VMs' old CGs";
   for (unsigned i = 0; i < 3; i++) {
      EXPECT_TRUE(connected_by(vms[i], restarted[i] + std::chrono::milliseconds(kPromptMs)))
         << "VM " << i + 1 << "'s disk has no connected LI " << kPromptMs
         << " ms after the VM started again";
   }
   // VM 1 is started again once more, while its new CG's worker still waits
   // for the stopped gateway to answer its handshake: its disk is taken by a
   // CG of its own as promptly.  (The CG's info alone would not tell: the
   // worker that waits has not read the old LI's close.)
   const std::string built = "CG " + vms[0].cg + " (vm_uuid " + vms[0].vm + ") not found";
   const size_t built_before = h.log_count(E2eHarness::Daemon, built);
   quit(vms[0]);
   ASSERT_NO_FATAL_FAILURE(start(vms[0]));
   const auto again = std::chrono::steady_clock::now();
   EXPECT_TRUE(h.wait_log(E2eHarness::Daemon, built, built_before + 1, kPromptMs))
      << "VM 1's disk is not taken by a new CG " << kPromptMs
      << " ms after the VM started again a second time";
   EXPECT_TRUE(connected_by(vms[0], again + std::chrono::milliseconds(kPromptMs)));
   for (unsigned i = 0; i < 3; i++) {
      ASSERT_NO_FATAL_FAILURE(workload(vms[i], 64, 400 + i));
   }
   for (unsigned i = 0; i < 3; i++) {
      wait_idle(vms[i]);
   }
   ::kill(gateway, SIGCONT);

   ASSERT_NO_FATAL_FAILURE(workload(vms[3], 64, 500));
   for (OneDiskVm &v : vms) {
      wait_idle(v);
   }
   for (const OneDiskVm &v : vms) {
      EXPECT_TRUE(replica_equal(v, 120000));
   }
   // What the old CGs dropped came back through the marks of the disks'
   // logs: the new CGs' syncs are differential, and each sends what was
   // written since the gateway stopped taking, far less than its disk.
   const std::string sync_start = "marker DRL_SYNC_START seqno 0, total sync bytes ";
   const std::string gw_log = h.log(E2eHarness::Gateway);
   size_t syncs = 0;
   for (size_t at = gw_log.find(sync_start); at != std::string::npos;
        at = gw_log.find(sync_start, at + 1)) {
      syncs++;
      EXPECT_LT(std::stoull(gw_log.substr(at + sync_start.size())), kVmDiskSize / 2);
   }
   EXPECT_GE(syncs, 3u);
   for (auto p : {E2eHarness::Daemon, E2eHarness::Gateway, E2eHarness::Gateway2}) {
      EXPECT_TRUE(h.running(p)) << "program " << p << " is not running";
   }
}

} // namespace
} // namespace e2etest
