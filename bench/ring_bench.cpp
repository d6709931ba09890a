// Ring throughput: one record's full round (reserve, stamp, copy, ready, walk,
// release data, dequeue) for 4 KiB and 64 KiB writes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/shmem/ring.h"

namespace {

constexpr uint64_t kSegSize = 64ull << 20;

void BM_RingRoundTrip(benchmark::State &state)
{
   const auto len = static_cast<int32_t>(state.range(0));
   void *mem = std::aligned_alloc(4096, kSegSize);
   memset(mem, 0, kSegSize);
   auto *meta = static_cast<zu_shm_meta_t *>(mem);
   zu_shmem_setup_layout(meta, kSegSize);
   std::vector<unsigned char> src(static_cast<size_t>(len), 0x5a);
   // Keep a few records in flight so that the rings wrap as in service.
   constexpr int kInFlight = 16;
   uint64_t seq = 0;

   for (auto _ : state) {
      for (int i = 0; i < kInFlight; i++) {
         zu_iomsg_t *rec = zu_enqueue_io(meta, len);
         if (rec == nullptr) {
            state.SkipWithError("ring full");
            break;
         }
         rec->flags = ZU_IOMSG_IO;
         rec->seqno = seq++;
         memcpy(zu_shm_addr(meta, rec->data_off), src.data(), src.size());
         zu_iomsg_set_ready(rec);
      }
      zu_iomsg_t *rec = zu_hdr_queue_get_first(meta);
      zu_iomsg_t *walked[kInFlight];
      int n = 0;
      while (rec != nullptr && zu_iomsg_is_ready(rec)) {
         benchmark::DoNotOptimize(*static_cast<volatile unsigned char *>(
            zu_shm_addr(meta, rec->data_off)));
         zu_queue_release_data(meta, rec);
         walked[n++] = rec;
         rec = zu_hdr_queue_get_next(meta, rec);
      }
      for (int i = 0; i < n; i++) {
         zu_dequeue_io(meta, walked[i]);
      }
   }
   state.SetItemsProcessed(state.iterations() * kInFlight);
   state.SetBytesProcessed(state.iterations() * kInFlight * len);
   std::free(mem);
}

BENCHMARK(BM_RingRoundTrip)->Arg(4096)->Arg(65536);

} // namespace
