// Timers: a scheduler thread hands each due timer to the timer pool, whose
// threads run the callbacks; several timers run at once, one timer's calls
// never overlap (it is scheduled again only after its call returned).
//
// A handle is the timer's number, not its address: a handle that was already
// removed is then refused (status 3) instead of reaching freed memory.
//
// Tests may hold the calls of one callback at their start (vmiofHostTimerHold)
// to place a call exactly where a race needs it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "host/vmiof.h"
#include "host/vmiof/internal.h"
#include "host/vmiof/pool.h"
#include "host/vmiof_host.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kTimerThreadsFirst = 2;
constexpr uint32_t kTimerThreadsMax = 256;

struct Timer {
   uintptr_t id;
   std::chrono::microseconds period;
   VMIOF_TimerCallback fn;
   void *data;
   Clock::time_point due;
   // Handed to the pool and not yet returned (queued or calling).
   bool running = false;
   std::thread::id runner;  // the pool thread while calling
   bool removed = false;
   // Removed from inside its own callback: freed once the callback returns.
   bool self_removed = false;
};

struct Service {
   std::mutex mu;
   std::condition_variable wake_cv;  // the scheduler: the schedule changed
   std::condition_variable done_cv;  // removers: a call returned
   std::unordered_map<uintptr_t, Timer *> timers;
   std::set<std::pair<Clock::time_point, uintptr_t>> schedule;
   uintptr_t next_id = 1;
   vmiofi::Pool *pool = nullptr;
   // The callbacks whose calls are held, and the calls waiting in a hold
   // (by timer number, with whether they may go on); hold_cv: a hold or a
   // let-go changed, or a call came to wait.
   std::set<VMIOF_TimerCallback> held_fns;
   std::unordered_map<uintptr_t, std::pair<Timer *, bool>> held_calls;
   std::condition_variable hold_cv;
};

Service *service();

uint32_t pool_ceiling()
{
   return kTimerThreadsMax;
}

// Puts the timer back in the schedule after a call; under s->mu.
void reschedule_locked(Service *s, Timer *t)
{
   // Keep to the period's grid, but after an overrun (a slow callback, a
   // stalled thread) start afresh instead of firing a burst to catch up.
   const Clock::time_point now = Clock::now();
   t->due += t->period;
   if (t->due <= now) {
      t->due = now + t->period;
   }
   const bool first = s->schedule.empty() || t->due < s->schedule.begin()->first;
   s->schedule.emplace(t->due, t->id);
   if (first) {
      s->wake_cv.notify_one();
   }
}

// One call of one timer, on a pool thread.
void call(void *arg)
{
   Service *s = service();
   Timer *t = static_cast<Timer *>(arg);
   std::unique_lock<std::mutex> lock(s->mu);
   if (!t->removed) {
      t->runner = std::this_thread::get_id();
      if (s->held_fns.count(t->fn) != 0) {
         // Started, so a removal from another thread waits for it from now.
         auto &entry = s->held_calls[t->id];
         entry = {t, false};
         s->hold_cv.notify_all();
         s->hold_cv.wait(lock, [s, t] {
            return s->held_calls.at(t->id).second || s->held_fns.count(t->fn) == 0;
         });
         s->held_calls.erase(t->id);
         s->hold_cv.notify_all();
      }
      lock.unlock();
      t->fn(t->data);
      lock.lock();
      t->runner = std::thread::id();
   }
   t->running = false;
   if (!t->removed) {
      reschedule_locked(s, t);
   } else if (t->self_removed) {
      vmiofi::unowned_call_end(reinterpret_cast<const void *>(t->fn));
      delete t;
   } else {
      s->done_cv.notify_all();
   }
}

void scheduler(Service *s)
{
   std::unique_lock<std::mutex> lock(s->mu);
   for (;;) {
      if (s->schedule.empty()) {
         s->wake_cv.wait(lock);
         continue;
      }
      auto first = s->schedule.begin();
      // A copy: the entry may go while the wait has the lock released.
      const Clock::time_point due = first->first;
      if (due > Clock::now()) {
         s->wake_cv.wait_until(lock, due);
         continue;
      }
      Timer *t = s->timers.at(first->second);
      s->schedule.erase(first);
      t->running = true;
      vmiofi::pool_run(s->pool, call, t);
   }
}

// Never destroyed: timers may still be armed while the process exits.
Service *service()
{
   static Service *s = [] {
      Service *svc = new Service;
      svc->pool = vmiofi::pool_new("timer", kTimerThreadsFirst, pool_ceiling);
      std::thread(scheduler, svc).detach();
      return svc;
   }();
   return s;
}

uint32_t initial_scale()
{
   const char *env = getenv("VMIOF_TIMER_SCALE");
   if (env == nullptr) {
      return 1;
   }
   char *end = nullptr;
   unsigned long v = strtoul(env, &end, 10);
   return (end != env && *end == '\0' && v >= 1 && v <= UINT32_MAX) ? static_cast<uint32_t>(v)
                                                                     : 1;
}

std::atomic<uint32_t> &scale()
{
   static std::atomic<uint32_t> s{initial_scale()};
   return s;
}

} // namespace

namespace vmiofi {

uint64_t timer_scaled_period(uint64_t period_us)
{
   const uint32_t sc = scale().load(std::memory_order_relaxed);
   if (sc <= 1) {
      return period_us;
   }
   uint64_t scaled = period_us / sc;
   const uint64_t floor =
      period_us < VMIOF_TIMER_MIN_SCALED_US ? period_us : VMIOF_TIMER_MIN_SCALED_US;
   return scaled < floor ? floor : scaled;
}

} // namespace vmiofi

extern "C" void vmiofHostSetTimerScale(uint32_t divisor)
{
   scale().store(divisor == 0 ? 1 : divisor, std::memory_order_relaxed);
}

extern "C" uint32_t vmiofHostTimerScale(void)
{
   return scale().load(std::memory_order_relaxed);
}

extern "C" VMIOF_Status VMIOF_TimerAdd(uint64_t period_us, VMIOF_TimerCallback fn, void *data,
                                       VMIOF_TimerHandle *handle)
{
   VMIOF_Status st;
   if (fn == nullptr || handle == nullptr || period_us == 0) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_TimerAdd", &st)) {
      return st;
   }
   Service *s = service();
   Timer *t = new (std::nothrow) Timer;
   if (t == nullptr) {
      return VMIOF_NO_MEMORY;
   }
   const uint64_t scaled = vmiofi::timer_scaled_period(period_us);
   t->period = std::chrono::microseconds(
      static_cast<std::chrono::microseconds::rep>(scaled > INT64_MAX / 2 ? INT64_MAX / 2 : scaled));
   t->fn = fn;
   t->data = data;
   // Only the service's own lock, which no callback runs under: Add never
   // waits for a callback.
   std::lock_guard<std::mutex> lock(s->mu);
   t->id = s->next_id++;
   t->due = Clock::now() + t->period;
   s->timers.emplace(t->id, t);
   const bool first = s->schedule.empty() || t->due < s->schedule.begin()->first;
   s->schedule.emplace(t->due, t->id);
   if (first) {
      s->wake_cv.notify_one();
   }
   // Written before the lock is released, so that a callback that removes its
   // own timer finds the handle in place even on the first call.
   vmiofi::publish_handle(handle, reinterpret_cast<VMIOF_TimerHandle>(t->id));
   return VMIOF_SUCCESS;
}

extern "C" VMIOF_Status VMIOF_TimerRemove(VMIOF_TimerHandle handle)
{
   Service *s = service();
   const uintptr_t id = reinterpret_cast<uintptr_t>(handle);
   std::unique_lock<std::mutex> lock(s->mu);
   auto it = s->timers.find(id);
   if (it == s->timers.end()) {
      lock.unlock();
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: VMIOF_TimerRemove: no timer %p\n",
                static_cast<void *>(handle));
      return VMIOF_BAD_PARAM;
   }
   Timer *t = it->second;
   s->timers.erase(it);
   t->removed = true;
   if (!t->running) {
      s->schedule.erase({t->due, id});
      delete t;
      return VMIOF_SUCCESS;
   }
   // Handed to the pool, so not in the schedule.  From inside its own call,
   // waiting would never end: the pool thread frees it after the call.
   if (t->runner == std::this_thread::get_id()) {
      t->self_removed = true;
      vmiofi::unowned_call_begin(reinterpret_cast<const void *>(t->fn));
      return VMIOF_SUCCESS;
   }
   vmiofi::removal_wait(lock, s->done_cv, [t] { return !t->running; }, "VMIOF_TimerRemove", "timer",
                        handle, reinterpret_cast<const void *>(t->fn), t->data);
   delete t;
   return VMIOF_SUCCESS;
}

extern "C" void vmiofHostTimerHold(VMIOF_TimerCallback fn, int hold)
{
   Service *s = service();
   std::lock_guard<std::mutex> lock(s->mu);
   if (hold != 0) {
      s->held_fns.insert(fn);
   } else {
      s->held_fns.erase(fn);
      s->hold_cv.notify_all();
   }
}

extern "C" int vmiofHostTimerCallHeld(VMIOF_TimerHandle handle)
{
   Service *s = service();
   std::lock_guard<std::mutex> lock(s->mu);
   auto it = s->held_calls.find(reinterpret_cast<uintptr_t>(handle));
   if (it == s->held_calls.end() || it->second.second) {
      return 0;
   }
   return it->second.first->removed ? 2 : 1;
}

extern "C" void vmiofHostTimerCallGo(VMIOF_TimerHandle handle)
{
   Service *s = service();
   std::lock_guard<std::mutex> lock(s->mu);
   auto it = s->held_calls.find(reinterpret_cast<uintptr_t>(handle));
   if (it != s->held_calls.end()) {
      it->second.second = true;
      s->hold_cv.notify_all();
   }
}

extern "C" uint32_t vmiofHostTimersLive(void)
{
   Service *s = service();
   std::lock_guard<std::mutex> lock(s->mu);
   return static_cast<uint32_t>(s->timers.size());
}

extern "C" uint32_t vmiofHostTimerThreads(void)
{
   return vmiofi::pool_threads(service()->pool);
}
