// zu-demo's command line.
#ifndef ZU_DEMO_OPTIONS_H
#define ZU_DEMO_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace zudemo {

// The smallest disk the demo makes (--disk-size).
constexpr uint64_t kSmallestDisk = 4ull << 20;

struct Options {
   uint64_t disk_size = 1ull << 30;  // each of the two disks
   uint64_t prefill = 64ull << 20;   // data on each disk before replication starts
   double seconds = 20;              // of guest writes
   std::string workload = "rand";    // rand or seq
   uint64_t size_min = 4096;         // bytes per write, drawn from [min, max]
   uint64_t size_max = 256 * 1024;
   uint32_t depth = 32;              // writes in flight per disk
   uint64_t rate_bytes = 0;          // per disk and second (0: as fast as the disk goes)
   double wait = 120;                // seconds to wait for the last acknowledgements
   bool keep = false;                // leave the root folder behind
   bool quiet = false;               // no progress lines
   bool tls = false;                 // the link to the gateway over TLS
};

enum class ParseResult { Run, Help, Error };

ParseResult parse_options(int argc, char **argv, Options *o, std::string *why);
void print_usage(FILE *out);

} // namespace zudemo

#endif
