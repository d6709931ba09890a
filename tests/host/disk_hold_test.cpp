// A host holds the disks it has open: another holder of a disk's flat file
// keeps the host's open, attach and detach of it from the filter, with the
// reason; every handle of the holding process opens the disk, and the hold
// goes with the close or the handle.  The other holder here is a lock the test
// takes on the flat file through a description of its own, as another
// process's host would (vmx's and the end-to-end tests run real processes).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/support/files.h"
#include "tests/support/temp_root.h"

namespace {

// The filter's operations the host let through.
struct Calls {
   int attach = 0;
   int open = 0;
   int close = 0;
   int detach = 0;
};
Calls g_calls;
// Run inside the filter's attach, when set: a test's moment in the middle of it.
std::function<void()> g_in_attach;
// What the filter's open answers.
VMIOF_Status g_open_status = VMIOF_SUCCESS;

VMIOF_Status on_attach(VMIOF_DiskHandle, const VMIOF_DiskInfo *)
{
   g_calls.attach++;
   if (g_in_attach) {
      g_in_attach();
   }
   return VMIOF_SUCCESS;
}

VMIOF_Status on_open(VMIOF_DiskHandle, const VMIOF_DiskInfo *)
{
   g_calls.open++;
   return g_open_status;
}

VMIOF_Status on_close(VMIOF_DiskHandle)
{
   g_calls.close++;
   return VMIOF_SUCCESS;
}

VMIOF_Status on_detach(VMIOF_DiskHandle, const VMIOF_DiskDetachInfo *)
{
   g_calls.detach++;
   return VMIOF_SUCCESS;
}

const VMIOF_DiskOps kOps = [] {
   VMIOF_DiskOps ops = {};
   ops.attach = on_attach;
   ops.open = on_open;
   ops.close = on_close;
   ops.detach = on_detach;
   return ops;
}();
const VMIOF_DiskFilterClass kFilter = {"counter", "ZUV", "1", "replication", &kOps};

// A lock on the whole flat file through a description of its own: another
// process's hold as this process sees it.
class OtherHolder {
public:
   explicit OtherHolder(const std::string &flat) : fd_(open(flat.c_str(), O_RDWR | O_CLOEXEC)) {}
   ~OtherHolder()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   OtherHolder(const OtherHolder &) = delete;
   OtherHolder &operator=(const OtherHolder &) = delete;

   // F_WRLCK, F_RDLCK or F_UNLCK; false when it conflicts with the host's hold.
   bool lock(short type) { return call(F_OFD_SETLK, &type); }
   // The type of a lock in the way of a write lock (F_UNLCK: none): what
   // the process's holds look like from outside.
   short in_the_way()
   {
      short type = F_WRLCK;
      return call(F_OFD_GETLK, &type) ? type : -1;
   }

private:
   bool call(int cmd, short *type)
   {
      struct flock fl = {};
      fl.l_type = *type;
      fl.l_whence = SEEK_SET;
      const bool ok = fcntl(fd_, cmd, &fl) == 0;
      *type = fl.l_type;
      return ok;
   }
   int fd_;
};

class DiskHold : public ::testing::Test {
protected:
   void SetUp() override
   {
      g_calls = Calls{};
      g_in_attach = nullptr;
      g_open_status = VMIOF_SUCCESS;
      path_ = root_.path() + "/disk.vmdk";
      disk_ = new_handle();
      ASSERT_NE(disk_, nullptr);
      other_ = std::make_unique<OtherHolder>(vmiofHostDiskDataPath(disk_));
   }
   void TearDown() override
   {
      for (VMIOF_DiskHandle d : handles_) {
         vmiofHostDiskFree(d);
      }
   }

   VMIOF_DiskHandle new_handle()
   {
      VMIOF_DiskHandle d = nullptr;
      EXPECT_EQ(vmiofHostDiskNew(path_.c_str(), 1 << 20, nullptr, &d), VMIOF_SUCCESS);
      if (d != nullptr) {
         vmiofHostDiskSetFilter(d, &kFilter);
         handles_.push_back(d);
      }
      return d;
   }

   void free_handle(VMIOF_DiskHandle d)
   {
      std::erase(handles_, d);
      vmiofHostDiskFree(d);
   }

   zutest::TempRoot root_;
   std::string path_;
   VMIOF_DiskHandle disk_ = nullptr;
   std::vector<VMIOF_DiskHandle> handles_;
   std::unique_ptr<OtherHolder> other_;
};

// What another holder lets through: nothing beside a write lock; beside a
// read lock, shared opens only (attach and detach change the sidecars of a
// disk the other holder may have open, and always hold it exclusively).  A
// refused call never reaches the filter and says why.
TEST_F(DiskHold, AnotherHoldersDiskIsRefusedBeforeTheFilterWithTheReason)
{
   const std::string held = "another process holds " + path_ + " open";
   const std::string not_shared = held + ", not shared";
   struct Case {
      short other;         // the other holder's lock
      const char *call;
      uint8_t flags;
      std::string why;     // "": let through
   };
   const Case cases[] = {
      {F_WRLCK, "open", 0, held},
      {F_WRLCK, "open", VMIOF_OPEN_SHARED, not_shared},
      {F_WRLCK, "open", VMIOF_OPEN_READ_ONLY | VMIOF_OPEN_NO_IO, held},
      {F_WRLCK, "attach", 0, held},
      {F_WRLCK, "attach", VMIOF_OPEN_SHARED, held},
      {F_WRLCK, "detach", 0, held},
      {F_RDLCK, "open", 0, held},
      {F_RDLCK, "open", VMIOF_OPEN_SHARED, ""},
      {F_RDLCK, "attach", 0, held},
      {F_RDLCK, "attach", VMIOF_OPEN_SHARED, held},
      {F_RDLCK, "detach", 0, held},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.other == F_WRLCK ? "write" : "read") + " lock, " + c.call +
                   " flags " + std::to_string(c.flags));
      ASSERT_TRUE(other_->lock(c.other));
      g_calls = Calls{};
      const std::string call = c.call;
      const VMIOF_Status st = call == "open"     ? vmiofHostOpOpen(disk_, c.flags)
                              : call == "attach" ? vmiofHostOpAttach(disk_, c.flags)
                                                 : vmiofHostOpDetach(disk_, nullptr);
      EXPECT_EQ(st, c.why.empty() ? VMIOF_SUCCESS : EWOULDBLOCK);
      EXPECT_EQ(vmiofHostOpWhy(), c.why);
      EXPECT_EQ(g_calls.open + g_calls.attach + g_calls.detach, c.why.empty() ? 1 : 0);
      if (call == "open" && c.why.empty()) {
         EXPECT_EQ(vmiofHostOpClose(disk_), VMIOF_SUCCESS);
      }
      ASSERT_TRUE(other_->lock(F_UNLCK));
   }
   // Once the other holder has gone, the disk opens.
   EXPECT_EQ(vmiofHostOpOpen(disk_, 0), VMIOF_SUCCESS);
   EXPECT_STREQ(vmiofHostOpWhy(), "");
}

// The holding process is one host: a disk one handle holds opens, attaches
// and detaches through any handle of the process, also opened again on the
// same handle; the process holds it until the last of its holds goes with a
// close or with the handle.
TEST_F(DiskHold, EveryHandleOfTheHoldingProcessUsesTheDiskUntilItsLastHoldGoes)
{
   VMIOF_DiskHandle second = new_handle();
   ASSERT_NE(second, nullptr);
   EXPECT_EQ(vmiofHostOpAttach(disk_, 0), VMIOF_SUCCESS);
   EXPECT_EQ(other_->in_the_way(), F_UNLCK);  // attach holds for the call only
   EXPECT_EQ(vmiofHostOpOpen(disk_, 0), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostOpOpen(disk_, 0), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostOpOpen(second, VMIOF_OPEN_SHARED), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostOpDetach(second, nullptr), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostOpAttach(second, 0), VMIOF_SUCCESS);
   EXPECT_EQ(g_calls.open, 3);
   EXPECT_EQ(g_calls.attach, 2);
   EXPECT_EQ(g_calls.detach, 1);
   EXPECT_EQ(other_->in_the_way(), F_WRLCK);

   // The exclusive hold goes with the last close of its handle; the shared
   // one stays.
   EXPECT_EQ(vmiofHostOpClose(disk_), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostOpClose(disk_), VMIOF_SUCCESS);
   EXPECT_EQ(other_->in_the_way(), F_RDLCK);
   EXPECT_FALSE(other_->lock(F_WRLCK));
   EXPECT_TRUE(other_->lock(F_RDLCK));
   EXPECT_TRUE(other_->lock(F_UNLCK));
   // Opened again after its close: exclusive again.
   EXPECT_EQ(vmiofHostOpOpen(disk_, 0), VMIOF_SUCCESS);
   EXPECT_EQ(other_->in_the_way(), F_WRLCK);
   // Freed without a close, the handle's hold goes too.
   free_handle(disk_);
   EXPECT_EQ(other_->in_the_way(), F_RDLCK);
   free_handle(second);
   EXPECT_EQ(other_->in_the_way(), F_UNLCK);
   EXPECT_TRUE(other_->lock(F_WRLCK));
}

// An open holds the disk as long as the filter has it open through the
// handle: until the handle's last close, whatever else the handle does
// meanwhile.
TEST_F(DiskHold, AnOpenHoldsTheDiskUntilItsHandlesLastClose)
{
   // Opened twice and closed once: the filter still has it open.
   ASSERT_EQ(vmiofHostOpOpen(disk_, 0), VMIOF_SUCCESS);
   ASSERT_EQ(vmiofHostOpOpen(disk_, 0), VMIOF_SUCCESS);
   ASSERT_EQ(vmiofHostOpClose(disk_), VMIOF_SUCCESS);
   EXPECT_EQ(g_calls.open - g_calls.close, 1);
   EXPECT_EQ(other_->in_the_way(), F_WRLCK);
   ASSERT_EQ(vmiofHostOpClose(disk_), VMIOF_SUCCESS);
   EXPECT_EQ(other_->in_the_way(), F_UNLCK);

   // Opened on one thread while an attach of the handle runs on another: the
   // attach's end leaves the open's hold.
   std::promise<void> attaching;
   std::promise<void> opened;
   std::shared_future<void> opened_f = opened.get_future().share();
   g_in_attach = [&attaching, opened_f] {
      attaching.set_value();
      opened_f.wait_for(std::chrono::seconds(30));
   };
   VMIOF_Status attached = -1;
   std::thread attach([this, &attached] { attached = vmiofHostOpAttach(disk_, 0); });
   const bool in_attach =
      attaching.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
   EXPECT_TRUE(in_attach);
   EXPECT_EQ(vmiofHostOpOpen(disk_, 0), VMIOF_SUCCESS);
   opened.set_value();
   attach.join();
   EXPECT_EQ(attached, VMIOF_SUCCESS);
   EXPECT_EQ(other_->in_the_way(), F_WRLCK);
   EXPECT_FALSE(other_->lock(F_RDLCK));
   EXPECT_EQ(vmiofHostOpClose(disk_), VMIOF_SUCCESS);
   EXPECT_EQ(other_->in_the_way(), F_UNLCK);
}

// A caller's hold keeps the disk from before its attach to after its open,
// where neither call holds it, and goes with its give-back or the handle.
TEST_F(DiskHold, ACallersHoldKeepsTheDiskAcrossItsCalls)
{
   // Refused beside another holder, with the reason, holding nothing.
   ASSERT_TRUE(other_->lock(F_RDLCK));
   EXPECT_EQ(vmiofHostDiskHold(disk_), EWOULDBLOCK);
   EXPECT_EQ(vmiofHostOpWhy(), "another process holds " + path_ + " open");
   ASSERT_TRUE(other_->lock(F_UNLCK));
   EXPECT_EQ(other_->in_the_way(), F_UNLCK);

   ASSERT_EQ(vmiofHostDiskHold(disk_), VMIOF_SUCCESS);
   EXPECT_STREQ(vmiofHostOpWhy(), "");
   EXPECT_EQ(other_->in_the_way(), F_WRLCK);
   ASSERT_EQ(vmiofHostOpAttach(disk_, 0), VMIOF_SUCCESS);
   EXPECT_EQ(other_->in_the_way(), F_WRLCK);
   ASSERT_EQ(vmiofHostOpOpen(disk_, VMIOF_OPEN_SHARED), VMIOF_SUCCESS);
   vmiofHostDiskUnhold(disk_);
   EXPECT_EQ(other_->in_the_way(), F_RDLCK);  // the open's, shared
   vmiofHostDiskUnhold(disk_);                // none left
   EXPECT_EQ(other_->in_the_way(), F_RDLCK);
   ASSERT_EQ(vmiofHostOpClose(disk_), VMIOF_SUCCESS);
   EXPECT_EQ(other_->in_the_way(), F_UNLCK);

   VMIOF_DiskHandle second = new_handle();
   ASSERT_NE(second, nullptr);
   ASSERT_EQ(vmiofHostDiskHold(second), VMIOF_SUCCESS);
   ASSERT_EQ(vmiofHostDiskHold(second), VMIOF_SUCCESS);
   free_handle(second);
   EXPECT_EQ(other_->in_the_way(), F_UNLCK);
}

// A disk whose extent is read-only is held as any other: exclusively by an
// open without the Shared flag and by attach and detach, whose sidecars are
// written all the same; whichever handle of the process came first.
TEST_F(DiskHold, AReadOnlyExtentIsHeldExclusivelyAllTheSame)
{
   std::string text = zutest::read_file(path_);
   text.replace(text.find("RW "), 2, "RDONLY");
   zutest::write_file(path_, text);
   VMIOF_DiskHandle ro = new_handle();
   ASSERT_NE(ro, nullptr);

   ASSERT_EQ(vmiofHostOpOpen(ro, VMIOF_OPEN_SHARED), VMIOF_SUCCESS);
   EXPECT_EQ(other_->in_the_way(), F_RDLCK);
   EXPECT_EQ(vmiofHostOpOpen(ro, 0), VMIOF_SUCCESS);  // the first open's hold
   EXPECT_EQ(vmiofHostOpOpen(disk_, 0), VMIOF_SUCCESS);
   EXPECT_EQ(other_->in_the_way(), F_WRLCK);
   EXPECT_EQ(vmiofHostOpClose(disk_), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostOpClose(ro), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostOpClose(ro), VMIOF_SUCCESS);
   EXPECT_EQ(other_->in_the_way(), F_UNLCK);

   free_handle(disk_);
   ASSERT_EQ(vmiofHostOpOpen(ro, 0), VMIOF_SUCCESS);
   EXPECT_EQ(other_->in_the_way(), F_WRLCK);
   EXPECT_FALSE(other_->lock(F_RDLCK));
   EXPECT_EQ(vmiofHostOpClose(ro), VMIOF_SUCCESS);

   // Beside another process's shared hold: refused.
   ASSERT_TRUE(other_->lock(F_RDLCK));
   EXPECT_EQ(vmiofHostOpOpen(ro, 0), EWOULDBLOCK);
   EXPECT_EQ(vmiofHostOpAttach(ro, 0), EWOULDBLOCK);
   EXPECT_EQ(vmiofHostOpDetach(ro, nullptr), EWOULDBLOCK);
   EXPECT_EQ(g_calls.open, 4);
   EXPECT_EQ(g_calls.attach + g_calls.detach, 0);
}

// A hold the process cannot widen keeps what it had: with the other holder
// sharing the disk, the process's shared hold stays shared when one of its
// handles asks for it exclusively (an open through another handle, an attach
// or a detach through the very handle that has it open shared) and is
// refused before the filter.
TEST_F(DiskHold, ARefusedExclusiveCallLeavesTheProcesssSharedHold)
{
   VMIOF_DiskHandle second = new_handle();
   ASSERT_NE(second, nullptr);
   ASSERT_EQ(vmiofHostOpOpen(disk_, VMIOF_OPEN_SHARED), VMIOF_SUCCESS);
   ASSERT_TRUE(other_->lock(F_RDLCK));
   const std::string held = "another process holds " + path_ + " open";
   struct Case {
      const char *call;
      VMIOF_DiskHandle handle;
   };
   const Case cases[] = {
      {"open", second},
      {"attach", disk_},
      {"attach shared", disk_},
      {"detach", disk_},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.call);
      g_calls = Calls{};
      const std::string call = c.call;
      const VMIOF_Status st = call == "open"     ? vmiofHostOpOpen(c.handle, 0)
                              : call == "attach" ? vmiofHostOpAttach(c.handle, 0)
                              : call == "detach" ? vmiofHostOpDetach(c.handle, nullptr)
                                                 : vmiofHostOpAttach(c.handle, VMIOF_OPEN_SHARED);
      EXPECT_EQ(st, EWOULDBLOCK);
      EXPECT_EQ(vmiofHostOpWhy(), held);
      EXPECT_EQ(g_calls.open + g_calls.attach + g_calls.detach, 0);
      EXPECT_EQ(other_->in_the_way(), F_RDLCK);
   }
   ASSERT_TRUE(other_->lock(F_UNLCK));
   EXPECT_EQ(other_->in_the_way(), F_RDLCK);
   EXPECT_FALSE(other_->lock(F_WRLCK));
   // Alone again, the process attaches the disk it has open shared, holding
   // it exclusively only for the call.
   EXPECT_EQ(vmiofHostOpAttach(disk_, 0), VMIOF_SUCCESS);
   EXPECT_EQ(other_->in_the_way(), F_RDLCK);
}

// An open the filter refuses counts for nothing: the process holds the disk
// afterwards as it did before, whether the refused open was the handle's
// first or a further one, and whichever handle made it.
TEST_F(DiskHold, AnOpenTheFilterRefusesLeavesTheHoldAsItWas)
{
   VMIOF_DiskHandle second = new_handle();
   ASSERT_NE(second, nullptr);
   struct Case {
      const char *name;
      bool open_first;           // disk_ opened shared before the refused open
      VMIOF_DiskHandle refused;  // the handle of the refused open
      uint8_t flags;             // its flags
   };
   const Case cases[] = {
      {"first open", false, disk_, 0},
      {"first open, shared", false, disk_, VMIOF_OPEN_SHARED},
      {"further open of the handle", true, disk_, 0},
      {"exclusive open through another handle", true, second, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      if (c.open_first) {
         ASSERT_EQ(vmiofHostOpOpen(disk_, VMIOF_OPEN_SHARED), VMIOF_SUCCESS);
      }
      const short before = other_->in_the_way();
      g_calls = Calls{};
      g_open_status = VMIOF_NO_MEMORY;
      EXPECT_EQ(vmiofHostOpOpen(c.refused, c.flags), VMIOF_NO_MEMORY);
      g_open_status = VMIOF_SUCCESS;
      EXPECT_EQ(g_calls.open, 1);
      EXPECT_STREQ(vmiofHostOpWhy(), "");
      EXPECT_EQ(other_->in_the_way(), before);
      if (c.open_first) {
         // The one open that counts goes with one close.
         ASSERT_EQ(vmiofHostOpClose(disk_), VMIOF_SUCCESS);
      }
      // Another process takes the disk, and gives it back.
      EXPECT_EQ(other_->in_the_way(), F_UNLCK);
      EXPECT_TRUE(other_->lock(F_WRLCK));
      EXPECT_TRUE(other_->lock(F_UNLCK));
   }
}

} // namespace
