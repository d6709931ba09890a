// Calls into plug-in code that no handle waits for any more: a timer or poll
// callback that removed its own registration and has not returned yet, and
// the items of a work group freed from its own worker.  Removal and free from
// any other thread wait for such a call; these nobody can.  Unloading a
// plug-in waits for them instead, so that a host thread never runs code that
// dlclose has unmapped under it (it would die of SIGSEGV on its way back).
#include <dlfcn.h>

#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "host/vmiof.h"
#include "host/vmiof/internal.h"
#include "host/vmiof/pool.h"

namespace vmiofi {

namespace {

struct Registry {
   std::mutex mu;
   std::condition_variable ended;
   // Entry of each running call (the callback or work function), with a count.
   std::unordered_map<const void *, uint32_t> calls;
};

// Never destroyed: a call may still end while the process exits.
Registry &registry()
{
   static Registry *r = new Registry;
   return *r;
}

// The library whose code fn is: its base address, or null.
const void *library_of(const void *fn)
{
   Dl_info info;
   return dladdr(fn, &info) != 0 ? info.dli_fbase : nullptr;
}

} // namespace

void unowned_call_begin(const void *fn)
{
   Registry &r = registry();
   std::lock_guard<std::mutex> lock(r.mu);
   r.calls[fn]++;
}

void unowned_call_end(const void *fn)
{
   Registry &r = registry();
   std::lock_guard<std::mutex> lock(r.mu);
   auto it = r.calls.find(fn);
   if (it != r.calls.end() && --it->second == 0) {
      r.calls.erase(it);
   }
   r.ended.notify_all();
}

void unowned_calls_wait(const void *base, const char *library)
{
   if (base == nullptr) {
      return;
   }
   Registry &r = registry();
   std::unique_lock<std::mutex> lock(r.mu);
   bool said = false;
   for (;;) {
      const void *running = nullptr;
      for (const auto &call : r.calls) {
         if (library_of(call.first) == base) {
            running = call.first;
            break;
         }
      }
      if (running == nullptr) {
         return;
      }
      if (!said) {
         said = true;
         const std::string name = callback_name(running);
         lock.unlock();
         VMIOF_Log(VMIOF_LOG_INFO,
                   "vmiof: unloading %s waits for a running call of %s that no handle waits "
                   "for\n",
                   library, name.c_str());
         lock.lock();
         continue;
      }
      r.ended.wait(lock);
   }
}

} // namespace vmiofi
