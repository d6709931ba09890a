// Heaps: the budget is real, the estimate is exact, alignment is honoured.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/host/host_test_util.h"
#include "tests/support/log_capture.h"

// Let the sanitizer's allocator refuse a huge block by returning null, as the
// system's does, instead of ending the test.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options()
{
   return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char *__tsan_default_options()
{
   return "allocator_may_return_null=1";
}
#endif

namespace {

// One row of an allocation plan, shaped like VMIOF_HeapAllocationParam so each row copies straight
// into one: `count` blocks of `size` bytes, and an `alignment` of 0 means VMIOF_HeapAllocate
// rather than the aligned call.
struct Entry {
   size_t size;
   size_t alignment;
   size_t count;
};

// Allocates every element of the list; null at the first failure.
std::vector<void *> allocate_all(VMIOF_HeapHandle h, const std::vector<Entry> &list, bool *ok)
{
   // On a failed allocation the blocks already obtained are still returned, with *ok set to false,
   // so the caller can free them.
   std::vector<void *> got;
   *ok = true;
   for (const Entry &e : list) {
      for (size_t i = 0; i < e.count; i++) {
         void *p = e.alignment == 0 ? VMIOF_HeapAllocate(h, e.size)
                                    : VMIOF_HeapAllocateAligned(h, e.size, e.alignment);
         if (p == nullptr) {
            *ok = false;
            return got;
         }
         // A plain allocation must still come back aligned for any fundamental type, so it is
         // checked against alignof(std::max_align_t).
         const size_t want = e.alignment == 0 ? alignof(std::max_align_t) : e.alignment;
         EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % want, 0u)
            << "size " << e.size << " alignment " << e.alignment;
         got.push_back(p);
      }
   }
   return got;
}

TEST(Heap, EstimateHoldsExactlyItsEntriesWithEveryAlignment)
{
   // Each row totals to an exact budget. For example, the third case charges 3 × 32 for the empty
   // blocks and 2 × 64 for the 17-byte ones, which is 224, and the estimate is 480 with the heap's
   // fixed 256.
   const std::vector<std::vector<Entry>> cases = {
      {{1, 0, 1}},
      {{100, 0, 10}},
      {{0, 0, 3}, {17, 8, 2}},
      {{4096, 4096, 3}, {40, 0, 10}},
      {{0x106000, 4096, 2}, {0x20000, 4096, 20}, {40, 0, 10}, {0x100000, 0, 1}},
      {{24, 64, 7}, {1000000, 0, 2}},
   };
   for (size_t c = 0; c < cases.size(); c++) {
      SCOPED_TRACE(c);
      std::vector<VMIOF_HeapAllocationParam> params;
      for (const Entry &e : cases[c]) {
         params.push_back({e.size, e.alignment, e.count});
      }
      // The heap is created with exactly the estimate, so any rounding the estimate gets wrong
      // shows up as a failed allocation or as spare room.
      const size_t est =
         VMIOF_HeapEstimateRequiredSize(params.data(), static_cast<uint32_t>(params.size()));
      VMIOF_HeapHandle h = nullptr;
      ASSERT_EQ(VMIOF_HeapCreate(est, &h), VMIOF_SUCCESS);
      bool ok = false;
      std::vector<void *> got = allocate_all(h, cases[c], &ok);
      EXPECT_TRUE(ok) << "the estimate did not hold its own entries";
      // Exact: nothing more fits, not even an empty block.
      EXPECT_EQ(VMIOF_HeapAllocate(h, 0), nullptr);
      vmiofHostHeapInfo info;
      ASSERT_EQ(vmiofHostHeapInfoGet(h, &info), VMIOF_SUCCESS);
      // `used` equal to `budget` shows that the estimate's part beyond the fixed overhead is
      // exactly the sum of the charges.
      EXPECT_EQ(info.used, info.budget);
      for (void *p : got) {
         VMIOF_HeapFree(h, p);
      }
      VMIOF_HeapDestroy(h);
   }
}

TEST(Heap, EachBlockIsChargedItsSizeRoundedTo16Plus32AndTheAlignmentPastThat)
{
   struct Case {
      size_t size;
      size_t alignment;  // 0: VMIOF_HeapAllocate
      size_t charge;
   };
   // Worked charges: 17 rounds to 32, plus 32 makes 64. An alignment of 16 or less adds nothing.
   // Alignment 64 on 1 byte gives 48 + (64 − 16) = 96. 5000 aligned to 4096 gives 5008 + 32 + 4080
   // = 9120.
   const Case cases[] = {
      {1, 0, 48},   {0, 0, 32},    {16, 0, 48},       {17, 0, 64},        {100, 0, 144},
      {1, 16, 48},  {1, 8, 48},    {1, 64, 96},       {5000, 4096, 9120},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.size << " aligned to " << c.alignment);
      VMIOF_HeapHandle h = nullptr;
      // 1 MiB is far above every charge in the table, so the budget never decides these cases.
      ASSERT_EQ(VMIOF_HeapCreate(1 << 20, &h), VMIOF_SUCCESS);
      void *p = c.alignment == 0 ? VMIOF_HeapAllocate(h, c.size)
                                 : VMIOF_HeapAllocateAligned(h, c.size, c.alignment);
      ASSERT_NE(p, nullptr);
      vmiofHostHeapInfo info;
      ASSERT_EQ(vmiofHostHeapInfoGet(h, &info), VMIOF_SUCCESS);
      EXPECT_EQ(info.used, c.charge);
      VMIOF_HeapFree(h, p);
      VMIOF_HeapDestroy(h);
      // The estimate of one such block is that charge plus the heap's own 256.
      const VMIOF_HeapAllocationParam one = {c.size, c.alignment, 1};
      // The estimate for a single block must match what the heap really charged for it, which ties
      // the two computations together.
      EXPECT_EQ(VMIOF_HeapEstimateRequiredSize(&one, 1), c.charge + 256);
   }
}

TEST(Heap, AnAllocationTheSystemRefusesLeavesTheBudgetAsItWas)
{
   // On 32 bits every size the budget allows might really be allocatable, so the refusal could not
   // be forced.
   if (sizeof(void *) < 8) {
      GTEST_SKIP() << "no size within a 32-bit budget that the system surely refuses";
   }
   // Within the budget but beyond any address space (2^62 bytes on 64 bits):
   // malloc itself says no.
   const size_t huge = SIZE_MAX / 4 + 1;
   VMIOF_HeapHandle h = nullptr;
   // The budget of SIZE_MAX / 2 admits the 2^62 request, so only the system allocator can refuse
   // it, and the heap must then undo any charge it made.
   ASSERT_EQ(VMIOF_HeapCreate(SIZE_MAX / 2, &h), VMIOF_SUCCESS);
   void *kept = VMIOF_HeapAllocate(h, 64);
   ASSERT_NE(kept, nullptr);
   vmiofHostHeapInfo before;
   ASSERT_EQ(vmiofHostHeapInfoGet(h, &before), VMIOF_SUCCESS);
   EXPECT_EQ(VMIOF_HeapAllocate(h, huge), nullptr);
   EXPECT_EQ(VMIOF_HeapAllocateAligned(h, huge, 4096), nullptr);
   vmiofHostHeapInfo after;
   ASSERT_EQ(vmiofHostHeapInfoGet(h, &after), VMIOF_SUCCESS);
   // The three counters are compared separately because the charge (`used`), the block count and
   // the requested bytes are tracked apart and each could be left stale.
   EXPECT_EQ(after.used, before.used) << "a refused block kept its charge";
   EXPECT_EQ(after.count, before.count);
   EXPECT_EQ(after.bytes, before.bytes);
   VMIOF_HeapFree(h, kept);
   VMIOF_HeapDestroy(h);
}

TEST(Heap, AllocationPastTheBudgetFailsUntilSomethingIsFreed)
{
   // Ten 100-byte blocks are charged 144 each, which is 1440. The heap therefore has no room for
   // an eleventh.
   const VMIOF_HeapAllocationParam p = {100, 0, 10};
   VMIOF_HeapHandle h = nullptr;
   ASSERT_EQ(VMIOF_HeapCreate(VMIOF_HeapEstimateRequiredSize(&p, 1), &h), VMIOF_SUCCESS);
   std::vector<void *> got;
   for (int i = 0; i < 10; i++) {
      got.push_back(VMIOF_HeapAllocate(h, 100));
      ASSERT_NE(got.back(), nullptr);
   }
   EXPECT_EQ(VMIOF_HeapAllocate(h, 100), nullptr);
   // A 1-byte block aligned to 4096 would cost 48 + 4080 = 4128, which is also refused once the
   // budget is full.
   EXPECT_EQ(VMIOF_HeapAllocateAligned(h, 1, 4096), nullptr);
   VMIOF_HeapFree(h, got.back());
   got.pop_back();
   void *again = VMIOF_HeapAllocate(h, 100);
   EXPECT_NE(again, nullptr);
   got.push_back(again);
   // A request bigger than the whole budget, or absurdly big, fails cleanly.
   EXPECT_EQ(VMIOF_HeapAllocate(h, SIZE_MAX), nullptr);
   for (void *q : got) {
      VMIOF_HeapFree(h, q);
   }
   vmiofHostHeapInfo info;
   ASSERT_EQ(vmiofHostHeapInfoGet(h, &info), VMIOF_SUCCESS);
   // After every block is freed, `used` returns to 0, so freeing gives back exactly what
   // allocating charged, including for the block allocated again.
   EXPECT_EQ(info.used, 0u);
   EXPECT_EQ(info.count, 0u);
   VMIOF_HeapDestroy(h);
}

TEST(Heap, InfoCountsOutstandingBlocksAndDestroyFreesLeftoversWithAWarning)
{
   zutest::LogCapture logs;
   const uint32_t live = vmiofHostHeapsLive();
   VMIOF_HeapHandle h = nullptr;
   ASSERT_EQ(VMIOF_HeapCreate(1 << 20, &h), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostHeapsLive(), live + 1);
   ASSERT_NE(VMIOF_HeapAllocate(h, 10), nullptr);
   ASSERT_NE(VMIOF_HeapAllocateAligned(h, 5000, 4096), nullptr);
   vmiofHostHeapInfo info;
   ASSERT_EQ(vmiofHostHeapInfoGet(h, &info), VMIOF_SUCCESS);
   // The budget is the size given to create minus the fixed overhead.
   EXPECT_EQ(info.budget, (1u << 20) - VMIOF_HEAP_FIXED_OVERHEAD);
   EXPECT_EQ(info.count, 2u);
   // `bytes` sums the requested sizes, 10 + 5000, not the charges (48 + 9120).
   EXPECT_EQ(info.bytes, 5010u);
   // The sanitizer build proves the leftovers are really freed.
   VMIOF_HeapDestroy(h);
   EXPECT_EQ(vmiofHostHeapsLive(), live);
   EXPECT_TRUE(logs.contains("2 allocations (5010 bytes) outstanding", VMIOF_LOG_WARNING));
}

TEST(Heap, ForeignPointersAndBadArgumentsAreRefused)
{
   zutest::LogCapture logs;
   VMIOF_HeapHandle a = nullptr;
   VMIOF_HeapHandle b = nullptr;
   ASSERT_EQ(VMIOF_HeapCreate(1 << 16, &a), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_HeapCreate(1 << 16, &b), VMIOF_SUCCESS);
   void *p = VMIOF_HeapAllocate(a, 64);
   ASSERT_NE(p, nullptr);
   // Freeing through the wrong heap is refused with an error log and leaves the block charged to
   // its own heap. The next line then checks that its count is still 1.
   VMIOF_HeapFree(b, p);
   EXPECT_TRUE(logs.contains("is not a block of heap", VMIOF_LOG_ERROR));
   vmiofHostHeapInfo info;
   ASSERT_EQ(vmiofHostHeapInfoGet(a, &info), VMIOF_SUCCESS);
   EXPECT_EQ(info.count, 1u);
   VMIOF_HeapFree(a, p);

   // 48 is not a power of two, so the aligned allocation is refused.
   EXPECT_EQ(VMIOF_HeapAllocateAligned(a, 64, 48), nullptr);
   // A size below the fixed overhead leaves no budget, so the create is rejected as a bad
   // parameter.
   EXPECT_EQ(VMIOF_HeapCreate(VMIOF_HEAP_FIXED_OVERHEAD - 1, &b), VMIOF_BAD_PARAM);
   EXPECT_EQ(VMIOF_HeapCreate(4096, nullptr), VMIOF_BAD_PARAM);
   VMIOF_HeapDestroy(a);
   VMIOF_HeapDestroy(b);
}

TEST(Heap, ConcurrentAllocateAndFreeKeepTheBudgetRight)
{
   VMIOF_HeapHandle h = nullptr;
   // 256 bytes charge 288 each. Sixty-four of them give an estimate of 18432 + 256.
   const VMIOF_HeapAllocationParam p = {256, 0, 64};
   ASSERT_EQ(VMIOF_HeapCreate(VMIOF_HeapEstimateRequiredSize(&p, 1), &h), VMIOF_SUCCESS);
   std::atomic<int> failures{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < 5000; i++) {
            // Each thread holds its 16 blocks at the same time before freeing any, so all four
            // threads together can need the whole budget at once.
            void *q[16];
            for (auto &x : q) {
               x = VMIOF_HeapAllocate(h, 256);
               failures += x == nullptr;
            }
            for (auto &x : q) {
               VMIOF_HeapFree(h, x);
            }
         }
      });
   }
   for (auto &t : threads) {
      t.join();
   }
   // 4 threads × 16 blocks is exactly the 64 the heap was sized for.
   EXPECT_EQ(failures.load(), 0);
   vmiofHostHeapInfo info;
   ASSERT_EQ(vmiofHostHeapInfoGet(h, &info), VMIOF_SUCCESS);
   // A `used` of 0 after the threads join shows that no charge was lost or doubled under
   // contention.
   EXPECT_EQ(info.used, 0u);
   VMIOF_HeapDestroy(h);
}

} // namespace
