// The dirty-region update and the chunk flush, on real sidecar files through
// the framework stand-in: guest writes go through a tap that runs the update,
// flush jobs run on the disk's DRL work group, held writes are continued by
// the stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/dbdrl/drl.h"
#include "filter/test_hooks.h"
#include "tests/filter/disk_fixture.h"

namespace {

using filtertest::bit_range;
using filtertest::DiskTest;
using filtertest::file_size;
using filtertest::kChunkBits;
using filtertest::kChunkDisk;
using filtertest::kGiB;
using filtertest::kKiB;
using filtertest::kRegion;
using filtertest::set_bits;
using filtertest::TestDisk;
using zutest::eventually;

class DrlUpdate : public DiskTest {};

// Accepts both results the tap records for a write whose update ran: 0 when it passed at once (as
// later writes into marked regions do) and 4 when it was held for a sidecar write (as every write
// that sees a flush in progress is).
bool held_or_done(int r)
{
   return r == 0 || r == 4;
}

// Lines the stand-in logs when a held write is continued or completed twice.
bool double_continue_logged(const zutest::LogCapture &log)
{
   // Either text means one held write was finished twice, so tests check it stays false after any
   // path that holds and then continues.
   return log.contains("is not held by the filter") || log.contains("but also passed the I/O on");
}

TEST_F(DrlUpdate, FirstWriteReachesTheSidecarBeforeItContinuesAndLaterOnesPassAtOnce)
{
   TestDisk d(root.path(), 4 * kGiB);
   ASSERT_EQ(d.write(0, 4096), VMIOF_SUCCESS);
   ASSERT_EQ(d.results().size(), 1u);
   EXPECT_TRUE(held_or_done(d.results()[0]));
   EXPECT_EQ(d.continued(), 1);
   // The guest's data lands only after the continuation, so this shows the held write was not
   // dropped.
   EXPECT_EQ(d.disk_bytes(0, 4096), std::string(4096, '\x5a'));

   // Bits 0 to 8 (the write's region and the 8 after it), in the first page
   // of chunk 0 of the source active map, sidecar index 0 at 24576.
   EXPECT_EQ(set_bits(d.map_page(0, 0, 0)), bit_range(0, 8));
   // Only the source active map of index 0 is touched; the other sidecar indices keep an empty
   // first page.
   for (int i = 1; i < ZU_N_SIDECARS; i++) {
      EXPECT_TRUE(set_bits(d.map_page(i, 0, 0)).empty()) << "sidecar index " << i;
   }
   EXPECT_EQ(count("DEBUG-151 Initiating DRL disk write at offset 24576 size 4096 sidecar"), 1u);
   // Ordering the two log lines proves the guest write was completed only after the bitmap page
   // write succeeded.
   const long written = line_of("DEBUG-152 DRL disk write to update DRL bits in sidecar succeeded");
   const long passed = line_of("DEBUG-127 svd_ndx 3: Completing DRL for IO");
   ASSERT_GE(written, 0);
   ASSERT_GE(passed, 0);
   EXPECT_LT(written, passed);

   // Writes into regions already on the sidecar: no job, no sidecar I/O.
   log.clear();
   // Offsets in regions 0, 3 and 8, all inside bits 0 to 8 already on the sidecar, so each write
   // finds its bits set and passes with result 0.
   for (uint64_t off : {uint64_t{0}, 3 * kRegion + 512, 8 * kRegion + 60 * kKiB}) {
      ASSERT_EQ(d.write(off, 4096), VMIOF_SUCCESS);
      EXPECT_EQ(d.results().back(), 0) << off;
   }
   EXPECT_EQ(count("DEBUG-144 svd_ndx 3: No DRL update needed for region"), 3u);
   EXPECT_EQ(count("DEBUG-136"), 0u);
   EXPECT_EQ(count("DEBUG-151"), 0u);
   // One continuation for the first write plus one for each of the three later writes.
   EXPECT_EQ(d.continued(), 4);

   // The next region is not marked yet.
   ASSERT_EQ(d.write(9 * kRegion, 4096), VMIOF_SUCCESS);
   EXPECT_TRUE(held_or_done(d.results().back()));
   // Region 9 plus the 8 after it adds bits 9 to 17, and with bits 0 to 8 already set the page
   // shows 0 to 17.
   EXPECT_EQ(set_bits(d.map_page(0, 0, 0)), bit_range(0, 17));
   EXPECT_FALSE(double_continue_logged(log));
   EXPECT_FALSE(noop_requested());
}

TEST_F(DrlUpdate, WriteAcrossTwoChunksGetsTwoJobsAndOneContinuation)
{
   TestDisk d(root.path(), 128 * kGiB);
   const uint64_t off = kChunkDisk - 4096;
   // The 8192 bytes from 4 KiB before the chunk boundary cover the last region of chunk 0 and the
   // first of chunk 1, so each chunk gets its own job.
   ASSERT_EQ(d.write(off, 8192), VMIOF_SUCCESS);
   EXPECT_TRUE(held_or_done(d.results().at(0)));
   EXPECT_EQ(count("DEBUG-136"), 2u);
   EXPECT_EQ(d.continued(), 1);
   EXPECT_FALSE(double_continue_logged(log));
   EXPECT_EQ(d.disk_bytes(off, 8192), std::string(8192, '\x5a'));

   // Chunk 0 gets its last bit only: the 8 regions that follow a write are
   // marked within its own chunk, never in the next.
   EXPECT_EQ(set_bits(d.map(0, 0, ZU_DRL_CHUNK_SIZE)), std::vector<uint64_t>{kChunkBits - 1});
   EXPECT_EQ(set_bits(d.map(0, ZU_DRL_CHUNK_SIZE, ZU_DRL_CHUNK_SIZE)), bit_range(0, 8));
   // The page 31 pages into chunk 0's map is the one holding its last bit.
   EXPECT_EQ(count("DEBUG-151 Initiating DRL disk write at offset " +
                   std::to_string(ZU_DRL_MAP_OFF + 31 * ZU_DRL_PAGE_SIZE) + " size 4096 sidecar"),
             1u);
   EXPECT_EQ(count("DEBUG-151 Initiating DRL disk write at offset " +
                   std::to_string(ZU_DRL_MAP_OFF + ZU_DRL_CHUNK_SIZE) + " size 4096 sidecar"),
             1u);
}

TEST_F(DrlUpdate, WritesArrivingDuringAFlushGoOutInOneJob)
{
   TestDisk d(root.path(), 4 * kGiB);
   zu_drl_chunk_t *chunk = &d.drl()->p_chunks[0];
   // Hold the first job between taking its batch and setting its bits.
   pthread_mutex_lock(&chunk->bitmap_mutex);
   filtertest::GuestWrite &first = d.write_async(0, 4096);
   ASSERT_TRUE(eventually([&] { return d.chunk_flags(0) == ZU_DRL_CHUNK_FLUSHING; }));
   std::vector<filtertest::GuestWrite *> later;
   for (uint64_t region : {20, 40, 60}) {
      later.push_back(&d.write_async(region * kRegion, 4096));
   }
   // Each of the three later writes sees the flush in progress and is held, and none can continue
   // while the mutex is held.
   EXPECT_EQ(count("DEBUG-142 svd_ndx 3: DRL flushing"), 3u);
   EXPECT_EQ(d.results(), (std::vector<int>{4, 4, 4, 4}));
   EXPECT_EQ(d.continued(), 0);
   pthread_mutex_unlock(&chunk->bitmap_mutex);

   ASSERT_TRUE(eventually([&] { return first.done.load() == 1; }));
   for (filtertest::GuestWrite *w : later) {
      ASSERT_TRUE(eventually([&] { return w->done.load() == 1; }));
      EXPECT_EQ(w->status.load(), VMIOF_SUCCESS);
   }
   ASSERT_TRUE(eventually([&] { return d.chunk_flags(0) == ZU_DRL_CHUNK_IDLE; }));
   // After the unlock only one more job runs, for all three waiting writes together: two jobs and
   // two sidecar writes in all.
   EXPECT_EQ(count("DEBUG-136"), 2u);
   EXPECT_EQ(count("DEBUG-151"), 2u);
   std::vector<uint64_t> expect;
   for (uint64_t region : {0, 20, 40, 60}) {
      for (uint64_t b : bit_range(region, region + 8)) {
         expect.push_back(b);
      }
   }
   EXPECT_EQ(set_bits(d.map_page(0, 0, 0)), expect);
   EXPECT_EQ(d.continued(), 4);
}

TEST_F(DrlUpdate, WritePastTheLastChunkIsRefusedAndQueuesNothing)
{
   TestDisk d(root.path(), 64 * kGiB);
   // The tap's range is forced to start 4 KiB before the end of the 64 GiB disk, whose DRL has one
   // chunk, and to run 8 KiB, so its end chunk is 1.
   d.range = [](const VMIOF_DiskIO *) { return std::make_pair(64 * kGiB - 4096, uint64_t{8192}); };
   // The update refuses before queuing anything, so the guest sees 1 and its data never reaches
   // the disk.
   EXPECT_EQ(d.write(0, 4096), 1);
   EXPECT_EQ(d.results(), std::vector<int>{1});
   EXPECT_TRUE(log.contains("ASSERT end chunk (1) is bigger than number of chunks in the DRL (1)"));
   VMIOF_WorkGroupWait(d.id->drl_wg);
   EXPECT_EQ(d.chunk_flags(0), ZU_DRL_CHUNK_IDLE);
   EXPECT_TRUE(d.chunk_list_empty(0));
   EXPECT_EQ(count("DEBUG-141"), 0u);
   EXPECT_EQ(d.continued(), 0);
   EXPECT_EQ(d.disk_bytes(0, 4096), std::string(4096, '\0'));
}

TEST_F(DrlUpdate, UpdateRefusesAMissingDrlLengthOrContext)
{
   TestDisk d(root.path(), 4 * kGiB);
   zu_io_ctx_t *ioc = zu_create_io_context(d.heap);
   ioc->p_id = d.id;
   ioc->p_svd = d.svd;
   // Each call has exactly one bad input (no DRL, zero length, no context), and each is refused
   // with the same validation line.
   EXPECT_EQ(zu_dbdrl_update(nullptr, 0, 4096, ioc), 1);
   EXPECT_EQ(zu_dbdrl_update(d.drl(), 0, 0, ioc), 1);
   EXPECT_EQ(zu_dbdrl_update(d.drl(), 0, 4096, nullptr), 1);
   EXPECT_EQ(count("ASSERT input validation failed p_drl"), 3u);
   EXPECT_EQ(count("DEBUG-141"), 0u);
   // The context was made by hand, not by the tap, so the test must free it.
   zu_free_io_context(d.heap, ioc);
}

TEST_F(DrlUpdate, FailedBitmapWriteAbortsTheUpdateButTheWriteContinues)
{
   TestDisk d(root.path(), 4 * kGiB);
   // The hook file makes the flush's sidecar write fail once it is touched.
   touch(ZU_HOOK_SIDECAR_WR_FAILURE);
   ASSERT_EQ(d.write(0, 4096), VMIOF_SUCCESS);
   EXPECT_EQ(d.continued(), 1);
   EXPECT_EQ(d.disk_bytes(0, 4096), std::string(4096, '\x5a'));
   EXPECT_TRUE(set_bits(d.map_page(0, 0, 0)).empty());
   EXPECT_TRUE(log.contains("INFO emulating sidecar write failure"));
   EXPECT_TRUE(log.contains("ERR svd_ndx 3: Failed to write to source sidecar#0, error 1. Offset = 24576, len = 4096"));
   EXPECT_TRUE(log.contains("ERR svd_ndx 3: Aborting DRL update for IO "));
   EXPECT_TRUE(log.contains("ERR svd_ndx 3: Aborted DRL update for IO "));
   EXPECT_TRUE(log.contains(", region [0-8] in chunk [0]"));
   EXPECT_TRUE(log.contains("ERR svn_ndx 3: zu_flush_drl_chunk failed"));
   EXPECT_EQ(count("DEBUG-127"), 0u);
   // The failed flush asks for no-op mode from the flush code rather than failing the guest write.
   ASSERT_TRUE(noop_requested());
   EXPECT_NE(std::string(noop_file.load()).find("filter/dbdrl/drl_flush.cpp"), std::string::npos);
   EXPECT_GT(noop_line.load(), 0u);
}

TEST_F(DrlUpdate, DiskJustPastAMultipleOf512GiBKeepsItsLastChunkInsideTheSidecar)
{
   // 512 GiB is 8 whole chunks, and the extra 64 KiB is one region in a ninth chunk.
   const uint64_t cap = 512 * kGiB + 64 * kKiB;
   TestDisk d(root.path(), cap);
   ASSERT_EQ(d.drl()->n_chunks, 9u);
   const uint64_t size = file_size(d.sidecar_path(1));
   // The sidecar's size must leave room for the ninth chunk's map past ZU_DRL_MAP_OFF, so the
   // write below does not grow the file.
   ASSERT_EQ(size, MY_SIDECAR_SIZE(cap));
   ASSERT_GE(size, ZU_DRL_MAP_OFF + 9 * ZU_DRL_CHUNK_SIZE);
   ASSERT_EQ(d.write(cap - 4096, 4096), VMIOF_SUCCESS);
   EXPECT_EQ(file_size(d.sidecar_path(1)), size);
   // The write falls in region 0 of chunk 8, and its 8 following bits are marked although they lie
   // past the disk's end.
   EXPECT_EQ(set_bits(d.map_page(0, 8, 0)), bit_range(0, 8));
   EXPECT_FALSE(noop_requested());
}

TEST_F(DrlUpdate, WriteAcrossThreeChunksTakesAHeapRequestAndGivesItBack)
{
   TestDisk d(root.path(), 256 * kGiB);
   // A range from the last region of chunk 0 to the first of chunk 2.
   d.range = [](const VMIOF_DiskIO *) {
      // Start and length: the range runs from the last region of chunk 0 to the end of region 0 of
      // chunk 2, covering all of chunk 1.
      return std::make_pair(kChunkDisk - kRegion, kChunkDisk + 2 * kRegion);
   };
   // More than two chunks need a request taken from the disk's heap, so the block count must
   // return to this value once the jobs finish.
   const size_t blocks = d.heap_blocks();
   ASSERT_EQ(d.write(0, 4096), VMIOF_SUCCESS);
   EXPECT_EQ(count("DEBUG-136"), 3u);
   EXPECT_EQ(d.continued(), 1);
   EXPECT_FALSE(double_continue_logged(log));
   EXPECT_TRUE(eventually([&] { return d.heap_blocks() == blocks; }));
   // Every region of chunk 1 is written, so its whole map is set.
   EXPECT_EQ(d.map(0, ZU_DRL_CHUNK_SIZE, ZU_DRL_CHUNK_SIZE), std::string(ZU_DRL_CHUNK_SIZE, '\xff'));
   EXPECT_EQ(set_bits(d.map_page(0, 2, 0)), bit_range(0, 8));
}

// A flush job that cannot be had: the write fails once, to the guest, and
// nothing of it stays queued.
struct JobFault {
   const char *name;
   const char *call;
   // Lets the second chunk's call fail after the first chunk's job was already arranged.
   uint32_t skip;      // calls of `call` in the update that succeed first
   // Starts the write 4 KiB before a chunk boundary so it spans two chunks; otherwise it starts at
   // 0.
   bool two_chunks;
   const char *line;
};

// gtest prints a parameter with this, so failures show the case name.
void PrintTo(const JobFault &f, std::ostream *os)
{
   *os << f.name;
}

class DrlJobFault : public DiskTest, public ::testing::WithParamInterface<JobFault> {};

TEST_P(DrlJobFault, FailsTheWriteOnceAndLeavesNothingQueued)
{
   const JobFault &f = GetParam();
   TestDisk d(root.path(), 128 * kGiB);
   const uint64_t off = f.two_chunks ? kChunkDisk - 4096 : 0;
   // The fault is armed just before the update, so disk setup and the tap's own calls are not hit;
   // the chosen call fails once, after `skip` successes, with the error 2 that the write returns.
   d.before_update = [&f] { vmiofHostFaultSet(f.call, f.skip, 1, 2); };
   EXPECT_EQ(d.write(off, 8192), 2);
   d.before_update = nullptr;
   vmiofHostFaultClear();
   EXPECT_EQ(d.results(), std::vector<int>{2});
   EXPECT_TRUE(log.contains(f.line));
   EXPECT_EQ(d.continued(), 0);
   // A failed update fails the guest write, so none of its data reaches the disk.
   EXPECT_EQ(d.disk_bytes(off, 8192), std::string(8192, '\0'));

   // A job queued for the first chunk finds nothing to flush.
   VMIOF_WorkGroupWait(d.id->drl_wg);
   for (uint64_t k : {0, 1}) {
      EXPECT_EQ(d.chunk_flags(k), ZU_DRL_CHUNK_IDLE) << k;
      EXPECT_TRUE(d.chunk_list_empty(k)) << k;
   }
   EXPECT_EQ(count("DEBUG-151"), 0u);
   EXPECT_FALSE(double_continue_logged(log));

   // Nothing is stuck: the same write goes through now.
   ASSERT_EQ(d.write(off, 8192), VMIOF_SUCCESS);
   EXPECT_EQ(d.continued(), 1);
   // Shifting by 16 gives the region index of `off`, and the modulo gives its bit within its
   // chunk: bit 0 for offset 0, the last bit for the two-chunk offset.
   EXPECT_FALSE(set_bits(d.map_page(0, 0, (off >> 16) % kChunkBits)).empty());
}

// The four cases fail the work queue or the request allocation, each on the first chunk or on the
// second, and each test is named after its case.
INSTANTIATE_TEST_SUITE_P(
   Faults, DrlJobFault,
   ::testing::Values(JobFault{"queue_refused", "VMIOF_WorkQueue", 0, false,
                              "ERR svd_ndx 3: Failed to queue work, error 2"},
                     JobFault{"queue_refused_second_chunk", "VMIOF_WorkQueue", 1, true,
                              "ERR svd_ndx 3: Failed to queue work, error 2"},
                     JobFault{"request_alloc_fails", "VMIOF_HeapAllocate", 0, false,
                              "ERR svd_ndx 3: Failed to allocate update request"},
                     JobFault{"request_alloc_fails_second_chunk", "VMIOF_HeapAllocate", 1, true,
                              "ERR svd_ndx 3: Failed to allocate update request"}),
   [](const ::testing::TestParamInfo<JobFault> &i) { return std::string(i.param.name); });

} // namespace
