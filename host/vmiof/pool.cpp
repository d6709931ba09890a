// Host thread pools that grow on demand, and the warning of a removal that
// waits too long for a running callback.
#include "host/vmiof/pool.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "host/vmiof.h"
#include "host/vmiof_host.h"

namespace vmiofi {

// queue holds jobs in arrival order. threads only grows: no code shown here lowers it, and workers
// never exit. idle, compared against the queue length, decides when to grow.
struct Pool {
   const char *name;
   uint32_t (*ceiling)();
   std::mutex mu;
   std::condition_variable cv;
   struct Item {
      PoolJob job;
      void *arg;
   };
   std::deque<Item> queue;
   uint32_t threads = 0;
   uint32_t idle = 0;  // threads waiting for a job
};

namespace {

// A worker counts itself idle while it waits. It copies the front item before popping it, and runs
// the job with the mutex released so that other workers and pool_run are not held up.
void worker(Pool *p)
{
   std::unique_lock<std::mutex> lock(p->mu);
   for (;;) {
      p->idle++;
      p->cv.wait(lock, [p] { return !p->queue.empty(); });
      p->idle--;
      const Pool::Item item = p->queue.front();
      p->queue.pop_front();
      lock.unlock();
      item.job(item.arg);
      lock.lock();
   }
}

// Starts one more thread; under p->mu.
bool spawn_locked(Pool *p)
{
   // A thread that fails to start is not counted, and the caller decides whether to report it.
   try {
      std::thread(worker, p).detach();
   } catch (const std::system_error &) {
      return false;
   }
   p->threads++;
   return true;
}

// Read by removal_wait. Relaxed order is enough, because only the value itself is shared.
std::atomic<uint32_t> g_warning_ms{VMIOF_DEFAULT_REMOVAL_WARNING_MS};

} // namespace

// The callback's name as the dynamic linker knows it: its symbol, or its
// library and offset for a function the library does not export.
std::string callback_name(const void *fn)
{
   Dl_info info;
   if (fn == nullptr || dladdr(fn, &info) == 0) {
      return "?";
   }
   if (info.dli_sname != nullptr) {
      return info.dli_sname;
   }
   char buf[512];
   // For example, a function 0x1a30 bytes into libfoo.so with no symbol gives "libfoo.so+0x1a30".
   snprintf(buf, sizeof buf, "%s+%#lx", info.dli_fname != nullptr ? info.dli_fname : "?",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(fn) -
                                       reinterpret_cast<uintptr_t>(info.dli_fbase)));
   return buf;
}

Pool *pool_new(const char *name, uint32_t initial, uint32_t (*ceiling)())
{
   // Never freed, in line with pools living as long as the process.
   Pool *p = new Pool;
   p->name = name;
   p->ceiling = ceiling;
   std::lock_guard<std::mutex> lock(p->mu);
   for (uint32_t i = 0; i < initial; i++) {
      // Start failures are ignored here, and threads counts only the threads that started.
      spawn_locked(p);
   }
   return p;
}

void pool_run(Pool *p, PoolJob job, void *arg)
{
   std::lock_guard<std::mutex> lock(p->mu);
   p->queue.push_back(Pool::Item{job, arg});
   // The pool grows when queued jobs outnumber idle threads. For example, with 2 idle and 3 queued
   // after the push, one thread is added if the ceiling allows. A failure is logged only when the
   // pool has no thread at all.
   if (p->queue.size() > p->idle && p->threads < p->ceiling()) {
      if (!spawn_locked(p) && p->threads == 0) {
         VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: %s pool: cannot start a thread\n", p->name);
      }
   }
   p->cv.notify_one();
}

uint32_t pool_threads(Pool *p)
{
   std::lock_guard<std::mutex> lock(p->mu);
   return p->threads;
}

void removal_wait(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
                  const std::function<bool()> &done, const char *call, const char *what,
                  const void *handle, const void *fn, const void *data)
{
   const uint32_t warn_ms = g_warning_ms.load(std::memory_order_relaxed);
   // First a bounded wait. On timeout, wait_for returns done()'s value, so a removal that finishes
   // just as time runs out is not warned about.
   if (cv.wait_for(lock, std::chrono::milliseconds(warn_ms), done)) {
      return;
   }
   VMIOF_Log(VMIOF_LOG_WARNING,
             "vmiof: %s has waited %u ms for the running call of %s %p (callback %s, data %p); "
             "does the remover hold a lock that the callback waits for?\n",
             call, warn_ms, what, handle, callback_name(fn).c_str(), data);
   // After the warning, the wait has no limit.
   cv.wait(lock, done);
}

} // namespace vmiofi

extern "C" void vmiofHostSetRemovalWarning(uint32_t ms)
{
   // 0 restores the default rather than disabling the warning.
   vmiofi::g_warning_ms.store(ms == 0 ? VMIOF_DEFAULT_REMOVAL_WARNING_MS : ms,
                              std::memory_order_relaxed);
}
