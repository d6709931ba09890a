/*
 * Runs vmx without a command file. It starts the plan's workload on every disk, may print progress
 * once a second from a thread of its own, and joins each workload. It then shuts the VM down and
 * prints one line of rates and a sha256 per disk, plus a total line. A start error or stop signal
 * ends the starts early but still joins what was started and shuts down every disk. The exit
 * status collects start, shutdown, checksum and write failures.
 */
#include "host/vmx/oneshot.h"

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <memory>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "host/vmx/checksum.h"
#include "host/vmx/vm.h"
#include "host/vmx/workload.h"

namespace vmx {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

std::string rates(const WorkloadTotals &t)
{
   char text[200];
   // A zero duration divides by 1e-9 instead, so a workload that wrote nothing prints zero rates;
   // 1000 writes of 4096 bytes in 2 s give iops=500.0 and MiBps=2.0.
   const double s = t.seconds > 0 ? t.seconds : 1e-9;
   snprintf(text, sizeof text,
            "writes=%" PRIu64 " bytes=%" PRIu64 " failed=%" PRIu64 " seconds=%.3f iops=%.1f "
            "MiBps=%.1f",
            t.writes, t.bytes, t.failed, t.seconds, static_cast<double>(t.writes) / s,
            static_cast<double>(t.bytes) / kMiB / s);
   return text;
}

// Prints a progress line each second until stopped.
class Progress {
public:
   // The thread starts in the constructor and reads workloads_, a copy of its own, so the caller's
   // vector is not needed afterwards.
   explicit Progress(const std::vector<Workload *> &workloads) : workloads_(workloads)
   {
      thread_ = std::thread([this] { run(); });
   }
   // Setting done_ under mu_ and notifying wakes run at once, whatever tick it is waiting for; the
   // join makes destruction wait until its last line is printed.
   ~Progress()
   {
      {
         std::lock_guard<std::mutex> lock(mu_);
         done_ = true;
      }
      cv_.notify_all();
      thread_.join();
   }

private:
   void run()
   {
      const auto start = std::chrono::steady_clock::now();
      WorkloadTotals last;
      std::unique_lock<std::mutex> lock(mu_);
      for (int tick = 1;; tick++) {
         // Deadlines count from start, so a slow print does not push later ticks back; the wait
         // returns true only once done_ is set.
         if (cv_.wait_until(lock, start + std::chrono::seconds(tick), [this] { return done_; })) {
            return;
         }
         WorkloadTotals now;
         for (Workload *w : workloads_) {
            now.add(w->totals());
         }
         // writes and bytes are totals since the start, while iops and MiBps are differences from
         // the previous tick's totals, so rates over about one second.
         printf("vmx: progress %ds writes=%" PRIu64 " bytes=%" PRIu64 " iops=%" PRIu64
                " MiBps=%.1f\n",
                tick, now.writes, now.bytes, now.writes - last.writes,
                static_cast<double>(now.bytes - last.bytes) / kMiB);
         fflush(stdout);
         last = now;
      }
   }

   const std::vector<Workload *> workloads_;
   std::mutex mu_;
   std::condition_variable cv_;
   bool done_ = false;
   std::thread thread_;
};

} // namespace

int run_oneshot(Vm &vm, const Options &options)
{
   int status = 0;
   const std::vector<std::string> names = vm.names();
   // Parallel to names: a null entry is a disk whose workload never started.
   std::vector<Workload *> workloads(names.size(), nullptr);
   // A stop signal that came before the start leaves nothing to run.
   if (options.workload && !vm.stop_requested()) {
      for (size_t i = 0; i < names.size(); i++) {
         const std::string err = vm.start_workload(names[i], options.plan, &workloads[i]);
         // A stop signal after the test above refuses the start: still a stop
         // before the start, not a failure.
         if (err == "the VM is stopping") {
            break;
         }
         if (!err.empty()) {
            fprintf(stderr, "vmx: %s: %s\n", names[i].c_str(), err.c_str());
            status = 1;
            // Stops the workloads already started, so the code below still joins them and shuts
            // every disk down.
            vm.request_stop();
            break;
         }
      }
   }
   std::vector<Workload *> running;
   for (Workload *w : workloads) {
      if (w != nullptr) {
         running.push_back(w);
      }
   }
   // A disk without a workload keeps zero totals and prints zeros.
   std::vector<WorkloadTotals> done(names.size());
   {
      std::unique_ptr<Progress> progress;
      if (options.progress && !running.empty()) {
         progress = std::make_unique<Progress>(running);
      }
      for (size_t i = 0; i < names.size(); i++) {
         if (workloads[i] != nullptr) {
            workloads[i]->join();
            done[i] = workloads[i]->totals();
         }
      }
   }
   if (const std::string errors = vm.shutdown(); !errors.empty()) {
      fprintf(stderr, "%s", errors.c_str());
      status = 1;
   }
   WorkloadTotals total;
   for (size_t i = 0; i < names.size(); i++) {
      std::string hex;
      // The checksum is taken after shutdown, once the disks are stunned and closed.
      const std::string err = disk_sha256(names[i], &hex);
      if (!err.empty()) {
         fprintf(stderr, "vmx: %s: %s\n", names[i].c_str(), err.c_str());
         status = 1;
      }
      printf("vmx: disk %s %s sha256=%s\n", names[i].c_str(), rates(done[i]).c_str(),
             err.empty() ? hex.c_str() : "-");
      total.add(done[i]);
   }
   printf("vmx: total %s\n", rates(total).c_str());
   fflush(stdout);
   // A failed write makes the status 1 even when every step succeeded.
   return total.failed == 0 ? status : 1;
}

} // namespace vmx
