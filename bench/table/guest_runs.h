// The guest workload runs of the benchmark, on the same disks of one System:
// with the filter detached, and replicated through the daemon to the gateway
// peer (as fast as the disk goes, and at a given rate for the lag).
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
};

struct RunResult {
   std::string error;             // "" when the run went through
   double guest_mib_s = 0;        // both disks together
   double replication_mib_s = 0;  // IO data the gateway acknowledged
   double lag_p50_ms = 0, lag_p99_ms = 0;
   uint64_t writes = 0, replicated = 0, synced = 0;  // synced: carried by a sync
};

// vmx with the filter detached from every disk (writes pass untouched).
RunResult run_detached(zudemo::System &sys, const Workload &w, const std::string &record);

// vmx with every disk in no-op mode: the filter's open fails to make its
// heap (an injected failure), which leaves the disk passing writes untouched.
// The disks must have been attached before.
RunResult run_noop(zudemo::System &sys, const Workload &w, const std::string &record);

// The system started (gateway, daemon, CG) when not yet; vmx then opens the
// disks, the first sync is waited for, the workload runs and every write's
// acknowledgement is waited for.  vmx is stopped afterwards; the rest keeps
// running for the next run.
RunResult run_replicated(zudemo::System &sys, const Workload &w, const std::string &record);

} // namespace zubench

#endif
