// The gateway peer's apply rate: a zu-gateway of its own (writing its ack
// log, as in the replicated runs) is sent 64 KiB IO messages over loopback
// TCP as fast as it acknowledges them, at most a ring's worth in flight,
// spread over two units of the disks' size; the bytes acknowledged a second
// over the last two thirds of the time.  What replication cannot exceed
// however fast the daemon moves the ring.
#ifndef ZU_BENCH_PEER_RATE_H
#define ZU_BENCH_PEER_RATE_H

#include <cstdint>
#include <string>

namespace zubench {

// MiB a second, or 0 with *error set.  bin_dir holds zu-gateway; dir is a
// folder for its images and logs.
double measure_peer_apply(const std::string &bin_dir, const std::string &dir, uint64_t unit_size,
                          double seconds, std::string *error);

} // namespace zubench

#endif
