/*
 * Times records pushed through a shared-memory ring from a producer thread to a consumer thread.
 * It then times plain memcpy of the same bytes into the same buffer, which gives a baseline.
 */
#include "bench/table/ring_rate.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/shmem/ring.h"

namespace zubench {

namespace {

using Clock = std::chrono::steady_clock;

// Returns 0 instead of dividing by a zero or negative duration.
double mib_s(uint64_t bytes, Clock::time_point from, Clock::time_point to)
{
   const double s = std::chrono::duration<double>(to - from).count();
   return s > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / s : 0;
}

} // namespace

RingRate measure_ring(uint64_t ring_bytes, uint32_t record_len, uint64_t total)
{
   RingRate r;
   // Any remainder of total is dropped. For example, 1 GiB in 64 KiB records gives 16384 records.
   const uint64_t records = total / record_len;
   void *mem = std::aligned_alloc(4096, ring_bytes);
   memset(mem, 0, ring_bytes);
   auto *meta = static_cast<zu_shm_meta_t *>(mem);
   zu_shmem_setup_layout(meta, ring_bytes);
   std::vector<unsigned char> src(record_len, 0x5a), sink(record_len);

   const auto start = Clock::now();
   std::thread consumer([&] {
      for (uint64_t done = 0; done < records;) {
         zu_iomsg_t *rec = zu_hdr_queue_get_first(meta);
         // Yields until the oldest record exists and its producer has marked it ready, so the
         // consumer never copies half-written data.
         if (rec == nullptr || !zu_iomsg_is_ready(rec)) {
            std::this_thread::yield();
            continue;
         }
         memcpy(sink.data(), zu_shm_addr(meta, rec->data_off), record_len);
         zu_dequeue_io(meta, rec);
         done++;
      }
   });
   for (uint64_t seq = 0; seq < records;) {
      zu_iomsg_t *rec = zu_enqueue_io(meta, static_cast<int32_t>(record_len));
      // A null return means the ring is full; the producer yields until the consumer frees room.
      if (rec == nullptr) {
         std::this_thread::yield();
         continue;
      }
      rec->flags = ZU_IOMSG_IO;
      rec->seqno = seq++;
      memcpy(zu_shm_addr(meta, rec->data_off), src.data(), record_len);
      // The ready mark comes last, after flags, seqno and data are all written.
      zu_iomsg_set_ready(rec);
   }
   consumer.join();
   r.ring_mib_s = mib_s(records * record_len, start, Clock::now());

   // The same bytes by memcpy into a buffer as large as the ring, in turn.
   auto *dst = static_cast<unsigned char *>(mem);
   const uint64_t slots = ring_bytes / record_len;
   const auto mstart = Clock::now();
   for (uint64_t i = 0; i < records; i++) {
      memcpy(dst + (i % slots) * record_len, src.data(), record_len);
      // A compiler-only barrier that keeps each copy into the reused slots from being merged with
      // others or dropped.
      std::atomic_signal_fence(std::memory_order_seq_cst);
   }
   r.memcpy_mib_s = mib_s(records * record_len, mstart, Clock::now());
   std::free(mem);
   return r;
}

} // namespace zubench
