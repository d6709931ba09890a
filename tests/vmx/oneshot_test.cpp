// vmx's one-shot run and its command line.
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/vmx/commands.h"
#include "tests/vmx/vmx_fixture.h"

namespace zutest {
namespace {

// Helpers that pick apart the report lines a one-shot run prints on stdout.
class VmxOneShot : public VmxTest {
protected:
   // The one line of out that starts with prefix ("" when none).
   static std::string line_of(const std::string &out, const std::string &prefix)
   {
      // Returns at the first line that starts with prefix.
      std::istringstream in(out);
      for (std::string line; std::getline(in, line);) {
         if (line.rfind(prefix, 0) == 0) {
            return line;
         }
      }
      return "";
   }
   // The key=value words of line with the values of seconds, iops, MiBps,
   // sha256 (all but the counts of progress lines: every value) left out,
   // when each left-out value is a number or hex digest; else "bad: " and
   // the word.
   static std::string shape(const std::string &line)
   {
      // Words without '=' (such as "vmx:", "disk" or a path) are dropped. For example, "vmx: total
      // writes=128 bytes=524288 failed=0 seconds=0.51 iops=250.0 MiBps=1.0" becomes "writes=128
      // bytes=524288 failed=0 seconds= iops= MiBps=".
      const bool progress = line.rfind("vmx: progress ", 0) == 0;
      std::istringstream words(line);
      std::string shaped;
      for (std::string w; words >> w;) {
         const size_t eq = w.find('=');
         if (eq == std::string::npos) {
            continue;
         }
         const std::string key = w.substr(0, eq + 1);
         const std::string value = w.substr(eq + 1);
         const bool varies = progress || key == "seconds=" || key == "iops=" ||
                             key == "MiBps=" || key == "sha256=";
         // A varying value must be nonempty and made only of digits, lowercase hex and dots, so
         // "-1" or "nan" yields "bad: ".
         if (varies && (value.empty() || value.find_first_not_of("0123456789abcdef.") !=
                                            std::string::npos)) {
            return "bad: " + w;
         }
         shaped += (shaped.empty() ? "" : " ") + (varies ? key : w);
      }
      return shaped;
   }
   // The value of key=VALUE in line (-1 when absent).
   static double value_of(const std::string &line, const std::string &key)
   {
      // The leading space keeps a key from matching the tail of a longer key. The value starts
      // key.size() + 2 characters on, past the space and the '='; stod stops at the next space, so
      // "writes=3 bytes=..." gives 3.
      const size_t at = line.find(" " + key + "=");
      return at == std::string::npos ? -1 : std::stod(line.substr(at + key.size() + 2));
   }
};

TEST_F(VmxOneShot, RunsTheWorkloadOnEveryDiskAndPrintsWhatItWrote)
{
   const DiskFiles a = make_disk("a", 256 * 1024);
   const DiskFiles b = make_disk("b", 512 * 1024);
   // b comes before a on the command line, yet a is reported first. 64 writes of 4 KiB fill all of
   // a's 256 KiB, while b's 512 KiB gets the same pattern only in its first half.
   auto vmx = run({"--workload", "seq", "--size", "4k", "--depth", "2", "--count", "64", "--seed",
                   "5", b.descriptor, a.descriptor});
   ASSERT_EQ(vmx->wait_exit(), 0) << vmx->err();
   std::string image(256 * 1024, '\0');
   for (uint64_t n = 0; n < 64; n++) {
      image.replace(n * 4096, 4096, pattern(vmx::workload_write_seed(5, n), n * 4096, 4096));
   }
   EXPECT_EQ(data(a), image);
   EXPECT_EQ(data(b).substr(0, image.size()), image);

   // Per disk in name order, then the total.
   const std::string per_disk = "writes=64 bytes=262144 failed=0 seconds= iops= MiBps= sha256=";
   std::istringstream out(vmx->out());
   std::string line;
   ASSERT_TRUE(std::getline(out, line));
   EXPECT_EQ(line, "vmx: ready");
   for (const DiskFiles *d : {&a, &b}) {
      ASSERT_TRUE(std::getline(out, line));
      EXPECT_EQ(line.rfind("vmx: disk " + d->descriptor + " ", 0), 0u) << line;
      EXPECT_EQ(shape(line), per_disk) << line;
      // The per-disk digest is of the whole flat file.
      EXPECT_EQ(line.substr(line.find("sha256=") + 7), sha256_hex(read_file(d->flat))) << line;
   }
   ASSERT_TRUE(std::getline(out, line));
   EXPECT_EQ(line.rfind("vmx: total ", 0), 0u) << line;
   // The total is both disks: 2 × 64 writes and 2 × 262144 bytes.
   EXPECT_EQ(shape(line), "writes=128 bytes=524288 failed=0 seconds= iops= MiBps=") << line;
   // Nothing follows the total line.
   EXPECT_FALSE(std::getline(out, line)) << line;
}

TEST_F(VmxOneShot, WritesAFilesBytesFromTheDisksStart)
{
   const DiskFiles d = make_disk("d", 64 * 1024);
   const std::string file = root_.path() + "/payload";
   // 10000 bytes in 4 KiB pieces: 4096 + 4096 + 1808, with the last padded up to 2048, so 10240
   // bytes in 3 writes.
   const std::string payload = pattern(77, 3, 10000);
   write_file(file, payload);
   auto vmx = run({"--file", file, "--size", "4k", "--depth", "2", d.descriptor});
   ASSERT_EQ(vmx->wait_exit(), 0) << vmx->err();
   // Two whole pieces and a last one of 2 KiB, its sector padded with zeros.
   const std::string line = line_of(vmx->out(), "vmx: total ");
   EXPECT_EQ(value_of(line, "writes"), 3) << line;
   EXPECT_EQ(value_of(line, "bytes"), 10240) << line;
   EXPECT_EQ(data(d), payload + std::string(64 * 1024 - payload.size(), '\0'));
}

TEST_F(VmxOneShot, RandomWritesOfMixedSizesAreRecorded)
{
   const DiskFiles d = make_disk("d", 4 << 20);
   const std::string record = root_.path() + "/writes";
   // Random sizes from 4 KiB to 256 KiB; the record shows each write's size and place.
   auto vmx = run({"--workload", "rand", "--size", "4k-256k", "--depth", "8", "--count", "150",
                   "--record", record, d.descriptor});
   ASSERT_EQ(vmx->wait_exit(), 0) << vmx->err();
   const std::string line = line_of(vmx->out(), "vmx: total ");
   EXPECT_EQ(value_of(line, "writes"), 150) << line;
   std::istringstream lines(read_file(record));
   uint64_t bytes = 0;
   int count = 0;
   bool sizes_differ = false;
   uint64_t first = 0;
   for (std::string l; std::getline(lines, l); count++) {
      std::istringstream f(l);
      std::string when;
      std::string uuid;
      uint64_t offset = 0;
      uint64_t length = 0;
      f >> when >> uuid >> offset >> length;
      EXPECT_TRUE(offset % 4096 == 0 && length % 4096 == 0 && length >= 4096 &&
                  length <= 256 * 1024)
         << l;
      // Needs at least one length that differs from the first, so a run of one fixed size fails
      // the check.
      first = count == 0 ? length : first;
      sizes_differ = sizes_differ || length != first;
      bytes += length;
   }
   EXPECT_EQ(count, 150);
   EXPECT_TRUE(sizes_differ);
   // value_of returns a double, so the record's byte sum is compared as one.
   EXPECT_EQ(static_cast<double>(bytes), value_of(line, "bytes"));
}

TEST_F(VmxOneShot, TheRateLimitHoldsTheWritesBack)
{
   const DiskFiles d = make_disk("d", 1 << 20);
   auto vmx = run({"--workload", "rand", "--depth", "4", "--seconds", "0.5", "--rate-iops", "40",
                   d.descriptor});
   ASSERT_EQ(vmx->wait_exit(), 0) << vmx->err();
   // 40 a second for half a second: the writes due at 0, 25, ... 475 ms.
   const double writes = value_of(line_of(vmx->out(), "vmx: total "), "writes");
   EXPECT_GE(writes, 1);
   // At most the 20 due times in the half second; scheduling may leave some unissued.
   EXPECT_LE(writes, 20);

   auto by_bytes = run({"--workload", "seq", "--size", "64k", "--seconds", "0.5", "--rate-bytes",
                        "256k", d.descriptor});
   ASSERT_EQ(by_bytes->wait_exit(), 0) << by_bytes->err();
   // 256 KiB a second: 4 writes of 64 KiB a second, due at 0, 250 ms.
   EXPECT_LE(value_of(line_of(by_bytes->out(), "vmx: total "), "writes"), 2);
}

TEST_F(VmxOneShot, ProgressLinesComeEachSecond)
{
   const DiskFiles d = make_disk("d", 1 << 20);
   // 200 writes a second for 1.5 s gives at least one full second, so a "progress 1s" line must
   // appear.
   auto vmx = run({"--workload", "rand", "--seconds", "1.5", "--rate-iops", "200", "--progress",
                   d.descriptor});
   ASSERT_EQ(vmx->wait_exit(), 0) << vmx->err();
   const std::string line = line_of(vmx->out(), "vmx: progress 1s ");
   EXPECT_EQ(shape(line), "writes= bytes= iops= MiBps=") << vmx->out();
   EXPECT_GT(value_of(line, "writes"), 0) << line;
}

TEST_F(VmxOneShot, AStopSignalEndsTheWorkloadAndTheRunStillReports)
{
   const DiskFiles d = make_disk("d", 1 << 20);
   for (const int sig : {SIGTERM, SIGINT}) {
      auto vmx = run({"--workload", "rand", "--depth", "4", "--seconds", "600", d.descriptor});
      std::string ready;
      // Waiting for ready puts the signal after the workload has started.
      ASSERT_TRUE(vmx->next_line(&ready, kReadyMs));
      ASSERT_EQ(ready, "vmx: ready");
      vmx->signal(sig);
      ASSERT_EQ(vmx->wait_exit(), 0) << vmx->err();
      const std::string total = line_of(vmx->out(), "vmx: total ");
      // value_of gives -1 when failed= is missing, so the total line must carry the field.
      EXPECT_GE(value_of(total, "failed"), 0) << vmx->out();
      EXPECT_EQ(value_of(total, "failed"), 0) << vmx->out();
      // The disk's own line is printed even though the run was cut short.
      EXPECT_NE(line_of(vmx->out(), "vmx: disk " + d.descriptor + " "), "");
   }
}

TEST_F(VmxOneShot, WithoutDisksItIsReadyAtOnceAndDone)
{
   auto vmx = run({});
   ASSERT_EQ(vmx->wait_exit(), 0) << vmx->err();
   // With no disk there are no disk lines and no sha256; the rates print as zeros in their fixed
   // formats.
   EXPECT_EQ(vmx->out(), "vmx: ready\nvmx: total writes=0 bytes=0 failed=0 seconds=0.000 "
                         "iops=0.0 MiBps=0.0\n");
}

TEST_F(VmxOneShot, HelpDescribesTheOptionsAndEveryCommand)
{
   // Built directly, so vmx sees only --help.
   VmxProcess vmx(ZU_BUILD_DIR, root_.path(), {"--help"});
   ASSERT_EQ(vmx.wait_exit(), 0);
   EXPECT_EQ(vmx.out().rfind("usage: vmx --vm-uuid UUID [--memory-mb N] [--commands FILE|-] "
                             "[workload options] DISK...\n",
                             0),
             0u);
   for (const char *option : {"--library PATH", "--log PATH", "--record FILE", "--workload",
                              "--file PATH", "--size", "--depth", "--count", "--seconds",
                              "--seed", "--rate-iops", "--rate-bytes", "--progress"}) {
      EXPECT_NE(vmx.out().find("  " + std::string(option)), std::string::npos) << option;
   }
   // Every entry of the command table must appear at the start of an indented line, so the help
   // stays in step with the commands.
   for (const vmx::Command &cmd : vmx::commands()) {
      EXPECT_NE(vmx.out().find("\n  " + std::string(cmd.name)), std::string::npos) << cmd.name;
   }
   // The event commands fire the filter's event alone: a user who leaves
   // out the host's stun around it must learn that the disk stays paused.
   std::string unwrapped = vmx.out();
   // A newline plus six spaces (7 characters) marks a wrapped line; joining these with single
   // spaces lets a wrapped sentence be searched whole. Each pass removes one newline, so the loop
   // ends.
   for (size_t at; (at = unwrapped.find("\n      ")) != std::string::npos;) {
      unwrapped.replace(at, 7, " ");
   }
   for (const char *words :
        {"the filter's snapshot event, and nothing else of a snapshot;",
         "after a prepare the disk's replication stays paused, through notify or fail, until "
         "an unstun leaves the disk with no stun (unstun DISK",
         "the filter's VM migration event, and nothing else of a migration",
         "the disk's replication stays paused, through a fail, until an unstun leaves the "
         "disk with no stun (unstun DISK)"}) {
      EXPECT_NE(unwrapped.find(words), std::string::npos) << words << "\n" << vmx.out();
   }
}

TEST_F(VmxOneShot, BadCommandLinesAreRefusedWithWhatIsWrong)
{
   const DiskFiles d = make_disk("d", 1 << 20);
   write_file(root_.path() + "/junk.vmdk", "junk\n");
   const std::string u = kVmUuid;
   const std::string D = d.descriptor;
   struct Case {
      std::vector<std::string> args;
      int exit;
      std::string message;
   };
   // Exit 2 is for a command line that is wrong in itself. Exit 1 is for what fails after parsing:
   // a missing or bad disk, a duplicate, an unloadable library, or a 2 MiB write size on a 1 MiB
   // disk. message only has to appear somewhere in stderr.
   const Case cases[] = {
      {{D}, 2, "--vm-uuid is required"},
      {{"--vm-uuid", "nope", D}, 2, "bad --vm-uuid: nope"},
      {{"--vm-uuid", u, "--frob", D}, 2, "unknown option --frob"},
      {{"--vm-uuid", u, "--memory-mb"}, 2, "--memory-mb needs a value"},
      {{"--vm-uuid", u, "--memory-mb", "0", D}, 2, "bad --memory-mb: 0"},
      {{"--vm-uuid", u, "--progress=1", D}, 2, "bad --progress: 1"},
      {{"--vm-uuid", u, "--workload", "rand", D}, 2,
       "--workload needs one of --count and --seconds"},
      {{"--vm-uuid", u, "--workload", "zig", "--count", "1", D}, 2, "bad --workload: zig"},
      {{"--vm-uuid", u, "--workload", "rand", "--count", "1", "--seconds", "1", D}, 2,
       "--workload needs one of --count and --seconds"},
      {{"--vm-uuid", u, "--count", "5", D}, 2, "--count needs --workload or --file"},
      {{"--vm-uuid", u, "--workload", "rand", "--file", D, "--count", "1", D}, 2,
       "--workload and --file exclude each other"},
      {{"--vm-uuid", u, "--file", D, "--count", "2", D}, 2, "--file writes the whole file"},
      {{"--vm-uuid", u, "--workload", "rand", "--count", "1"}, 2, "a workload needs a DISK"},
      {{"--vm-uuid", u, "--size=3k-1k", "--workload", "seq", "--count", "1", D}, 2,
       "bad --size: 3k-1k"},
      {{"--vm-uuid", u, "--depth", "0", "--workload", "seq", "--count", "1", D}, 2,
       "bad --depth: 0"},
      {{"--vm-uuid", u, "--seconds", "-1", "--workload", "seq", D}, 2, "bad --seconds: -1"},
      {{"--vm-uuid", u, "--commands", "-", "--workload", "rand", "--count", "1", D}, 2,
       "--workload is for a one-shot run; with --commands use the workload command"},
      {{"--vm-uuid", u, "--commands", root_.path() + "/none"}, 2, "cannot read"},
      {{"--vm-uuid", u, root_.path() + "/none.vmdk"}, 1, "no disk"},
      {{"--vm-uuid", u, root_.path() + "/junk.vmdk"}, 1, "is not a disk"},
      {{"--vm-uuid", u, D, D}, 1, "is named twice"},
      {{"--vm-uuid", u, "--fault", "VMIOF_HeapCreate:1", D}, 2, "bad --fault: VMIOF_HeapCreate:1"},
      {{"--vm-uuid", u, "--fault", "VMIOF_HeapCreate:x:1:2", D}, 2, "bad --fault VMIOF_HeapCreate:x:1:2"},
      {{"--vm-uuid", u, "--fault", "NoSuchCall:0:1:2", D}, 2, "bad --fault NoSuchCall:0:1:2"},
      {{"--vm-uuid", u, "--library", root_.path() + "/none.so", D}, 1,
       "cannot load the filter library"},
      {{"--vm-uuid", u, "--workload", "rand", "--size", "2m", "--count", "1", D}, 1,
       "the write size is larger than"},
   };
   for (const Case &c : cases) {
      VmxProcess vmx(ZU_BUILD_DIR, root_.path(), c.args);
      std::string joined;
      for (const std::string &a : c.args) {
         joined += " " + a;
      }
      EXPECT_EQ(vmx.wait_exit(), c.exit) << joined << "\n" << vmx.err();
      EXPECT_NE(vmx.err().find(c.message), std::string::npos) << joined << "\n" << vmx.err();
      // A refused command line prints nothing on stdout, not even "vmx: ready"; the exit-1 cases
      // leave stdout unchecked.
      if (c.exit == 2) {
         EXPECT_EQ(vmx.out(), "") << joined;
      }
   }
}

} // namespace
} // namespace zutest
