// A disk in no-op mode lets its writes pass untracked.  Before the first of
// them passes, every region is marked in the sync map on the sidecar (with the
// in-core log or, for a disk never opened for business, without it); no map
// operation narrows that mark afterwards; and close, once every write is on
// the disk, sets the map to the disk's used extents.  The next sync of a
// healthy open, a differential one too, then sends the whole disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/dbdrl/drl_merge.h"
#include "filter/dbdrl/drl_switch.h"
#include "filter/flow/li_state.h"
#include "filter/noop_mode.h"
#include "filter/open_queries.h"
#include "tests/filter/filter_disk.h"
#include "tests/filter/li_fixture.h"

namespace filtertest {
namespace {

using Bits = std::vector<uint64_t>;
using zutest::eventually;

// The set bits of the first chunk of a sync map, read from its sidecar file.
Bits sync_bits(const std::string &sidecar)
{
   return set_bits(file_bytes(sidecar, ZU_DRL_MAP_OFF, ZU_DRL_CHUNK_SIZE));
}

Bits every_region(uint64_t capacity)
{
   return bit_range(0, capacity / kRegion - 1);
}

// Data in one region of a disk's file, the disk's only used extent.
void put_region(const std::string &data_path, uint64_t region)
{
   put_file_bytes(data_path, region * kRegion, std::string(kRegion, 'n'));
}

constexpr uint64_t kCapacity = 4 * kGiB;
constexpr uint64_t kChunkRegions = ZU_DRL_CHUNK_SIZE * 8;  // the regions of one map chunk
constexpr uint64_t kUsed = 3;  // the region with data

class NoopMark : public DiskTest {};

// How a disk goes to no-op mode: through its no-op timer (every failure, a
// request of the daemon's messages among them) or at once (the handshake's
// VM and size checks).
enum class Switch { Request, Direct };

class NoopMarkSwitch : public NoopMark, public ::testing::WithParamInterface<Switch> {};

TEST_P(NoopMarkSwitch, EveryRegionIsMarkedBeforeAWritePassesUntracked)
{
   TimerScale fast(100);
   TestDisk d(root.path(), kCapacity);
   put_region(vmiofHostDiskDataPath(d.disk), kUsed);
   ASSERT_EQ(sync_bits(d.sidecar_path(2)), Bits{});
   if (GetParam() == Switch::Request) {
      ZU_REQUEST_NOOP(d.id);
   } else {
      zu_set_li_mode_noop(d.disk);
   }
   // From the moment writes pass untracked the mark is on the sidecar.
   ASSERT_TRUE(eventually([&] { return zu_li_mode(d.id) == LI_NOOP; }));
   EXPECT_EQ(sync_bits(d.sidecar_path(2)), every_region(kCapacity));
   // A write into a hole, untracked, is covered all the same.
   EXPECT_EQ(d.write(40 * kRegion, 4096), VMIOF_SUCCESS);
   EXPECT_EQ(set_bits(d.map(ZU_SRC_MAP_A, 0, ZU_DRL_CHUNK_SIZE)), Bits{});
   EXPECT_EQ(sync_bits(d.sidecar_path(2)), every_region(kCapacity));
   EXPECT_EQ(count("every region marked in the sync map, writes now pass untracked"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, NoopMarkSwitch, ::testing::Values(Switch::Request, Switch::Direct),
                         [](const ::testing::TestParamInfo<Switch> &i) {
                            return std::string(i.param == Switch::Request ? "request" : "direct");
                         });

// A sidecar header of a thin disk, freed before the disk.
struct ThinHeader {
   explicit ThinHeader(TestDisk &d) : d_(d)
   {
      memset(&hdr, 0, sizeof hdr);
      hdr.disk_type = 1;
      d.id->sidecar_hdr = &hdr;
   }
   ~ThinHeader() { d_.id->sidecar_hdr = nullptr; }
   ZU_SIDECAR hdr;
   TestDisk &d_;
};

// The map operations that write the sync map over, run after the mark.  Each
// would narrow it: the clean takes out what the running sync had sent, a
// full-sync step puts in the used extents only.
struct NarrowRow {
   const char *name;
   void (*op)(TestDisk &d);
};

const NarrowRow kNarrowRows[] = {
   {"sync_map_clean",
    [](TestDisk &d) {
       d.svd->synced_bytes_to_clean = kGiB;
       EXPECT_EQ(zu_dbdrl_clean_sync_map(d.id), 0);
    }},
   {"full_sync_step",
    [](TestDisk &d) {
       zu_full_sync_data_t rec = {};
       rec.p_id = d.id;
       rec.state = LI_STATE_SYNC;
       rec.sync_type = SYNCTYPE_FULL;
       rec.n_offset = d.drl()->n_map_off;
       rec.n_active_drl_offset = d.drl()->n_map_off;
       EXPECT_EQ(zu_dbdrl_merge_maps_full_sync(&rec), 0);
       EXPECT_EQ(rec.total_dirty_bits_count, kCapacity / kRegion);
    }},
};

class NoopMarkKept : public NoopMark, public ::testing::WithParamInterface<NarrowRow> {};

TEST_P(NoopMarkKept, NoMapOperationNarrowsTheMark)
{
   TestDisk d(root.path(), kCapacity);
   ThinHeader hdr(d);
   put_region(vmiofHostDiskDataPath(d.disk), kUsed);
   zu_set_li_mode_noop(d.disk);
   ASSERT_EQ(sync_bits(d.sidecar_path(2)), every_region(kCapacity));
   GetParam().op(d);
   EXPECT_EQ(sync_bits(d.sidecar_path(2)), every_region(kCapacity));
}

INSTANTIATE_TEST_SUITE_P(Table, NoopMarkKept, ::testing::ValuesIn(kNarrowRows),
                         [](const ::testing::TestParamInfo<NarrowRow> &i) { return std::string(i.param.name); });

// Disks opened by the host and never opened for business: no in-core log.
class NoopMarkOpen : public FilterDiskTest {};

struct OpenRow {
   const char *name;
   uint8_t open_flags;
   bool marked;  // a read-only disk takes no writes: nothing to mark
};

TEST_F(NoopMarkOpen, WithoutTheInCoreLogTheSidecarIsMarkedAndCloseSetsTheUsedExtents)
{
   for (const OpenRow &row : {OpenRow{"writable", 0, true}, OpenRow{"read_only", VMIOF_OPEN_READ_ONLY, false}}) {
      SCOPED_TRACE(row.name);
      const std::string name = next_name();
      VMIOF_DiskHandle d = attached_disk(name, kGiB);
      put_region(vmiofHostDiskDataPath(d), 5);
      ASSERT_EQ(vmiofHostOpOpen(d, row.open_flags), 0);
      zu_instance_id_t *p_id = zu_disk_instance(d);
      ASSERT_NE(p_id, nullptr);
      ASSERT_EQ(zu_svd_drl(p_id->p_svd_ctxt), nullptr);
      const size_t before = alerts().size();
      ZU_REQUEST_NOOP(p_id);
      ASSERT_TRUE(eventually([&] { return alerts().size() == before + 1; }));
      const std::string sidecar = sidecar_path(d, 2);
      EXPECT_EQ(sync_bits(sidecar), row.marked ? every_region(kGiB) : Bits{});
      const size_t sets = log.matching("svd_ndx -1: set full syncmap").size();
      EXPECT_EQ(vmiofHostOpClose(d), 0);
      EXPECT_EQ(sync_bits(sidecar), row.marked ? Bits{5} : Bits{});
      EXPECT_EQ(log.matching("svd_ndx -1: set full syncmap").size(), sets + (row.marked ? 1 : 0));
   }
}

// A disk in no-op mode grows: the regions past the old end are marked on the
// sidecar before the grow returns, and so before the guest may write there
// untracked; close would mark them only if the process lived to close.
struct GrowRow {
   const char *name;
   bool business;       // opened for business: the in-core log is loaded
   uint64_t capacity;   // the new capacity, from kGiB
};

TEST_F(NoopMarkOpen, AGrowMarksTheNewRegionsBeforeItReturns)
{
   for (const GrowRow &row : {GrowRow{"business_same_chunk", true, 2 * kGiB},
                              GrowRow{"business_new_chunk", true, 65 * kGiB},
                              GrowRow{"unopened_new_chunk", false, 65 * kGiB}}) {
      SCOPED_TRACE(row.name);
      VMIOF_DiskHandle d = attached_disk(next_name(), kGiB);
      ASSERT_EQ(vmiofHostOpOpen(d, 0), 0);
      if (row.business) {
         // A VM's process opens a disk for business at its first unstun.
         zu_set_open_proc_name("vmx");
         vmiofHostOpUnstun(d);
         zu_set_open_proc_name(nullptr);
      }
      zu_instance_id_t *p_id = zu_disk_instance(d);
      ASSERT_NE(p_id, nullptr);
      ASSERT_EQ(zu_svd_drl(p_id->p_svd_ctxt) != nullptr, row.business);
      const size_t before = alerts().size();
      ZU_REQUEST_NOOP(p_id);
      ASSERT_TRUE(eventually([&] { return alerts().size() == before + 1; }));

      ASSERT_EQ(vmiofHostDiskGrow(d, row.capacity, nullptr), VMIOF_SUCCESS);
      const std::string sidecar = sidecar_path(d, 2);
      Bits marked;
      for (uint64_t k = 0; k * kChunkRegions * kRegion < row.capacity; k++) {
         for (uint64_t b : set_bits(file_bytes(sidecar, ZU_DRL_MAP_OFF + k * ZU_DRL_CHUNK_SIZE, ZU_DRL_CHUNK_SIZE))) {
            marked.push_back(k * kChunkRegions + b);
         }
      }
      // Every bit below the new end set, no other (the vectors are too long
      // to print).
      EXPECT_EQ(marked.size(), row.capacity / kRegion);
      EXPECT_TRUE(marked == every_region(row.capacity));
      EXPECT_EQ(vmiofHostOpClose(d), 0);
   }
}

} // namespace
} // namespace filtertest
