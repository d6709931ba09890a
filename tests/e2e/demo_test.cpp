// zu-demo itself, as a user runs it: its verdict on small and large disks,
// random and sequential writes, run after run; and Ctrl-C in the middle of
// the guest's writes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "host/demo/segments.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/host_process.h"

namespace e2etest {
namespace {

using zutest::HostProcess;

const std::string kDemo = std::string(ZU_BUILD_DIR) + "/bin/zu-demo";

// The processes whose command line or environment names `part` (the
// programs of a run name its root in one or the other).
std::vector<std::string> processes_naming(const std::string &part)
{
   std::vector<std::string> found;
   std::error_code ec;
   for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
      std::string cmd = zutest::read_file(e.path().string() + "/cmdline") + " " +
                        zutest::read_file(e.path().string() + "/environ");
      for (char &c : cmd) {
         c = c == '\0' ? ' ' : c;
      }
      if (cmd.find(part) != std::string::npos) {
         found.push_back(e.path().filename().string() + ": " + cmd);
      }
   }
   return found;
}

// The root a --keep run names in its first line, "" when none.
std::string kept_root(const std::string &out)
{
   std::smatch m;
   static const std::regex root("zu-demo: root (\\S+) \\(kept afterwards\\)");
   return std::regex_search(out, m, root) ? m[1].str() : "";
}

struct DemoRun {
   const char *name;
   const char *disk_size;
   const char *workload;
   int run;
};

void PrintTo(const DemoRun &r, std::ostream *os)
{
   *os << r.name << "Run" << r.run;
}

class DemoVerdict : public ::testing::TestWithParam<DemoRun> {};

// Stopping early used to compare replicas that were still catching up, and a
// wrong pairing of writes with acknowledgements waited for ever: the demo
// may stop only once every write is proven at the gateway, and then every
// replica equals its disk.
TEST_P(DemoVerdict, EveryWriteReachesTheGatewayAndEveryReplicaEqualsItsDisk)
{
   const DemoRun &r = GetParam();
   HostProcess demo(kDemo,
                    {"--disk-size", r.disk_size, "--prefill", "0", "--seconds", "1", "--workload",
                     r.workload, "--quiet", "--wait", "75"},
                    {});
   ASSERT_TRUE(demo.started());
   // The demo gives up waiting before the test does, and says what it
   // still waited for.
   const int status = demo.wait_exit(100000);
   ASSERT_TRUE(WIFEXITED(status)) << demo.out() << demo.err();
   EXPECT_EQ(WEXITSTATUS(status), 0) << demo.out() << demo.err();
   const std::string &out = demo.out();
   EXPECT_NE(out.find("zu-demo: every write reached the gateway\n"), std::string::npos) << out;
   EXPECT_NE(out.find("zu-demo: every replica equals its disk\n"), std::string::npos) << out;
   std::smatch m;
   ASSERT_TRUE(std::regex_search(out, m, std::regex("writes at the gateway +(\\d+) of (\\d+)")))
      << out;
   EXPECT_EQ(m[1].str(), m[2].str()) << out;
   EXPECT_NE(m[2].str(), "0") << out;
}

const DemoRun kRuns[] = {
   {"SmallDiskRandom", "4m", "rand", 1},  {"SmallDiskRandom", "4m", "rand", 2},
   {"SmallDiskRandom", "4m", "rand", 3},  {"SmallDiskSequential", "4m", "seq", 1},
   {"SmallDiskSequential", "4m", "seq", 2}, {"LargeDiskRandom", "256m", "rand", 1},
   {"LargeDiskRandom", "256m", "rand", 2}, {"LargeDiskSequential", "256m", "seq", 1},
};

INSTANTIATE_TEST_SUITE_P(Disks, DemoVerdict, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<DemoRun> &info) {
                            return std::string(info.param.name) + "Run" +
                                   std::to_string(info.param.run);
                         });

// A demo of an hour on small disks, its root kept: stopped by the test.
const std::vector<std::string> kLongDemo = {"--disk-size", "4m", "--prefill", "0", "--seconds", "3600",
                                            "--keep"};

void wait_guest_writing(HostProcess &demo)
{
   ASSERT_TRUE(demo.started());
   ASSERT_TRUE(demo.wait_for_line("zu-demo: the guest writes to both disks for 3600 s: random "
                                  "writes of 4 KiB to 256 KiB, 32 in flight",
                                  60000))
      << demo.out() << demo.err();
}

// Ctrl-C stops the guest at once (not when its seconds are over), then vmx,
// iofilterd and zu-gateway in that order; the status says it was
// interrupted and nothing is compared.  --keep keeps the gateway's output,
// each line after a time stamp, as the stand-in's log lines are.
TEST(Demo, CtrlCStopsTheGuestAtOnceAndShutsDownInOrder)
{
   HostProcess demo(kDemo, kLongDemo, {});
   ASSERT_NO_FATAL_FAILURE(wait_guest_writing(demo));
   demo.signal(SIGINT);
   const int status = demo.wait_exit(90000);
   const std::string out = demo.out();
   const std::string root = kept_root(out);
   ASSERT_TRUE(WIFEXITED(status)) << out << demo.err();
   EXPECT_EQ(WEXITSTATUS(status), 130) << out << demo.err();
   const size_t stopping = out.find("zu-demo: interrupted: stopping vmx, iofilterd and zu-gateway\n");
   const size_t gateway = out.find("zu-gateway: stopped: ");
   const size_t stopped = out.find("zu-demo: vmx, iofilterd and zu-gateway stopped\n");
   EXPECT_TRUE(stopping != std::string::npos && stopping < gateway && gateway < stopped) << out;
   EXPECT_TRUE(std::regex_search(out, std::regex("replica equal: disk0 \\(4 MiB\\) +not compared "
                                                 "\\(interrupted\\)")))
      << out;
   EXPECT_NE(out.find("\nzu-demo: interrupted\n"), std::string::npos) << out;

   ASSERT_FALSE(root.empty()) << out;
   EXPECT_EQ(processes_naming("ZU_ROOT=" + root + " "), std::vector<std::string>{});
   // vmx stopped its guest for the signal, and stopped cleanly.
   EXPECT_NE(zutest::read_file(root + "/scratch/log/vmx.log").find("vmx: signal 15: stopping"),
             std::string::npos);
   EXPECT_EQ(zutest::read_file(root + "/vmx.err"), "");
   const std::string gw_log = zutest::read_file(root + "/zu-gateway.log");
   const std::regex stamped("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} zu-gateway: ");
   EXPECT_TRUE(std::regex_search(gw_log, stamped)) << gw_log;
   EXPECT_NE(gw_log.find(" zu-gateway: listening on 127.0.0.1:"), std::string::npos) << gw_log;
   EXPECT_NE(gw_log.find(" zu-gateway: stopped: "), std::string::npos) << gw_log;
   std::error_code ec;
   std::filesystem::remove_all(root, ec);
}

// A demo that dies without stopping its programs (killed) takes them with
// it: each gets SIGTERM as the demo goes, instead of replicating on for ever
// with nobody to stop it.
TEST(Demo, ProgramsEndWhenTheDemoIsKilled)
{
   HostProcess demo(kDemo, kLongDemo, {});
   ASSERT_NO_FATAL_FAILURE(wait_guest_writing(demo));
   const std::string root = kept_root(demo.out());
   ASSERT_FALSE(root.empty()) << demo.out();
   const std::string mark = "ZU_ROOT=" + root + " ";
   ASSERT_EQ(processes_naming(mark).size(), 3u);  // zu-gateway, iofilterd, vmx
   demo.signal(SIGKILL);
   const int status = demo.wait_exit(30000);
   EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
   EXPECT_TRUE(zutest::eventually([&] { return processes_naming(mark).empty(); },
                                  std::chrono::milliseconds(60000)))
      << ::testing::PrintToString(processes_naming(mark));
   zudemo::remove_left_segments(root);
   std::error_code ec;
   std::filesystem::remove_all(root, ec);
}

} // namespace
} // namespace e2etest
