// The guest workload runs of the benchmark, on the disks of one System: with
// the filter detached or in no-op mode, and replicated through the daemon to
// the gateway peer, on a fresh VM (cold: a new process, a new ring) or as a
// later workload of the same VM (warm).
#ifndef ZU_BENCH_GUEST_RUNS_H
#define ZU_BENCH_GUEST_RUNS_H

#include <cstdint>
#include <string>

#include "host/demo/system.h"

namespace zubench {

struct Workload {
   double seconds = 10;
   uint64_t size = 64 * 1024;  // bytes per write
   uint32_t depth = 32;        // in flight per disk
   uint64_t rate_bytes = 0;    // per disk and second, 0: no limit
   uint64_t seed = 1;          // the data of one workload is never another's
};

struct RunResult {
   std::string error;             // "" when the run went through
   double guest_mib_s = 0;        // both disks together, first to last completion
   // Replicated runs: the guest's bytes proven at the gateway, from the first
   // write's completion to the last proof (a run whose ring overflowed and
   // was caught up by a sync scores lower, as it should).
   double replicated_mib_s = 0;
   double lag_p50_ms = 0, lag_p99_ms = 0;  // every write, by either road
   uint64_t writes = 0;
   uint64_t by_sync = 0;          // writes that sync reads carried
};

// vmx with the filter detached from every disk (writes pass untouched).
RunResult run_detached(zudemo::System &sys, const Workload &w, const std::string &record);

// vmx with every disk in no-op mode: the filter's open fails to make its
// heap (an injected failure), which leaves the disk passing writes untouched.
// The disks must have been attached before.
RunResult run_noop(zudemo::System &sys, const Workload &w, const std::string &record);

// A VM replicating through the running gateway, daemon and CG: start()
// starts vmx and waits for the disks' first sync to end; each run() is one
// workload, waited for until every write is proven at the gateway.
class ReplicatedVm {
public:
   ReplicatedVm(zudemo::System &sys, std::string record) : sys_(sys), record_(std::move(record)) {}
   ~ReplicatedVm() { stop(); }
   ReplicatedVm(const ReplicatedVm &) = delete;
   ReplicatedVm &operator=(const ReplicatedVm &) = delete;

   std::string start();
   RunResult run(const Workload &w);
   std::string stop();

private:
   zudemo::System &sys_;
   const std::string record_;
   bool running_ = false;
};

} // namespace zubench

#endif
