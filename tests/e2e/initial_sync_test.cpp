// A disk with data written before replication started is synchronised in
// full, then kept equal to its replica under new writes.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_system.h"

namespace e2etest {
namespace {

TEST_F(E2eTest, DataWrittenBeforeReplicationIsFullySyncedThenKeptEqual)
{
   ASSERT_NO_FATAL_FAILURE(make_disks(16ull << 20));
   ASSERT_NO_FATAL_FAILURE(start_all());
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway, "units, sync full"));
   EXPECT_TRUE(first_sync_ended());
   ASSERT_TRUE(replicas_equal());
   for (const TestDisk &d : disks) {
      const std::string replica = h.replica_dir() + "/" + d.unit_uuid + ".img";
      EXPECT_NE(file_checksum(d.flat, kDiskSize), 0u);
      EXPECT_EQ(file_checksum(replica, kDiskSize), file_checksum(d.flat, kDiskSize)) << d.descriptor;
   }

   ASSERT_NO_FATAL_FAILURE(start_workload(2, 11));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   ASSERT_TRUE(replicas_equal());
   for (const TestDisk &d : disks) {
      const std::string replica = h.replica_dir() + "/" + d.unit_uuid + ".img";
      EXPECT_EQ(file_checksum(replica, kDiskSize), file_checksum(d.flat, kDiskSize)) << d.descriptor;
   }
   EXPECT_TRUE(all_running());
}

} // namespace
} // namespace e2etest
