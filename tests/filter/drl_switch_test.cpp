// Map switch and clean on real sidecar files, with the markers in a real ring
// and the answers on a real daemon socket.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/dbdrl/drl_merge.h"
#include "filter/dbdrl/drl_switch.h"
#include "filter/flow/quiesce.h"
#include "filter/noop_mode.h"
#include "filter/sync/sync.h"
#include "filter/test_hooks.h"
#include "tests/filter/li_fixture.h"

namespace {

using filtertest::DaemonEnd;
using filtertest::kGiB;
using filtertest::kRegion;
using filtertest::LiTest;
using filtertest::RingRec;
using filtertest::TestDisk;
using zutest::eventually;

using Bits = std::vector<uint64_t>;
using Markers = std::vector<uint32_t>;
using Msgs = std::vector<uint32_t>;

class MapSwitch : public LiTest {
protected:
   MapSwitch() { zu_msg_set(196, true); }

   static Bits map_bits(TestDisk &d, uint32_t idx)
   {
      return filtertest::set_bits(d.map(static_cast<int>(idx), 0, ZU_DRL_CHUNK_SIZE));
   }
   static Bits incore_bits(TestDisk &d)
   {
      const zu_drl_chunk_t *c = &d.drl()->p_chunks[0];
      return filtertest::set_bits(std::string(reinterpret_cast<const char *>(c->bitmap), ZU_DRL_CHUNK_SIZE));
   }
   static void set_switch(TestDisk &d, uint32_t pair, uint32_t persist_id, uint32_t counter)
   {
      pthread_mutex_lock(&d.svd->li_state_mutex);
      (pair == ZU_MAP_PAIR_SOURCE ? d.svd->source_switch : d.svd->target_switch) = {persist_id, counter};
      pthread_mutex_unlock(&d.svd->li_state_mutex);
   }
   // SMAP_SWITCH as the daemon-message handler runs it: a quiesce task.
   static void switch_source(TestDisk &d)
   {
      zu_task_t *task = zu_create_task(zu_dbdrl_switch_source_map, d.id, d.heap);
      ASSERT_NE(task, nullptr);
      task->flags = ZU_TASK_MAP_SWITCH;
      ASSERT_EQ(zu_quiesce_svd(d.id, task), 0);
      ASSERT_TRUE(eventually([&] { return d.quiesce_idle(); }));
   }
   static void do_switch(TestDisk &d, uint32_t pair)
   {
      if (pair == ZU_MAP_PAIR_SOURCE) {
         switch_source(d);
      } else {
         ASSERT_EQ(zu_dbdrl_switch_target_map(d.id), 0);
      }
   }
   // The switch markers' {persist_id, counter}.
   std::vector<zu_li_map_switch_t> switch_marks() const
   {
      std::vector<zu_li_map_switch_t> out;
      for (const RingRec &r : records()) {
         if ((r.flags & ZU_IOMSG_MARKER) != 0 && (r.marker == SMAP_SWITCH_DONE || r.marker == TMAP_SWITCH_DONE)) {
            zu_li_map_switch_marker_data_t m;
            EXPECT_EQ(r.data.size(), sizeof m);
            memcpy(&m, r.data.data(), sizeof m);
            out.push_back(m.map_switch);
         }
      }
      return out;
   }
};

// ------------------------------------------------------------------ switch

struct SwitchRow {
   const char *name;
   uint32_t pair;
   uint32_t passive_state;
   bool ring_full;
   uint32_t active_after;
   Markers markers;
   uint32_t reply;
   bool incore_zeroed;
};

void PrintTo(const SwitchRow &r, std::ostream *os)
{
   *os << r.name;
}

class Switch : public MapSwitch, public ::testing::WithParamInterface<SwitchRow> {};

TEST_P(Switch, SwitchesByThePassiveStateThenMarksAndAnswers)
{
   const SwitchRow &row = GetParam();
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_ACTIVE);
   const bool source = row.pair == ZU_MAP_PAIR_SOURCE;
   d.drl()->scar_state[source ? ZU_SRC_MAP_B : ZU_TGT_MAP_B] = row.passive_state;
   ASSERT_EQ(zu_set_dbdrl_incore_bits(d.drl(), kRegion, kRegion), 0);
   set_switch(d, row.pair, 41, 7);
   if (row.ring_full) {
      fill_data_ring();
   }
   do_switch(d, row.pair);
   const uint32_t active = source ? d.drl()->src_active_map_idx : d.drl()->tgt_active_map_idx;
   EXPECT_EQ(active, row.active_after);
   EXPECT_EQ(d.drl()->scar_state[row.active_after], SCAR_DIRTY);
   EXPECT_EQ(incore_bits(d), row.incore_zeroed ? Bits{} : Bits{1});
   EXPECT_EQ(markers(), row.markers);
   if (!row.markers.empty()) {
      const auto marks = switch_marks();
      ASSERT_EQ(marks.size(), 1u);
      EXPECT_EQ(marks[0].persist_id, 41u);
      EXPECT_EQ(marks[0].map_switch_counter, 7u);
   }
   EXPECT_EQ(daemon.types(), Msgs{row.reply});
   EXPECT_FALSE(noop_requested());
}

// clang-format off
const SwitchRow kSwitchRows[] = {
   {"source_after_merge",  ZU_MAP_PAIR_SOURCE, SCAR_CLEAN,   false, ZU_SRC_MAP_B, {SMAP_SWITCH_DONE}, ACK_SMAP_SWITCH,  true},
   {"source_passive_dirty",ZU_MAP_PAIR_SOURCE, SCAR_DIRTY,   false, ZU_SRC_MAP_A, {SMAP_SWITCH_DONE}, ACK_SMAP_SWITCH,  false},
   {"source_ring_full",    ZU_MAP_PAIR_SOURCE, SCAR_CLEAN,   true,  ZU_SRC_MAP_B, {},                 NACK_SMAP_SWITCH, true},
   {"target_fresh",        ZU_MAP_PAIR_TARGET, SCAR_UNKNOWN, false, ZU_TGT_MAP_B, {TMAP_SWITCH_DONE}, ACK_TMAP_SWITCH,  false},
   {"target_passive_dirty",ZU_MAP_PAIR_TARGET, SCAR_DIRTY,   false, ZU_TGT_MAP_A, {TMAP_SWITCH_DONE}, ACK_TMAP_SWITCH,  false},
   {"target_ring_full",    ZU_MAP_PAIR_TARGET, SCAR_CLEAN,   true,  ZU_TGT_MAP_B, {},                 NACK_TMAP_SWITCH, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, Switch, ::testing::ValuesIn(kSwitchRows),
                         [](const ::testing::TestParamInfo<SwitchRow> &i) { return std::string(i.param.name); });

TEST_F(MapSwitch, AnswerThatCannotBeSentPausesTheLiForTheLostDaemon)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   keep_segment();
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_ACTIVE);
   daemon.close_daemon();
   ASSERT_EQ(zu_dbdrl_switch_target_map(d.id), 0);
   EXPECT_TRUE(log.contains("svd_ndx 3: Could not send ACK_TMAP_SWITCH to daemon"));
   ASSERT_TRUE(eventually([&] { return d.pause_type() == PAUSE_DAEMON_DISC && d.quiesce_idle(); }));
   EXPECT_EQ(d.drl()->tgt_active_map_idx, ZU_TGT_MAP_B);
}

TEST_F(MapSwitch, WithoutAnInstanceNothingHappens)
{
   EXPECT_EQ(zu_dbdrl_switch_map(nullptr, ZU_MAP_PAIR_SOURCE), -1);
   EXPECT_TRUE(log.contains("ASSERT p_data is NULL"));
}

// ------------------------------------------------------------------- clean

TEST_F(MapSwitch, SourceCleanHandsThePassiveBitsToTheTargetActiveMapFirst)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.svd->sync_type = SYNCTYPE_DRL;
   ASSERT_EQ(zu_dbdrl_merge_maps(d.id, 2), 0);  // map 2 SCAR_CLEAN
   switch_source(d);                            // writes now go to map 2
   ASSERT_EQ(d.drl()->src_active_map_idx, ZU_SRC_MAP_B);
   d.mark_map(ZU_SRC_MAP_A, {3, 4});       // tracked before the switch
   d.mark_map(ZU_TGT_MAP_A, {9});
   d.mark_map(ZU_SRC_MAP_B, {12});         // the active map: left alone
   EXPECT_EQ(zu_map_clean(d.id, ZU_MAP_PAIR_SOURCE), 0);
   EXPECT_EQ(map_bits(d, ZU_TGT_MAP_A), (Bits{3, 4, 9}));
   EXPECT_EQ(map_bits(d, ZU_SRC_MAP_A), Bits{});
   EXPECT_EQ(map_bits(d, ZU_SRC_MAP_B), Bits{12});
   EXPECT_EQ(d.drl()->scar_state[ZU_SRC_MAP_A], SCAR_CLEAN);
   EXPECT_TRUE(log.contains("svd_ndx 3: cleaned the source passive map (sidecar#0)"));
   // Now the pair can switch back.
   switch_source(d);
   EXPECT_EQ(d.drl()->src_active_map_idx, ZU_SRC_MAP_A);
   EXPECT_EQ(daemon.types(), (Msgs{ACK_SMAP_SWITCH, ACK_SMAP_SWITCH}));
}

TEST_F(MapSwitch, TargetCleanOnlyZeroesThePassiveMap)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   ASSERT_EQ(zu_dbdrl_switch_target_map(d.id), 0);  // 4 active, 3 passive and dirty
   d.mark_map(ZU_TGT_MAP_A, {5});
   d.mark_map(ZU_TGT_MAP_B, {6});
   EXPECT_EQ(zu_map_clean(d.id, ZU_MAP_PAIR_TARGET), 0);
   EXPECT_EQ(map_bits(d, ZU_TGT_MAP_A), Bits{});
   EXPECT_EQ(map_bits(d, ZU_TGT_MAP_B), Bits{6});
   EXPECT_EQ(d.drl()->scar_state[ZU_TGT_MAP_A], SCAR_CLEAN);
   // A passive map not dirty is left as it is.
   EXPECT_EQ(zu_map_clean(d.id, ZU_MAP_PAIR_TARGET), 0);
   EXPECT_TRUE(log.contains("svd_ndx 3: target passive map (sidecar#3) is in SCAR_CLEAN state, not cleaning it"));
}

struct CleanFailRow {
   const char *hook;
   int result;
};

class CleanFailure : public MapSwitch, public ::testing::WithParamInterface<CleanFailRow> {};

TEST_P(CleanFailure, LeavesThePassiveMapDirtyAndItsBuffersGivenBack)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.drl()->scar_state[ZU_SRC_MAP_B] = SCAR_DIRTY;
   touch(GetParam().hook);
   EXPECT_EQ(zu_map_clean(d.id, ZU_MAP_PAIR_SOURCE), GetParam().result);
   EXPECT_EQ(d.drl()->scar_state[ZU_SRC_MAP_B], SCAR_DIRTY);
   for (const zu_chunk_pool_slot_t &s : d.cg->chunk_pool) {
      EXPECT_EQ(s.in_use, 0u);
   }
}

INSTANTIATE_TEST_SUITE_P(Table, CleanFailure,
                         ::testing::Values(CleanFailRow{ZU_HOOK_CHUNK_ALLOC_FAILURE, 12},
                                           CleanFailRow{ZU_HOOK_SIDECAR_RD_FAILURE, 1},
                                           CleanFailRow{ZU_HOOK_SIDECAR_WR_FAILURE, 1}));

// --------------------------------------------------------- sync-map clean

TEST_F(MapSwitch, SyncMapCleanRemovesTheRangeSyncedAtEachSwitch)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   const Bits marked = filtertest::bit_range(0, 40);
   d.mark_map(ZU_SYNC_MAP, marked);
   d.mark_map(ZU_TGT_MAP_A, {100});
   auto clean_at = [&](uint64_t synced, uint64_t to_clean) {
      pthread_mutex_lock(&d.svd->li_state_mutex);
      zu_synced_bytes(d.svd).store(synced);
      d.svd->synced_bytes_to_clean = to_clean;
      const int r = zu_dbdrl_clean_sync_map(d.id);
      pthread_mutex_unlock(&d.svd->li_state_mutex);
      return r;
   };
   // Nothing synchronised since the last clean: nothing changes.
   EXPECT_EQ(clean_at(0, 0), 0);
   EXPECT_TRUE(log.contains("Not cleaning sync map since c_syncb - lc_syncb is 0"));
   EXPECT_EQ(map_bits(d, ZU_SYNC_MAP), marked);

   EXPECT_EQ(clean_at(25 * kRegion, 20 * kRegion), 0);
   EXPECT_EQ(map_bits(d, ZU_SYNC_MAP), filtertest::bit_range(20, 40));
   // Every bit of the chunk went to the target active map first.
   Bits target = marked;
   target.push_back(100);
   EXPECT_EQ(map_bits(d, ZU_TGT_MAP_A), target);
   EXPECT_EQ(d.svd->last_clean_synced_bytes, 20 * kRegion);

   // A later clean takes only the range synced since the last one: regions
   // beyond it are not copied yet and keep their bits for the walker.
   EXPECT_EQ(clean_at(35 * kRegion, 30 * kRegion), 0);
   EXPECT_EQ(map_bits(d, ZU_SYNC_MAP), filtertest::bit_range(30, 40));
   EXPECT_EQ(d.svd->last_clean_synced_bytes, 30 * kRegion);

   EXPECT_EQ(clean_at(4 * kGiB, 4 * kGiB), 0);
   EXPECT_EQ(map_bits(d, ZU_SYNC_MAP), Bits{});
   EXPECT_EQ(d.svd->sync_map_cleaned, 1u);
   EXPECT_EQ(d.svd->last_clean_synced_bytes, 0u);
   EXPECT_EQ(zu_synced_bytes(d.svd).load(), 0u);
   EXPECT_TRUE(log.contains("svd_ndx 3: Sync map cleaned fully"));

   // Cleaned to the capacity: later cleans do nothing until a sync starts.
   d.mark_map(ZU_SYNC_MAP, {7});
   EXPECT_EQ(clean_at(4 * kGiB, 4 * kGiB), 0);
   EXPECT_EQ(map_bits(d, ZU_SYNC_MAP), Bits{7});
}

TEST_F(MapSwitch, SyncMapCleanInsideARegionIsRefused)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   d.mark_map(ZU_SYNC_MAP, {0, 1});
   zu_synced_bytes(d.svd).store(kRegion + 512);
   d.svd->synced_bytes_to_clean = kRegion;
   EXPECT_EQ(zu_dbdrl_clean_svd_syncmap(d.id), 1);
   EXPECT_TRUE(log.contains("ASSERT syncb 66048 is not aligned with ZU_DRL_BLOCK_SIZE"));
   EXPECT_TRUE(noop_requested());
   EXPECT_EQ(map_bits(d, ZU_SYNC_MAP), (Bits{0, 1}));
}

TEST_F(MapSwitch, UpdateSyncMapSetsOrClearsOnlyItsRange)
{
   TestDisk d(dir(), 65 * kGiB);
   attach_ring(d);
   // Across the chunk boundary (bit 1048576 is chunk 1's first).
   const uint64_t off = 1048574 * kRegion;
   EXPECT_EQ(zu_svd_update_sync_map(d.id, off, 4 * kRegion, 0), 0);
   const std::string chunk1 = d.map(ZU_SYNC_MAP, ZU_DRL_CHUNK_SIZE, ZU_DRL_CHUNK_SIZE);
   EXPECT_EQ(filtertest::set_bits(chunk1), (Bits{0, 1}));
   EXPECT_EQ(map_bits(d, ZU_SYNC_MAP), (Bits{1048574, 1048575}));
   EXPECT_EQ(zu_svd_update_sync_map(d.id, off + kRegion, kRegion, 1), 0);
   EXPECT_EQ(map_bits(d, ZU_SYNC_MAP), Bits{1048574});
   // The first call found the chunks empty; the second handed 1048574-5 on.
   EXPECT_EQ(map_bits(d, ZU_TGT_MAP_A), (Bits{1048574, 1048575}));
}

} // namespace
