// The end-to-end harness itself: the three programs start under one root and
// answer, any of them can be killed and started again, and nothing of theirs
// outlives the harness; a sanitizer report of a child, killed or not, fails
// the test.
#include <signal.h>
#include <sys/shm.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/e2e_harness.h"
#include "tests/support/host_process.h"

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

// What a leak check writes as a program exits; a race report ends with a
// SUMMARY line of the same form.
const std::string kReport = "=================================================================\n"
                            "==4242==ERROR: LeakSanitizer: detected memory leaks\n\n"
                            "Direct leak of 8 byte(s) in 1 object(s) allocated from:\n"
                            "    #0 0x7f in malloc\n\n"
                            "SUMMARY: AddressSanitizer: 8 byte(s) leaked in 1 allocation(s).\n";

// A child that writes a report and is then killed at the end of the test, as
// a race report of a program the test kills would be, fails the test; other
// lines on its standard error do not.
TEST(ChildReports, AReportOnAChildsStandardErrorFailsTheTestThoughTheChildWasKilled)
{
   EXPECT_NONFATAL_FAILURE(
      {
         zutest::HostProcess p("/bin/sh", {"-c", "printf '%s' \"$REPORT\" >&2; echo up; exec sleep 60"},
                               {"REPORT=" + kReport});
         p.wait_for_line("up", 10000);
      },
      "ERROR: LeakSanitizer: detected memory leaks");

   zutest::HostProcess quiet("/bin/sh", {"-c", "echo 'SUMMARY: 3 files copied, ERROR: none' >&2"}, {});
   EXPECT_EQ(quiet.wait_exit(10000), 0);
}

TEST(ChildReports, TheHarnessFailsTheTestWithAReportOfAnyStart)
{
   EXPECT_NONFATAL_FAILURE(
      {
         zutest::E2eHarness h;
         if (h.start_gateway()) {
            h.kill(zutest::E2eHarness::Gateway);
            h.start_gateway();
            // The first start's standard error, as a report before the kill leaves it.
            std::ofstream(h.root() + "/e2e/zu-gateway.1.err", std::ios::app) << kReport;
         }
      },
      "zu-gateway.1 reported on its standard error");
}

// A child that dies by a signal nobody sent it to end it is reported on the
// test's output with the signal and its standard error, by the process
// helper and by the harness; one the test killed with SIGKILL is not.
TEST(ChildReports, AChildEndedByASignalIsReportedWithTheSignalAndItsStandardError)
{
   testing::internal::CaptureStderr();
   {
      zutest::HostProcess p("/bin/sh", {"-c", "echo 'going down' >&2; kill -USR1 $$"}, {});
      EXPECT_NE(p.wait_exit(10000), 0);
   }
   {
      zutest::HostProcess killed("/bin/sh", {"-c", "echo 'killed on purpose' >&2; exec sleep 60"},
                                 {});
      killed.wait_for_err_line("killed on purpose", 10000);
      killed.signal(SIGKILL);
      killed.wait_exit(10000);
   }
   std::string shown = testing::internal::GetCapturedStderr();
   EXPECT_NE(shown.find("/bin/sh (pid "), std::string::npos) << shown;
   EXPECT_NE(shown.find(") ended by signal 10 (User defined signal 1); its standard error:\n"
                        "going down\n"),
             std::string::npos)
      << shown;
   EXPECT_EQ(shown.find("killed on purpose"), std::string::npos) << shown;

   zutest::E2eHarness h;
   ASSERT_TRUE(h.start_gateway()) << h.err(zutest::E2eHarness::Gateway);
   testing::internal::CaptureStderr();
   kill(h.pid(zutest::E2eHarness::Gateway), SIGUSR1);
   EXPECT_EQ(h.stop(zutest::E2eHarness::Gateway), -1);
   shown = testing::internal::GetCapturedStderr();
   EXPECT_NE(shown.find("zu-gateway (pid "), std::string::npos) << shown;
   EXPECT_NE(shown.find(") ended by signal 10 (User defined signal 1); its standard error:\n"),
             std::string::npos)
      << shown;
}

} // namespace
