// Holding a CG's worker at the start of a pass, for tests that need it
// running (or busy) at a chosen moment, and counting its passes.
#ifndef ZU_TEST_PASS_GATE_H
#define ZU_TEST_PASS_GATE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/config/cg.h"
#include "daemon/cg/cg_worker.h"

namespace zutest {

// While it lives, the worker of `cg` stops at the start of its next pass
// until the gate is opened; every pass of that worker is counted.  One gate
// at a time.
class PassGate {
public:
   explicit PassGate(zu_cg_t *cg) : cg_(cg)
   {
      {
         std::lock_guard<std::mutex> lock(gate_mu_);
         gate_ = this;
      }
      zu_cg_worker_pass_hook = &PassGate::hook;
   }
   // Waits for a pass that is in the hook: it still uses the gate.
   ~PassGate()
   {
      open();
      zu_cg_worker_pass_hook = nullptr;
      std::unique_lock<std::mutex> lock(gate_mu_);
      gate_ = nullptr;
      gate_cv_.wait(lock, [] { return in_hook_ == 0; });
   }
   PassGate(const PassGate &) = delete;
   PassGate &operator=(const PassGate &) = delete;

   // Whether the worker has come to the gate.
   bool wait_held(int timeout_ms = 5000)
   {
      std::unique_lock<std::mutex> lock(mu_);
      return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return held_; });
   }
   void open()
   {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
      cv_.notify_all();
   }
   uint64_t passes() const { return passes_.load(); }

private:
   static void hook(zu_cg_t *cg)
   {
      PassGate *g;
      {
         std::lock_guard<std::mutex> lock(gate_mu_);
         g = gate_;
         if (g == nullptr || cg != g->cg_) {
            return;
         }
         in_hook_++;
      }
      g->passes_++;
      {
         std::unique_lock<std::mutex> lock(g->mu_);
         g->held_ = true;
         g->cv_.notify_all();
         g->cv_.wait(lock, [&] { return g->open_; });
      }
      std::lock_guard<std::mutex> lock(gate_mu_);
      in_hook_--;
      gate_cv_.notify_all();
   }

   // The gate the hook finds, and the passes in the hook; under gate_mu_.
   static inline std::mutex gate_mu_;
   static inline std::condition_variable gate_cv_;
   static inline PassGate *gate_ = nullptr;
   static inline int in_hook_ = 0;
   zu_cg_t *cg_;
   std::mutex mu_;
   std::condition_variable cv_;
   bool held_ = false;
   bool open_ = false;
   std::atomic<uint64_t> passes_{0};
};

} // namespace zutest

#endif
