// The disk operations vmx drives, as a filter that logs them sees them: the
// order a VM's life gives them, their arguments, the filter's failures, and
// how a session ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "tests/vmx/vmx_fixture.h"

namespace zutest {
namespace {

using Names = std::vector<std::string>;

// Runs each vmx session with the operation-logging filter loaded, so a test can compare ops() and
// op_names() with what vmx's start, its commands and its end made the filter do.
class VmxDiskOps : public VmxTest {
protected:
   // Hands the disks and env straight to session and adds the filter library as the extra
   // arguments; env carries the OP_LOG_* settings the tests use to make the filter fail or hold
   // writes.
   std::unique_ptr<VmxProcess> logged_session(const std::vector<std::string> &disks,
                                              const std::vector<std::string> &env = {})
   {
      return session(disks, {"--library", kOpLogFilter}, env);
   }
};

TEST_F(VmxDiskOps, ANewDiskIsAttachedOpenedAndUnstunnedThenStunnedAndClosed)
{
   const DiskFiles a = make_disk("a", 1 << 20);
   auto vmx = logged_session({a.descriptor});
   // Read before quit: by the time the session answers, the start has already logged all three
   // operations.
   EXPECT_EQ(op_names(), (Names{"attach", "open", "unstun"}));
   quit(*vmx);
   // One snapshot of the log after quit, so the indexed checks below all look at the same five
   // entries.
   const std::vector<std::string> ops = this->ops();
   ASSERT_EQ(ops.size(), 5u);
   // A single name gives a one-link chain whose first and last link are both the descriptor.
   EXPECT_EQ(ops[0], "attach links=1 flags=0 first=" + a.descriptor + " last=" + a.descriptor);
   // The filter runs replication only in a process whose name begins with vmx.
   EXPECT_EQ(ops[1], "open flags=0 process=vmx path=" + a.descriptor);
   // The end adds the stun before the close, so the running disk is stunned first.
   EXPECT_EQ(op_names(), (Names{"attach", "open", "unstun", "stun", "close"}));
}

// The only difference from the first test is the sidecar file, and with it the start logs no
// attach.
TEST_F(VmxDiskOps, ADiskWithSidecarsIsNotAttachedAgain)
{
   const DiskFiles a = make_disk("a", 1 << 20);
   // Only the file's presence matters; its contents are never read here.
   write_file(a.descriptor + "-sidecar1", "");
   auto vmx = logged_session({a.descriptor});
   quit(*vmx);
   EXPECT_EQ(op_names(), (Names{"open", "unstun", "stun", "close"}));
}

TEST_F(VmxDiskOps, OnlyTheDisksTheGuestRunsOnAreStunnedAtTheEnd)
{
   const DiskFiles a = make_disk("a", 1 << 20);
   const DiskFiles b = make_disk("b", 1 << 20);
   const DiskFiles c = make_disk("c", 1 << 20);
   auto vmx = logged_session({a.descriptor, b.descriptor});
   // b is stunned by a command, and c is opened but never unstunned.
   ASSERT_EQ(vmx->ask("stun " + b.descriptor), "ok");
   ASSERT_EQ(vmx->ask("open " + c.descriptor), "ok");
   quit(*vmx);
   // a runs, b is stunned, c never ran: one stun at the end, for a.
   EXPECT_EQ(op_names(), (Names{"attach", "open", "attach", "open", "unstun", "unstun", "stun",
                                "open", "stun", "close", "close", "close"}));
}

// Each command must add exactly one log entry, with its words turned into the logged arguments.
// For example, three chain names give links=3, first the disk and last the last name; "readonly
// noio" gives flags=3 and "create shared" gives flags=12.
TEST_F(VmxDiskOps, CommandsPassTheirArgumentsToTheOperations)
{
   const DiskFiles a = make_disk("a", 1 << 20);
   const DiskFiles b = make_disk("b", 1 << 20);
   auto vmx = logged_session({a.descriptor});
   struct Case {
      std::string command;
      std::string op;  // the operation the filter logged
   };
   const Case cases[] = {
      {"attach " + b.descriptor + " /p/base.vmdk /p/snap.vmdk",
       "attach links=3 flags=0 first=" + b.descriptor + " last=/p/snap.vmdk"},
      {"attach " + a.descriptor, "attach links=1 flags=0 first=" + a.descriptor + " last=" +
                                    a.descriptor},
      {"open " + b.descriptor + " readonly noio",
       "open flags=3 process=vmx path=" + b.descriptor},
      {"close " + b.descriptor, "close"},
      {"open " + b.descriptor + " create shared", "open flags=12 process=vmx path=" + b.descriptor},
      {"detach " + b.descriptor + " delete", "detach flags=1"},
      {"close " + b.descriptor, "close"},
      {"detach " + b.descriptor, "detach flags=0"},
      {"stun " + a.descriptor, "stun"},
      {"unstun " + a.descriptor, "unstun"},
   };
   for (const Case &c : cases) {
      // Counting before each command lets the check below require exactly one new entry.
      const size_t before = ops().size();
      ASSERT_EQ(vmx->ask(c.command), "ok") << c.command;
      const std::vector<std::string> now = ops();
      // Asserted so that back() is never compared against an older entry when the command logged
      // nothing.
      ASSERT_EQ(now.size(), before + 1) << c.command;
      EXPECT_EQ(now.back(), c.op) << c.command;
   }
   quit(*vmx);
}

// OP_LOG_FAIL makes the named filter operation fail with status 5. Each case checks the error
// answer, then shows with a write what state the disk was left in: not open after a failed open or
// close, and still usable after a failed stun, attach or detach.
TEST_F(VmxDiskOps, AFailingOperationIsAnErrorWithItsStatus)
{
   const DiskFiles a = make_disk("a", 1 << 20);
   struct Case {
      std::string failing;
      std::vector<std::string> disks;  // of the command line
      std::string command;             // fails
      std::string after;               // then this
      std::string answer;              // answers this
   };
   const std::string A = a.descriptor;
   const std::string write = "write " + A + " 0 512";
   const Case cases[] = {
      {"open", {}, "open " + A, write, "error: " + A + " is not open"},
      // The host closes the disk whatever its filter says.
      {"close", {A}, "close " + A, write, "error: " + A + " is not open"},
      {"stun", {A}, "stun " + A, write, "ok"},
      {"attach", {A}, "attach " + A, write, "ok"},
      {"detach", {A}, "detach " + A + " delete", write, "ok"},
   };
   // Without the sidecar, OP_LOG_FAIL=attach would fail at the start and end the run, as the next
   // test shows.
   write_file(A + "-sidecar1", "");  // the start attaches nothing
   for (const Case &c : cases) {
      // A fresh session per case, with no disks for the open case so its open command is the
      // disk's first.
      auto vmx = logged_session(c.disks, {"OP_LOG_FAIL=" + c.failing});
      EXPECT_EQ(vmx->ask(c.command),
                "error: " + c.failing + " failed with status 5 (EIO: Input/output error)")
         << c.failing;
      EXPECT_EQ(vmx->ask(c.after), c.answer) << c.failing;
      // Ending input ends the session the way the end-of-input case further down does.
      vmx->close_input();
      // The end stuns a running disk: a failing stun there shows in the status.
      EXPECT_EQ(vmx->wait_exit(), c.failing == "stun" ? 1 : 0) << c.failing << vmx->err();
   }
}

// A failed attach at the start exits with 1 before "vmx: ready" is printed, and it logs no open
// after the attach.
TEST_F(VmxDiskOps, AnAttachThatFailsAtTheStartEndsTheRun)
{
   const DiskFiles a = make_disk("a", 1 << 20);
   auto vmx = run({"--library", kOpLogFilter, "--commands", "-", a.descriptor},
                  {"OP_LOG_FAIL=attach"});
   EXPECT_EQ(vmx->wait_exit(), 1);
   EXPECT_EQ(vmx->out(), "");
   EXPECT_NE(vmx->err().find("attach failed with status 5 (EIO: Input/output error)"),
             std::string::npos)
      << vmx->err();
   EXPECT_EQ(op_names(), (Names{"attach"}));
}

// The same disk and log serve four sessions in turn, so before marks where each session's entries
// begin. The sidecar keeps attach out of the compared slice.
TEST_F(VmxDiskOps, QuitTheEndOfInputAndStopSignalsCloseEveryDiskAndExitZero)
{
   const DiskFiles a = make_disk("a", 1 << 20);
   write_file(a.descriptor + "-sidecar1", "");
   enum End { Quit, EndOfInput, Term, Int };
   for (const End end : {Quit, EndOfInput, Term, Int}) {
      const size_t before = ops().size();
      // OP_LOG_HOLD=1 holds each write in the filter, so writes are in flight when the end comes.
      auto vmx = logged_session({a.descriptor}, {"OP_LOG_HOLD=1"});
      // A workload with writes in flight, held by the filter.
      ASSERT_EQ(vmx->ask("workload " + a.descriptor + " rand 4k 8 600s"), "ok");
      switch (end) {
      case Quit:
         EXPECT_EQ(vmx->ask("quit"), "ok");
         break;
      case EndOfInput:
         vmx->close_input();
         break;
      case Term:
         vmx->signal(SIGTERM);
         break;
      case Int:
         vmx->signal(SIGINT);
         break;
      }
      // A zero exit for every kind of end, including both signals, while writes are still held.
      EXPECT_EQ(vmx->wait_exit(), 0) << end << vmx->err();
      const std::vector<std::string> all = ops();
      // Only this session's entries are compared; they must be exactly these four, so the held
      // writes are drained with nothing else logged. The cast gives the iterator offset a signed
      // type.
      EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
                (Names{"open flags=0 process=vmx path=" + a.descriptor, "unstun", "stun", "close"}))
         << end;
   }
}

} // namespace
} // namespace zutest
