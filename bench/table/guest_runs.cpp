#include "bench/table/guest_runs.h"

#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include "host/demo/matcher.h"

namespace zubench {

namespace {

using namespace std::chrono_literals;
using zudemo::System;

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

// Starts the workload on every disk and waits until it has ended.
std::string run_workload(System &sys, const Workload &w)
{
   char plan[300];
   for (size_t i = 0; i < sys.disks().size(); i++) {
      snprintf(plan, sizeof plan, "workload %s rand %llu %u %.3fs %zu %llu",
               sys.disks()[i].descriptor.c_str(), static_cast<unsigned long long>(w.size), w.depth,
               w.seconds, i + 1, static_cast<unsigned long long>(w.rate_bytes));
      if (std::string err = sys.vm_command(plan, 30s); !err.empty()) {
         return err;
      }
   }
   return sys.vm_command("wait-idle", std::chrono::seconds(static_cast<int>(w.seconds) + 120));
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
   if (r.error.empty()) {
      r.error = run_workload(sys, w);
   }
   const std::string stop = sys.stop_vm();
   if (r.error.empty()) {
      r.error = stop;
   }
   zudemo::Matcher tracker(record, "/dev/null", units_of(sys));
   tracker.poll();
   const zudemo::MatchTotals t = tracker.totals();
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

RunResult run_replicated(System &sys, const Workload &w, const std::string &record)
{
   RunResult r;
   if (sys.gateway() == nullptr) {
      for (auto step : {&System::start_gateway, &System::start_daemon, &System::add_cg}) {
         if (!(r.error = (sys.*step)()).empty()) {
            return r;
         }
      }
   }
   const size_t gw_from = sys.gateway()->line_count();
   const double begin = now_real();
   if (!(r.error = sys.start_vm(record)).empty()) {
      return r;
   }
   // The disks' first sync (full on a new CG, differential later) ends
   // before the guest starts.
   bool synced = false;
   sys.gateway()->wait_line([](const std::string &l) { return zudemo::contains(l, "_SYNC_END"); },
                            300s, gw_from, nullptr, &synced);
   zudemo::Matcher tracker(record, sys.ack_log_path(), units_of(sys));
   tracker.ignore_before(begin);
   if (!synced) {
      r.error = "the first sync did not end (see " + sys.path("/iofilterd.err") + ")";
   } else {
      tracker.poll();
      tracker.ignore_before(now_real());
      r.error = run_workload(sys, w);
   }
   for (auto deadline = std::chrono::steady_clock::now() + 120s;
        r.error.empty() && std::chrono::steady_clock::now() < deadline;
        std::this_thread::sleep_for(100ms)) {
      tracker.poll();
      if (tracker.totals().all_proven()) {
         break;
      }
   }
   const std::string stop = sys.stop_vm();
   if (r.error.empty()) {
      r.error = stop;
   }
   tracker.poll();
   const zudemo::MatchTotals t = tracker.totals();
   r.writes = t.writes;
   r.replicated = t.by_own_ack;
   r.guest_mib_s = mib_s(t.write_bytes, t.first_write, t.last_write);
   r.replication_mib_s = mib_s(t.acked_bytes, t.first_ack, t.last_ack);
   r.lag_p50_ms = tracker.lag_quantile(0.5) * 1000;
   r.lag_p99_ms = tracker.lag_quantile(0.99) * 1000;
   r.synced = t.by_sync;
   if (r.error.empty() && !t.all_proven()) {
      r.error = std::to_string(t.writes - t.proven) + " writes not replicated";
   }
   return r;
}

} // namespace zubench
