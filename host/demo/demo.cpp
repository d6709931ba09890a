/*
 * Drives one demo run. setup starts everything in order (root, optional TLS, two disks, gateway,
 * daemon, CG, VM), run_workload starts the guest's writes and waits for them to end,
 * wait_replicated waits until every write is proven at the gateway, stop_all stops the programs,
 * and go compares each replica with its disk and prints the summary. look is called from the
 * waiting loops: it feeds vmx's log to syncs_, polls the matcher, scans the gateway's new lines
 * and prints progress. step keeps the first failure in cause_ and failed_, so the run still goes
 * on to clean up. A stop signal sets g_interrupted, which the loops and every Child wait check.
 */
#include "host/demo/demo.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "host/demo/report.h"
#include "host/demo/system.h"
#include "host/demo/matcher.h"
#include "host/demo/sync_history.h"
#include "host/demo/tail_file.h"

namespace zudemo {

std::atomic<bool> g_interrupted{false};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wall-clock seconds with a fractional part, unlike the steady clock used for elapsed times.
double now_real()
{
   struct timespec ts;
   clock_gettime(CLOCK_REALTIME, &ts);
   return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Picks the largest unit that divides the size exactly: 2 GiB gives "2 GiB", 1536 MiB gives "1536
// MiB", and any other size is shown in whole KiB rounded down, such as 1536 bytes as "1 KiB".
std::string size_text(uint64_t bytes)
{
   char text[32];
   if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) {
      snprintf(text, sizeof text, "%llu GiB", static_cast<unsigned long long>(bytes >> 30));
   } else if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) {
      snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes >> 20));
   } else {
      snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes >> 10));
   }
   return text;
}

// "name=N" in a line of "name=N" words; 0 when absent.
uint64_t count_of(const std::string &line, const std::string &name)
{
   // The name must follow a space, so a name at the very start of the line is not found; the
   // digits start name.size() + 2 past at, after the space and the '='. For example "ok writes=120
   // failed=0" gives 120 for writes.
   const size_t at = line.find(" " + name + "=");
   return at == std::string::npos ? 0 : strtoull(line.c_str() + at + name.size() + 2, nullptr, 10);
}

// The demo's run: the system's steps with what the user sees between them.
class Demo {
public:
   Demo(const Options &o, const std::string &bin) : o_(o), sys_(bin, o.keep) {}
   int go();

private:
   bool interrupted() const { return g_interrupted.load(); }
   bool step(const std::string &err);
   bool setup();
   bool run_workload();
   bool wait_replicated();
   void stop_all();
   // Says that the root goes and removes it, unless it is kept.
   void remove_root();
   // Why a run that did not end interrupted failed.
   std::string failure(const Summary &s) const;
   // Reads the logs: vmx's log (for the syncs), the matcher's files and the
   // gateway's new lines; a progress line when a second has passed.
   void look();
   double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

   const Options o_;
   System sys_;
   std::unique_ptr<Matcher> matcher_;
   std::unique_ptr<TailFile> vmx_log_;
   SyncHistory syncs_;
   Clock::time_point start_ = Clock::now();
   // Whole seconds of elapsed() at the last progress line.
   double last_progress_ = 0;
   // How many of the gateway's lines look has already read.
   size_t gw_seen_ = 0;
   // What vmx said its workloads did once they ended: the record must hold
   // as many writes before the matcher's verdict counts.
   bool idle_ = false;
   uint64_t idle_writes_ = 0, idle_failed_ = 0;
   // The first sync: when the gateway answered the handshake and when the sync
   // ended, as the gateway's lines arrived.
   bool sync_started_ = false, sync_ended_ = false;
   Clock::time_point sync_start_, sync_end_;
   bool failed_ = false;
   std::string cause_;  // the first step that failed
   bool stopping_ = false;
   size_t fills_told_ = 0;  // ring fills a line has told of
};

bool Demo::step(const std::string &err)
{
   // An empty err means success. failed_ is set even for a wait that an interrupt cut short, but
   // only a failure the interrupt did not cause is printed and can become cause_.
   if (!err.empty()) {
      // A wait that a stop signal cut short is no failure of its own.
      if (!interrupted()) {
         fprintf(stderr, "zu-demo: %s\n", err.c_str());
         if (cause_.empty()) {
            cause_ = err;
         }
      }
      failed_ = true;
   }
   return err.empty();
}

bool Demo::setup()
{
   // Steps run in order and stop at the first failure; go still runs stop_all and the cleanup
   // afterwards.
   if (!step(sys_.make_root())) {
      return false;
   }
   printf("zu-demo: root %s%s\n", sys_.root().c_str(), o_.keep ? " (kept afterwards)" : "");
   if (o_.tls) {
      if (!step(sys_.use_tls())) {
         return false;
      }
      printf("zu-demo: TLS: a CA, the host's certificate and the gateway's for 127.0.0.1 made "
             "under the root\n");
   }
   if (!step(sys_.make_disks(2, o_.disk_size, o_.prefill))) {
      return false;
   }
   for (size_t i = 0; i < sys_.disks().size(); i++) {
      const DemoDisk &d = sys_.disks()[i];
      printf("zu-demo: disk%zu %s, %s, %s of data on it\n", i, d.descriptor.c_str(),
             size_text(d.size).c_str(), size_text(d.prefilled).c_str());
   }
   if (!step(sys_.start_gateway())) {
      return false;
   }
   printf("zu-demo: zu-gateway listening on 127.0.0.1:%u%s\n", sys_.gateway_port(),
          sys_.tls() ? " (TLS)" : "");
   if (!step(sys_.start_daemon())) {
      return false;
   }
   printf("zu-demo: iofilterd ready\n");
   if (!step(sys_.add_cg())) {
      return false;
   }
   printf("zu-demo: CG %s of both disks created with cim-invoke add_cg\n",
          sys_.vm().cg_uuid.c_str());
   if (!step(sys_.start_vm())) {
      return false;
   }
   printf("zu-demo: vmx ready\n");
   // The matcher gets each disk's vmdk UUID mapped to its unit UUID.
   std::map<std::string, std::string> units;
   for (const DemoDisk &d : sys_.disks()) {
      units[d.vmdk_uuid] = d.unit_uuid;
   }
   // The matcher and the vmx log tail exist only from here on; look checks for them, so it skips
   // them when setup failed earlier.
   matcher_ = std::make_unique<Matcher>(sys_.record_path(), sys_.ack_log_path(), units);
   vmx_log_ = std::make_unique<TailFile>(sys_.vmx_log_path());
   fflush(stdout);
   // A stop signal during setup makes it fail without a recorded cause.
   return !interrupted();
}

void Demo::look()
{
   if (vmx_log_) {
      for (const std::string &line : vmx_log_->new_lines()) {
         syncs_.on_log_line(line);
      }
      // The progress line's growing wait needs its reason beside it.
      const size_t fills = syncs_.ring_fills().size();
      // A line is printed only when the count has grown, once per look however many fills came;
      // stopping_ silences it while the programs are stopped.
      if (fills > fills_told_ && !stopping_) {
         if (fills_told_ == 0) {
            printf("zu-demo: %5.1fs the ring filled: the guest writes faster than its writes reach "
                   "the gateway; the disks pause and a differential sync carries what they write "
                   "meanwhile\n",
                   elapsed());
         } else {
            printf("zu-demo: %5.1fs the ring filled again (%s so far)\n", elapsed(),
                   times_text(fills).c_str());
         }
         fills_told_ = fills;
      }
   }
   if (matcher_) {
      matcher_->poll();
   }
   if (Child *gw = sys_.gateway()) {
      const std::vector<std::string> lines = gw->lines(gw_seen_);
      // line_time takes the line's position among all the gateway's lines, hence gw_seen_ + i.
      for (size_t i = 0; i < lines.size(); i++) {
         const std::string &l = lines[i];
         // Only the first handshake starts the timing, and only a _SYNC_END after it ends it, so
         // the measured time is that of the first sync.
         if (!sync_started_ && contains(l, ": handshake cg ")) {
            sync_started_ = true;
            sync_start_ = gw->line_time(gw_seen_ + i);
         } else if (sync_started_ && !sync_ended_ && contains(l, "_SYNC_END")) {
            sync_ended_ = true;
            sync_end_ = gw->line_time(gw_seen_ + i);
            printf("zu-demo: %5.1fs the first sync ended, %.2f s after the gateway's handshake\n",
                   elapsed(), std::chrono::duration<double>(sync_end_ - sync_start_).count());
         }
         // Once the programs stop, the daemon's end of the link goes away
         // with it; the gateway's words on that stay in its log.
         if (contains(l, ": error: ") && !stopping_) {
            printf("%s\n", l.c_str());
         }
      }
      // Advanced by what was read, so each gateway line is examined once.
      gw_seen_ += lines.size();
   }
   // Flooring keeps the lines on whole seconds: at elapsed 3.4 s last_progress_ becomes 3, and the
   // next line comes at 4.0 s or later.
   if (matcher_ && !o_.quiet && !stopping_ && elapsed() >= last_progress_ + 1) {
      last_progress_ = std::floor(elapsed());
      print_progress(stdout, elapsed(), matcher_->totals(), matcher_->lag_quantile(0.99),
                     now_real());
   }
}

bool Demo::run_workload()
{
   char plan[300];
   // One workload command per disk, each answered within 30 s; a failure stops before the
   // remaining disks.
   for (size_t i = 0; i < sys_.disks().size(); i++) {
      // Quoted: the root's path may hold blanks (TMPDIR's).
      snprintf(plan, sizeof plan, "workload \"%s\" %s %llu-%llu %u %.3fs %zu %llu",
               sys_.disks()[i].descriptor.c_str(), o_.workload.c_str(),
               static_cast<unsigned long long>(o_.size_min),
               static_cast<unsigned long long>(o_.size_max), o_.depth, o_.seconds, i + 1,
               static_cast<unsigned long long>(o_.rate_bytes));
      if (!step(sys_.vm_command(plan, 30s))) {
         return false;
      }
   }
   // Reset here, so elapsed() and the 120 s allowance below count from the workloads' start.
   start_ = Clock::now();
   printf("zu-demo: the guest writes to both disks for %.0f s: %s writes of %s to %s, %u in "
          "flight\n",
          o_.seconds, o_.workload == "rand" ? "random" : "sequential",
          size_text(o_.size_min).c_str(), size_text(o_.size_max).c_str(), o_.depth);
   fflush(stdout);
   // wait-idle answers once both workloads have ended.
   Child *vmx = sys_.vmx();
   // Taken before sending, so the answer cannot be missed and older matching lines are skipped.
   const size_t from = vmx->line_count();
   vmx->send("wait-idle");
   for (;;) {
      bool found = false;
      // A 100 ms wait, so look runs about every 100 ms while the guest writes.
      const std::string answer = vmx->wait_line(
         [](const std::string &l) { return starts_with(l, "ok ") || starts_with(l, "error: "); },
         100ms, from, nullptr, &found);
      look();
      if (interrupted()) {
         // The guest stops at once; wait-idle's answer no longer matters.
         sys_.interrupt_vm();
         return false;
      }
      if (found) {
         printf("zu-demo: the guest stopped writing: %s\n", answer.c_str());
         // Only an "ok " answer counts as idle; its writes= and failed= counts are what
         // wait_replicated expects in the matcher's totals.
         idle_ = starts_with(answer, "ok ");
         idle_writes_ = count_of(answer, "writes");
         idle_failed_ = count_of(answer, "failed");
         return step(idle_ ? "" : "vmx: " + answer);
      }
      // A 0 ms wait_exit only checks whether vmx has already ended.
      if (vmx->wait_exit(0ms) >= 0) {
         return step("vmx ended early (see " + sys_.path("/vmx.err") + ")");
      }
      if (elapsed() > o_.seconds + 120) {
         return step("the guest's writes did not end in time");
      }
   }
}

bool Demo::wait_replicated()
{
   // o_.wait is in seconds, so 2.5 gives a deadline 2500 ms away.
   const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(o_.wait * 1000));
   for (;;) {
      look();
      const MatchTotals t = matcher_->totals();
      // Every write vmx counted is in its record, and each is proven.
      const bool all_seen = t.writes == idle_writes_ && t.failed == idle_failed_;
      if (all_seen && t.all_proven()) {
         printf("zu-demo: every write reached the gateway\n");
         return true;
      }
      if (interrupted()) {
         return false;
      }
      if (Clock::now() >= deadline) {
         // Writes missing from the record are reported first; only when all are seen are the
         // unproven ones counted.
         if (!all_seen) {
            return step("vmx's record holds " + std::to_string(t.writes) + " writes of the " +
                        std::to_string(idle_writes_) + " it made");
         }
         char wait[32];
         snprintf(wait, sizeof wait, "%g", o_.wait);
         return step("--wait " + std::string(wait) + " s ran out with " +
                     std::to_string(t.writes - t.proven) + " writes not at the gateway");
      }
      std::this_thread::sleep_for(100ms);
   }
}

void Demo::stop_all()
{
   look();
   // look runs before stopping_ is set, so errors from before the stop still print; from here on
   // progress, ring fills and gateway errors are not shown.
   stopping_ = true;
   if (interrupted()) {
      printf("zu-demo: interrupted: stopping vmx, iofilterd and zu-gateway\n");
      fflush(stdout);
      sys_.interrupt_vm();
   }
   // Each stop runs even when the one before it failed; step only records the failure.
   step(sys_.stop_vm());
   step(sys_.stop_daemon());
   step(sys_.stop_gateway());
   if (Child *gw = sys_.gateway()) {
      // The lines since the last look, where the gateway tells why it stopped.
      for (const std::string &l : gw->lines(gw_seen_)) {
         if (contains(l, "stopped: ")) {
            printf("%s\n", l.c_str());
         }
      }
   }
   printf("zu-demo: vmx, iofilterd and zu-gateway stopped\n");
}

void Demo::remove_root()
{
   if (o_.keep || sys_.root().empty()) {
      return;
   }
   // A root of gigabytes takes seconds to go.
   printf("zu-demo: removing the root %s (%.1f GiB%s)\n", sys_.root().c_str(),
          static_cast<double>(sys_.root_bytes()) / (1u << 30),
          interrupted() ? "; zu-demo --keep leaves it" : "");
   fflush(stdout);
   sys_.remove_root();
}

std::string Demo::failure(const Summary &s) const
{
   // The first failed step wins; after it, the first disk that could not be compared or that
   // differs.
   if (!cause_.empty()) {
      return cause_;
   }
   for (size_t i = 0; i < s.comparisons.size(); i++) {
      const Comparison &c = s.comparisons[i];
      if (!c.error.empty()) {
         return "disk" + std::to_string(i) + " not compared: " + c.error;
      }
      if (!c.equal) {
         return "the replica of disk" + std::to_string(i) + " differs from its disk (" +
                std::to_string(c.differing_mib) + " MiB differ, the first byte at " +
                std::to_string(c.first_difference) + ")";
      }
   }
   return "no disk to compare";
}

int Demo::go()
{
   // wait_replicated's result is not needed here: a failure is already in failed_ through step,
   // and an interrupt is checked below.
   if (setup() && run_workload()) {
      wait_replicated();
   }
   look();
   stop_all();
   Summary s;
   if (matcher_) {
      // What vmx wrote last as it stopped.
      look();
      s.totals = matcher_->totals();
      s.lag_p50 = matcher_->lag_quantile(0.50);
      s.lag_p99 = matcher_->lag_quantile(0.99);
      s.lag_max = matcher_->lag_quantile(1.0);
      s.carried_by = matcher_->carried_by_sync(
         [this](const std::string &unit, double when) { return syncs_.sync_of(unit, when); });
   }
   s.ring_fills = syncs_.ring_fills().size();
   // -1 when no first sync ended while the gateway's lines were read.
   s.sync_seconds =
      sync_ended_ ? std::chrono::duration<double>(sync_end_ - sync_start_).count() : -1;
   s.disks = sys_.disks();
   if (sys_.tls()) {
      s.link = sys_.tls_setup().summary;
   }
   // An interrupted run compares nothing and removes the root unless it is kept.
   if (interrupted()) {
      s.compared = false;
      print_summary(stdout, s);
      remove_root();
      printf("zu-demo: interrupted\n");
      return kInterrupted;
   }
   // No disks count as unequal, so a run without disks fails.
   bool equal = !s.disks.empty();
   for (const DemoDisk &d : s.disks) {
      s.comparisons.push_back(compare_with_replica(d, sys_.replica_path(d)));
      equal = equal && s.comparisons.back().equal;
   }
   print_summary(stdout, s);
   if (failed_ || !equal) {
      // The logs are the evidence of what went wrong: they stay.
      sys_.keep_root();
      printf("zu-demo: FAILED: %s\n", failure(s).c_str());
      if (!sys_.root().empty()) {
         printf("zu-demo: the root stays, with the programs' logs: %s\n", sys_.root().c_str());
      }
      return 1;
   }
   remove_root();
   printf("zu-demo: every replica equals its disk\n");
   return 0;
}

} // namespace

int run_demo(const Options &options, const std::string &bin_dir)
{
   // Registers the stop flag with every Child, so waits for program output end soon after a stop
   // signal.
   Child::set_abort_flag(&g_interrupted);
   Demo demo(options, bin_dir);
   return demo.go();
}

} // namespace zudemo
