// Full and differential synchronisation on a disk with a real ring and a real
// daemon socket: which runs of the sync map are read, how the reads are paced
// by the ring, and what a failure does to the sync, the region and the LI.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filter/flow/li_state.h"
#include "filter/noop_mode.h"
#include "filter/sync/sync.h"
#include "filter/test_hooks.h"
#include "tests/filter/li_fixture.h"

namespace {

using filtertest::DaemonEnd;
using filtertest::kGiB;
using filtertest::kKiB;
using filtertest::kMiB;
using filtertest::kRegion;
using filtertest::LiTest;
using filtertest::RingRec;
using filtertest::TestDisk;
using filtertest::TimerScale;
using zutest::eventually;

using Bits = std::vector<uint64_t>;
using Read = std::pair<uint64_t, uint64_t>;  // byte offset, length
using Reads = std::vector<Read>;
using Markers = std::vector<uint32_t>;

// An 8 MiB ring: room for several 1 MiB reads.
constexpr uint64_t kRingRamMb = 80;

// Expands inclusive ranges of region numbers into one list. For example, bits({{0, 2}, {20, 40}})
// gives 0, 1, 2 and then 20 through 40, 24 entries in all. An empty list of ranges gives an empty
// map.
Bits bits(std::initializer_list<std::pair<uint64_t, uint64_t>> ranges)
{
   Bits out;
   for (auto [first, last] : ranges) {
      for (uint64_t b = first; b <= last; b++) {
         out.push_back(b);
      }
   }
   return out;
}

class Sync : public LiTest {
protected:
   // Switches on ids 61, 62, 63, 66 and 175 with zu_msg_set before each test, ahead of any disk
   // being made.
   Sync()
   {
      for (int id : {61, 62, 63, 66}) {
         zu_msg_set(id, true);
      }
      zu_msg_set(175, true);
   }
   // The failure tests move the sync clock forward to pass the give-up limit, so the skew is put
   // back to zero here for the next test.
   ~Sync() override { zu_sync_clock_skew_secs.store(0); }


   // A differential sync asked by the daemon, as the state machine runs it.
   static void start_sync(TestDisk &d)
   {
      // The LI is first put in PAUSED by the daemon, and the move to SYNC of type DRL is then
      // asked for asynchronously, so the walker is started by the state change rather than
      // directly.
      d.set_state(LI_STATE_PAUSED, PAUSE_DAEMON);
      ASSERT_EQ(zu_li_change_state_async(d.id, LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL, 2), 0);
   }

   // The walker alone on an LI in SYNC, with the sync's counts set.
   static void start_walker(TestDisk &d, uint64_t pending, uint64_t last_pending)
   {
      d.set_state(LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL);
      // The counts are set under li_state_mutex, the same mutex sync_side_stopped reads under, so
      // the walker never sees a half-set sync.
      pthread_mutex_lock(&d.svd->li_state_mutex);
      d.svd->is_sync_in_progress = 1;
      d.svd->svd_total_sync_bytes = pending;
      d.svd->svd_pending_sync_bytes = pending;
      d.svd->svd_last_pending_sync_bytes = last_pending;
      pthread_mutex_unlock(&d.svd->li_state_mutex);
      // The walker starts with no state change, so a failure leaves the state machine to react on
      // its own.
      zu_sync_start(d.id);
   }

   // ACTIVE alone is not enough; the quiesce must also be idle before the test reads final
   // counters or the region flag.
   static bool done(TestDisk &d) { return d.state() == LI_STATE_ACTIVE && d.quiesce_idle(); }

   static bool sync_side_stopped(TestDisk &d)
   {
      pthread_mutex_lock(&d.svd->li_state_mutex);
      // The sync side counts as stopped only when both the in-progress flag and the in-flight read
      // count are zero.
      const bool stopped = d.svd->is_sync_in_progress == 0 && d.svd->sync_io_in_progress == 0;
      pthread_mutex_unlock(&d.svd->li_state_mutex);
      return stopped;
   }

   static Reads reads_of(const std::vector<RingRec> &recs)
   {
      // Only records flagged as I/O are kept, and sectors are turned into bytes at 512 each. For
      // example, sector 640 gives 327680, the offset of region 5.
      Reads out;
      for (const RingRec &r : recs) {
         if ((r.flags & ZU_IOMSG_IO) != 0) {
            out.emplace_back(r.sector * 512, r.data.size());
         }
      }
      return out;
   }
   Reads reads() const { return reads_of(records()); }

   // The ready records, taken off the ring as the daemon takes them.
   std::vector<RingRec> consume() const
   {
      std::vector<RingRec> out;
      zu_iomsg_t *r;
      // Taking stops at the first record not yet ready, so the ones behind it stay in ring order.
      // Dequeuing frees ring room, which is what lets a paced walk go on.
      while ((r = zu_hdr_queue_get_first(meta)) != nullptr && zu_iomsg_is_ready(r)) {
         RingRec rec = {r->svd_index, zu_iomsg_flags(r), r->marker, r->seqno, r->sector, {}};
         if (r->data_off != 0) {
            rec.data.assign(static_cast<const char *>(zu_shm_addr(meta, r->data_off)),
                            static_cast<size_t>(r->datalen));
         }
         out.push_back(rec);
         zu_dequeue_io(meta, r);
      }
      return out;
   }

   // Take records off the ring, as the daemon does, until the sync has
   // ended (ACTIVE): every record seen.
   std::vector<RingRec> run_to_end(TestDisk &d) const
   {
      std::vector<RingRec> seen;
      // The ring is drained on every poll, because a walk whose ring fills would otherwise wait
      // and never reach ACTIVE.
      const bool ended = eventually(
         [&] {
            for (RingRec &r : consume()) {
               seen.push_back(std::move(r));
            }
            return done(d);
         },
         std::chrono::seconds(30));
      EXPECT_TRUE(ended);
      // A last drain picks up records queued between the last poll's consume and its done check.
      for (RingRec &r : consume()) {
         seen.push_back(std::move(r));
      }
      return seen;
   }
   static Markers markers_of(const std::vector<RingRec> &recs)
   {
      Markers out;
      for (const RingRec &r : recs) {
         if ((r.flags & ZU_IOMSG_MARKER) != 0) {
            out.push_back(r.marker);
         }
      }
      return out;
   }

   bool region_held(TestDisk &d) const
   {
      // The region-quiesce flag is read under the disk's I/O lock, as the I/O path sets and clears
      // it.
      return d.io_locked([](ZU_SVD_CONTEXT &s) { return (s.svd_flags & ZU_SVD_FLAG_REGION_QUIESCE) != 0; });
   }
};

// ------------------------------------------------------------ runs and reads

struct WalkRow {
   const char *name;
   uint64_t capacity;
   // Region numbers set in the sync map before the walk.
   Bits marked;
   // The reads expected, in order, as byte offset and length.
   Reads reads;
};

void PrintTo(const WalkRow &r, std::ostream *os)
{
   *os << r.name;
}

class Walk : public Sync, public ::testing::WithParamInterface<WalkRow> {};

TEST_P(Walk, ReadsTheMarkedRunsThenAsksForActive)
{
   const WalkRow &row = GetParam();
   TestDisk d(dir(), row.capacity);
   attach_ring(d, kRingRamMb);
   DaemonEnd daemon(d);
   d.mark_map(ZU_SYNC_MAP, row.marked);
   // Recognisable data where the reads land.
   for (const Read &r : row.reads) {
      filtertest::put_file_bytes(vmiofHostDiskDataPath(d.disk), r.first,
                                 std::string(r.second, static_cast<char>('a' + r.first % 23)));
   }
   TimerScale fast(100);
   start_sync(d);
   const auto recs = run_to_end(d);
   // With 64 KiB regions, runs are cut at 16 regions (1 MiB). In ten_gib, regions 20 to 40 (21
   // regions) become 1 MiB plus 320 KiB. A run is also cut at region 1048576, so 1048570 to
   // 1048585 gives 6 and then 10 regions. The last region of a disk 8 KiB over 1 GiB gives a read
   // of 72 KiB.
   EXPECT_EQ(reads_of(recs), row.reads);
   for (const RingRec &r : recs) {
      if ((r.flags & ZU_IOMSG_IO) != 0) {
         EXPECT_EQ(r.data, d.disk_bytes(r.sector * 512, r.data.size())) << r.sector;
      }
   }
   EXPECT_EQ(markers_of(recs), (Markers{DRL_SYNC_START, DRL_SYNC_END}));
   EXPECT_EQ(daemon.types(), std::vector<uint32_t>{ACK_SYNC_START});
   // The total comes from the marked regions alone, one region each, while the synced bytes below
   // reach the whole capacity.
   EXPECT_EQ(d.svd->svd_total_sync_bytes, row.marked.size() * kRegion);
   EXPECT_EQ(d.svd->svd_pending_sync_bytes, 0u);
   EXPECT_FALSE(log.contains("is still not 0"));
   EXPECT_EQ(zu_synced_bytes(d.svd).load(), row.capacity);
   EXPECT_TRUE(sync_side_stopped(d));
   EXPECT_EQ(d.svd->sync_map_buf, nullptr);
   EXPECT_FALSE(region_held(d));
}

// clang-format off
const WalkRow kWalkRows[] = {
   {"ten_gib", 10 * kGiB, bits({{0, 2}, {20, 40}}),
    {{0, 192 * kKiB}, {1280 * kKiB, kMiB}, {2304 * kKiB, 320 * kKiB}}},
   {"runs_of_sixteen", 4 * kGiB, bits({{0, 39}}),
    {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, 512 * kKiB}}},
   // The last region holds 8 KiB of the disk.
   {"clipped_at_the_end", kGiB + 8 * kKiB, bits({{16383, 16384}}),
    {{16383 * kRegion, kRegion + 8 * kKiB}}},
   {"never_across_a_chunk", 65 * kGiB, bits({{1048570, 1048585}}),
    {{1048570 * kRegion, 6 * kRegion}, {1048576 * kRegion, 10 * kRegion}}},
   {"empty_map", 4 * kGiB, {}, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, Walk, ::testing::ValuesIn(kWalkRows),
                         [](const ::testing::TestParamInfo<WalkRow> &i) { return std::string(i.param.name); });

TEST_F(Sync, FullSyncOfAWhollyProvisionedDiskReadsItAllWithoutTheMap)
{
   TestDisk d(dir(), 2 * kMiB + 4 * kKiB);
   attach_ring(d, kRingRamMb);
   d.svd->whole_disk_provisioned = 1;
   // Every sidecar read now fails, so the walk finishing at all shows the map was never read. The
   // capacity of 2 MiB plus 4 KiB gives two 1 MiB reads and a 4 KiB tail.
   touch(ZU_HOOK_SIDECAR_RD_FAILURE);  // the sync map is never read
   d.set_state(LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_FULL);
   d.svd->is_sync_in_progress = 1;
   // 33 regions of 64 KiB, 2112 KiB, covers the 2 MiB plus 4 KiB capacity rounded up to whole
   // regions.
   d.svd->svd_pending_sync_bytes = 33 * kRegion;
   TimerScale fast(100);
   zu_sync_start(d.id);
   const auto recs = run_to_end(d);
   EXPECT_EQ(reads_of(recs), (Reads{{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, 4 * kKiB}}));
   EXPECT_EQ(markers_of(recs), Markers{FULL_SYNC_END});
}

// -------------------------------------------------------------- pacing

TEST_F(Sync, FullRingStopsTheReadsUntilItHasRoomAgain)
{
   TimerScale fast(100);
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.mark_map(ZU_SYNC_MAP, {0, 2, 4});
   // Less than half the data ring free: room for a read, not for the next.
   const uint64_t total = meta->dataq.end - meta->dataq.start;
   // Ready 4 KiB records are queued until the free data room drops to half the ring less 4 KiB.
   while (zu_shmem_data_space_left(&meta->dataq) > total / 2 - 4096) {
      zu_iomsg_set_ready(zu_enqueue_io(meta, 4096));
   }
   start_sync(d);
   ASSERT_TRUE(eventually([&] { return count("insufficient SHM for sync opr") >= 1; }));
   ASSERT_TRUE(eventually([&] { return count("checking SHM for sync IO") >= 5; }));
   EXPECT_EQ(reads(), (Reads{{0, kRegion}}));
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_SYNC));
   EXPECT_FALSE(region_held(d));  // writes go on meanwhile
   // A write to region 2 while the walk waits must still succeed, since the region is not held.
   ASSERT_EQ(d.write(2 * kRegion, 4096), VMIOF_SUCCESS);

   // Draining here gives the walk room again, so it can read regions 2 and 4.
   const auto before = consume();
   ASSERT_TRUE(eventually([&] { return done(d); }));
   auto after = reads_of(before);
   for (const Read &r : reads()) {
      after.push_back(r);
   }
   // The write was copied too, so the 4 KiB piece comes before the read of
   // region 2, which covers it.
   EXPECT_EQ(after, (Reads{{0, kRegion}, {2 * kRegion, 4096}, {2 * kRegion, kRegion}, {4 * kRegion, kRegion}}));
   EXPECT_TRUE(log.contains("SHM available for sync IO"));
   EXPECT_EQ(d.id->sync_timer, nullptr);
}

TEST_F(Sync, StatisticsFollowEachHundredMiBOfReads)
{
   TimerScale fast(100);
   TestDisk d(dir(), 10 * kGiB);
   attach_ring(d, kRingRamMb);
   DaemonEnd daemon(d);
   // 1700 regions of 64 KiB make 108800 KiB, which is 106.25 MiB, read in 107 reads: 106 of 1 MiB
   // and one of 256 KiB.
   const uint64_t regions = 1700;  // 106.25 MiB
   d.mark_map(ZU_SYNC_MAP, bits({{0, regions - 1}}));
   start_sync(d);
   const auto seen = run_to_end(d);
   std::vector<uint64_t> stats;  // pending bytes carried
   size_t reads_before_stats = 0;
   for (const RingRec &r : seen) {
      if ((r.flags & ZU_IOMSG_SYNC_STATS) != 0) {
         zu_li_sync_stats_data_t s;
         memcpy(&s, r.data.data(), sizeof s);
         stats.push_back(s.svd_pending_sync_bytes);
      } else if ((r.flags & ZU_IOMSG_IO) != 0 && stats.empty()) {
         reads_before_stats++;
      }
   }
   const uint64_t total = regions * kRegion;
   // One statistics record is expected, after 100 reads of 1 MiB, carrying what was still pending
   // then.
   EXPECT_EQ(stats, std::vector<uint64_t>{total - 100 * kMiB});
   // The statistics go out at the 101st read, before its data.
   EXPECT_EQ(reads_before_stats, 101u);
   EXPECT_EQ(count("sending sync stats to daemon"), 1u);
}

// --------------------------------------------------------------- failures

TEST_F(Sync, StatisticsThatFindNoRoomPauseTheLiAsAFullRing)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   keep_segment();
   DaemonEnd daemon(d);
   d.mark_map(ZU_SYNC_MAP, {0});
   // The read's record takes the last header room that a record with data
   // may have; the statistics record after it finds none.
   while (zu_shmem_hdr_space_left(&meta->hdrq) > ZU_SHM_HDR_RESERVE_MIN + sizeof(zu_iomsg_t)) {
      zu_iomsg_set_ready(zu_enqueue_io(meta, 0));
   }
   // A last pending of 200 MiB against a pending of one region makes statistics go out after this
   // single read, as the failure line it waits for shows.
   start_walker(d, kRegion, 200 * kMiB);
   ASSERT_TRUE(eventually([&] { return d.pause_type() == PAUSE_MEM_CAP && d.quiesce_idle(); }));
   EXPECT_TRUE(log.contains("sync stats send to daemon failed"));
   EXPECT_EQ(reads(), (Reads{{0, kRegion}}));
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_PAUSED));
   EXPECT_NE(d.svd->daemon_sockfd, -1);  // the daemon was never lost
   EXPECT_TRUE(sync_side_stopped(d));
   // A full ring is no reason to stop replicating for good.
   EXPECT_EQ(noop_file.load(), nullptr);
   EXPECT_EQ(zu_li_mode(d.id), static_cast<uint32_t>(LI_HEALTHY));
}

TEST_F(Sync, TheReadsCompletionKeepsTheSyncReadCountedUntilItIsDone)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.mark_map(ZU_SYNC_MAP, {0});
   // With the data ring full, sending the read fails, and the failure is handled while the read is
   // still counted.
   fill_data_ring();
   std::atomic<int> seen{-1};
   log.on_line([&](const std::string &line) {
      if (line.find("sync IO send to daemon failed") != std::string::npos) {
         // The count is read through atomic_ref because the walker's thread updates it while this
         // logging callback runs.
         seen.store(static_cast<int>(std::atomic_ref<uint32_t>(d.svd->sync_io_in_progress).load()));
      }
   });
   start_walker(d, kRegion, kRegion);
   ASSERT_TRUE(eventually([&] { return d.pause_type() == PAUSE_MEM_CAP && d.quiesce_idle(); }));
   log.on_line(nullptr);
   // Close waits for this flag before it frees the disk.
   EXPECT_EQ(seen.load(), 1);
   EXPECT_TRUE(sync_side_stopped(d));
}

struct AllocRow {
   const char *name;
   // The host call made to fail with VMIOF_NO_MEMORY.
   const char *call;
   // True to fault the call on this disk only; false to fault it for any caller.
   bool per_disk;
   // The log line that shows the failure was seen.
   const char *line;
};

void PrintTo(const AllocRow &r, std::ostream *os)
{
   *os << r.name;
}

class ReadCannotBeHad : public Sync, public ::testing::WithParamInterface<AllocRow> {};

TEST_P(ReadCannotBeHad, ReleasesTheRegionAndRetriesLater)
{
   const AllocRow &row = GetParam();
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.mark_map(ZU_SYNC_MAP, {0});
   d.set_state(LI_STATE_PAUSED, PAUSE_DAEMON);
   ASSERT_EQ(zu_li_change_state_async(d.id, LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL, 2), 0);
   // Only the first call fails (no skip, count one), so the retry armed by the sync timer
   // succeeds.
   if (row.per_disk) {
      ASSERT_EQ(vmiofHostFaultSetDisk(row.call, d.disk, 0, 1, VMIOF_NO_MEMORY), VMIOF_SUCCESS);
   } else {
      ASSERT_EQ(vmiofHostFaultSet(row.call, 0, 1, VMIOF_NO_MEMORY), VMIOF_SUCCESS);
   }
   // Retried a second later; meanwhile writes to the region go on.
   ASSERT_TRUE(eventually([&] {
      pthread_mutex_lock(&d.id->sync_timer_mutex);
      const bool armed = d.id->sync_timer != nullptr;
      pthread_mutex_unlock(&d.id->sync_timer_mutex);
      // All three must hold together: the failure was logged, a retry is armed, and the region was
      // let go.
      return log.contains(row.line) && armed && !region_held(d);
   }));
   EXPECT_EQ(d.write(0, 4096), VMIOF_SUCCESS);
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_SYNC));
   ASSERT_TRUE(eventually([&] { return done(d); }, std::chrono::seconds(10)));
   // The write's copy and the retried read can reach the ring in either order, so both are sorted
   // before comparing.
   Reads got = reads();  // the write's copy and the retried read, in either order
   std::sort(got.begin(), got.end());
   EXPECT_EQ(got, (Reads{{0, 4096}, {0, kRegion}}));
   EXPECT_FALSE(noop_requested());
}

const AllocRow kAllocRows[] = {
   {"io_alloc", "VMIOF_DiskIOAlloc", true, "svd_ndx 3: DiskIOAlloc failed"},
   {"task", "VMIOF_HeapAllocate", false, "failed to create the sync read task for off 0"},
};

INSTANTIATE_TEST_SUITE_P(Table, ReadCannotBeHad, ::testing::ValuesIn(kAllocRows),
                         [](const ::testing::TestParamInfo<AllocRow> &i) { return std::string(i.param.name); });

TEST_F(Sync, RetryableReadFailuresRepeatTheRegionThenGiveUpAfterFiveMinutes)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.mark_map(ZU_SYNC_MAP, {5});
   // The hook makes each read fail with a reservation conflict, which the walker retries. The
   // offset 327680 in the awaited line is region 5 at 64 KiB.
   touch(ZU_HOOK_INJECT_RESV_CONFLICT);
   start_walker(d, kRegion, kRegion);
   ASSERT_TRUE(eventually([&] { return count("re-reading the block at off 327680 delay = 1000000") >= 3; }));
   EXPECT_FALSE(noop_requested());
   // Moving the sync clock past the give-up limit ends the retries without waiting five minutes;
   // only then is no-op mode asked for.
   zu_sync_clock_skew_secs.store(ZU_SYNC_GIVE_UP_SECS + 1);
   ASSERT_TRUE(eventually([&] { return sync_side_stopped(d); }));
   EXPECT_TRUE(noop_requested());
   EXPECT_TRUE(log.contains("emulating reservation conflict err"));
   EXPECT_TRUE(reads().empty());
   EXPECT_FALSE(region_held(d));
   EXPECT_EQ(d.svd->sync_map_buf, nullptr);
}

TEST_F(Sync, OtherReadFailuresSendTheDiskToNoOpMode)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   d.mark_map(ZU_SYNC_MAP, {5});
   // Error 5 on the disk transfer is not retried: the first failure stops the sync and asks for
   // no-op mode.
   ASSERT_EQ(vmiofHostFaultSetDisk(VMIOF_FAULT_DISK_TRANSFER, d.disk, 0, 1, 5), VMIOF_SUCCESS);
   start_walker(d, kRegion, kRegion);
   ASSERT_TRUE(eventually([&] { return sync_side_stopped(d); }));
   EXPECT_TRUE(log.contains("svd_ndx 3: read failed, err 5 at off 327680"));
   EXPECT_TRUE(noop_requested());
   EXPECT_FALSE(region_held(d));
}

TEST_F(Sync, PauseWhileTheWalkWaitsForRoomTakesTheSyncTimerOut)
{
   TimerScale fast(100);
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.mark_map(ZU_SYNC_MAP, {0, 2});
   const uint64_t total = meta->dataq.end - meta->dataq.start;
   // The data ring is filled as in the pacing test, so the walk reads region 0 and then waits for
   // room for region 2.
   while (zu_shmem_data_space_left(&meta->dataq) > total / 2 - 4096) {
      zu_iomsg_set_ready(zu_enqueue_io(meta, 4096));
   }
   start_sync(d);
   ASSERT_TRUE(eventually([&] { return count("checking SHM for sync IO") >= 2; }));
   // Live timers are counted before the pause, so the drop of one below shows the sync's retry
   // timer was removed, not left to fire.
   const uint32_t timers = vmiofHostTimersLive();
   ASSERT_EQ(zu_li_change_state_async(d.id, LI_STATE_PAUSED, PAUSE_DAEMON, SYNCTYPE_NONE, 0), 0);
   ASSERT_TRUE(eventually([&] { return d.state() == LI_STATE_PAUSED && d.quiesce_idle(); }));
   EXPECT_TRUE(log.contains("aborting sync (removed timer)"));
   EXPECT_EQ(vmiofHostTimersLive(), timers - 1);
   EXPECT_TRUE(sync_side_stopped(d));
   EXPECT_EQ(d.svd->sync_map_buf, nullptr);
   EXPECT_EQ(d.id->sync_timer, nullptr);
   EXPECT_EQ(d.id->is_sync_delay_timer_set, 0u);
   EXPECT_EQ(reads(), (Reads{{0, kRegion}}));
   // The walk records only the start marker and the pause; no end marker follows an aborted sync.
   EXPECT_EQ(markers(), (Markers{DRL_SYNC_START, LI_PAUSED}));
}

} // namespace
