// The end-to-end harness itself: the three programs start under one root and
// answer, any of them can be killed and started again, and nothing of theirs
// outlives the harness.
#include <signal.h>
#include <sys/shm.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/e2e_harness.h"

namespace {

const std::string kVm = "3a1f6e2d-4b5c-4d7e-8f90-a1b2c3d4e5f6";
const std::string kDisk = "0d15c000-0000-4000-8000-000000000001";

TEST(E2eHarness, StartsCommandsKillsAndRestartsTheProgramsUnderOneRoot)
{
   std::string root;
   pid_t daemon_pid = -1;
   {
      zutest::E2eHarness h({"VMIOF_TIMER_SCALE=10"});
      root = h.root();
      const std::string disk = h.make_disk("d0", 64 << 20, kDisk);
      ASSERT_FALSE(disk.empty());
      ASSERT_TRUE(h.start_gateway()) << h.err(zutest::E2eHarness::Gateway);
      EXPECT_GT(h.gateway_port(), 0);
      ASSERT_TRUE(h.start_daemon()) << h.err(zutest::E2eHarness::Daemon);
      EXPECT_TRUE(std::filesystem::exists(h.host_path("/var/run/qorinsockli")));
      ASSERT_TRUE(h.start_vmx(kVm, {disk})) << h.err(zutest::E2eHarness::Vmx);
      EXPECT_EQ(h.vmx("write " + disk + " 0 4096"), "ok");
      EXPECT_EQ(h.vmx("no-such-command").rfind("error:", 0), 0u);

      // SIGKILL reaps at once; a new daemon starts under the same root.
      daemon_pid = h.pid(zutest::E2eHarness::Daemon);
      EXPECT_EQ(h.kill(zutest::E2eHarness::Daemon), -1);
      EXPECT_FALSE(h.running(zutest::E2eHarness::Daemon));
      ASSERT_TRUE(h.start_daemon()) << h.err(zutest::E2eHarness::Daemon);
      EXPECT_NE(h.pid(zutest::E2eHarness::Daemon), daemon_pid);
      EXPECT_GE(h.log_count(zutest::E2eHarness::Daemon, "qorin"), 1u);

      // Orderly stops exit 0.
      EXPECT_EQ(h.stop(zutest::E2eHarness::Vmx), 0);
      EXPECT_EQ(h.stop(zutest::E2eHarness::Gateway), 0);
      EXPECT_EQ(h.stop(zutest::E2eHarness::Daemon), 0);
      ASSERT_TRUE(h.start_gateway());
      daemon_pid = h.pid(zutest::E2eHarness::Gateway);
      // The destructor kills the gateway still running.
   }
   EXPECT_FALSE(std::filesystem::exists(root));
   EXPECT_NE(kill(daemon_pid, 0), 0);
}

} // namespace
