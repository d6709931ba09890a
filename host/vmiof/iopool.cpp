// The host's I/O threads: a few transfer threads take I/Os in arrival order
// and read or write the disks' files; the completions (the filter's callback,
// the guest's completion) run apart from them on a completion pool that
// grows on demand, so that a completion callback that blocks holds up neither
// the transfers nor another I/O's completion.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/vmiof/diskio.h"
#include "host/vmiof/pool.h"

namespace {

constexpr int kTransferThreads = 4;
constexpr uint32_t kCompletionThreadsFirst = 4;
constexpr uint32_t kCompletionThreadsMax = 1024;

struct Transfers {
   std::mutex mu;
   std::condition_variable cv;
   vmiofi::HostIO *head = nullptr;
   vmiofi::HostIO *tail = nullptr;
};

// At least as many as the outstanding-I/O limit, which a host program may
// raise.
uint32_t completion_ceiling()
{
   return std::max(kCompletionThreadsMax, VMIOF_DiskMaxOutstandingIOsGet());
}

vmiofi::Pool *completions()
{
   static vmiofi::Pool *p =
      vmiofi::pool_new("completion", kCompletionThreadsFirst, completion_ceiling);
   return p;
}

void complete(void *arg)
{
   vmiofi::io_complete(static_cast<vmiofi::HostIO *>(arg));
}

void run(Transfers *t)
{
   std::unique_lock<std::mutex> lock(t->mu);
   for (;;) {
      t->cv.wait(lock, [t] { return t->head != nullptr; });
      vmiofi::HostIO *h = t->head;
      t->head = h->next;
      if (t->head == nullptr) {
         t->tail = nullptr;
      }
      lock.unlock();
      h->status = vmiofi::io_transfer(h);
      vmiofi::pool_run(completions(), complete, h);
      lock.lock();
   }
}

// Never destroyed: I/O may still be in flight while the process exits.
Transfers *transfers()
{
   static Transfers *p = [] {
      Transfers *np = new Transfers;
      for (int i = 0; i < kTransferThreads; i++) {
         std::thread(run, np).detach();
      }
      return np;
   }();
   return p;
}

} // namespace

namespace vmiofi {

void io_queue(HostIO *h)
{
   if (h->step == STEP_DELIVER) {
      pool_run(completions(), complete, h);
      return;
   }
   Transfers *p = transfers();
   h->next = nullptr;
   std::lock_guard<std::mutex> lock(p->mu);
   if (p->tail != nullptr) {
      p->tail->next = h;
   } else {
      p->head = h;
   }
   p->tail = h;
   p->cv.notify_one();
}

} // namespace vmiofi

extern "C" uint32_t vmiofHostCompletionThreads(void)
{
   return vmiofi::pool_threads(completions());
}
