// The host's grow of a disk and its abort and reset of the guest I/Os in
// flight, against a filter of the test's own that holds every write.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/guest_io.h"
#include "tests/support/temp_root.h"

namespace {

using zutest::eventually;

// One mebibyte, the unit for disk sizes. 8 MiB is 16384 sectors of 512 bytes.
constexpr uint64_t kMiB = 1ull << 20;

// The holding filter: every write waits in `held` until the test continues
// it or the host aborts or resets it.
struct Holder {
   // `mu` guards `held`, which the host's I/O path and the test thread both touch.
   std::mutex mu;
   std::vector<VMIOF_DiskIO *> held;
   // The grow callback fills these three fields so a test can see what the host had done before it
   // asked the filter.
   uint64_t grow_capacity = 0;
   uint64_t disk_capacity_at_grow = 0;
   uint64_t flat_size_at_grow = 0;
   // The path of the disk's data file, set in SetUp, which the grow callback measures with stat.
   std::string flat;
   // The status the grow callback returns, so a test can make the filter refuse a grow.
   VMIOF_Status grow_result = VMIOF_SUCCESS;
   // The number of abortIO calls, counting ones for I/Os the filter no longer holds.
   int aborts = 0;
};
// A single global because the filter's callbacks get only the disk handle and the I/O, not a
// context of the test's own. SetUp resets it for each test.
Holder g_holder;

// Reads pass straight through with SUCCESS. Writes are queued and answered with VMIOF_ASYNC, so
// they stay outstanding until the test continues them or the host aborts or resets them.
VMIOF_Status hold(VMIOF_DiskHandle, VMIOF_DiskIO *io)
{
   if ((io->flags & VMIOF_IO_WRITE) == 0) {
      return VMIOF_SUCCESS;
   }
   std::lock_guard<std::mutex> lock(g_holder.mu);
   g_holder.held.push_back(io);
   return VMIOF_ASYNC;
}

// An I/O still held is removed, completed as aborted, and VMIOF_IO_ABORTED is returned. An I/O the
// filter has already let go gets a different status, which tells the host it was not aborted here.
VMIOF_Status abort_io(VMIOF_DiskHandle disk, VMIOF_DiskIO *io)
{
   std::lock_guard<std::mutex> lock(g_holder.mu);
   g_holder.aborts++;
   for (auto it = g_holder.held.begin(); it != g_holder.held.end(); ++it) {
      if (*it == io) {
         g_holder.held.erase(it);
         VMIOF_DiskIOComplete(disk, io, VMIOF_IO_ABORTED);
         return VMIOF_IO_ABORTED;
      }
   }
   return 11;
}

// Only held writes whose resetId matches are completed as aborted and dropped. Writes with another
// id stay held.
void reset_ios(VMIOF_DiskHandle disk, uint64_t id)
{
   std::lock_guard<std::mutex> lock(g_holder.mu);
   for (auto it = g_holder.held.begin(); it != g_holder.held.end();) {
      if ((*it)->resetId == id) {
         VMIOF_DiskIOComplete(disk, *it, VMIOF_IO_ABORTED);
         it = g_holder.held.erase(it);
      } else {
         ++it;
      }
   }
}

// The callback records the new capacity, the capacity the guest still sees and the data file's
// current length (0 if stat fails). This lets a test check the order: file extended, then filter
// asked, then size taken.
VMIOF_Status grow(VMIOF_DiskHandle disk, const VMIOF_DiskGrowInfo *info)
{
   g_holder.grow_capacity = info->newCapacity;
   g_holder.disk_capacity_at_grow = vmiofHostDiskCapacity(disk);
   struct stat st = {};
   g_holder.flat_size_at_grow = stat(g_holder.flat.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
   return g_holder.grow_result;
}

// Built in a lambda so every slot left unset stays zeroed.
const VMIOF_DiskOps kOps = [] {
   VMIOF_DiskOps ops = {};
   ops.startIO = hold;
   ops.abortIO = abort_io;
   ops.resetIOs = reset_ios;
   ops.grow = grow;
   return ops;
}();
// The filter class is "replication", matching the class the plug-in tests expect of a filter.
const VMIOF_DiskFilterClass kFilter = {"holder", "ZUV", "1", "replication", &kOps};

using Guest = zutest::GuestIo;

class HostInFlight : public ::testing::Test {
protected:
   // The holder outlives each test, so its queue, result and abort count are cleared before a new
   // 4 MiB disk is made and the filter is attached.
   void SetUp() override
   {
      {
         std::lock_guard<std::mutex> lock(g_holder.mu);
         g_holder.held.clear();
      }
      g_holder.grow_result = VMIOF_SUCCESS;
      g_holder.aborts = 0;
      path_ = root_.path() + "/disk.vmdk";
      ASSERT_EQ(vmiofHostDiskNew(path_.c_str(), 4 * kMiB, nullptr, &disk_), VMIOF_SUCCESS);
      g_holder.flat = vmiofHostDiskDataPath(disk_);
      vmiofHostDiskSetFilter(disk_, &kFilter);
   }
   // Writes still held are taken out under the lock and continued outside it, so none is left
   // pending when the disk is freed.
   void TearDown() override
   {
      std::vector<VMIOF_DiskIO *> left;
      {
         std::lock_guard<std::mutex> lock(g_holder.mu);
         left.swap(g_holder.held);
      }
      for (VMIOF_DiskIO *io : left) {
         VMIOF_DiskIOContinue(disk_, io);
      }
      vmiofHostDiskFree(disk_);
   }

   // A deque keeps earlier elements in place on emplace_back, so the Guest references tests keep
   // stay valid as more writes start.
   Guest &write(uint64_t offset, uint64_t reset_id = 0)
   {
      Guest &g = guests_.emplace_back();
      EXPECT_EQ(g.start(disk_, offset, 0x61, reset_id), VMIOF_SUCCESS);
      return g;
   }

   size_t held()
   {
      std::lock_guard<std::mutex> lock(g_holder.mu);
      return g_holder.held.size();
   }

   zutest::TempRoot root_;
   std::string path_;
   VMIOF_DiskHandle disk_ = nullptr;
   std::deque<Guest> guests_;
};

TEST_F(HostInFlight, GrowExtendsTheFileThenAsksTheFilterThenTakesTheNewSize)
{
   // Growing from 4 to 8 MiB: the filter must see the new size requested, the old capacity for the
   // guest, and a data file already 8 MiB long.
   EXPECT_EQ(vmiofHostDiskGrow(disk_, 8 * kMiB, nullptr), VMIOF_SUCCESS);
   EXPECT_EQ(g_holder.grow_capacity, 8 * kMiB);
   EXPECT_EQ(g_holder.disk_capacity_at_grow, 4 * kMiB);  // not yet the guest's
   EXPECT_EQ(g_holder.flat_size_at_grow, 8 * kMiB);
   EXPECT_EQ(vmiofHostDiskCapacity(disk_), 8 * kMiB);
   // 8 MiB is 16384 sectors of 512 bytes, so the rewritten descriptor's extent line reads "RW
   // 16384 FLAT".
   EXPECT_NE(zutest::read_file(path_).find("RW 16384 FLAT"), std::string::npos);

   // The filter refuses: the disk stays as it was for the guest.
   g_holder.grow_result = 28;
   // The filter's own status is passed back unchanged.
   EXPECT_EQ(vmiofHostDiskGrow(disk_, 16 * kMiB, nullptr), 28);
   EXPECT_EQ(vmiofHostDiskCapacity(disk_), 8 * kMiB);
   EXPECT_NE(zutest::read_file(path_).find("RW 16384 FLAT"), std::string::npos);
   VMIOF_DiskHandle again = nullptr;
   // A new handle with capacity 0 reads the size back from the descriptor, which shows the refused
   // grow left the file on disk at 8 MiB.
   ASSERT_EQ(vmiofHostDiskNew(path_.c_str(), 0, nullptr, &again), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostDiskCapacity(again), 8 * kMiB);
   vmiofHostDiskFree(again);

   // Not larger, or not whole sectors.
   for (uint64_t bad : {8 * kMiB, 4 * kMiB, 8 * kMiB + 100}) {
      EXPECT_EQ(vmiofHostDiskGrow(disk_, bad, nullptr), VMIOF_BAD_PARAM) << bad;
   }
}

// Whatever fails in a grow, the disk keeps its size: the flat file is given
// back its length (a refusal of a grow to 2 TiB must not leave 2 TiB behind),
// the descriptor keeps its text, and the guest's capacity stays.
TEST_F(HostInFlight, EveryFailedGrowLeavesTheFlatFileAndTheDescriptorAsTheyWere)
{
   const uint64_t kTiB = 1ull << 40;
   // A directory created at this path makes the descriptor's rewrite fail with EEXIST, after the
   // filter has already agreed.
   const std::string blocked = path_ + ".vmiof-new";  // where the descriptor's rewrite goes first
   // The saved limit and handler are captured by reference, so `undo` restores what `arrange`
   // changed.
   struct rlimit saved_limit = {};
   void (*saved_handler)(int) = SIG_DFL;
   struct Case {
      const char *name;
      uint64_t capacity;
      std::function<void()> arrange;  // before the grow
      std::function<void()> undo;     // after it
      VMIOF_Status status;
   };
   const Case cases[] = {
      {"not larger", 4 * kMiB, nullptr, nullptr, VMIOF_BAD_PARAM},
      {"not whole sectors", 8 * kMiB + 100, nullptr, nullptr, VMIOF_BAD_PARAM},
      {"the filter refuses", 64 * kMiB, [] { g_holder.grow_result = VMIOF_NO_MEMORY; },
       [] { g_holder.grow_result = VMIOF_SUCCESS; }, VMIOF_NO_MEMORY},
      {"the filter refuses 2 TiB", 2 * kTiB, [] { g_holder.grow_result = VMIOF_NO_MEMORY; },
       [] { g_holder.grow_result = VMIOF_SUCCESS; }, VMIOF_NO_MEMORY},
      {"the descriptor cannot be rewritten after the filter's grow", 64 * kMiB,
       [&] { ASSERT_TRUE(std::filesystem::create_directory(blocked)); },
       [&] { std::filesystem::remove(blocked); }, EEXIST},
      {"the flat file cannot be extended", 64 * kMiB,
       [&] {
          // A file size limit below the new size, its signal ignored: the
          // extension fails with EFBIG.
          ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
          struct rlimit low = saved_limit;
          // The limit is lowered to 16 MiB, below the 64 MiB grow. Without ignoring SIGXFSZ, the
          // process would be killed instead of seeing EFBIG.
          low.rlim_cur = 16 * kMiB;
          saved_handler = signal(SIGXFSZ, SIG_IGN);
          ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
       },
       [&] {
          setrlimit(RLIMIT_FSIZE, &saved_limit);
          signal(SIGXFSZ, saved_handler);
       },
       EFBIG},
   };
   auto flat_size = [] {
      struct stat st = {};
      EXPECT_EQ(stat(g_holder.flat.c_str(), &st), 0);
      return static_cast<uint64_t>(st.st_size);
   };
   // The original descriptor text; every case must leave the file byte for byte the same.
   const std::string descriptor = zutest::read_file(path_);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      if (c.arrange) {
         c.arrange();
      }
      const VMIOF_Status st = vmiofHostDiskGrow(disk_, c.capacity, nullptr);
      if (c.undo) {
         c.undo();
      }
      EXPECT_EQ(st, c.status);
      // The data file must be shrunk back to 4 MiB, including after the 2 TiB refusal.
      EXPECT_EQ(flat_size(), 4 * kMiB);
      EXPECT_EQ(zutest::read_file(path_), descriptor);
      EXPECT_EQ(vmiofHostDiskCapacity(disk_), 4 * kMiB);
      VMIOF_DiskHandle again = nullptr;
      ASSERT_EQ(vmiofHostDiskNew(path_.c_str(), 0, nullptr, &again), VMIOF_SUCCESS);
      EXPECT_EQ(vmiofHostDiskCapacity(again), 4 * kMiB);
      vmiofHostDiskFree(again);
   }
   // Nothing stands in the way of the next grow.
   EXPECT_EQ(vmiofHostDiskGrow(disk_, 64 * kMiB, nullptr), VMIOF_SUCCESS);
   EXPECT_EQ(flat_size(), 64 * kMiB);
   EXPECT_EQ(vmiofHostDiskCapacity(disk_), 64 * kMiB);
}

TEST_F(HostInFlight, AbortAsksTheFilterForEachIoAtItAndCountsThe15s)
{
   Guest &a = write(0);
   Guest &b = write(kMiB);
   Guest &c = write(2 * kMiB);
   // All three writes are held; c is the last one pushed.
   ASSERT_EQ(held(), 3u);
   // One the filter lets go before the abort: below the filter, not asked.
   VMIOF_DiskIO *gone;
   {
      std::lock_guard<std::mutex> lock(g_holder.mu);
      gone = g_holder.held.back();
      g_holder.held.pop_back();
   }
   // The popped entry is c's I/O, so the filter has really let go of c when it is continued below.
   ASSERT_EQ(gone, c.io);
   ASSERT_EQ(VMIOF_DiskIOContinue(disk_, gone), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return c.done.load() == 1; }));

   // Starting at 99 shows the count is written, not left as it was.
   uint32_t aborted = 99;
   EXPECT_EQ(vmiofHostDiskAbortInFlight(disk_, &aborted), VMIOF_SUCCESS);
   // Only a and b are still at the filter, so two aborts are counted and the filter is asked
   // twice. The continued write c is not asked.
   EXPECT_EQ(aborted, 2u);
   EXPECT_EQ(g_holder.aborts, 2);
   for (Guest *g : {&a, &b}) {
      ASSERT_TRUE(eventually([&] { return g->done.load() == 1; }));
      EXPECT_EQ(g->status.load(), VMIOF_IO_ABORTED);
   }
   EXPECT_EQ(c.status.load(), VMIOF_SUCCESS);
   // With nothing in flight, a second abort reports 0.
   EXPECT_EQ(vmiofHostDiskAbortInFlight(disk_, &aborted), VMIOF_SUCCESS);
   EXPECT_EQ(aborted, 0u);
   EXPECT_EQ(vmiofHostDiskAbortInFlight(nullptr, &aborted), VMIOF_BAD_PARAM);
}

TEST_F(HostInFlight, ResetCountsTheIosTheFilterCompletedWith15)
{
   // Reset ids are 7, 8 and 7, so resetting 7 should abort a and c only.
   Guest &a = write(0, 7);
   Guest &b = write(kMiB, 8);
   Guest &c = write(2 * kMiB, 7);
   ASSERT_EQ(held(), 3u);
   uint32_t aborted = 0;
   EXPECT_EQ(vmiofHostDiskResetInFlight(disk_, 7, &aborted), VMIOF_SUCCESS);
   EXPECT_EQ(aborted, 2u);
   for (Guest *g : {&a, &c}) {
      ASSERT_TRUE(eventually([&] { return g->done.load() == 1; }));
      EXPECT_EQ(g->status.load(), VMIOF_IO_ABORTED);
   }
   // b, with reset id 8, is still held and unfinished. TearDown continues it.
   EXPECT_EQ(b.done.load(), 0);
   EXPECT_EQ(held(), 1u);
   // No I/O carries reset id 9, so nothing is aborted.
   EXPECT_EQ(vmiofHostDiskResetInFlight(disk_, 9, &aborted), VMIOF_SUCCESS);
   EXPECT_EQ(aborted, 0u);
}

} // namespace
