// The disk-event commands of vmx (grow, snapshot, migrate, clone, collapse,
// abort, reset), as a filter that logs the operations sees them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/vmx/vmx_fixture.h"

namespace zutest {
namespace {

// The same filter-logged sessions as the disk-operation tests, plus a count of log entries by
// prefix.
class VmxEvents : public VmxTest {
protected:
   std::unique_ptr<VmxProcess> logged_session(const std::vector<std::string> &disks,
                                              const std::vector<std::string> &env = {})
   {
      return session(disks, {"--library", kOpLogFilter}, env);
   }

   // Counts entries that start with prefix; compare returns nonzero for an entry shorter than the
   // prefix, so such entries never count. For example, "held offset=" matches only held-write
   // entries.
   size_t logged(const std::string &prefix) const
   {
      size_t n = 0;
      for (const std::string &op : ops()) {
         n += op.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
      }
      return n;
   }
};

// grow takes a size with a suffix or plain bytes (2m gives 2097152). Both prepare phases answer
// with status 0 here, and abort with nothing held logs nothing while reset logs one entry.
TEST_F(VmxEvents, CommandsPassTheirArgumentsToTheOperations)
{
   const DiskFiles a = make_disk("a", 1 << 20);
   auto vmx = logged_session({a.descriptor});
   struct Case {
      std::string command;
      std::string answer;
      std::string op;  // the operation the filter logged
   };
   const std::string A = a.descriptor;
   const Case cases[] = {
      {"grow " + A + " 2m", "ok capacity=2097152", "grow capacity=2097152"},
      {"grow " + A + " 3145728", "ok capacity=3145728", "grow capacity=3145728"},
      {"snapshot " + A + " prepare", "ok status=0", "snapshot phase=1"},
      {"snapshot " + A + " notify", "ok", "snapshot phase=2"},
      {"snapshot " + A + " fail", "ok", "snapshot phase=3"},
      {"migrate " + A + " prepare", "ok status=0", "migration phase=1 kind=2"},
      {"migrate " + A + " fail storage", "ok", "migration phase=2 kind=3"},
      {"clone " + A, "ok", "clone"},
      {"collapse " + A, "ok", "collapse"},
      {"abort " + A, "ok aborted=0", ""},
      {"reset " + A, "ok aborted=0", "reset id=1"},
   };
   for (const Case &c : cases) {
      const size_t before = ops().size();
      ASSERT_EQ(vmx->ask(c.command), c.answer) << c.command;
      const std::vector<std::string> now = ops();
      // An empty op means the command must log nothing at all.
      if (c.op.empty()) {
         EXPECT_EQ(now.size(), before) << c.command;
      } else {
         ASSERT_EQ(now.size(), before + 1) << c.command;
         EXPECT_EQ(now.back(), c.op) << c.command;
      }
   }
   // The disk has its new size: in the descriptor, and for the guest.
   EXPECT_NE(read_file(a.descriptor).find("RW 6144 FLAT"), std::string::npos);
   // 3141632 + 4096 ends exactly at the grown capacity of 3145728, so it is accepted, while a
   // write starting at 3145728 is not.
   EXPECT_EQ(vmx->ask("write " + A + " 3141632 4096 7"), "ok");
   EXPECT_EQ(vmx->ask("write " + A + " 3145728 4096"),
             "error: the write ends beyond the disk's 3145728 bytes");
   quit(*vmx);
   // After quit, the last 4 KiB of the grown disk holds seed 7's pattern, so the grown part is
   // real storage in the flat file.
   EXPECT_EQ(data(a).substr(3141632, 4096), pattern(7, 3141632, 4096));
}

TEST_F(VmxEvents, APrepareAnsweredWith4WaitsForItsCompletion)
{
   const DiskFiles a = make_disk("a", 1 << 20);
   // OP_LOG_ASYNC=1 makes the filter answer prepare with status 4, and vmx reports the completion
   // and progress it got back.
   auto vmx = logged_session({a.descriptor}, {"OP_LOG_ASYNC=1"});
   EXPECT_EQ(vmx->ask("snapshot " + a.descriptor + " prepare"), "ok status=4 completion=0 progress=100");
   EXPECT_EQ(vmx->ask("migrate " + a.descriptor + " prepare storage"),
             "ok status=4 completion=0 progress=100");
   quit(*vmx);
}

TEST_F(VmxEvents, AbortAndResetCompleteTheHeldWritesWhichTheWorkloadCountsAsFailed)
{
   const DiskFiles a = make_disk("a", 1 << 20);
   const DiskFiles b = make_disk("b", 1 << 20);
   // OP_LOG_HOLD=abort keeps writes held until an abort or reset releases them. The workloads ask
   // for 4 and 3 writes at depths of 4 and 3, so all 7 are held at once.
   auto vmx = logged_session({a.descriptor, b.descriptor}, {"OP_LOG_HOLD=abort"});
   ASSERT_EQ(vmx->ask("workload " + a.descriptor + " rand 4k 4 4"), "ok");
   ASSERT_EQ(vmx->ask("workload " + b.descriptor + " rand 4k 3 3"), "ok");
   // Waits up to 30 s for every write to reach the filter before anything is aborted.
   ASSERT_TRUE(eventually([&] { return logged("held ") == 7; }, std::chrono::milliseconds(30000)));
   // Each disk's writes carry its own reset id: a's abort and b's reset
   // touch only their own disk's writes.
   EXPECT_EQ(logged("held offset="), 7u);
   EXPECT_EQ(vmx->ask("abort " + a.descriptor), "ok aborted=4");
   EXPECT_EQ(logged("abort held=1"), 4u);
   EXPECT_EQ(vmx->ask("reset " + b.descriptor), "ok aborted=3");
   EXPECT_EQ(logged("reset id=2"), 1u);
   // 4 + 3 aborted writes: all 7 count as failed, and none as written.
   EXPECT_EQ(vmx->ask("wait-idle"), "ok workloads=2 writes=0 bytes=0 failed=7");
   quit(*vmx);
}

TEST_F(VmxEvents, BadArgumentsAndFailuresAreErrors)
{
   const DiskFiles a = make_disk("a", 1 << 20);
   const std::string A = a.descriptor;
   const std::string missing = root_.path() + "/none.vmdk";
   {
      auto vmx = logged_session({A});
      // 1000 is not a multiple of 512. 512k passes the syntax check but is below the disk's 1 MiB,
      // and the grow then fails with status 3.
      const std::pair<std::string, std::string> cases[] = {
         {"grow " + A + " lots", "error: bad SIZE: lots (bytes, a multiple of 512, or with k, m or g)"},
         {"grow " + A + " 1000", "error: bad SIZE: 1000 (bytes, a multiple of 512, or with k, m or g)"},
         {"grow " + A + " 512k", "error: grow failed with status 3 (VMIOF_BAD_PARAM: bad argument)"},
         {"grow " + A, "error: usage: grow DISK SIZE"},
         {"snapshot " + A + " take", "error: the snapshot phase is prepare, notify or fail, not take"},
         {"migrate " + A + " notify", "error: the migration phase is prepare or fail, not notify"},
         {"migrate " + A + " prepare vm", "error: migrate takes \"storage\" or nothing after the phase, not vm"},
         {"clone " + missing, "error: " + missing + " is not open"},
         {"abort " + missing, "error: " + missing + " is not open"},
         {"reset " + missing, "error: " + missing + " is not open"},
      };
      for (const auto &[command, answer] : cases) {
         EXPECT_EQ(vmx->ask(command), answer) << command;
      }
      quit(*vmx);
   }
   // Each filter operation fails in turn. The migration operation is driven by the migrate
   // command, and a prepare that fails is named with its phase in the error.
   for (const std::string failing : {"grow", "snapshot", "migration", "clone", "collapse"}) {
      SCOPED_TRACE(failing);
      auto vmx = logged_session({A}, {"OP_LOG_FAIL=" + failing});
      const std::string command = failing == "grow"        ? "grow " + A + " 4m"
                                  : failing == "snapshot"  ? "snapshot " + A + " prepare"
                                  : failing == "migration" ? "migrate " + A + " prepare"
                                                           : failing + " " + A;
      const std::string op = failing == "snapshot"    ? "snapshot prepare"
                             : failing == "migration" ? "migration prepare"
                                                      : failing;
      EXPECT_EQ(vmx->ask(command), "error: " + op + " failed with status 5 (EIO: Input/output error)");
      // A failed grow leaves the disk at 1 MiB: 1048576 / 512 = 2048 sectors in the descriptor.
      if (failing == "grow") {
         EXPECT_EQ(vmx->ask("write " + A + " 1m 4096"), "error: the write ends beyond the disk's 1048576 bytes");
         EXPECT_NE(read_file(A).find("RW 2048 FLAT"), std::string::npos);
         // The disk keeps its size in its flat file too.
         EXPECT_EQ(std::filesystem::file_size(a.flat), a.start + (1u << 20));
      }
      quit(*vmx);
   }
}

} // namespace
} // namespace zutest
