// zu-bench: the figures a user cares about, measured in repetitions on the
// same kind of disks (zu-bench --help).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/table/figures.h"
#include "bench/table/guest_runs.h"
#include "bench/table/peer_rate.h"
#include "bench/table/ring_rate.h"
#include "bench/table/tcp_rate.h"
#include "host/demo/system.h"
#include "host/vmx/numbers.h"

namespace {

using zubench::Figures;
using zubench::Row;
using zubench::RunResult;
using zubench::Workload;

void usage(FILE *out)
{
   fprintf(out,
           "usage: zu-bench [--repeat N] [--disk-size SIZE] [--seconds S] [--size SIZE]\n"
           "                [--depth N] [--modest-rate SIZE] [--keep]\n"
           "\n"
           "Measures, N times (default 3) on two fresh disks (default 1g each) with\n"
           "random writes on both (default 64k writes, 32 in flight per disk, 10 s a run),\n"
           "and prints each figure's median, its spread (min-max) and the machine's\n"
           "load average meanwhile:\n"
           "  guest write throughput with the filter detached, in no-op mode, and\n"
           "  replicated through the daemon to the gateway peer on loopback, on a fresh\n"
           "  VM (cold: a new ring) and as a second workload of the same VM (warm);\n"
           "  replication (the guest's bytes at the gateway, first write to last proof)\n"
           "  against its bound, the least of loopback TCP, the guest's rate in that run\n"
           "  and the gateway peer's apply rate, naming the one that binds;\n"
           "  writes carried by a sync instead of their own record, and the lag from a\n"
           "  write's completion to its bytes at the gateway, at full rate, at half the\n"
           "  warm replicated rate of the same repetition (warm and cold), and at a\n"
           "  fixed modest rate (--modest-rate per disk, default 2m);\n"
           "  the cold full-rate run again over TLS 1.2 on disks of its own, against\n"
           "  the same run over plain TCP;\n"
           "  the ring's producer-to-consumer rate for 64 KiB records against memcpy.\n"
           "The programs run from the folder of zu-bench (build/bin).\n");
}

// Returns the text after the colon and the space that follows it on the first "model name" line,
// so "model name\t: X" gives "X"; a line with no colon is returned whole, and if no such line can
// be read, the result is "unknown".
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

// Reads the first field of /proc/loadavg, the one-minute average; if the file cannot be read, the
// result is 0.
double load_average()
{
   double load = 0;
   std::ifstream("/proc/loadavg") >> load;
   return load;
}

// The command line's choices, with the defaults usage names; each Repetition gets its own copy.
struct Settings {
   uint64_t disk_size = 1ull << 30;
   Workload w;
   uint64_t modest_rate = 2ull << 20;  // per disk and second
   int repeat = 3;
   bool keep = false;
};

// The replicated runs of a repetition, in order: on a VM started for the run
// (cold: a new process and a new ring) or on the VM of the run before
// (warm), at full rate, at half the replicated rate of the warm full-rate
// run, or at the modest rate.  A run is a row source: "<name>.guest",
// ".replicated", ".lag_p50", ".lag_p99" and ".by_sync".
enum class Rate { Full, Half, Modest };

// The bounds of replication measured in runs of their own.
const char *const kTcpBound = "loopback TCP";
const char *const kPeerBound = "the peer's apply";
// One entry of the replicated schedule: fresh_vm asks for a new VM before the run, and rate
// chooses the workload's rate_bytes.
struct ReplicatedRun {
   const char *name;
   bool fresh_vm;
   Rate rate;
};
// Order matters: both half-rate runs read warm.replicated, so warm must come before them. warm
// reuses cold's VM, warm_half reuses warm's, and modest runs on the VM that cold_half started.
const ReplicatedRun kReplicatedRuns[] = {
   {"cold", true, Rate::Full},      {"warm", false, Rate::Full},
   {"warm_half", false, Rate::Half}, {"cold_half", true, Rate::Half},
   {"modest", false, Rate::Modest},
};

// One repetition on fresh disks: run() measures the bounds, then the replicated runs, the TLS run,
// no-op and detached, and last the ring, all into one Figures. A failure skips only what depends
// on it, and only the first error is reported.
class Repetition {
public:
   Repetition(const std::string &bin, const Settings &s, int n) : bin_(bin), s_(s), n_(n) {}
   // The figures; *error: what failed ("" when all went through).
   Figures run(std::string *error);

private:
   // Before each run: the dirty pages of the runs before go to disk first,
   // so that no run pays for another's writeback.
   // `key` names the load average of this run among the figures
   // ("load_at.<key>").
   void note(const std::string &what, const std::string &key = "")
   {
      sync();
      const double load = load_average();
      // Every note adds a load sample under a running index ("load.0", "load.1", ...), and main
      // pools these over all repetitions for the header's load average.
      f_.values["load." + std::to_string(loads_++)] = load;
      if (!key.empty()) {
         f_.values["load_at." + key] = load;
      }
      fprintf(stderr, "zu-bench: repetition %d of %d: %s...\n", n_, s_.repeat, what.c_str());
   }
   // Keeps only the repetition's first error, so later failures cannot hide the cause; it returns
   // whether `err` was empty, so calls chain with && and ||.
   bool check(const std::string &what, const std::string &err)
   {
      if (!err.empty() && error_.empty()) {
         error_ = what + ": " + err;
      }
      return err.empty();
   }
   void keep(const std::string &name, const RunResult &r, bool replicated)
   {
      // A failed run adds no figures, so its rows show "-" and ratios() skips every ratio that
      // needs them.
      if (!check(name, r.error)) {
         return;
      }
      f_.values[name + ".guest"] = r.guest_mib_s;
      if (replicated) {
         f_.values[name + ".replicated"] = r.replicated_mib_s;
         f_.values[name + ".lag_p50"] = r.lag_p50_ms;
         f_.values[name + ".lag_p99"] = r.lag_p99_ms;
         f_.values[name + ".by_sync"] = static_cast<double>(r.by_sync);
      }
   }
   void replicated_runs(zudemo::System &sys);
   void tls_run();
   void ratios();

   const std::string bin_;
   const Settings s_;
   const int n_;
   Figures f_;
   int loads_ = 0;
   uint64_t seed_ = 1;
   std::string error_;
   std::error_code ec_;
};

void Repetition::replicated_runs(zudemo::System &sys)
{
   // Held across loop iterations so that a warm run finds the VM the run before left running.
   std::unique_ptr<zubench::ReplicatedVm> vm;
   // Counts the VMs started, so each one records into a file of its own: writes-vm1.log,
   // writes-vm2.log, ...
   int vms = 0;
   for (const ReplicatedRun &run : kReplicatedRuns) {
      Workload w = s_.w;
      w.seed = seed_++;
      if (run.rate == Rate::Half) {
         auto warm = f_.values.find("warm.replicated");
         // Without a warm full-rate figure there is no rate to halve, so the half-rate run is
         // skipped with no note and no figures.
         if (warm == f_.values.end()) {
            continue;
         }
         // The replicated figure covers both disks, while rate_bytes is per disk, so it is halved
         // twice and turned into bytes per second: 400 MiB/s warm gives 100 MiB/s, that is
         // 104857600 bytes, per disk.
         w.rate_bytes = static_cast<uint64_t>(warm->second / 2 / 2 * 1024 * 1024);
      } else if (run.rate == Rate::Modest) {
         w.rate_bytes = s_.modest_rate;
      }
      // The run's name becomes the key of its load sample, "load_at.cold" and so on, which
      // bound_notes reads.
      note(std::string("replicated, ") + run.name, run.name);
      // A new VM is made when the run asks for one, or when an earlier start failed and left none.
      if (run.fresh_vm || !vm) {
         if (vm) {
            // The old VM's stop error is recorded, but it does not keep the next VM from starting.
            check("stopping vmx", vm->stop());
         }
         vm = std::make_unique<zubench::ReplicatedVm>(
            sys, sys.path("/writes-vm" + std::to_string(++vms) + ".log"));
         if (!check(run.name, vm->start())) {
            // A VM whose first sync did not end is dropped, so the next run starts another one
            // instead of running on it.
            vm.reset();
            continue;
         }
      }
      keep(run.name, vm->run(w), true);
   }
   if (vm) {
      check("stopping vmx", vm->stop());
   }
}

// The cold full-rate run again over TLS, on a system of its own: the disks'
// sidecars keep the configuration of the plain CG, so a CG that asks for TLS
// needs fresh disks.
void Repetition::tls_run()
{
   // A separate root, disks, gateway and daemon, whose scope ends with this function.
   zudemo::System sys(bin_, s_.keep);
   note("replicated over TLS, cold");
   // The || chain stops at the first step that fails, and check records only that step's error,
   // labelled "tls setup".
   if (!check("tls setup", sys.make_root()) ||
       !check("tls setup", sys.make_disks(2, s_.disk_size, 0)) || !check("tls setup", sys.use_tls()) ||
       !check("tls setup", sys.start_gateway()) || !check("tls setup", sys.start_daemon()) ||
       !check("tls setup", sys.add_cg())) {
      return;
   }
   if (s_.keep) {
      fprintf(stderr, "zu-bench: repetition %d over TLS under %s\n", n_, sys.root().c_str());
   }
   Workload w = s_.w;
   w.seed = seed_++;
   {
      // The inner block ends the VM's scope before the daemon and gateway are stopped.
      zubench::ReplicatedVm vm(sys, sys.path("/writes-tls.log"));
      if (check("tls", vm.start())) {
         keep("tls", vm.run(w), true);
      }
      // Stopped here so that its error is recorded; the destructor's stop then returns "", since
      // running_ is already false.
      check("stopping vmx", vm.stop());
   }
   check("stopping iofilterd", sys.stop_daemon());
   check("stopping zu-gateway", sys.stop_gateway());
}

// Each replicated full-rate run against its bound, and the unreplicated runs
// against the detached one.
void Repetition::ratios()
{
   auto &v = f_.values;
   // -1 marks a figure that is absent, so the tests below read >= 0 as present and > 0 as usable
   // as a divisor.
   auto get = [&](const std::string &k) {
      auto it = v.find(k);
      return it == v.end() ? -1.0 : it->second;
   };
   for (const char *run : {"cold", "warm"}) {
      const std::string name = run;
      // The bound is the least positive of the three, and the word recorded against the ratio
      // names it. With tcp 900, cold.guest 300 and peer 600, the guest's 300 is the least, so a
      // cold.replicated of 270 gives 0.9 against "the guest".
      const double bounds[] = {get("tcp"), get(name + ".guest"), get("peer")};
      const char *names[] = {kTcpBound, "the guest", kPeerBound};
      int least = -1;
      for (int i = 0; i < 3; i++) {
         // An absent (-1) or zero bound is never chosen; if all three are like that, least stays
         // -1 and no ratio is written.
         if (bounds[i] > 0 && (least < 0 || bounds[i] < bounds[least])) {
            least = i;
         }
      }
      if (least >= 0 && get(name + ".replicated") >= 0) {
         v[name + ".bound_ratio"] = get(name + ".replicated") / bounds[least];
         f_.against[name + ".bound_ratio"] = names[least];
      }
   }
   const double detached = get("detached.guest");
   for (const char *run : {"noop", "cold", "warm"}) {
      // The noop, cold and warm guest rates are each taken as a fraction of the detached rate, and
      // only when the detached run gave a positive figure.
      if (detached > 0 && get(std::string(run) + ".guest") >= 0) {
         v[std::string(run) + ".of_detached"] = get(std::string(run) + ".guest") / detached;
      }
   }
   if (get("tls.replicated") >= 0 && get("cold.replicated") > 0) {
      v["tls.of_plain"] = get("tls.replicated") / get("cold.replicated");
   }
   if (get("ring") >= 0 && get("memcpy") > 0) {
      v["ring.of_memcpy"] = get("ring") / get("memcpy");
   }
}

Figures Repetition::run(std::string *error)
{
   zudemo::System sys(bin_, s_.keep);
   // If setup fails, every run that needs the disks is skipped, but the ring measurement below
   // still runs, since it needs no disks.
   if (check("setup", sys.make_root()) && check("setup", sys.make_disks(2, s_.disk_size, 0))) {
      if (s_.keep) {
         fprintf(stderr, "zu-bench: repetition %d under %s\n", n_, sys.root().c_str());
      }
      // The bounds of replication first, as the replicated runs find the
      // machine.
      note("loopback TCP", "tcp");
      f_.values["tcp"] = zubench::measure_loopback_tcp(3);
      note("the gateway peer's apply rate", "peer");
      std::string err;
      const double peer =
         zubench::measure_peer_apply(bin_, sys.path("/peer"), s_.disk_size, 6, &err);
      if (check("the gateway peer's apply rate", err)) {
         f_.values["peer"] = peer;
      }
      // The peer's files are removed before the replicated runs, and a removal error is ignored
      // through ec_.
      std::filesystem::remove_all(sys.path("/peer"), ec_);
      // Then the replicated runs, on disks whose first full sync has nothing
      // to read, so that the cold runs meet a ring nothing has touched yet.
      note("starting zu-gateway, iofilterd and the CG");
      if (check("setup", sys.start_gateway()) && check("setup", sys.start_daemon()) &&
          check("setup", sys.add_cg())) {
         replicated_runs(sys);
      }
      // Both are stopped even if their start failed, before tls_run brings up a system of its own.
      check("stopping iofilterd", sys.stop_daemon());
      check("stopping zu-gateway", sys.stop_gateway());
      tls_run();
      Workload w = s_.w;
      w.seed = seed_++;
      // No-op and detached run last on these disks, after the replicated runs; run_noop requires
      // the disks to have been attached before.
      note("no-op mode");
      keep("noop", zubench::run_noop(sys, w, sys.path("/writes-noop.log")), false);
      w.seed = seed_++;
      note("filter detached");
      keep("detached", zubench::run_detached(sys, w, sys.path("/writes-detached.log")), false);
   }
   note("ring against memcpy");
   const zubench::RingRate ring = zubench::measure_ring(256ull << 20, 64 * 1024, 8ull << 30);
   f_.values["ring"] = ring.ring_mib_s;
   f_.values["memcpy"] = ring.memcpy_mib_s;
   // Comes last because it reads the figures of every run above.
   ratios();
   *error = error_;
   return f_;
}

// A replication run above its bound: the bound (loopback TCP or the peer's
// apply rate) was measured in a run of its own, at another moment; say so,
// with the load average of both moments.
std::vector<std::string> bound_notes(const std::vector<Figures> &reps)
{
   std::vector<std::string> notes;
   for (const char *run : {"cold", "warm"}) {
      const std::string ratio_key = std::string(run) + ".bound_ratio";
      const zubench::Spread ratio = zubench::spread_of(reps, ratio_key);
      const std::string bound = zubench::most_often(reps, ratio_key);
      // A note is written only when the median ratio is above 1 and the bound named most often was
      // measured separately; a guest-bound ratio gets no note.
      if (ratio.count == 0 || ratio.median <= 1 || (bound != kTcpBound && bound != kPeerBound)) {
         continue;
      }
      const bool peer = bound == kPeerBound;
      // Compares the load when the bound was measured with the load as this run began, each as the
      // median over the repetitions.
      const zubench::Spread then = zubench::spread_of(reps, peer ? "load_at.peer" : "load_at.tcp");
      const zubench::Spread during = zubench::spread_of(reps, std::string("load_at.") + run);
      char text[900];
      snprintf(text, sizeof text,
               "zu-bench: replication, %s, is %.3f of its bound (%s). That bound is measured in "
               "a run of its own before the replicated runs (%s), not beside them: on a machine "
               "whose other work comes and goes (load average %.1f then, %.1f as the run "
               "began) it can come out lower than what the run later moves, and a ratio above 1 "
               "says the bound was measured low, not that replication beat it.\n",
               run, ratio.median, bound.c_str(),
               peer ? "a zu-gateway of its own fed 64 KiB IOs as fast as it acknowledges them, "
                      "on fresh replica images"
                    : "one TCP stream over loopback",
               then.median, during.median);
      notes.push_back(text);
   }
   return notes;
}

// The table's rows: a new run adds its rows here.
std::vector<Row> table_rows(const Settings &s)
{
   char modest[64];
   // A rate of whole MiB is labelled in MiB/s and any other rate in whole KiB/s: 2m gives "2
   // MiB/s", and 1536k (1572864 bytes) gives "1536 KiB/s".
   if (s.modest_rate % (1ull << 20) == 0) {
      snprintf(modest, sizeof modest, "lag p99 at %llu MiB/s per disk, warm",
               static_cast<unsigned long long>(s.modest_rate >> 20));
   } else {
      snprintf(modest, sizeof modest, "lag p99 at %llu KiB/s per disk, warm",
               static_cast<unsigned long long>(s.modest_rate >> 10));
   }
   // Each ratio key has to match a key that ratios() writes; an empty ratio_of takes the bound's
   // name from `against`, through most_often.
   return {
      {"guest writes, filter detached", "detached.guest", "MiB/s", "", ""},
      {"guest writes, filter in no-op mode", "noop.guest", "MiB/s", "noop.of_detached", "detached"},
      {"guest writes, replicated, cold", "cold.guest", "MiB/s", "cold.of_detached", "detached"},
      {"guest writes, replicated, warm", "warm.guest", "MiB/s", "warm.of_detached", "detached"},
      {"replication, cold", "cold.replicated", "MiB/s", "cold.bound_ratio", ""},
      {"replication, warm", "warm.replicated", "MiB/s", "warm.bound_ratio", ""},
      {"replication over TLS, cold", "tls.replicated", "MiB/s", "tls.of_plain", "plain, cold"},
      {"lag p99 at full rate over TLS, cold", "tls.lag_p99", "ms", "", ""},
      {"loopback TCP, one stream", "tcp", "MiB/s", "", ""},
      {"gateway peer's apply rate", "peer", "MiB/s", "", ""},
      {"writes carried by a sync, full rate, cold", "cold.by_sync", "", "", ""},
      {"writes carried by a sync, full rate, warm", "warm.by_sync", "", "", ""},
      {"writes carried by a sync, half rate, cold", "cold_half.by_sync", "", "", ""},
      {"writes carried by a sync, half rate, warm", "warm_half.by_sync", "", "", ""},
      {"lag p50 at full rate, warm", "warm.lag_p50", "ms", "", ""},
      {"lag p99 at full rate, cold", "cold.lag_p99", "ms", "", ""},
      {"lag p99 at full rate, warm", "warm.lag_p99", "ms", "", ""},
      {"half rate (half the warm replication)", "cold_half.guest", "MiB/s", "", ""},
      {"lag p50 at half rate, cold", "cold_half.lag_p50", "ms", "", ""},
      {"lag p99 at half rate, cold", "cold_half.lag_p99", "ms", "", ""},
      {"lag p50 at half rate, warm", "warm_half.lag_p50", "ms", "", ""},
      {"lag p99 at half rate, warm", "warm_half.lag_p99", "ms", "", ""},
      {modest, "modest.lag_p99", "ms", "", ""},
      {"ring, 64 KiB records, producer to consumer", "ring", "MiB/s", "ring.of_memcpy", "memcpy"},
      {"memcpy of the same bytes", "memcpy", "MiB/s", "", ""},
   };
}

} // namespace

int main(int argc, char **argv)
{
   Settings s;
   for (int i = 1; i < argc; i++) {
      const std::string arg = argv[i];
      // An option that needs a value but comes last falls through to the final else and is
      // rejected.
      const bool has_value = i + 1 < argc;
      bool good = true;
      if (arg == "--help" || arg == "-h") {
         usage(stdout);
         return 0;
      } else if (arg == "--disk-size" && has_value) {
         // The disk size must be a whole number of MiB and at least 64 MiB.
         good = vmx::parse_size(argv[++i], &s.disk_size) && s.disk_size >= (64ull << 20) &&
                s.disk_size % (1ull << 20) == 0;
      } else if (arg == "--seconds" && has_value) {
         good = vmx::parse_seconds(argv[++i], &s.w.seconds);
      } else if (arg == "--size" && has_value) {
         // Writes must be a nonzero whole number of 512-byte sectors, at most 64 MiB.
         good = vmx::parse_size(argv[++i], &s.w.size) && s.w.size % 512 == 0 && s.w.size != 0 &&
                s.w.size <= (64ull << 20);
      } else if (arg == "--depth" && has_value) {
         uint64_t d = 0;
         good = vmx::parse_u64(argv[++i], &d) && d >= 1 && d <= 1024;
         // The narrowing is done before the check's result is used, but an out-of-range value
         // makes good false and main returns 2 before the value is read.
         s.w.depth = static_cast<uint32_t>(d);
      } else if (arg == "--modest-rate" && has_value) {
         good = vmx::parse_size(argv[++i], &s.modest_rate) && s.modest_rate > 0;
      } else if (arg == "--repeat" && has_value) {
         uint64_t n = 0;
         good = vmx::parse_u64(argv[++i], &n) && n >= 1 && n <= 100;
         s.repeat = static_cast<int>(n);
      } else if (arg == "--keep") {
         s.keep = true;
      } else {
         good = false;
      }
      if (!good) {
         fprintf(stderr, "zu-bench: bad argument %s (zu-bench --help tells more)\n", arg.c_str());
         return 2;
      }
   }
   // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of ending
   // zu-bench.
   signal(SIGPIPE, SIG_IGN);
   std::error_code ec;
   // The folder of zu-bench's own executable, where the other programs are looked for; if the link
   // cannot be read, ec is set and bin is empty.
   const std::string bin =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();

   std::vector<Figures> reps;
   bool failed = false;
   for (int n = 1; n <= s.repeat; n++) {
      std::string error;
      // A repetition that failed still adds its figures to the table; the failure only changes the
      // exit code to 1.
      reps.push_back(Repetition(bin, s, n).run(&error));
      if (!error.empty()) {
         fprintf(stderr, "zu-bench: repetition %d: %s\n", n, error.c_str());
         failed = true;
      }
   }
   Figures loads;
   for (const Figures &f : reps) {
      for (const auto &[key, value] : f.values) {
         if (key.compare(0, 5, "load.") == 0) {
            // Numbered by the map's size, so samples from every repetition get distinct keys in
            // one pool.
            loads.values["load." + std::to_string(loads.values.size())] = value;
         }
      }
   }
   std::vector<Figures> load_samples;
   for (const auto &[key, value] : loads.values) {
      // Each sample becomes a one-value Figures, so spread_of takes the median and range over all
      // samples together.
      Figures one;
      one.values["load"] = value;
      load_samples.push_back(one);
   }
   const zubench::Spread load = zubench::spread_of(load_samples, "load");
   const unsigned cpus = std::thread::hardware_concurrency();
   printf("\nzu-bench: %u CPUs (%s); two %llu MiB disks; random %llu KiB writes, %u in flight "
          "per disk, %.0f s a run; %d %s, median and min-max; load average %.1f "
          "(%.1f-%.1f)\n",
          cpus, cpu_model().c_str(), static_cast<unsigned long long>(s.disk_size >> 20),
          static_cast<unsigned long long>(s.w.size >> 10), s.w.depth, s.w.seconds, s.repeat,
          s.repeat == 1 ? "repetition" : "repetitions", load.median, load.min, load.max);
   if (load.count > 0 && load.max > cpus) {
      // The runs themselves keep a few CPUs busy; more than all of them means
      // other work took turns with the runs.
      printf("zu-bench: the load average rose above the %u CPUs (to %.1f): other work shared "
             "them with the runs, so the figures are lower and spread wider than on an idle "
             "machine\n",
             cpus, load.max);
   }
   printf("\n");
   zubench::print_table(stdout, reps, table_rows(s));
   for (const std::string &note : bound_notes(reps)) {
      printf("\n%s", note.c_str());
   }
   // The exit code is 1 if any repetition reported an error; bad arguments have already returned
   // 2, and --help 0.
   return failed ? 1 : 0;
}
