// zu-bench: the ratios a user cares about, measured in one run on the same
// disks (zu-bench --help).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/table/guest_runs.h"
#include "bench/table/ring_rate.h"
#include "bench/table/tcp_rate.h"
#include "host/demo/system.h"
#include "host/vmx/numbers.h"

namespace {

void usage(FILE *out)
{
   fprintf(out,
           "usage: zu-bench [--disk-size SIZE] [--seconds S] [--size SIZE] [--depth N] [--keep]\n"
           "\n"
           "Measures in one run, on the same two disks (default 1g each), with a random\n"
           "write workload on both (default 64k writes, 32 in flight per disk, 10 s):\n"
           "  guest write throughput with the filter detached, with the filter in no-op\n"
           "  mode, and replicated through the daemon to the gateway peer on loopback;\n"
           "  replication throughput against plain loopback TCP;\n"
           "  the lag from write completion to gateway acknowledgement at half the\n"
           "  detached write rate;\n"
           "  the ring's producer-to-consumer rate for 64 KiB records against memcpy.\n"
           "Prints a table.  The programs run from the folder of zu-bench (build/bin).\n");
}

std::string cpu_model()
{
   std::ifstream in("/proc/cpuinfo");
   for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 10, "model name") == 0) {
         const size_t colon = line.find(':');
         return colon == std::string::npos ? line : line.substr(colon + 2);
      }
   }
   return "unknown";
}

void row(const char *what, double value, const char *unit, double ratio = -1,
         const char *against = "")
{
   if (ratio >= 0) {
      printf("| %-46s | %10.1f %-5s | %5.3f of %-22s |\n", what, value, unit, ratio, against);
   } else {
      printf("| %-46s | %10.1f %-5s | %-31s |\n", what, value, unit, "");
   }
}

} // namespace

int main(int argc, char **argv)
{
   uint64_t disk_size = 1ull << 30;
   zubench::Workload w;
   bool keep = false;
   for (int i = 1; i < argc; i++) {
      const std::string arg = argv[i];
      const bool has_value = i + 1 < argc;
      bool good = true;
      if (arg == "--help" || arg == "-h") {
         usage(stdout);
         return 0;
      } else if (arg == "--disk-size" && has_value) {
         good = vmx::parse_size(argv[++i], &disk_size) && disk_size >= (64ull << 20);
      } else if (arg == "--seconds" && has_value) {
         good = vmx::parse_seconds(argv[++i], &w.seconds);
      } else if (arg == "--size" && has_value) {
         good = vmx::parse_size(argv[++i], &w.size) && w.size % 512 == 0 && w.size != 0;
      } else if (arg == "--depth" && has_value) {
         uint64_t d = 0;
         good = vmx::parse_u64(argv[++i], &d) && d >= 1 && d <= 1024;
         w.depth = static_cast<uint32_t>(d);
      } else if (arg == "--keep") {
         keep = true;
      } else {
         good = false;
      }
      if (!good) {
         fprintf(stderr, "zu-bench: bad argument %s (zu-bench --help tells more)\n", arg.c_str());
         return 2;
      }
   }
   signal(SIGPIPE, SIG_IGN);
   std::error_code ec;
   const std::string bin =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();

   zudemo::System sys(bin, keep);
   std::string err = sys.make_root();
   if (err.empty()) {
      err = sys.make_disks(2, disk_size, 0);
   }
   if (!err.empty()) {
      fprintf(stderr, "zu-bench: %s\n", err.c_str());
      return 1;
   }
   fprintf(stderr, "zu-bench: filter detached...\n");
   const zubench::RunResult detached = zubench::run_detached(sys, w, sys.path("/writes-detached.log"));
   fprintf(stderr, "zu-bench: replicated...\n");
   const zubench::RunResult replicated =
      zubench::run_replicated(sys, w, sys.path("/writes-replicated.log"));
   zubench::Workload half = w;
   half.rate_bytes = static_cast<uint64_t>(detached.guest_mib_s / 2 / 2 * 1024 * 1024);
   fprintf(stderr, "zu-bench: replicated at half the detached rate...\n");
   const zubench::RunResult paced =
      half.rate_bytes == 0    ? zubench::RunResult{"no detached rate to halve"}
      : !replicated.error.empty() ? zubench::RunResult{"the replicated run failed"}
                              : zubench::run_replicated(sys, half, sys.path("/writes-half.log"));
   sys.stop_daemon();
   sys.stop_gateway();
   fprintf(stderr, "zu-bench: no-op mode...\n");
   const zubench::RunResult noop = zubench::run_noop(sys, w, sys.path("/writes-noop.log"));
   fprintf(stderr, "zu-bench: loopback TCP...\n");
   const double tcp = zubench::measure_loopback_tcp(3);
   fprintf(stderr, "zu-bench: ring against memcpy...\n");
   const zubench::RingRate ring = zubench::measure_ring(256ull << 20, 64 * 1024, 8ull << 30);

   const std::string where = keep ? " under " + sys.root() : "";
   printf("\nzu-bench: %u CPUs (%s); two %llu MiB disks%s; random %llu KiB writes, "
          "%u in flight per disk, %.0f s per run\n\n",
          std::thread::hardware_concurrency(), cpu_model().c_str(),
          static_cast<unsigned long long>(disk_size >> 20), where.c_str(),
          static_cast<unsigned long long>(w.size >> 10), w.depth, w.seconds);
   printf("| %-46s | %16s | %-31s |\n", "measure", "value", "ratio");
   printf("|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(18, '-').c_str(),
          std::string(33, '-').c_str());
   for (const auto *r : {&detached, &noop, &replicated, &paced}) {
      if (!r->error.empty()) {
         fprintf(stderr, "zu-bench: a run failed: %s\n", r->error.c_str());
      }
   }
   row("guest writes, filter detached", detached.guest_mib_s, "MiB/s");
   const double base = detached.guest_mib_s > 0 ? detached.guest_mib_s : 1;
   row("guest writes, filter in no-op mode", noop.guest_mib_s, "MiB/s", noop.guest_mib_s / base,
       "detached");
   row("guest writes, replicated", replicated.guest_mib_s, "MiB/s", replicated.guest_mib_s / base,
       "detached");
   row("replication (gateway acks)", replicated.replication_mib_s, "MiB/s",
       tcp > 0 ? replicated.replication_mib_s / tcp : 0, "loopback TCP");
   row("loopback TCP, one stream", tcp, "MiB/s");
   row("lag p50 at half the detached rate", paced.lag_p50_ms, "ms");
   row("lag p99 at half the detached rate", paced.lag_p99_ms, "ms");
   row("lag p99 at full rate", replicated.lag_p99_ms, "ms");
   row("ring, 64 KiB records, producer to consumer", ring.ring_mib_s, "MiB/s",
       ring.memcpy_mib_s > 0 ? ring.ring_mib_s / ring.memcpy_mib_s : 0, "memcpy");
   row("memcpy of the same bytes", ring.memcpy_mib_s, "MiB/s");
   const bool failed = !detached.error.empty() || !noop.error.empty() || !replicated.error.empty() ||
                       !paced.error.empty();
   return failed ? 1 : 0;
}
