#include "bench/table/guest_runs.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>

#include "host/demo/matcher.h"

namespace zubench {

namespace {

using namespace std::chrono_literals;
using zudemo::System;

// Every write is proven within this much of the end of its workload, or the
// run fails (a ring overflow at full rate takes a differential sync).
constexpr auto kProofWait = 300s;

double now_real()
{
   struct timespec ts;
   clock_gettime(CLOCK_REALTIME, &ts);
   return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double mib_s(uint64_t bytes, double from, double to)
{
   return to > from ? static_cast<double>(bytes) / (1024.0 * 1024.0) / (to - from) : 0;
}

uint64_t count_of(const std::string &line, const std::string &name)
{
   const size_t at = line.find(" " + name + "=");
   return at == std::string::npos ? 0 : strtoull(line.c_str() + at + name.size() + 2, nullptr, 10);
}

// Starts the workload on every disk and waits until it has ended: "" or
// the error; *idle: vmx's answer to wait-idle.
std::string run_workload(System &sys, const Workload &w, std::string *idle)
{
   char plan[300];
   for (size_t i = 0; i < sys.disks().size(); i++) {
      snprintf(plan, sizeof plan, "workload %s rand %llu %u %.3fs %llu %llu",
               sys.disks()[i].descriptor.c_str(), static_cast<unsigned long long>(w.size), w.depth,
               w.seconds, static_cast<unsigned long long>(w.seed * 16 + i),
               static_cast<unsigned long long>(w.rate_bytes));
      if (std::string err = sys.vm_command(plan, 30s); !err.empty()) {
         return err;
      }
   }
   return sys.vm_command("wait-idle", std::chrono::seconds(static_cast<int>(w.seconds) + 120),
                         idle);
}

std::map<std::string, std::string> units_of(System &sys)
{
   std::map<std::string, std::string> units;
   for (const zudemo::DemoDisk &d : sys.disks()) {
      units[d.vmdk_uuid] = d.unit_uuid;
   }
   return units;
}

// vmx with `extra` options; with detach, the filter is detached from every
// disk first.  The workload's guest throughput.
RunResult run_unreplicated(System &sys, const Workload &w, const std::string &record,
                           const std::vector<std::string> &extra, bool detach)
{
   RunResult r;
   if ((r.error = sys.start_vm(record, extra)).empty() && detach) {
      for (const zudemo::DemoDisk &d : sys.disks()) {
         if (!(r.error = sys.vm_command("detach " + d.descriptor, 30s)).empty()) {
            break;
         }
      }
   }
   std::string idle;
   if (r.error.empty()) {
      r.error = run_workload(sys, w, &idle);
   }
   const std::string stop = sys.stop_vm();
   if (r.error.empty()) {
      r.error = stop;
   }
   zudemo::Matcher matcher(record, "/dev/null", units_of(sys));
   matcher.poll();
   const zudemo::MatchTotals t = matcher.totals();
   r.writes = t.writes;
   r.guest_mib_s = mib_s(t.write_bytes, t.first_write, t.last_write);
   return r;
}

} // namespace

RunResult run_detached(System &sys, const Workload &w, const std::string &record)
{
   return run_unreplicated(sys, w, record, {}, true);
}

RunResult run_noop(System &sys, const Workload &w, const std::string &record)
{
   return run_unreplicated(sys, w, record, {"--fault", "VMIOF_HeapCreate:0:1000000:2"}, false);
}

std::string ReplicatedVm::start()
{
   const size_t gw_from = sys_.gateway()->line_count();
   if (std::string err = sys_.start_vm(record_); !err.empty()) {
      return err;
   }
   running_ = true;
   // The disks' first sync (full on a new CG, differential later) ends
   // before the guest starts.
   bool synced = false;
   sys_.gateway()->wait_line([](const std::string &l) { return zudemo::contains(l, "_SYNC_END"); },
                             300s, gw_from, nullptr, &synced);
   return synced ? "" : "the first sync did not end (see " + sys_.path("/iofilterd.err") + ")";
}

RunResult ReplicatedVm::run(const Workload &w)
{
   RunResult r;
   zudemo::Matcher matcher(record_, sys_.ack_log_path(), units_of(sys_));
   matcher.ignore_before(now_real());
   std::string idle;
   if (!(r.error = run_workload(sys_, w, &idle)).empty()) {
      return r;
   }
   // vmx's record holds the writes it counted once wait-idle has answered.
   const uint64_t writes = count_of(idle, "writes"), failed = count_of(idle, "failed");
   zudemo::MatchTotals t;
   for (auto deadline = std::chrono::steady_clock::now() + kProofWait;;
        std::this_thread::sleep_for(50ms)) {
      matcher.poll();
      t = matcher.totals();
      if (t.writes == writes && t.failed == failed && t.all_proven()) {
         break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
         r.error = std::to_string(t.writes - t.proven) + " of " + std::to_string(writes) +
                   " writes not at the gateway after the run";
         break;
      }
   }
   r.writes = t.writes;
   r.by_sync = t.by_sync;
   r.guest_mib_s = mib_s(t.write_bytes, t.first_write, t.last_write);
   r.replicated_mib_s = mib_s(t.proven_bytes, t.first_write, t.last_proof);
   r.lag_p50_ms = matcher.lag_quantile(0.5) * 1000;
   r.lag_p99_ms = matcher.lag_quantile(0.99) * 1000;
   return r;
}

std::string ReplicatedVm::stop()
{
   if (!running_) {
      return "";
   }
   running_ = false;
   return sys_.stop_vm();
}

} // namespace zubench
