// The merges that build the sync map, on real sidecar files and a real
// (sparse) disk file whose used extents the host finds with SEEK_DATA.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "filter/dbdrl/drl_merge.h"
#include "filter/dbdrl/drl_switch.h"
#include "filter/noop_mode.h"
#include "filter/sidecar_hdr.h"
#include "filter/test_hooks.h"
#include "tests/filter/disk_fixture.h"

namespace {

using filtertest::DiskTest;
using filtertest::kGiB;
using filtertest::kKiB;
using filtertest::kMiB;
using filtertest::kRegion;
using filtertest::TestDisk;
using Bits = std::vector<uint64_t>;

// Fixture for the merge tests. Its helpers read or set only the first DRL chunk, so the bit
// numbers they use are region indices from the start of the disk.
class Merge : public DiskTest {
protected:
   // The set bits of a map's first chunk.
   static Bits map_bits(TestDisk &d, uint32_t idx, uint64_t bytes = ZU_DRL_CHUNK_SIZE)
   {
      // Reads `bytes` bytes of map `idx` from offset 0 and lists the set bits. The default length
      // is one chunk, the size of the in-core bitmap that incore_bits reads.
      return filtertest::set_bits(d.map(static_cast<int>(idx), 0, bytes));
   }
   static Bits incore_bits(TestDisk &d)
   {
      const zu_drl_chunk_t *c = &d.drl()->p_chunks[0];
      // Reads the in-core bitmap of chunk 0 directly, without the bitmap mutex. The tests call it
      // only when no writes are running.
      return filtertest::set_bits(std::string(reinterpret_cast<const char *>(c->bitmap), ZU_DRL_CHUNK_SIZE));
   }
   static void set_incore_bits(TestDisk &d, const Bits &bits)
   {
      for (uint64_t b : bits) {
         // Each bit index b is turned into a byte range, offset b * kRegion with length kRegion,
         // so that exactly one bit is set. For example, bit 4 becomes offset 256 KiB with length
         // 64 KiB.
         ASSERT_EQ(zu_set_dbdrl_incore_bits(d.drl(), b * kRegion, kRegion), 0);
      }
   }
   // Counts the chunk-pool slots still marked in use. The tests expect 0 after a merge, meaning
   // every chunk buffer the merge borrowed was given back.
   static uint32_t pool_in_use(TestDisk &d)
   {
      uint32_t n = 0;
      for (const zu_chunk_pool_slot_t &s : d.cg->chunk_pool) {
         n += s.in_use;
      }
      return n;
   }
   // A full-sync record at the DRL's first chunk.
   static zu_full_sync_data_t full_sync_record(TestDisk &d)
   {
      // A zeroed record, so every count starts at 0. Both the current and the active-DRL offsets
      // point at the DRL's first map chunk.
      zu_full_sync_data_t rec = {};
      rec.p_id = d.id;
      rec.state = LI_STATE_SYNC;
      rec.sync_type = SYNCTYPE_FULL;
      rec.n_offset = d.drl()->n_map_off;
      rec.n_active_drl_offset = d.drl()->n_map_off;
      return rec;
   }
};

// A sidecar header for the disk type, freed before the disk.
struct Header {
   // Points the disk at a header owned by this object, with only disk_type set and every other
   // field zero.
   explicit Header(TestDisk &d, int8_t disk_type) : d_(d)
   {
      memset(&hdr, 0, sizeof hdr);
      hdr.disk_type = disk_type;
      d.id->sidecar_hdr = &hdr;
   }
   // Clears the pointer so the disk never refers to the header after it is destroyed. The Header
   // must be declared after the TestDisk, so that it is destroyed first.
   ~Header() { d_.id->sidecar_hdr = nullptr; }
   ZU_SIDECAR hdr;
   TestDisk &d_;
};

// ------------------------------------------------------- differential merge

struct DiffRow {
   const char *name;
   uint32_t reason;
   // Set into scar_state before the merge and compared with p_state_after afterwards. tp_state
   // works the same way for map 4.
   uint32_t p_state;   // source passive (map 2)
   uint32_t tp_state;  // target passive (map 4)
   Bits incore;        // source active, in core
   // Bits marked in maps 2, 3, 4 and the sync map before the merge. The *_after fields give the
   // bits expected in those maps after the merge.
   Bits p, t, tp, sync;
   // After.
   Bits sync_after;
   Bits p_after, t_after, tp_after;
   uint32_t p_state_after, tp_state_after;
};

void PrintTo(const DiffRow &r, std::ostream *os)
{
   *os << r.name;
}

// Runs one merge for each row of kDiffRows. Its fixture is shared with the other merge tests.
class DiffMerge : public Merge, public ::testing::WithParamInterface<DiffRow> {};

TEST_P(DiffMerge, MergesAndZeroesTheMapsOfItsRow)
{
   const DiffRow &row = GetParam();
   TestDisk d(root.path(), 4 * kGiB);
   zu_drl_t *drl = d.drl();
   drl->scar_state[ZU_SRC_MAP_B] = row.p_state;
   drl->scar_state[ZU_TGT_MAP_B] = row.tp_state;
   set_incore_bits(d, row.incore);
   // Map 1 is given the same bits as the in-core bitmap, so the source active map and the core
   // agree before the merge.
   d.mark_map(ZU_SRC_MAP_A, row.incore);  // as the flush left them
   d.mark_map(ZU_SRC_MAP_B, row.p);
   d.mark_map(ZU_TGT_MAP_A, row.t);
   d.mark_map(ZU_TGT_MAP_B, row.tp);
   d.mark_map(ZU_SYNC_MAP, row.sync);
   d.svd->sync_type = SYNCTYPE_DRL;
   // Heap block count before the merge. It is compared at the end to show that the merge freed
   // every heap buffer it took.
   const size_t blocks = d.heap_blocks();

   ASSERT_EQ(zu_dbdrl_merge_maps(d.id, row.reason), 0);
   EXPECT_EQ(map_bits(d, ZU_SYNC_MAP), row.sync_after);
   // The three sync-byte counters must equal the sync bits times the region size. For example, the
   // dirty_passive_merged row ends with bits {1, 5}, which gives 2 * 64 KiB = 128 KiB.
   const uint64_t bytes = row.sync_after.size() * kRegion;
   EXPECT_EQ(d.svd->svd_total_sync_bytes, bytes);
   EXPECT_EQ(d.svd->svd_pending_sync_bytes, bytes);
   EXPECT_EQ(d.svd->svd_last_pending_sync_bytes, bytes);
   // Both the in-core bitmap and map 1 are zeroed in every row, because the merge always moves
   // them into the sync map.
   EXPECT_EQ(incore_bits(d), Bits{});
   EXPECT_EQ(map_bits(d, ZU_SRC_MAP_A), Bits{});
   EXPECT_EQ(map_bits(d, ZU_SRC_MAP_B), row.p_after);
   EXPECT_EQ(map_bits(d, ZU_TGT_MAP_A), row.t_after);
   EXPECT_EQ(map_bits(d, ZU_TGT_MAP_B), row.tp_after);
   EXPECT_EQ(drl->scar_state[ZU_SRC_MAP_B], row.p_state_after);
   EXPECT_EQ(drl->scar_state[ZU_TGT_MAP_B], row.tp_state_after);
   EXPECT_EQ(pool_in_use(d), 0u);
   EXPECT_EQ(d.heap_blocks(), blocks);
}

constexpr uint32_t C = SCAR_CLEAN;
constexpr uint32_t D = SCAR_DIRTY;
constexpr uint32_t U = SCAR_UNKNOWN;

// clang-format off
const DiffRow kDiffRows[] = {
   {"clean_passive_only_active", 2, C, U, {1, 2}, {5}, {7}, {9}, {},       {1, 2},       {5}, {7}, {9}, C, U},
   {"dirty_passive_merged",      2, D, U, {1},    {5}, {7}, {9}, {},       {1, 5},       {},  {7}, {9}, C, U},
   {"unknown_passive_merged",    1, U, U, {},     {5}, {},  {},  {},       {5},          {},  {},  {},  C, U},
   {"reprovisioned_targets",     3, C, D, {1},    {},  {7}, {9}, {},       {1, 7, 9},    {},  {},  {},  C, C},
   {"reprovisioned_clean_tp",    3, C, C, {1},    {},  {7}, {9}, {},       {1, 7},       {},  {},  {9}, C, C},
   {"leftover_sync_bits_kept",   1, C, U, {1},    {},  {},  {},  {100, 101}, {1, 100, 101}, {}, {}, {}, C, U},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, DiffMerge, ::testing::ValuesIn(kDiffRows),
                         [](const ::testing::TestParamInfo<DiffRow> &i) { return std::string(i.param.name); });

// ----------------------------------------------------------- full-sync merge

TEST_F(Merge, EagerlyZeroedDiskCountsOnlyTheRegionsOfTheDisk)
{
   // A 100 GiB disk spans two chunks, since one chunk holds 1048576 regions of 64 KiB, which is 64
   // GiB.
   TestDisk d(root.path(), 100 * kGiB);
   Header h(d, 3);
   set_incore_bits(d, {4});
   zu_full_sync_data_t rec = full_sync_record(d);
   ASSERT_EQ(zu_dbdrl_merge_maps_full_sync(&rec), 0);
   // The first step counts the whole first chunk, 1048576 regions. The second adds only the 589824
   // regions of the disk's remaining 36 GiB, for a total of 1638400, which is 100 GiB / 64 KiB.
   EXPECT_EQ(rec.total_dirty_bits_count, 1048576u);
   EXPECT_EQ(rec.n_chunk, 1u);
   // Each step moves n_offset forward by one chunk's bytes and n_chunk forward by one.
   EXPECT_EQ(rec.n_offset, ZU_DRL_MAP_OFF + ZU_DRL_CHUNK_SIZE);
   ASSERT_EQ(zu_dbdrl_merge_maps_full_sync(&rec), 0);
   EXPECT_EQ(rec.total_dirty_bits_count, 1638400u);
   EXPECT_EQ(d.svd->svd_total_sync_bytes, 1638400u * kRegion);
   EXPECT_EQ(d.svd->whole_disk_provisioned, 1u);
   EXPECT_TRUE(log.contains("Skipping disk scan as this is thick disk eager zero"));
   // The ones cover the source map, which is zeroed.
   EXPECT_EQ(incore_bits(d), Bits{});
   EXPECT_EQ(d.drl()->scar_state[ZU_SRC_MAP_B], SCAR_CLEAN);
   EXPECT_EQ(pool_in_use(d), 0u);
}

struct TypeRow {
   const char *name;
   int8_t disk_type;
   uint64_t capacity;
   // The disk file is filled with data up to its capacity, so a scan finds one extent covering the
   // whole disk.
   bool written;       // every byte of the disk holds data
   // The disk_type expected in the header after the full sync. `whole` is the expected value of
   // whole_disk_provisioned.
   int8_t stored;
   uint32_t whole;
};

void PrintTo(const TypeRow &r, std::ostream *os)
{
   *os << r.name;
}

class DiskTypeOfFullSync : public Merge, public ::testing::WithParamInterface<TypeRow> {};

TEST_P(DiskTypeOfFullSync, IsAskedOnceAtTheFirstChunkAndStored)
{
   const TypeRow &row = GetParam();
   TestDisk d(root.path(), row.capacity);
   Header h(d, row.disk_type);
   if (row.written) {
      // Writes capacity bytes, for example 4 MiB of 'x', from offset 0.
      filtertest::put_file_bytes(vmiofHostDiskDataPath(d.disk), 0, std::string(row.capacity, 'x'));
   }
   zu_full_sync_data_t rec = full_sync_record(d);
   // One merge call per chunk, until n_chunk reaches the DRL's chunk count.
   while (rec.n_chunk < d.drl()->n_chunks) {
      ASSERT_EQ(zu_dbdrl_merge_maps_full_sync(&rec), 0);
   }
   EXPECT_EQ(h.hdr.disk_type, row.stored);
   EXPECT_EQ(d.svd->whole_disk_provisioned, row.whole);
   // The disk type is logged exactly once, however many chunks the loop merged.
   EXPECT_EQ(count("whole disk is "), 1u);
}

// clang-format off
const TypeRow kTypeRows[] = {
   {"unknown_written",  0,  4 * kMiB, true,  3, 1},
   {"new_written",      -1, 4 * kMiB, true,  3, 1},
   {"new_sparse_two_chunks", -1, 65 * kGiB, false, 1, 0},
   {"thin_kept",        1,  4 * kMiB, true,  1, 0},
   {"lazy_kept",        2,  4 * kMiB, true,  2, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, DiskTypeOfFullSync, ::testing::ValuesIn(kTypeRows),
                         [](const ::testing::TestParamInfo<TypeRow> &i) { return std::string(i.param.name); });

TEST_F(Merge, ThinDiskMarksItsUsedExtentsAndTheSourceMaps)
{
   TestDisk d(root.path(), 4 * kGiB);
   Header h(d, 1);
   const std::string data = vmiofHostDiskDataPath(d.disk);
   // Starts in the middle of region 3: regions 3 and 4.
   filtertest::put_file_bytes(data, 3 * kRegion + 32 * kKiB, std::string(kRegion, 'a'));
   filtertest::put_file_bytes(data, 10 * kRegion, std::string(kRegion, 'b'));
   // Region 20 holds no data in the file. It is found only through the in-core bit, so the sync
   // map is the union of the used extents and the source map.
   set_incore_bits(d, {20});
   zu_full_sync_data_t rec = full_sync_record(d);
   ASSERT_EQ(zu_dbdrl_merge_maps_full_sync(&rec), 0);
   EXPECT_EQ(map_bits(d, ZU_SYNC_MAP), (Bits{3, 4, 10, 20}));
   EXPECT_EQ(rec.total_dirty_bits_count, 4u);
   EXPECT_EQ(incore_bits(d), Bits{});
   EXPECT_EQ(d.svd->whole_disk_provisioned, 0u);
}

TEST_F(Merge, WritesBetweenFullSyncStepsReachTheSyncMap)
{
   TestDisk d(root.path(), 4 * kGiB);
   Header h(d, 1);
   d.svd->sync_type = SYNCTYPE_FULL;
   zu_full_sync_data_t rec = full_sync_record(d);
   ASSERT_EQ(zu_dbdrl_merge_maps_full_sync(&rec), 0);
   // The chunk's merge found no data, so nothing is counted yet.
   EXPECT_EQ(d.svd->svd_total_sync_bytes, 0u);
   // Paused between the last step and the sync start: the write is tracked
   // only, in a region that held no data when its chunk was merged.
   ASSERT_EQ(d.write(kGiB, 4096), VMIOF_SUCCESS);
   ASSERT_EQ(zu_dbdrl_merge_maps(d.id, 2), 0);
   // Offset 1 GiB is region 16384, because 1 GiB / 64 KiB = 16384. The expected range and the 9
   // regions of sync bytes are what the tracked write leaves after a differential merge.
   EXPECT_EQ(map_bits(d, ZU_SYNC_MAP, ZU_DRL_CHUNK_SIZE), filtertest::bit_range(16384, 16392));
   EXPECT_EQ(d.svd->svd_total_sync_bytes, 9 * kRegion);
   EXPECT_EQ(incore_bits(d), Bits{});
   EXPECT_EQ(map_bits(d, ZU_SRC_MAP_A), Bits{});
}

// ------------------------------------------------------------ used extents

struct ExtentRow {
   const char *name;
   uint64_t offset;
   uint64_t limit;
   // When non-zero, only an extent that starts exactly at the offset counts. The
   // first_only_elsewhere row shows that data further on then gives a length of 0.
   int first_only;
   uint64_t want_offset;
   uint64_t want_length;
};

void PrintTo(const ExtentRow &r, std::ostream *os)
{
   *os << r.name;
}

class NextExtent : public Merge, public ::testing::WithParamInterface<ExtentRow> {};

TEST_P(NextExtent, GivesTheNextRunOfUsedExtents)
{
   const ExtentRow &row = GetParam();
   TestDisk d(root.path(), 4 * kGiB);
   const std::string data = vmiofHostDiskDataPath(d.disk);
   // Two runs of data: 256 KiB at 1 MiB and 64 KiB at 8 MiB.
   filtertest::put_file_bytes(data, kMiB, std::string(256 * kKiB, 'a'));
   filtertest::put_file_bytes(data, 8 * kMiB, std::string(64 * kKiB, 'b'));
   VMIOF_DiskScanHandle scan = nullptr;
   ASSERT_EQ(VMIOF_DiskScanBegin(d.disk, d.heap, &scan), VMIOF_SUCCESS);
   uint64_t off = row.offset;
   // Starts at 99, so a result of length 0 shows the call really set it. The offset is compared
   // only when a run was found.
   uint64_t len = 99;
   EXPECT_EQ(zu_get_next_extent(scan, &off, &len, 3, row.limit, row.first_only), 0);
   EXPECT_EQ(len, row.want_length);
   if (row.want_length != 0) {
      EXPECT_EQ(off, row.want_offset);
   }
   VMIOF_DiskScanEnd(scan);
}

// clang-format off
const ExtentRow kExtentRows[] = {
   {"first_only_elsewhere",   0,       4 * kGiB, 1, 0,       0},
   {"first_only_at_offset",   kMiB,    4 * kGiB, 1, kMiB,    256 * kKiB},
   {"next_run",               0,       4 * kGiB, 0, kMiB,    256 * kKiB},
   {"inside_a_run",           kMiB + 4096, 4 * kGiB, 0, kMiB + 4096, 256 * kKiB - 4096},
   {"second_run",             2 * kMiB, 4 * kGiB, 0, 8 * kMiB, 64 * kKiB},
   {"none_left",              9 * kMiB, 4 * kGiB, 0, 0,       0},
   {"limit_below_offset",     2 * kMiB, kMiB,    0, 0,       0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, NextExtent, ::testing::ValuesIn(kExtentRows),
                         [](const ::testing::TestParamInfo<ExtentRow> &i) { return std::string(i.param.name); });

TEST_F(Merge, NotWholeDiskHookSkipsTheFirst64MiB)
{
   TestDisk d(root.path(), 4 * kGiB);
   filtertest::put_file_bytes(vmiofHostDiskDataPath(d.disk), kMiB, std::string(4096, 'a'));
   filtertest::put_file_bytes(vmiofHostDiskDataPath(d.disk), 65 * kMiB, std::string(4096, 'b'));
   // With this hook file present, the scan passes over the 4 KiB at 1 MiB and returns the data at
   // 65 MiB, and the disk is not reported as whole.
   touch(ZU_HOOK_NOT_WHOLE_DISK);
   VMIOF_DiskScanHandle scan = nullptr;
   ASSERT_EQ(VMIOF_DiskScanBegin(d.disk, d.heap, &scan), VMIOF_SUCCESS);
   uint64_t off = 0;
   uint64_t len = 0;
   EXPECT_EQ(zu_get_next_extent(scan, &off, &len, 3, 4 * kGiB, 0), 0);
   EXPECT_EQ(off, 65 * kMiB);
   EXPECT_EQ(len, 4096u);
   EXPECT_EQ(zu_is_whole_disk_provisioned(scan, d.id), 0);
   VMIOF_DiskScanEnd(scan);
}

// ---------------------------------------------------------------- failures

struct FailRow {
   const char *name;
   const char *call;
   uint32_t pool_taken;  // slots the test holds, so the merge's next buffer comes from the heap
};

void PrintTo(const FailRow &r, std::ostream *os)
{
   *os << r.name;
}

class MergeFailure : public Merge, public ::testing::WithParamInterface<FailRow> {};

TEST_P(MergeFailure, GivesBackWhatItBorrowedAndAsksForNoOpMode)
{
   const FailRow &row = GetParam();
   TestDisk d(root.path(), 4 * kGiB);
   // Slots are taken before the heap is counted, so that the blocks these buffers hold are part of
   // the baseline.
   std::vector<std::pair<void *, uint32_t>> held(row.pool_taken);
   for (auto &[buf, slot] : held) {
      ASSERT_EQ(zu_dbdrl_get_chunk_buf(d.id, &buf, &slot), 0);
   }
   const size_t blocks = d.heap_blocks();
   // Makes the named host call fail with VMIOF_NO_MEMORY, so the merge fails partway through.
   ASSERT_EQ(vmiofHostFaultSet(row.call, 0, 1, VMIOF_NO_MEMORY), VMIOF_SUCCESS);
   d.svd->sync_type = SYNCTYPE_DRL;
   EXPECT_NE(zu_dbdrl_merge_maps(d.id, 2), 0);
   // After the failure, only the test's own slots are in use and the heap count is back at its
   // baseline, so the merge gave back everything it borrowed.
   EXPECT_EQ(pool_in_use(d), row.pool_taken);
   EXPECT_EQ(d.heap_blocks(), blocks);
   EXPECT_TRUE(noop_requested());
   // Clears the no-op request left by the differential merge before the full-sync half runs.
   zu_reset_li_mode_noop_timer(d.id);
   noop_file.store(nullptr);
   zu_full_sync_data_t rec = full_sync_record(d);
   ASSERT_EQ(vmiofHostFaultSet(row.call, 0, 1, VMIOF_NO_MEMORY), VMIOF_SUCCESS);
   EXPECT_NE(zu_dbdrl_merge_maps_full_sync(&rec), 0);
   // The failed step leaves the record's chunk position where it was.
   EXPECT_EQ(rec.n_chunk, 0u);
   EXPECT_EQ(pool_in_use(d), row.pool_taken);
   EXPECT_EQ(d.heap_blocks(), blocks);
   // Returns the held buffers, so the slots are free again before the disk is torn down.
   for (auto &[buf, slot] : held) {
      zu_dbdrl_put_chunk_buf(d.id, &buf, slot);
   }
}

const FailRow kFailRows[] = {
   {"second_buffer", "VMIOF_HeapAllocateAligned", 9},
   {"scan_refused", "VMIOF_DiskScanBegin", 0},
};

INSTANTIATE_TEST_SUITE_P(Table, MergeFailure, ::testing::ValuesIn(kFailRows),
                         [](const ::testing::TestParamInfo<FailRow> &i) { return std::string(i.param.name); });

TEST_F(Merge, FailedSyncMapWriteEndsTheMergeWithTheMapsUntouched)
{
   TestDisk d(root.path(), 4 * kGiB);
   set_incore_bits(d, {1});
   d.svd->sync_type = SYNCTYPE_DRL;
   touch(ZU_HOOK_SIDECAR_WR_FAILURE);
   // The injected sidecar write failure makes the merge return 1.
   EXPECT_EQ(zu_dbdrl_merge_maps(d.id, 2), 1);
   EXPECT_TRUE(log.contains("svd_ndx 3: Failed to update DRL sync map at offset 24576, error 1"));
   EXPECT_EQ(incore_bits(d), Bits{1});  // not zeroed: nothing was merged
   EXPECT_EQ(pool_in_use(d), 0u);
}

TEST_F(Merge, WholeDiskSyncMapMarksTheUsedExtents)
{
   TestDisk d(root.path(), 4 * kGiB);
   // 64 KiB of data at region 2 is the only used extent, so the whole-disk sync map gets only bit
   // 2.
   filtertest::put_file_bytes(vmiofHostDiskDataPath(d.disk), 2 * kRegion, std::string(kRegion, 'a'));
   EXPECT_EQ(zu_svd_set_sync_map(d.id), 0);
   EXPECT_EQ(map_bits(d, ZU_SYNC_MAP), Bits{2});
}

} // namespace
