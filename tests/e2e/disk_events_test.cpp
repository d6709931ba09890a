// Disk events while the guest writes, through the real programs: a snapshot
// prepared and notified, and a disk grown while it replicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/e2e_system.h"
#include "tests/support/files.h"

namespace e2etest {
namespace {

constexpr uint64_t kRegion = 64 * 1024;
constexpr uint64_t kMapOff = 24576;

// The guest's writes never fail: "ok workloads=N writes=N bytes=N failed=0".
::testing::AssertionResult no_write_failed(const std::string &idle)
{
   if (idle.rfind("ok ", 0) == 0 && idle.find(" failed=0") != std::string::npos) {
      return ::testing::AssertionSuccess();
   }
   return ::testing::AssertionFailure() << "wait-idle answered: " << idle;
}

TEST_F(E2eTest, SnapshotDuringWritesThenStunAndUnstunKeepsTheReplicasEqual)
{
   ASSERT_NO_FATAL_FAILURE(start_all());
   ASSERT_NO_FATAL_FAILURE(start_workload(3.0, 71));
   pause_ms(300);
   for (const TestDisk &d : disks) {
      const std::string prepared = h.vmx("snapshot " + d.descriptor + " prepare", 60000);
      EXPECT_EQ(prepared.rfind("ok status=4 completion=0 progress=100", 0), 0u) << prepared;
   }
   pause_ms(200);  // the guest writes on while the snapshot is taken
   for (const TestDisk &d : disks) {
      EXPECT_EQ(h.vmx("snapshot " + d.descriptor + " notify"), "ok");
   }
   for (const TestDisk &d : disks) {
      EXPECT_EQ(h.vmx("stun " + d.descriptor), "ok");
      EXPECT_EQ(h.vmx("unstun " + d.descriptor), "ok");
   }
   EXPECT_TRUE(no_write_failed(wait_idle()));
   EXPECT_TRUE(replicas_equal(60000));
   EXPECT_TRUE(all_running());
}

// Bits of the 64 KiB regions [first, last] set in any of the disk's maps on
// its sidecars, read in the order a bit moves while the disk replicates
// (source A and B, sync, target A and B; sidecars 1, 3, 2, 4, 5), so that a
// bit the filter moves meanwhile is still seen once.
std::vector<bool> tracked_regions(const TestDisk &d, uint64_t first, uint64_t last)
{
   std::vector<bool> out(static_cast<size_t>(last - first + 1), false);
   for (int key : {1, 3, 2, 4, 5}) {
      const std::string map = zutest::read_file(d.descriptor + "-sidecar" + std::to_string(key));
      for (uint64_t b = first; b <= last; b++) {
         const uint64_t at = kMapOff + b / 8;
         if (at < map.size() && ((static_cast<unsigned char>(map[at]) >> (b % 8)) & 1) != 0) {
            out[static_cast<size_t>(b - first)] = true;
         }
      }
   }
   return out;
}

// Region b of data, as far as data reaches into it (empty past its end).
std::string_view region_of(const std::string &data, uint64_t b)
{
   const uint64_t at = b * kRegion;
   if (at >= data.size()) {
      return {};
   }
   return std::string_view(data).substr(static_cast<size_t>(at), static_cast<size_t>(kRegion));
}

// Whether every byte of piece is zero.  Compared a region at a time, not a
// byte at a time: the sanitizer builds check each byte a loop of ours reads,
// and these files are a hundred megabytes.
bool all_zero(std::string_view piece)
{
   static const std::string zeros(static_cast<size_t>(kRegion), '\0');
   return piece.empty() || memcmp(piece.data(), zeros.data(), piece.size()) == 0;
}

// The regions of [first, last] where the disk holds data (the grown part of
// a disk reads as zeros until written).
std::vector<uint64_t> written_regions(const TestDisk &d, uint64_t first, uint64_t last)
{
   const std::string data = zutest::read_file(d.flat);
   std::vector<uint64_t> out;
   for (uint64_t b = first; b <= last; b++) {
      if (!all_zero(region_of(data, b))) {
         out.push_back(b);
      }
   }
   return out;
}

// The regions of [first, last] where the disk and its replica differ (what
// either file lacks of a region reads as zeros).
std::vector<bool> differing_regions(const TestDisk &d, const std::string &replica, uint64_t first,
                                    uint64_t last)
{
   const std::string disk = zutest::read_file(d.flat);
   const std::string image = zutest::read_file(replica);
   std::vector<bool> out(static_cast<size_t>(last - first + 1), false);
   for (uint64_t b = first; b <= last; b++) {
      const std::string_view x = region_of(disk, b);
      const std::string_view y = region_of(image, b);
      const size_t common = std::min(x.size(), y.size());
      const bool same = (common == 0 || memcmp(x.data(), y.data(), common) == 0) &&
                        all_zero(x.substr(common)) && all_zero(y.substr(common));
      out[static_cast<size_t>(b - first)] = !same;
   }
   return out;
}

// A replicating disk grows while the guest writes across its whole new size:
// no write fails, every write past the old end is tracked until it is at the
// gateway (its region leaves the maps only once the gateway holds it), and
// nothing past a unit's size reaches the gateway; once the VM restarts, its
// disk carries its new size to the daemon and the replica equals the whole
// grown disk.
TEST_F(E2eTest, DiskGrownWhileReplicatingIsTrackedAndReplicatedWholeAfterARestart)
{
   feature_support = 1;
   ASSERT_NO_FATAL_FAILURE(start_all());
   ASSERT_TRUE(first_sync_ended());
   ASSERT_NO_FATAL_FAILURE(start_workload(3.0, 81));
   pause_ms(300);
   const uint64_t old_size = kDiskSize;
   const uint64_t new_size = 2 * kDiskSize;
   TestDisk &d = disks[0];
   EXPECT_EQ(h.vmx("grow " + d.descriptor + " " + std::to_string(new_size)),
             "ok capacity=" + std::to_string(new_size));
   EXPECT_TRUE(no_write_failed(wait_idle()));
   d.size = new_size;

   const uint64_t first = old_size / kRegion;
   const uint64_t last = new_size / kRegion - 1;
   const std::vector<uint64_t> written = written_regions(d, first, last);
   EXPECT_GT(written.size(), 10u) << "the guest wrote little past the old end";
   // The maps first: a region leaves them only after the gateway took it.
   const std::vector<bool> tracked = tracked_regions(d, first, last);
   const std::vector<bool> differ =
      differing_regions(d, h.replica_dir() + "/" + d.unit_uuid + ".img", first, last);
   for (uint64_t b : written) {
      const size_t i = static_cast<size_t>(b - first);
      EXPECT_TRUE(tracked[i] || !differ[i])
         << "region " << b << " written, neither tracked nor at the gateway";
   }
   EXPECT_EQ(h.log_count(E2eHarness::Gateway, "runs past the end"), 0u);
   EXPECT_EQ(h.log_count(E2eHarness::Vmx, "bigger than number of chunks"), 0u);

   // The VM restarts: the disk's new size reaches the daemon and the gateway.
   EXPECT_EQ(h.stop(E2eHarness::Vmx), 0) << h.err(E2eHarness::Vmx);
   ASSERT_NO_FATAL_FAILURE(start_vmx());
   EXPECT_TRUE(replicas_equal(90000));
   EXPECT_EQ(h.log_count(E2eHarness::Gateway, "runs past the end"), 0u);
   EXPECT_TRUE(all_running());
}

// A disk grows while the guest writes, the guest writes past the old end and
// then rests, and nobody stuns the disk: the daemon learns the new size on
// its own, the gateway link starts again once or twice at most, a sync ends,
// and every replica equals its disk over its whole size.  No write past the
// old end is refused by the daemon or reaches the gateway before the gateway
// knows the new size.  The VM has one disk (its CG goes with the old
// connection and is made anew) or two (the other keeps the CG).
class GrowWithoutStun : public E2eTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(GrowWithoutStun, GrownDiskReachesItsReplicaAndTheLinkSettles)
{
   feature_support = 1;
   ASSERT_NO_FATAL_FAILURE(make_disks());
   disks.resize(GetParam());
   ASSERT_NO_FATAL_FAILURE(start_all());
   ASSERT_TRUE(first_sync_ended());
   const size_t links = h.log_count(E2eHarness::Gateway, " from ");
   const size_t syncs = h.log_count(E2eHarness::Gateway, "_SYNC_END");
   ASSERT_NO_FATAL_FAILURE(start_workload(2.0, 111));
   pause_ms(200);
   const uint64_t old_size = kDiskSize;
   const uint64_t new_size = kDiskSize + kDiskSize / 2;
   TestDisk &d = disks[0];
   EXPECT_EQ(h.vmx("grow " + d.descriptor + " " + std::to_string(new_size)),
             "ok capacity=" + std::to_string(new_size));
   d.size = new_size;
   // Right past the old end, and the new end's last bytes.
   EXPECT_EQ(h.vmx("write " + d.descriptor + " " + std::to_string(old_size) + " 65536 7"), "ok");
   EXPECT_EQ(h.vmx("write " + d.descriptor + " " + std::to_string(new_size - 4096) + " 4096 8"), "ok");
   EXPECT_TRUE(no_write_failed(wait_idle()));

   EXPECT_TRUE(replicas_equal(90000));
   // The guest rests: a sync ends on a link that knows the new size.
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway, "_SYNC_END", syncs + 1, 60000));
   EXPECT_TRUE(replicas_equal(30000));
   EXPECT_LE(h.log_count(E2eHarness::Gateway, " from "), links + 2);
   EXPECT_EQ(h.log_count(E2eHarness::Gateway, "runs past the end"), 0u);
   EXPECT_EQ(h.log_count(E2eHarness::Daemon, "runs past the disk"), 0u);
   EXPECT_EQ(h.log_count(E2eHarness::Vmx, "inside disk_stun"), 0u);
   EXPECT_TRUE(all_running());
}

INSTANTIATE_TEST_SUITE_P(Disks, GrowWithoutStun, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<unsigned> &i) {
                            return std::string(i.param == 1 ? "one_disk" : "two_disks");
                         });

// The grown disk's LI connects again while its CG lives on (the other disk
// keeps it), after the grow and again after a stun and unstun: the daemon
// meets a known unit with a larger size, takes it, and the gateway learns it
// before anything past the old end goes out; the replica equals the whole
// grown disk without a restart.
TEST_F(E2eTest, GrownDiskRejoinsItsLiveCgWithItsNewSize)
{
   feature_support = 1;
   ASSERT_NO_FATAL_FAILURE(start_all());
   ASSERT_TRUE(first_sync_ended());
   ASSERT_NO_FATAL_FAILURE(start_workload(2.0, 91));
   pause_ms(200);
   const uint64_t new_size = kDiskSize + kDiskSize / 2;
   TestDisk &d = disks[0];
   EXPECT_EQ(h.vmx("grow " + d.descriptor + " " + std::to_string(new_size)),
             "ok capacity=" + std::to_string(new_size));
   EXPECT_TRUE(no_write_failed(wait_idle()));
   d.size = new_size;
   EXPECT_EQ(h.vmx("stun " + d.descriptor), "ok");
   EXPECT_EQ(h.vmx("unstun " + d.descriptor), "ok");
   EXPECT_TRUE(h.wait_log(E2eHarness::Daemon, "the gateway link starts again to learn it", 1, 60000));
   ASSERT_NO_FATAL_FAILURE(start_workload(1.0, 101));
   EXPECT_TRUE(no_write_failed(wait_idle()));
   EXPECT_TRUE(replicas_equal(90000));
   EXPECT_EQ(h.log_count(E2eHarness::Gateway, "runs past the end"), 0u);
   EXPECT_EQ(h.log_count(E2eHarness::Daemon, "mismatch in VMDK size"), 0u);
   EXPECT_TRUE(all_running());
}

} // namespace
} // namespace e2etest
