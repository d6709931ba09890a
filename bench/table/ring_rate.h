// The ring's producer-to-consumer rate: one thread reserves 64 KiB records,
// copies the data in and marks them ready, as the filter's completion does;
// another walks the ready records, copies each record's data out (as the
// daemon's send does) and releases it.  Against it, a plain memcpy of the
// same bytes.
#ifndef ZU_BENCH_RING_RATE_H
#define ZU_BENCH_RING_RATE_H

#include <cstdint>

namespace zubench {

struct RingRate {
   double ring_mib_s = 0;    // records through the ring
   double memcpy_mib_s = 0;  // one memcpy of the same bytes
};

// Moves total bytes in records of record_len through a ring of ring_bytes.
RingRate measure_ring(uint64_t ring_bytes, uint32_t record_len, uint64_t total);

} // namespace zubench

#endif
