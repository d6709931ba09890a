// Plain loopback TCP throughput: one thread sends 64 KiB buffers to another
// over 127.0.0.1 for a while; the bytes received a second.
#ifndef ZU_BENCH_TCP_RATE_H
#define ZU_BENCH_TCP_RATE_H

namespace zubench {

// MiB a second, or 0 when the sockets could not be set up.
double measure_loopback_tcp(double seconds);

} // namespace zubench

#endif
