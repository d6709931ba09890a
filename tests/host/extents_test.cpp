// Used extents: the data islands of a disk's sparse flat file, ending with 8.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

class Extents : public ::testing::Test {
protected:
   void SetUp() override
   {
      path_ = root_.path() + "/disk.vmdk";
      ASSERT_EQ(vmiofHostDiskNew(path_.c_str(), 16 * kMiB, nullptr, &disk_), VMIOF_SUCCESS);
      fd_ = open(vmiofHostDiskDataPath(disk_), O_RDWR);
      ASSERT_GE(fd_, 0);
      // A file system without holes reports the whole file as data.
      if (lseek(fd_, 0, SEEK_DATA) >= 0) {
         GTEST_SKIP() << "the file system under /tmp does not keep holes";
      }
      ASSERT_EQ(VMIOF_HeapCreate(64 * 1024, &heap_), VMIOF_SUCCESS);
   }
   void TearDown() override
   {
      if (disk_ != nullptr) {
         vmiofHostDiskFree(disk_);
      }
      VMIOF_HeapDestroy(heap_);
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   void put(uint64_t off, size_t n)
   {
      std::vector<char> b(n, 'x');
      ASSERT_EQ(pwrite(fd_, b.data(), n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
   }
   // Every extent from 0 on, and the status that ended the walk.
   std::vector<std::pair<uint64_t, uint64_t>> walk(VMIOF_Status *end)
   {
      std::vector<std::pair<uint64_t, uint64_t>> out;
      VMIOF_DiskScanHandle scan = nullptr;
      EXPECT_EQ(VMIOF_DiskScanBegin(disk_, heap_, &scan), VMIOF_SUCCESS);
      uint64_t off = 0;
      for (;;) {
         uint64_t len = 0;
         *end = VMIOF_DiskExtentGetUsed(scan, &off, &len);
         if (*end != VMIOF_SUCCESS || out.size() > 16) {
            break;
         }
         out.emplace_back(off, len);
         off += len;
      }
      EXPECT_EQ(VMIOF_DiskScanEnd(scan), VMIOF_SUCCESS);
      return out;
   }

   zutest::TempRoot root_;
   std::string path_;
   int fd_ = -1;
   VMIOF_HeapHandle heap_ = nullptr;
   VMIOF_DiskHandle disk_ = nullptr;
};

TEST_F(Extents, TwoDataIslandsThenNothingLeft)
{
   put(1 * kMiB, 64 * 1024);
   put(8 * kMiB + 4096, 100 * 1024);
   VMIOF_Status end = -1;
   const auto ext = walk(&end);
   EXPECT_EQ(end, VMIOF_NOT_FOUND);
   ASSERT_EQ(ext.size(), 2u);
   // Block granularity may widen an island, never move it off its data.
   EXPECT_LE(ext[0].first, 1 * kMiB);
   EXPECT_GE(ext[0].first + ext[0].second, 1 * kMiB + 64 * 1024);
   EXPECT_LT(ext[0].first + ext[0].second, 8 * kMiB);
   EXPECT_LE(ext[1].first, 8 * kMiB + 4096);
   EXPECT_GE(ext[1].first + ext[1].second, 8 * kMiB + 4096 + 100 * 1024);
   EXPECT_LE(ext[1].first + ext[1].second, 16 * kMiB);
}

TEST_F(Extents, DataBeyondTheCapacityIsNotUsedAndIslandsAreCutAtIt)
{
   put(2 * kMiB - 8192, 16384);  // straddles the 2 MiB capacity
   put(12 * kMiB, 4096);         // wholly beyond it
   ASSERT_EQ(vmiofHostDiskSetCapacity(disk_, 2 * kMiB), VMIOF_SUCCESS);
   VMIOF_Status end = -1;
   const auto ext = walk(&end);
   EXPECT_EQ(end, VMIOF_NOT_FOUND);
   ASSERT_EQ(ext.size(), 1u);
   EXPECT_EQ(ext[0].first + ext[0].second, 2 * kMiB);
}

TEST_F(Extents, AnEmptyDiskAndOffsetsAtTheEndHaveNothing)
{
   VMIOF_Status end = -1;
   EXPECT_TRUE(walk(&end).empty());
   EXPECT_EQ(end, VMIOF_NOT_FOUND);

   put(0, 4096);
   VMIOF_DiskScanHandle scan = nullptr;
   ASSERT_EQ(VMIOF_DiskScanBegin(disk_, heap_, &scan), VMIOF_SUCCESS);
   uint64_t off = 16 * kMiB;
   uint64_t len = 0;
   EXPECT_EQ(VMIOF_DiskExtentGetUsed(scan, &off, &len), VMIOF_NOT_FOUND);
   off = UINT64_MAX;
   EXPECT_EQ(VMIOF_DiskExtentGetUsed(scan, &off, &len), VMIOF_NOT_FOUND);
   EXPECT_EQ(VMIOF_DiskScanEnd(scan), VMIOF_SUCCESS);
}

TEST_F(Extents, ScanTakesItsRecordFromTheGivenHeap)
{
   VMIOF_HeapHandle tiny = nullptr;
   ASSERT_EQ(VMIOF_HeapCreate(VMIOF_HEAP_FIXED_OVERHEAD, &tiny), VMIOF_SUCCESS);
   VMIOF_DiskScanHandle scan = nullptr;
   EXPECT_EQ(VMIOF_DiskScanBegin(disk_, tiny, &scan), VMIOF_NO_MEMORY);
   VMIOF_HeapDestroy(tiny);
}

// A host slow to scan a disk, on the test's command: a scan of a held disk
// waits at its start for the next release; a release lets only the scans
// then waiting go on, and the end of the hold lets every one go on.
TEST(ScanHold, AScanOfAHeldDiskWaitsForTheNextRelease)
{
   zutest::LogCapture log;
   zutest::TempRoot root;
   const std::string path = root.path() + "/held.vmdk";
   VMIOF_DiskHandle disk = nullptr;
   ASSERT_EQ(vmiofHostDiskNew(path.c_str(), 16 * kMiB, nullptr, &disk), VMIOF_SUCCESS);
   VMIOF_HeapHandle heap = nullptr;
   ASSERT_EQ(VMIOF_HeapCreate(64 * 1024, &heap), VMIOF_SUCCESS);
   std::atomic<int> begun{0};
   auto scan = [&] {
      VMIOF_DiskScanHandle s = nullptr;
      EXPECT_EQ(VMIOF_DiskScanBegin(disk, heap, &s), VMIOF_SUCCESS);
      begun++;
      EXPECT_EQ(VMIOF_DiskScanEnd(s), VMIOF_SUCCESS);
   };
   const std::string held = "vmiof: extent scan of " + path + " held";
   auto waiting = [&](size_t n) {
      return zutest::eventually([&] { return log.matching(held).size() == n; });
   };

   vmiofHostDiskScanHold(path.c_str(), 1);
   std::thread first(scan);
   ASSERT_TRUE(waiting(1));
   EXPECT_EQ(begun.load(), 0);
   vmiofHostDiskScanRelease(path.c_str());
   first.join();
   EXPECT_EQ(begun.load(), 1);

   // The next scan waits for a release of its own; the end of the hold is one.
   std::thread second(scan);
   ASSERT_TRUE(waiting(2));
   EXPECT_EQ(begun.load(), 1);
   vmiofHostDiskScanHold(path.c_str(), 0);
   second.join();
   EXPECT_EQ(begun.load(), 2);
   scan();
   EXPECT_EQ(begun.load(), 3);
   EXPECT_EQ(log.matching(held).size(), 2u);
   EXPECT_EQ(log.matching("vmiof: extent scan of " + path + " goes on").size(), 2u);

   // An end of the hold lets the scan then waiting go on even when a new hold
   // follows at once.
   vmiofHostDiskScanHold(path.c_str(), 1);
   std::thread third(scan);
   ASSERT_TRUE(waiting(3));
   vmiofHostDiskScanHold(path.c_str(), 0);
   vmiofHostDiskScanHold(path.c_str(), 1);
   EXPECT_TRUE(zutest::eventually([&] { return begun.load() == 4; }));
   vmiofHostDiskScanHold(path.c_str(), 0);
   third.join();

   vmiofHostDiskFree(disk);
   VMIOF_HeapDestroy(heap);
}

} // namespace
