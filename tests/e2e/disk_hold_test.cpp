// A second VM process on the disk of a VM that replicates it: refused, so no
// write reaches the disk behind the CG's back and every replica stays equal
// to its disk; once the VM has died, its disks open again and replicate.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_system.h"
#include "tests/support/vmx_process.h"

namespace e2etest {
namespace {

TEST_F(E2eTest, ASecondVmProcessIsRefusedAReplicatingDiskAndEveryReplicaStaysEqual)
{
   ASSERT_NO_FATAL_FAILURE(start_all());
   ASSERT_TRUE(first_sync_ended());
   ASSERT_NO_FATAL_FAILURE(start_workload(1.0, 71));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   ASSERT_TRUE(replicas_equal());
   const TestDisk &d = disks[0];
   const uint64_t before = file_checksum(d.flat, kDiskSize);

   zutest::VmxProcess second(ZU_BUILD_DIR, h.root(),
                             {"--vm-uuid", kVm, "--log", h.root() + "/second-vmx.log",
                              "--commands", "-", d.descriptor},
                             {"VMIOF_TIMER_SCALE=20"});
   std::string line;
   if (second.next_line(&line, 30000) && line == "vmx: ready") {
      // What the host must not let happen: a write the CG never sees.
      second.ask("write " + d.descriptor + " 0 4096 9");
      second.ask("quit");
   }
   EXPECT_EQ(second.wait_exit(), 1);
   EXPECT_NE(second.err().find("another process holds " + d.descriptor + " open"),
             std::string::npos)
      << second.err();
   EXPECT_EQ(file_checksum(d.flat, kDiskSize), before);
   EXPECT_TRUE(replicas_equal());
   EXPECT_TRUE(all_running());

   // The VM dies; a new VM process opens its disks at once, and what it
   // writes replicates.
   h.kill(E2eHarness::Vmx);
   ASSERT_NO_FATAL_FAILURE(start_vmx());
   ASSERT_NO_FATAL_FAILURE(start_workload(1.0, 81));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(replicas_equal());
   EXPECT_TRUE(all_running());
}

} // namespace
} // namespace e2etest
