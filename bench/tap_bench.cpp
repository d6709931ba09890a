// What the write tap costs a guest write, against the same write with the
// filter in no-op mode (start_io passes everything untouched), and how fast
// a completed write's copy into the ring runs against a plain memcpy into the
// same segment.
//
// Tap modes (the benchmark argument): 0 no-op mode; 1 tapped, LI PAUSED
// (dirty-region log only); 2 tapped, LI ACTIVE (the completion also copies
// the write into the ring, which a consumer thread frees as the daemon would).
// Every write goes to regions already marked, so no sidecar I/O is involved.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_disk.h"
#include "filter/flow/io_complete.h"

namespace {

using zubench::BenchDisk;
using zubench::kGiB;
using zubench::kRegion;

constexpr uint64_t kRingBytes = 64ull << 20;
constexpr uint64_t kSpan = 64 * kGiB;  // marked, and where the writes go

const char *mode_label(int64_t mode)
{
   return mode == 0 ? "no-op" : mode == 1 ? "tapped, PAUSED" : "tapped, ACTIVE";
}

void set_mode(BenchDisk &d, int64_t mode)
{
   d.mark(kSpan);
   d.set_noop(mode == 0);
   if (mode == 2) {
      d.ring(kRingBytes);
      d.set_state(LI_STATE_ACTIVE);
   }
}

// A write I/O of the filter's own kind (no transfer is ever made with it).
struct BenchIO {
   BenchIO(BenchDisk &d, uint64_t length) : buf(static_cast<size_t>(length), 'x'), disk(d.disk)
   {
      VMIOF_DiskIOAlloc(d.disk, d.heap, 1, &io);
      io->flags = VMIOF_IO_WRITE;
      io->elems[0].addr = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buf.data()));
      io->elems[0].length = length;
   }
   ~BenchIO() { VMIOF_DiskIOFree(io); }
   std::vector<char> buf;
   VMIOF_DiskHandle disk;
   VMIOF_DiskIO *io = nullptr;
};

// The filter's own work per 4 KiB write: start_io and, for a tapped write,
// the completion callback, called directly (no host transfer in between).
void BM_FilterWork(benchmark::State &state)
{
   BenchDisk d;
   set_mode(d, state.range(0));
   BenchIO w(d, 4096);
   uint64_t off = 0;
   for (auto _ : state) {
      w.io->offset = off;
      const VMIOF_Status st = zu_disk_start_io(d.disk, w.io);
      if (st != VMIOF_SUCCESS) {
         state.SkipWithError(("start_io failed with " + std::to_string(st)).c_str());
         break;
      }
      zu_queue_entry_t *e = d.svd->iotrackq.head.next;
      if (e != &d.svd->iotrackq.head) {
         zu_disk_done_io_cb(d.disk, w.io, ZU_QUEUE_RECORD(e, zu_io_ctx_t, iotrack_link), VMIOF_SUCCESS);
      }
      off = (off + 16 * kRegion) % kSpan;
   }
   state.SetLabel(mode_label(state.range(0)));
}
BENCHMARK(BM_FilterWork)->Arg(0)->Arg(1)->Arg(2);

// A 4 KiB guest write through the stand-in: start_io, the transfer to the
// disk file on a host I/O thread, the completion callback, the guest's
// completion.
void BM_GuestWrite(benchmark::State &state)
{
   BenchDisk d;
   set_mode(d, state.range(0));
   std::vector<char> buf(4096, 'x');
   uint64_t off = 0;
   for (auto _ : state) {
      if (vmiofHostGuestWrite(d.disk, buf.data(), buf.size(), off) != VMIOF_SUCCESS) {
         state.SkipWithError("guest write failed");
         break;
      }
      off = (off + 16 * kRegion) % kSpan;
   }
   state.SetLabel(mode_label(state.range(0)));
}
BENCHMARK(BM_GuestWrite)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// One write's copy into the ring: reservation and stamping under the
// producer lock, the copy of its data, the ready bit.
void BM_RingCopy(benchmark::State &state)
{
   BenchDisk d;
   d.ring(kRingBytes);
   BenchIO w(d, static_cast<uint64_t>(state.range(0)));
   int notify = 0;
   for (auto _ : state) {
      while (zu_copy_io_to_shm(d.id, w.io, &notify) != 0) {
         // The consumer has not caught up: wait for room.
      }
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RingCopy)->Arg(64 << 10)->Arg(4 << 10);

// The baseline: memcpy of the same length into the same segment's data ring,
// walking it as the producer does.
void BM_MemcpyIntoRing(benchmark::State &state)
{
   BenchDisk d;
   zu_shm_meta_t *meta = d.ring(kRingBytes);
   const auto len = static_cast<uint64_t>(state.range(0));
   std::vector<char> src(static_cast<size_t>(len), 'x');
   const uint64_t start = meta->dataq.start;
   const uint64_t room = meta->dataq.end - start - len;
   uint64_t at = 0;
   for (auto _ : state) {
      memcpy(zu_shm_addr(meta, start + at), src.data(), static_cast<size_t>(len));
      benchmark::ClobberMemory();
      at = (at + len) % room;
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemcpyIntoRing)->Arg(64 << 10)->Arg(4 << 10);

} // namespace
