// Disk operations as the host drives them: what each operation of the
// filter's table receives and what its result becomes.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/support/temp_root.h"

namespace {

// What the recording filter saw.
struct Seen {
   // Copied from the record the filter's stun receives, so the test can tell whether the host
   // passed the caller's record through or built its own.
   uint32_t stun_flags = 0;
   VMIOF_EventProgressFn stun_progress = nullptr;
   int stuns = 0;
   int unstuns = 0;
   int releases = 0;
   // What rec_release returns, so the test can check that the host hands the filter's status back
   // unchanged.
   VMIOF_Status release_result = VMIOF_SUCCESS;
};
// Global because each op receives only the disk handle; SetUp resets it so every test starts from
// zero counts.
Seen g_seen;

VMIOF_Status rec_stun(VMIOF_DiskHandle, const VMIOF_DiskStunInfo *info)
{
   g_seen.stuns++;
   g_seen.stun_flags = info->flags;
   g_seen.stun_progress = info->progressFunc;
   return VMIOF_SUCCESS;
}

void rec_unstun(VMIOF_DiskHandle)
{
   g_seen.unstuns++;
}

VMIOF_Status rec_release(VMIOF_DiskHandle)
{
   g_seen.releases++;
   return g_seen.release_result;
}

// Only stun, unstun and release are filled in; every other entry stays zero from the value
// initialization.
const VMIOF_DiskOps kOps = [] {
   VMIOF_DiskOps ops = {};
   ops.stun = rec_stun;
   ops.unstun = rec_unstun;
   ops.release = rec_release;
   return ops;
}();
const VMIOF_DiskFilterClass kFilter = {"recorder", "ZUV", "1", "replication", &kOps};

void progress(VMIOF_DiskHandle, uint32_t) {}

class DiskOps : public ::testing::Test {
protected:
   void SetUp() override
   {
      g_seen = Seen{};
      path_ = root_.path() + "/disk.vmdk";
      ASSERT_EQ(vmiofHostDiskNew(path_.c_str(), 1 << 20, nullptr, &disk_), VMIOF_SUCCESS);
      vmiofHostDiskSetFilter(disk_, &kFilter);
   }
   void TearDown() override { vmiofHostDiskFree(disk_); }

   zutest::TempRoot root_;
   std::string path_;
   VMIOF_DiskHandle disk_ = nullptr;
};

TEST_F(DiskOps, StunGetsTheHostsRecordUnstunNothingReleaseGivesItsStatus)
{
   const VMIOF_DiskStunInfo info = {0x5, progress};
   EXPECT_EQ(vmiofHostOpStun(disk_, &info), VMIOF_SUCCESS);
   EXPECT_EQ(g_seen.stun_flags, 0x5u);
   EXPECT_EQ(g_seen.stun_progress, &progress);
   // Without a record the filter still gets one, zeroed.
   g_seen.stun_flags = 99;
   // Flags were set to 99 just before, so reading 0 here shows the filter got a freshly zeroed
   // record and no progress function, not whatever the last stun left behind.
   EXPECT_EQ(vmiofHostOpStun(disk_, nullptr), VMIOF_SUCCESS);
   EXPECT_EQ(g_seen.stun_flags, 0u);
   EXPECT_EQ(g_seen.stun_progress, nullptr);
   EXPECT_EQ(g_seen.stuns, 2);

   vmiofHostOpUnstun(disk_);
   EXPECT_EQ(g_seen.unstuns, 1);

   // Any non-success value does; the check is that vmiofHostOpRelease returns exactly what the
   // filter returned.
   g_seen.release_result = 7;
   EXPECT_EQ(vmiofHostOpRelease(disk_), 7);
   EXPECT_EQ(g_seen.releases, 1);

   // A disk without a filter: the same calls succeed and reach nothing.
   vmiofHostDiskSetFilter(disk_, nullptr);
   EXPECT_EQ(vmiofHostOpStun(disk_, &info), VMIOF_SUCCESS);
   vmiofHostOpUnstun(disk_);
   EXPECT_EQ(vmiofHostOpRelease(disk_), VMIOF_SUCCESS);
   // Two stuns, one unstun and one release were counted before the filter was removed, so a total
   // of 4 means none of the filterless calls reached an op.
   EXPECT_EQ(g_seen.stuns + g_seen.unstuns + g_seen.releases, 4);
}

} // namespace
