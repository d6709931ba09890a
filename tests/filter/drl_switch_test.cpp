// Map switch and clean on real sidecar files, with the markers in a real ring
// and the answers on a real daemon socket.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filter/dbdrl/drl_merge.h"
#include "filter/daemon_msgs.h"
#include "filter/dbdrl/drl_switch.h"
#include "filter/flow/quiesce.h"
#include "filter/li_business.h"
#include "filter/noop_mode.h"
#include "filter/sidecar_hdr.h"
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
using filtertest::TimerScale;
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

// ------------------------------------------- a write in flight at a switch

// A sidecar header block for the disk (the switch request records its
// persist id there), given back before the disk goes.
struct HeaderBlock {
   explicit HeaderBlock(TestDisk &d) : d_(d)
   {
      void *p = VMIOF_HeapAllocateAligned(d.heap, ZU_SIDECAR_HDR_SIZE, 4096);
      EXPECT_NE(p, nullptr);
      memset(p, 0, ZU_SIDECAR_HDR_SIZE);
      d.id->sidecar_hdr = static_cast<struct zu_sidecar *>(p);
   }
   ~HeaderBlock()
   {
      VMIOF_HeapFree(d_.heap, d_.id->sidecar_hdr);
      d_.id->sidecar_hdr = nullptr;
   }
   HeaderBlock(const HeaderBlock &) = delete;
   HeaderBlock &operator=(const HeaderBlock &) = delete;

private:
   TestDisk &d_;
};

// A control message of the daemon, handled as the poll would.
void daemon_says(TestDisk &d, DaemonEnd &daemon, uint32_t type, const void *payload = nullptr, uint32_t len = 0)
{
   unsigned char buf[ZU_LI_MSG_MAX_LEN];
   const uint32_t n = zu_li_msg_build(buf, type, payload, len);
   ASSERT_EQ(send(daemon.fd(), buf, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
   zu_daemon_poll_handler(d.id);
}

struct InFlightRow {
   const char *name;
   // What happens to the write's copy once the switch is queued.
   std::function<void(MapSwitch &, TestDisk &, DaemonEnd &)> spoil;
   Msgs replies;  // besides the profile records of a full ring
   uint32_t pause_type;  // PAUSE_NONE: no pause could be queued, no-op mode is asked instead
};

void PrintTo(const InFlightRow &r, std::ostream *os)
{
   *os << r.name;
}

class WriteInFlightAtSwitch : public MapSwitch, public ::testing::WithParamInterface<InFlightRow> {
public:
   // Data records until the next 64 KiB one does not fit; room for a
   // marker's data stays.
   void fill_for_writes() const
   {
      zu_iomsg_t *r;
      while ((r = zu_enqueue_io(meta, 64 * 1024)) != nullptr) {
         zu_iomsg_set_ready(r);
      }
      ASSERT_GE(zu_shmem_data_space_left(&meta->dataq), 1024u);
   }
};

// A write W between its tap and its completion when SMAP_SWITCH queues the
// switch, whose copy into the ring then does not happen: its bit must stay in
// the source active map, so the switch answers NACK and switches nothing
// (else the bit would sit in a passive map that the persist point cleans,
// with W in neither the ring nor a map the next sync reads).
TEST_P(WriteInFlightAtSwitch, MakesTheSwitchAnswerNackWithoutSwitching)
{
   const InFlightRow &row = GetParam();
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   // The no-op mode asked for where no pause could be queued pauses the LI
   // once its 1 s timer fires, which drops the disk's reference: on a slow
   // run before the ring is read below.
   keep_segment();
   DaemonEnd daemon(d);
   HeaderBlock hdr(d);
   d.set_state(LI_STATE_ACTIVE);
   d.drl()->scar_state[ZU_SRC_MAP_B] = SCAR_CLEAN;  // merged: the pair can switch
   zu_drl_chunk_t *chunk = &d.drl()->p_chunks[0];
   pthread_mutex_lock(&chunk->bitmap_mutex);
   filtertest::GuestWrite &w = d.write_async(5 * kRegion, kRegion, 0x57);
   ASSERT_TRUE(eventually([&] { return d.chunk_flags(0) == ZU_DRL_CHUNK_FLUSHING; }));

   const zu_li_map_switch_t sw = {31, 4};
   daemon_says(d, daemon, SMAP_SWITCH, &sw, sizeof sw);
   EXPECT_EQ(d.tasks(), 1u);
   row.spoil(*this, d, daemon);
   pthread_mutex_unlock(&chunk->bitmap_mutex);
   ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }));
   EXPECT_EQ(w.status.load(), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle() && count("DEBUG-196 svd_ndx 3: Completed source") > 0; }));

   Msgs replies;
   for (uint32_t t : daemon.types()) {
      if (t != PROFILE_DATA) {
         replies.push_back(t);
      }
   }
   EXPECT_EQ(replies, row.replies);
   EXPECT_EQ(d.drl()->src_active_map_idx, ZU_SRC_MAP_A);
   EXPECT_EQ(d.drl()->scar_state[ZU_SRC_MAP_B], SCAR_CLEAN);
   for (uint32_t m : markers()) {
      EXPECT_NE(m, static_cast<uint32_t>(SMAP_SWITCH_DONE));
   }
   EXPECT_TRUE(filtertest::map_bit(d.map(ZU_SRC_MAP_A, 0, 4), 5));
   EXPECT_TRUE(filtertest::map_bit(std::string(reinterpret_cast<const char *>(chunk->bitmap), 4), 5));
   if (row.pause_type == PAUSE_NONE) {
      EXPECT_TRUE(noop_requested());
   } else {
      EXPECT_EQ(d.pause_type(), row.pause_type);
   }
}

// clang-format off
const InFlightRow kInFlightRows[] = {
   {"ring_full", [](MapSwitch &t, TestDisk &, DaemonEnd &) {
       static_cast<WriteInFlightAtSwitch &>(t).fill_for_writes();
    }, {NACK_SMAP_SWITCH}, PAUSE_MEM_CAP},
   {"pause_queued", [](MapSwitch &, TestDisk &d, DaemonEnd &daemon) {
       daemon_says(d, daemon, TRACK_ON);
    }, {NACK_SMAP_SWITCH, ACK_TRACK_ON}, PAUSE_DAEMON},
   {"pause_request_lost", [](MapSwitch &t, TestDisk &, DaemonEnd &) {
       static_cast<WriteInFlightAtSwitch &>(t).fill_for_writes();
       // The write's pause cannot be had: only the skipped copy tells.
       vmiofHostFaultSet("VMIOF_HeapAllocate", 0, 1, VMIOF_NO_MEMORY);
    }, {NACK_SMAP_SWITCH}, PAUSE_NONE},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, WriteInFlightAtSwitch, ::testing::ValuesIn(kInFlightRows),
                         [](const ::testing::TestParamInfo<InFlightRow> &i) { return std::string(i.param.name); });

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
   d.set_state(LI_STATE_ACTIVE);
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
   const char *name;
   const char *hook;
   int result;
};

void PrintTo(const CleanFailRow &r, std::ostream *os)
{
   *os << r.name;
}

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

INSTANTIATE_TEST_SUITE_P(
   Table, CleanFailure,
   ::testing::Values(CleanFailRow{"chunk_alloc", ZU_HOOK_CHUNK_ALLOC_FAILURE, 12},
                     CleanFailRow{"sidecar_read", ZU_HOOK_SIDECAR_RD_FAILURE, 1},
                     CleanFailRow{"sidecar_write", ZU_HOOK_SIDECAR_WR_FAILURE, 1}),
   [](const ::testing::TestParamInfo<CleanFailRow> &i) { return std::string(i.param.name); });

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

// --------------------------------------------------- switches during a sync

// A disk whose LI the daemon drives through a differential sync with its
// messages, handled as the poll would; the ring holds less than half its
// room free, so that the sync reads a region and then waits for room.
class SwitchDuringSync : public MapSwitch {
protected:
   SwitchDuringSync() { zu_msg_set(66, true); }

   // Ready records until less than half the data ring is free.
   void crowd_ring() const
   {
      const uint64_t total = meta->dataq.end - meta->dataq.start;
      while (zu_shmem_data_space_left(&meta->dataq) > total / 2 - 4096) {
         zu_iomsg_set_ready(zu_enqueue_io(meta, 4096));
      }
   }
   // The regions the ready records carry data of, taken off the ring as the
   // daemon takes them.
   Bits take_reads() const
   {
      Bits out;
      zu_iomsg_t *r;
      while ((r = zu_hdr_queue_get_first(meta)) != nullptr && zu_iomsg_is_ready(r)) {
         if ((zu_iomsg_flags(r) & ZU_IOMSG_IO) != 0) {
            out.push_back(r->sector * 512 / kRegion);
         }
         zu_dequeue_io(meta, r);
      }
      return out;
   }
   // The same, left on the ring.
   Bits ready_reads() const
   {
      Bits out;
      for (const RingRec &r : records()) {
         if ((r.flags & ZU_IOMSG_IO) != 0) {
            out.push_back(r.sector * 512 / kRegion);
         }
      }
      return out;
   }
   static void sync_start(TestDisk &d, DaemonEnd &daemon)
   {
      const zu_li_sync_start_t ss = {SYNCTYPE_DRL, 0, 0};
      daemon_says(d, daemon, SYNC_START, &ss, sizeof ss);
   }
   // Times the walker has read a region and found too little room for the
   // next.
   size_t room_waits() { return count("insufficient SHM for sync opr"); }
   // The daemon's replies so far, the profile records left out.
   static Msgs replies(DaemonEnd &daemon)
   {
      Msgs out;
      for (uint32_t t : daemon.types()) {
         if (t != PROFILE_DATA) {
            out.push_back(t);
         }
      }
      return out;
   }
};

struct SyncedRow {
   const char *name;
   bool sync_ended;  // the sync reached the end of the disk before the switch
   Bits left;        // the sync map after the clean
   uint32_t cleaned; // sync_map_cleaned
};

void PrintTo(const SyncedRow &r, std::ostream *os)
{
   *os << r.name;
}

class SyncedRangeAtSwitch : public SwitchDuringSync, public ::testing::WithParamInterface<SyncedRow> {};

// SMAP_SWITCH marks how far the sync had come, and the SMAP_CLEAN that
// follows takes that range out of the sync map: the gateway holds it as of
// the switch's persist point.  So a sync that is interrupted afterwards, or
// the next one, does not send it again; only the regions the sync had not
// reached are read.  Regions 0, 2 and 4 are left in the sync map by an
// earlier sync that did not end.
TEST_P(SyncedRangeAtSwitch, IsCleanedFromTheSyncMapSoTheNextSyncDoesNotSendItAgain)
{
   const SyncedRow &row = GetParam();
   TimerScale fast(100);
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   HeaderBlock hdr(d);
   d.mark_map(ZU_SYNC_MAP, {0, 2, 4});
   crowd_ring();
   sync_start(d, daemon);
   ASSERT_TRUE(eventually([&] { return room_waits() > 0; }));
   if (row.sync_ended) {
      Bits reads;
      ASSERT_TRUE(eventually([&] {
         for (uint64_t r : take_reads()) {
            reads.push_back(r);
         }
         return d.state() == LI_STATE_ACTIVE && d.quiesce_idle();
      }));
      EXPECT_EQ(reads, (Bits{0, 2, 4}));
   } else {
      EXPECT_EQ(ready_reads(), Bits{0});
   }

   const zu_li_map_switch_t sw = {5, 1};
   daemon_says(d, daemon, SMAP_SWITCH, &sw, sizeof sw);
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle() && count("DEBUG-196 svd_ndx 3: Completed source") > 0; }));
   daemon_says(d, daemon, SMAP_CLEAN);
   EXPECT_EQ(map_bits(d, ZU_SYNC_MAP), row.left);
   pthread_mutex_lock(&d.svd->li_state_mutex);
   EXPECT_EQ(d.svd->sync_map_cleaned, row.cleaned);
   pthread_mutex_unlock(&d.svd->li_state_mutex);

   // The daemon loses the gateway (TRACK_ON stops a sync still running) and
   // starts the next sync.
   daemon_says(d, daemon, TRACK_ON);
   ASSERT_TRUE(eventually([&] { return d.pause_type() == PAUSE_DAEMON && d.quiesce_idle(); }));
   take_reads();
   sync_start(d, daemon);
   Bits next;
   ASSERT_TRUE(eventually([&] {
      for (uint64_t r : take_reads()) {
         next.push_back(r);
      }
      return d.state() == LI_STATE_ACTIVE && d.quiesce_idle();
   }));
   EXPECT_EQ(next, row.left) << "the next sync sends again what the gateway holds";
   EXPECT_EQ(replies(daemon), (Msgs{ACK_SYNC_START, ACK_SMAP_SWITCH, ACK_SMAP_CLEAN, ACK_TRACK_ON, ACK_SYNC_START}));
}

// clang-format off
const SyncedRow kSyncedRows[] = {
   {"mid_sync",   false, {2, 4}, 0},
   {"sync_ended", true,  {},     1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, SyncedRangeAtSwitch, ::testing::ValuesIn(kSyncedRows),
                         [](const ::testing::TestParamInfo<SyncedRow> &i) { return std::string(i.param.name); });

// The stun's pause aborts the running sync and sets its synced-byte marks
// back to 0 under li_state_mutex, while the daemon's SMAP_SWITCH, found the
// LI still syncing, takes the synced-byte mark for its clean on the poll's
// thread.  The two are started together, round after round, so that they
// meet; whichever comes first, no mark of the aborted sync is left for a
// later clean.  (The thread checker's build sees whether they touch the
// marks without order.)
TEST_F(SwitchDuringSync, AStunsSyncAbortMeetingASwitchLeavesNoSyncedMarkBehind)
{
   constexpr int kRounds = 120;
   TimerScale fast(100);
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   keep_segment();  // every stun's disconnect drops the disk's reference
   HeaderBlock hdr(d);
   d.mark_map(ZU_SYNC_MAP, {0});  // a region for every sync to read
   for (int round = 0; round < kRounds; round++) {
      SCOPED_TRACE(round);
      // Connected again, and paused as the unstun's open for business leaves
      // the LI.
      uint64_t size = 0;
      ASSERT_EQ(zu_ref_shared_mem(zu_shm_key, &size, 20), 0);
      pthread_mutex_lock(&d.svd->conn_mutex);
      d.svd->is_shm_referenced = 1;
      pthread_mutex_unlock(&d.svd->conn_mutex);
      DaemonEnd daemon(d);
      d.set_state(LI_STATE_PAUSED, PAUSE_NONE);
      take_reads();
      crowd_ring();
      const size_t waits = room_waits();
      sync_start(d, daemon);
      ASSERT_TRUE(eventually([&] { return room_waits() > waits; }));
      ASSERT_GT(zu_synced_bytes(d.svd).load(), 0u);

      const zu_li_map_switch_t sw = {static_cast<uint32_t>(100 + round), static_cast<uint32_t>(round)};
      unsigned char buf[ZU_LI_MSG_MAX_LEN];
      const uint32_t n = zu_li_msg_build(buf, SMAP_SWITCH, &sw, sizeof sw);
      ASSERT_EQ(send(daemon.fd(), buf, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
      // One of the two starts a little later, by another step each round,
      // so that the switch meets the stun at another point of its way.
      const int offset_us = 20 * (round % 16 - 8);
      std::atomic<bool> go{false};
      auto start_after = [&](int us) {
         while (!go.load()) {
         }
         const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
         while (std::chrono::steady_clock::now() < at) {
         }
      };
      std::thread poll([&] {
         start_after(offset_us > 0 ? offset_us : 0);
         zu_daemon_poll_handler(d.id);
      });
      std::thread host([&] {
         start_after(offset_us < 0 ? -offset_us : 0);
         zu_disk_stun(d.disk, nullptr);
      });
      go.store(true);
      poll.join();
      host.join();
      zu_disk_unstun(d.disk);
      ASSERT_TRUE(eventually([&] { return d.quiesce_idle(); }));
      EXPECT_EQ(d.pause_type(), static_cast<uint32_t>(PAUSE_LI_CLOSE));
      pthread_mutex_lock(&d.svd->li_state_mutex);
      EXPECT_EQ(d.svd->synced_bytes_to_clean, 0u) << "a mark of the aborted sync is left for a clean";
      EXPECT_EQ(zu_synced_bytes(d.svd).load(), 0u);
      pthread_mutex_unlock(&d.svd->li_state_mutex);
   }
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
