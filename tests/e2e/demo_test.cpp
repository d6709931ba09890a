// zu-demo itself, as a user runs it: its verdict on small and large disks,
// random and sequential writes, run after run; Ctrl-C in the middle of the
// guest's writes; a run that fails, and one whose ring fills.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// zu-demo run against a gateway peer that misbehaves: a folder of its own
// with a copy of zu-demo (which starts the programs of its own folder), the
// other programs linked from the build, and a zu-gateway that is the real one
// with misbehaviour options put first.
class MisbehavingGatewayDemo {
public:
   explicit MisbehavingGatewayDemo(const std::vector<std::string> &gateway_options)
   {
      char tmpl[] = "/tmp/zu-demo-bin.XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         return;
      }
      dir_ = tmpl;
      const std::string bin = std::string(ZU_BUILD_DIR) + "/bin";
      std::error_code ec;
      std::filesystem::copy_file(kDemo, dir_ + "/zu-demo", ec);
      for (const char *program : {"vmx", "iofilterd", "cim-invoke"}) {
         std::filesystem::create_symlink(bin + "/" + program, dir_ + "/" + program, ec);
      }
      std::ofstream gw(dir_ + "/zu-gateway");
      gw << "#!/bin/sh\nexec " << bin << "/zu-gateway";
      for (const std::string &o : gateway_options) {
         gw << " " << o;
      }
      gw << " \"$@\"\n";
      gw.close();
      chmod((dir_ + "/zu-gateway").c_str(), 0755);
   }
   ~MisbehavingGatewayDemo()
   {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
   }
   std::string program() const { return dir_ + "/zu-demo"; }

private:
   std::string dir_;
};

// The root a run names in its first line.
std::string root_of(const std::string &out)
{
   std::smatch m;
   static const std::regex root("zu-demo: root (\\S+)");
   return std::regex_search(out, m, root) ? m[1].str() : "";
}

void remove_kept_root(const std::string &root)
{
   if (!root.empty()) {
      zudemo::remove_left_segments(root);
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
   }
}

// A failed run used to remove its root, logs and all, before its verdict
// pointed at --keep, and the verdict did not say what failed.  Now the root
// stays, the run says where, and the verdict names the cause: here the last
// acknowledgements come long after --wait has run out.
TEST(Demo, AFailedRunKeepsItsRootAndNamesTheCause)
{
   MisbehavingGatewayDemo bin({"--ack-delay-ms", "60000"});
   HostProcess demo(bin.program(),
                    {"--disk-size", "4m", "--prefill", "0", "--seconds", "1", "--rate-bytes", "1m",
                     "--wait", "1", "--quiet"},
                    {});
   ASSERT_TRUE(demo.started());
   const int status = demo.wait_exit(120000);
   const std::string out = demo.out();
   const std::string root = root_of(out);
   ASSERT_TRUE(WIFEXITED(status)) << out << demo.err();
   EXPECT_EQ(WEXITSTATUS(status), 1) << out << demo.err();
   EXPECT_TRUE(std::regex_search(out, std::regex("\nzu-demo: FAILED: --wait 1 s ran out with "
                                                 "[1-9]\\d* writes not at the gateway\n")))
      << out;
   EXPECT_NE(out.find("\nzu-demo: the root stays, with the programs' logs: " + root + "\n"),
             std::string::npos)
      << out;

   ASSERT_FALSE(root.empty()) << out;
   EXPECT_TRUE(std::filesystem::exists(root)) << out;
   EXPECT_NE(zutest::read_file(root + "/zu-gateway.log").find(" zu-gateway: listening on "),
             std::string::npos);
   EXPECT_NE(zutest::read_file(root + "/scratch/log/vmx.log"), "");
   EXPECT_NE(zutest::read_file(root + "/writes.log"), "");
   EXPECT_EQ(processes_naming("ZU_ROOT=" + root + " "), std::vector<std::string>{});
   remove_kept_root(root);
}

// A gateway that stops reading fills the ring.  The run says so as it
// happens (the wait of the oldest write grows from then on), the summary
// says so beside the lag, and Ctrl-C says that the root goes, which took
// seconds in silence for a root of gigabytes.
TEST(Demo, AFullRingIsToldAndCtrlCSaysTheRootGoes)
{
   MisbehavingGatewayDemo bin({"--stop-reading-after", "20"});
   HostProcess demo(bin.program(), {"--disk-size", "4m", "--prefill", "0", "--seconds", "3600"},
                    {});
   ASSERT_TRUE(demo.started());
   ASSERT_TRUE(demo.wait_for_text("s the ring filled: the guest writes faster than its writes "
                                  "reach the gateway; the disks pause and a differential sync "
                                  "carries what they write meanwhile\n",
                                  120000))
      << demo.out() << demo.err();
   const std::string root = root_of(demo.out());
   demo.signal(SIGINT);
   const int status = demo.wait_exit(90000);
   const std::string out = demo.out();
   ASSERT_TRUE(WIFEXITED(status)) << out << demo.err();
   EXPECT_EQ(WEXITSTATUS(status), 130) << out << demo.err();
   EXPECT_TRUE(std::regex_search(
      out, std::regex("lag, write completion to its bytes at the gateway +p50 [^\n]+\n    the "
                      "guest wrote faster than its writes reached the gateway: the ring filled "
                      "(once|twice|\\d+ times)")))
      << out;
   ASSERT_FALSE(root.empty()) << out;
   const size_t removing = out.find("\nzu-demo: removing the root " + root + " (");
   const size_t interrupted = out.find("\nzu-demo: interrupted\n");
   EXPECT_TRUE(removing != std::string::npos && removing < interrupted) << out;
   EXPECT_NE(out.find("; zu-demo --keep leaves it)\n", removing), std::string::npos) << out;
   EXPECT_FALSE(std::filesystem::exists(root));
   EXPECT_EQ(processes_naming("ZU_ROOT=" + root + " "), std::vector<std::string>{});
   remove_kept_root(root);
}

// The root goes in TMPDIR, whatever its path holds: a blank in it (a
// folder such as "/srv/scratch space") made vmx take the disk's path as two
// words and refuse the guest's workload, a failed run.
TEST(Demo, ARunWhoseTemporaryFolderHasABlankInItsPath)
{
   char tmpl[] = "/tmp/zu-demo-tmpdir.XXXXXX";
   ASSERT_NE(mkdtemp(tmpl), nullptr);
   const std::string own = tmpl;
   const std::string tmpdir = own + "/scratch space";
   ASSERT_TRUE(std::filesystem::create_directory(tmpdir));
   std::string root;
   {
      HostProcess demo(kDemo,
                       {"--disk-size", "4m", "--prefill", "0", "--seconds", "1", "--quiet",
                        "--wait", "75"},
                       {"TMPDIR=" + tmpdir});
      ASSERT_TRUE(demo.started());
      const int status = demo.wait_exit(100000);
      const std::string &out = demo.out();
      std::smatch m;
      if (std::regex_search(out, m, std::regex("zu-demo: root ([^\n]+)\n"))) {
         root = m[1].str();
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << demo.err();
      EXPECT_EQ(std::filesystem::path(root).parent_path().string(), tmpdir) << out;
      EXPECT_NE(out.find("zu-demo: every replica equals its disk\n"), std::string::npos)
         << out << demo.err();
   }
   EXPECT_FALSE(root.empty() || std::filesystem::exists(root)) << root;
   if (!root.empty()) {
      EXPECT_EQ(processes_naming("ZU_ROOT=" + root + " "), std::vector<std::string>{});
      remove_kept_root(root);
   }
   std::error_code ec;
   std::filesystem::remove_all(own, ec);
}

} // namespace
} // namespace e2etest
