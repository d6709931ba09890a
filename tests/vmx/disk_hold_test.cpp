// One disk, two VM processes: the disk belongs to the vmx that has it open.
// A second vmx cannot open, attach or detach it and changes nothing on it,
// unless both open it shared; the disk opens again once its vmx has closed
// it, quit or been killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/vmx/vmx_fixture.h"

namespace zutest {
namespace {

class VmxDiskHold : public VmxTest {
protected:
   // A session of the filter that logs its operations, logging to its own
   // file "<root>/<name>.log".
   std::unique_ptr<VmxProcess> vm(const std::string &name, const std::vector<std::string> &disks)
   {
      return session(disks, {"--library", kOpLogFilter, "--log", log_of(name)});
   }
   std::string log_of(const std::string &name) const { return root_.path() + "/" + name + ".log"; }

   // The environment of a vmx that pauses after each attach of its start-up
   // (tests/vmx/fixtures/pause_after_attach.cpp) until it reads a line.
   static std::vector<std::string> paused_after_attach()
   {
      std::vector<std::string> env = {"LD_PRELOAD=" + std::string(ZU_BUILD_DIR) +
                                      "/bin/libvmx_pause_after_attach.so"};
#if defined(__SANITIZE_ADDRESS__)
      // The sanitizer's runtime wants to be the first library loaded.
      const char *options = getenv("ASAN_OPTIONS");
      env.push_back("ASAN_OPTIONS=" + std::string(options != nullptr ? options : "") +
                    ":verify_asan_link_order=0");
#endif
      return env;
   }

   // The same, pausing before each hold of its start-up
   // (tests/vmx/fixtures/pause_before_hold.cpp).
   static std::vector<std::string> paused_before_hold()
   {
      std::vector<std::string> env = paused_after_attach();
      env[0] = "LD_PRELOAD=" + std::string(ZU_BUILD_DIR) + "/bin/libvmx_pause_before_hold.so";
      return env;
   }

   static int count(const std::string &text, const std::string &what)
   {
      int n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
         n++;
      }
      return n;
   }

   // What a vmx answers for a disk another process holds: the host's status
   // named for what it means there, not as the errno's "try again".
   static std::string refused(const std::string &op, const std::string &disk, bool shared = false)
   {
      return op + " failed with status 11 (EWOULDBLOCK: held by another process): another "
                  "process holds " + disk + " open" + (shared ? ", not shared" : "");
   }
};

// The fault this mends: a second vmx brought a running VM's disk up as its
// own and wrote to it behind the VM's back.  Now it says which disk another
// process holds and exits 1, and the disk's files stay as they were.
TEST_F(VmxDiskHold, ASecondVmxOnADiskARunningVmxHoldsIsRefusedAndChangesNothing)
{
   const DiskFiles d = make_disk("d", 1 << 20);
   // A disk the filter is attached to, as a replicated one is: vmx opens it
   // without attaching.
   write_file(d.descriptor + "-sidecar1", "");
   auto first = vm("first", {d.descriptor});
   ASSERT_EQ(first->ask("write " + d.descriptor + " 0 8192 1"), "ok");
   const std::string descriptor = read_file(d.descriptor);
   const std::string data = sha256_hex(this->data(d));

   auto second = run({"--library", kOpLogFilter, "--log", log_of("second"), "--commands", "-",
                      d.descriptor});
   std::string line;
   if (second->next_line(&line, kReadyMs) && line == "vmx: ready") {
      // What a host must never let happen; the checks below show it.
      second->ask("write " + d.descriptor + " 0 4096 2");
      second->ask("quit");
   }
   EXPECT_EQ(second->wait_exit(), 1);
   EXPECT_EQ(second->err(), "vmx: " + d.descriptor + ": " + refused("open", d.descriptor) + "\n");
   EXPECT_NE(read_file(log_of("second")).find("vmiof: disk " + d.descriptor +
                                              ": another process holds it open"),
             std::string::npos);
   EXPECT_EQ(read_file(log_of("second")).find("op_log: open"), std::string::npos);
   EXPECT_EQ(read_file(d.descriptor), descriptor);
   EXPECT_EQ(sha256_hex(this->data(d)), data);

   // The first VM goes on writing to its disk.
   EXPECT_EQ(first->ask("write " + d.descriptor + " 8192 4096 3"), "ok");
   EXPECT_TRUE(this->data(d).substr(8192, 4096) == pattern(3, 8192, 4096));
   quit(*first);
}

// A vmx holds the disk it brings up from its look for the sidecars to its
// open.  It used to hold it only for the attach and again from the open: a
// second vmx started in between found no sidecars either and attached the
// disk anew (dropping the configuration the first attach had taken), and
// one of the two was then refused its open.  Now the second is refused
// before it touches the disk, and the first comes up.
TEST_F(VmxDiskHold, ASecondVmxStartedWhileTheFirstBringsTheDiskUpIsRefusedBeforeTouchingIt)
{
   const DiskFiles d = make_disk("d", 1 << 20);
   auto first = run({"--library", kOpLogFilter, "--log", log_of("first"), "--commands", "-",
                     d.descriptor},
                    paused_after_attach());
   std::string line;
   ASSERT_TRUE(first->next_line(&line, kReadyMs)) << first->err();
   ASSERT_EQ(line, "vmx-test: attached");

   auto second = run({"--library", kOpLogFilter, "--log", log_of("second"), "--commands", "-",
                      d.descriptor});
   if (second->next_line(&line, kReadyMs) && line == "vmx: ready") {
      second->ask("quit");
   }
   EXPECT_EQ(second->wait_exit(), 1);
   EXPECT_EQ(second->err(), "vmx: " + d.descriptor + ": " + refused("open", d.descriptor) + "\n");
   EXPECT_EQ(read_file(log_of("second")).find("op_log: "), std::string::npos);

   // The line lets the first go on from its attach.
   EXPECT_EQ(first->ask(""), "vmx: ready") << first->err();
   EXPECT_EQ(count(read_file(log_of("first")), "op_log: attach"), 1);
   EXPECT_EQ(count(read_file(log_of("first")), "op_log: open"), 1);
   quit(*first);
}

// Two VMs share a disk only when both open it shared; any other pair is
// refused, with the reason.
TEST_F(VmxDiskHold, OnlySharedOpensOfOneDiskGoTogether)
{
   struct Case {
      std::string first;   // open flags
      std::string second;
      bool shared_refusal;  // refused as a shared open (", not shared")
      bool opens;
   };
   const Case cases[] = {
      {"", "", false, false},
      {"", " shared", true, false},
      {" shared", "", false, false},
      {" shared", " shared", false, true},
      {" readonly", " readonly", false, false},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE("open" + c.first + ", then open" + c.second);
      const DiskFiles d = make_disk("d" + std::to_string(n++), 1 << 20);
      auto first = vm("first", {});
      auto second = vm("second", {});
      ASSERT_EQ(first->ask("open " + d.descriptor + c.first), "ok");
      EXPECT_EQ(second->ask("open " + d.descriptor + c.second),
                c.opens ? "ok" : "error: " + refused("open", d.descriptor, c.shared_refusal));
      quit(*second);
      quit(*first);
   }
}

// Attaching the filter to a disk and detaching it are the holder's alone: a
// detach with delete would take a running VM's sidecars, an attach would
// make them anew under it.  Another vmx is refused both; so is a vmx that
// shares the disk with another, though it has the disk open itself.  The
// only holder does both.
TEST_F(VmxDiskHold, OnlyTheHoldingVmxAttachesOrDetachesTheDisk)
{
   struct Case {
      std::string first;   // open flags of the first vmx's disk
      std::string second;  // the second vmx's open of it ("": none)
      bool first_may;      // the first vmx attaches and detaches it
   };
   const Case cases[] = {
      {"", "", true},
      {" shared", " shared", false},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE("first open" + c.first + (c.second.empty() ? ", second none"
                                                                : ", second open" + c.second));
      const DiskFiles d = make_disk("d" + std::to_string(n++), 1 << 20);
      const std::string first_log = log_of("first" + std::to_string(n));
      const std::string second_log = log_of("second" + std::to_string(n));
      auto first = session({}, {"--library", kOpLogFilter, "--log", first_log});
      auto second = session({}, {"--library", kOpLogFilter, "--log", second_log});
      ASSERT_EQ(first->ask("attach " + d.descriptor), "ok");
      ASSERT_EQ(first->ask("open " + d.descriptor + c.first), "ok");
      if (!c.second.empty()) {
         ASSERT_EQ(second->ask("open " + d.descriptor + c.second), "ok");
      }
      EXPECT_EQ(second->ask("attach " + d.descriptor), "error: " + refused("attach", d.descriptor));
      EXPECT_EQ(second->ask("detach " + d.descriptor + " delete"),
                "error: " + refused("detach", d.descriptor));
      EXPECT_EQ(first->ask("detach " + d.descriptor + " delete"),
                c.first_may ? "ok" : "error: " + refused("detach", d.descriptor));
      EXPECT_EQ(first->ask("attach " + d.descriptor),
                c.first_may ? "ok" : "error: " + refused("attach", d.descriptor));
      // A refused call never reached the filter.
      EXPECT_EQ(count(read_file(second_log), "op_log: attach"), 0);
      EXPECT_EQ(count(read_file(second_log), "op_log: detach"), 0);
      EXPECT_EQ(count(read_file(first_log), "op_log: attach"), c.first_may ? 2 : 1);
      EXPECT_EQ(count(read_file(first_log), "op_log: detach"), c.first_may ? 1 : 0);
      quit(*second);
      quit(*first);
   }
}

// The hold ends with the holder's close of the disk, its quit, or its death:
// a killed VM leaves nothing behind that keeps the disk.
TEST_F(VmxDiskHold, TheDiskOpensAgainOnceItsHolderClosedItQuitOrWasKilled)
{
   const std::string ends[] = {"close", "quit", "kill"};
   int n = 0;
   for (const std::string &end : ends) {
      SCOPED_TRACE(end);
      const DiskFiles d = make_disk("d" + std::to_string(n++), 1 << 20);
      auto first = vm("first", {d.descriptor});
      auto second = vm("second", {});
      ASSERT_EQ(second->ask("open " + d.descriptor), "error: " + refused("open", d.descriptor));
      if (end == "close") {
         ASSERT_EQ(first->ask("close " + d.descriptor), "ok");
      } else if (end == "quit") {
         quit(*first);
      } else {
         first->signal(SIGKILL);
         first->wait_exit();
      }
      EXPECT_EQ(second->ask("open " + d.descriptor), "ok");
      EXPECT_EQ(second->ask("unstun " + d.descriptor), "ok");
      EXPECT_EQ(second->ask("write " + d.descriptor + " 0 4096 4"), "ok");
      EXPECT_TRUE(data(d).substr(0, 4096) == pattern(4, 0, 4096));
      quit(*second);
      if (end == "close") {
         quit(*first);
      }
   }
}

// Two VMs that share a disk grow it at once.  The first's grow is held by its
// filter; the second grows the disk further and writes past the first's new
// end; the first's filter then refuses.  The refusal gave the flat file back
// the length it had before the first's grow, under the second's grow: the
// second VM's data past that length was gone, and its descriptor named a
// disk longer than its flat file.  The refusal must give back only the room
// the first made.  (Where the host makes the second grow wait for the first
// to end, it goes on after the refusal.)
TEST_F(VmxDiskHold, AGrowRefusedInOneVmLeavesTheGrowOfAnotherSharingTheDisk)
{
   const DiskFiles d = make_disk("d", 4 << 20);
   const std::string gate = root_.path() + "/grow-gate";
   ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
   auto held = session({}, {"--library", kOpLogFilter, "--log", log_of("held")},
                       {"OP_LOG_GROW_GATE=" + gate});
   auto other = vm("other", {});
   ASSERT_EQ(held->ask("open " + d.descriptor + " shared"), "ok");
   ASSERT_EQ(other->ask("open " + d.descriptor + " shared"), "ok");
   ASSERT_EQ(other->ask("unstun " + d.descriptor), "ok");

   ASSERT_TRUE(held->send("grow " + d.descriptor + " 8m"));
   ASSERT_TRUE(eventually([&] {
      return read_file(log_of("held")).find("op_log: grow capacity=8388608") != std::string::npos;
   }));
   ASSERT_TRUE(other->send("grow " + d.descriptor + " 64m"));
   std::string grown;
   ASSERT_TRUE(eventually([&] {
      return other->next_line(&grown, 10) ||
             read_file(log_of("other")).find("waiting for it to end") != std::string::npos;
   })) << other->out() << read_file(log_of("other")) << read_file(log_of("held"));
   const std::string write = "write " + d.descriptor + " 33554432 4096 7";
   if (!grown.empty()) {
      ASSERT_EQ(grown, "ok capacity=67108864");
      ASSERT_EQ(other->ask(write), "ok");
   }

   // The held grow is refused.
   int fd = -1;
   ASSERT_TRUE(eventually([&] {
      fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0;
   }));
   EXPECT_EQ(::write(fd, "r", 1), 1);
   close(fd);
   std::string refused;
   ASSERT_TRUE(held->next_line(&refused, 30000)) << held->err();
   EXPECT_EQ(refused.rfind("error: grow failed with status 5", 0), 0u) << refused;
   if (grown.empty()) {
      ASSERT_TRUE(other->next_line(&grown, 30000)) << other->err();
      ASSERT_EQ(grown, "ok capacity=67108864");
      ASSERT_EQ(other->ask(write), "ok");
   }
   quit(*held);
   quit(*other);

   EXPECT_NE(read_file(d.descriptor).find("RW 131072 FLAT"), std::string::npos);
   struct stat st = {};
   ASSERT_EQ(stat(d.flat.c_str(), &st), 0);
   ASSERT_EQ(st.st_size, 64 << 20);
   EXPECT_TRUE(data(d).substr(32 << 20, 4096) == pattern(7, 32 << 20, 4096));
}

// A vmx reads the disk's descriptor when it makes the handle, before its
// hold.  Another process that attaches the disk in between adopts it (adds
// ddb.uuid) and lets it go.  The vmx then holds the disk as it read it,
// without the uuid: finding no sidecars it attaches again and adopts a uuid
// of its own over the other's; finding the other's sidecars it opens the
// disk without a uuid, and its grow writes the descriptor back without one.
// Either way the uuid the sidecars and the CG name is gone.
TEST_F(VmxDiskHold, AStartUpSeesTheDescriptorAsItIsOnceItHoldsTheDisk)
{
   for (const bool sidecars : {false, true}) {
      SCOPED_TRACE(sidecars ? "the other's sidecars found" : "no sidecars found");
      const std::string name = sidecars ? "s" : "n";
      const DiskFiles d = make_disk(name, 1 << 20);
      auto late = run({"--library", kOpLogFilter, "--log", log_of("late" + name), "--commands",
                       "-", d.descriptor},
                      paused_before_hold());
      std::string line;
      ASSERT_TRUE(late->next_line(&line, kReadyMs)) << late->err();
      ASSERT_EQ(line, "vmx-test: holding");

      auto other = vm("other" + name, {});
      ASSERT_EQ(other->ask("attach " + d.descriptor), "ok");
      quit(*other);
      if (sidecars) {
         write_file(d.descriptor + "-sidecar1", "");  // as the filter's attach makes them
      }
      const std::string adopted = read_file(d.descriptor);
      ASSERT_NE(adopted.find("ddb.uuid = \""), std::string::npos);

      ASSERT_EQ(late->ask(""), "vmx: ready") << late->err();
      EXPECT_EQ(late->ask("grow " + d.descriptor + " 2m"), "ok capacity=2097152");
      const std::string grown = read_file(d.descriptor);
      const size_t at = grown.find("ddb.uuid = \"");
      ASSERT_NE(at, std::string::npos) << grown;
      EXPECT_EQ(grown.substr(at), adopted.substr(adopted.find("ddb.uuid = \"")));
      quit(*late);
   }
}

} // namespace
} // namespace zutest
