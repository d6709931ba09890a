// The write tap's dirty-region cost: the update of a write whose regions are
// already on the sidecar (fast path), and a guest write through the filter's
// start_io whose regions are marked (baseline) or not yet marked (slow path:
// flush job, sidecar page write, continuation).
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_disk.h"

namespace {

using zubench::BenchDisk;
using zubench::kGiB;
using zubench::kRegion;

// The update alone, for a write whose regions are set: one chunk lock, a bit
// scan and the reference count, no I/O.
void BM_DrlUpdateMarked(benchmark::State &state)
{
   BenchDisk d;
   zu_drl_t *drl = zu_svd_drl(d.svd);
   const uint64_t len = static_cast<uint64_t>(state.range(0));
   zu_set_dbdrl_incore_bits(drl, 0, 64 * kGiB);
   zu_io_ctx_t *ioc = zu_create_io_context(d.heap);
   ioc->p_id = d.id;
   ioc->p_svd = d.svd;
   uint64_t off = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(zu_dbdrl_update(drl, off, len, ioc));
      off = (off + 7 * kRegion) % (32 * kGiB);
   }
   zu_free_io_context(d.heap, ioc);
}
BENCHMARK(BM_DrlUpdateMarked)->Arg(4096)->Arg(1 << 20);

// A 4 KiB guest write through the stand-in into marked regions.
void BM_GuestWriteMarked(benchmark::State &state)
{
   BenchDisk d;
   d.mark(64 * kGiB);
   std::vector<char> buf(4096, 'x');
   uint64_t off = 0;
   for (auto _ : state) {
      vmiofHostGuestWrite(d.disk, buf.data(), buf.size(), off);
      off = (off + 16 * kRegion) % (64 * kGiB);
   }
}
BENCHMARK(BM_GuestWriteMarked)->UseRealTime();

// A 4 KiB guest write into a region not yet marked: held until its flush job
// has written the bitmap page to the sidecar.
void BM_GuestWriteFirstToRegion(benchmark::State &state)
{
   BenchDisk d;
   std::vector<char> buf(4096, 'x');
   uint64_t off = 0;
   for (auto _ : state) {
      vmiofHostGuestWrite(d.disk, buf.data(), buf.size(), off);
      off += 16 * kRegion;
      if (off >= BenchDisk::capacity) {
         state.SkipWithError("ran out of unmarked regions");
         break;
      }
   }
}
BENCHMARK(BM_GuestWriteFirstToRegion)->UseRealTime();

} // namespace
