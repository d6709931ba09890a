// A disk in no-op mode lets the guest's writes pass untracked: they reach the
// replica with the sync of the disk's next healthy open all the same, also
// when the gateway, which holds the replica, answers with a differential one,
// and also when the process that wrote them was killed instead of closing
// the disk.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/e2e/e2e_system.h"

namespace e2etest {
namespace {

// A VM other than the one the disk's configuration names.
const std::string kOtherVm = "5e2e0000-0000-4000-8000-00000000a0ff";

// How the other VM ends: it quits (close marks the used extents), or it is
// killed (only what the switch into no-op mode marked is left), after it
// grew the disk and wrote past the old end too.
struct NoopEnd {
   const char *name;
   bool killed;
   bool grown;
};

void PrintTo(const NoopEnd &e, std::ostream *os)
{
   *os << e.name;
}

class NoopWrites : public E2eTest, public ::testing::WithParamInterface<NoopEnd> {};

// VM X's disk replicates; X quits; another VM opens the disk, which goes to
// no-op mode since its configuration names X, and writes to it; X starts
// again, writes a little and goes idle.
TEST_P(NoopWrites, WritesOfAnotherVmInNoopModeReachTheReplicaWithTheNextDifferentialSync)
{
   const NoopEnd &row = GetParam();
   disk_count = 1;
   feature_support = row.grown ? 1 : 0;
   ASSERT_NO_FATAL_FAILURE(start_all());
   ASSERT_TRUE(first_sync_ended());
   ASSERT_NO_FATAL_FAILURE(start_workload(0.5, 71));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   ASSERT_TRUE(replicas_equal(60000));
   ASSERT_EQ(h.stop(E2eHarness::Vmx), 0) << h.err(E2eHarness::Vmx);

   TestDisk &d = disks[0];
   const std::string disk = d.descriptor;
   ASSERT_TRUE(h.start_vmx(kOtherVm, {disk})) << h.err(E2eHarness::Vmx);
   ASSERT_TRUE(h.wait_log(E2eHarness::Vmx, "VMUUID mismatch, it seems VMDK of different VM attached to this VM, "
                                           "moving it to NOOP mode"));
   ASSERT_TRUE(h.wait_log(E2eHarness::Vmx, "setting qorin Filter to run in noop mode"));
   if (row.grown) {
      const uint64_t new_size = kDiskSize + kDiskSize / 2;
      ASSERT_EQ(h.vmx("grow " + disk + " " + std::to_string(new_size)), "ok capacity=" + std::to_string(new_size));
      d.size = new_size;
      ASSERT_EQ(h.vmx("write " + disk + " " + std::to_string(kDiskSize) + " 65536 7"), "ok");
      ASSERT_EQ(h.vmx("write " + disk + " " + std::to_string(new_size - 4096) + " 4096 8"), "ok");
   }
   ASSERT_EQ(h.vmx("workload " + disk + " rand 64k 8 100 78"), "ok");
   const std::string idle = wait_idle();
   EXPECT_EQ(idle.rfind("ok ", 0), 0u) << idle;
   EXPECT_NE(idle.find(" writes=100 "), std::string::npos) << idle;
   EXPECT_NE(idle.find(" failed=0"), std::string::npos) << idle;
   if (row.killed) {
      h.kill(E2eHarness::Vmx);
   } else {
      ASSERT_EQ(h.stop(E2eHarness::Vmx), 0) << h.err(E2eHarness::Vmx);
   }
   // The writes changed the disk and not the replica.
   EXPECT_FALSE(replicas_equal(0));

   const size_t cleaned = h.log_count(E2eHarness::Vmx, "Sync map cleaned fully");
   ASSERT_NO_FATAL_FAILURE(start_vmx());
   ASSERT_EQ(h.vmx("write " + disk + " 1M 4096 5"), "ok");
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   // The gateway has seen the unit: the sync is a differential one, and the
   // only full one was the first.
   ASSERT_TRUE(h.wait_log(E2eHarness::Gateway, "marker DRL_SYNC_END", 1, 90000));
   EXPECT_EQ(h.log_count(E2eHarness::Gateway, ", sync full"), 1u);
   EXPECT_TRUE(replicas_equal(60000));
   // The healthy open's cleans take the mark out once the gateway has it.
   EXPECT_TRUE(h.wait_log(E2eHarness::Vmx, "Sync map cleaned fully", cleaned + 1, 60000)) << cleaned;
   EXPECT_TRUE(all_running());
}

INSTANTIATE_TEST_SUITE_P(Table, NoopWrites,
                         ::testing::Values(NoopEnd{"quit", false, false}, NoopEnd{"killed", true, false},
                                           NoopEnd{"grown_then_killed", true, true}, NoopEnd{"grown_then_quit", false, true}),
                         [](const ::testing::TestParamInfo<NoopEnd> &i) { return std::string(i.param.name); });

} // namespace
} // namespace e2etest
