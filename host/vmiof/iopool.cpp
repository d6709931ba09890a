// The host's I/O threads: a few threads taking I/Os in arrival order.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/vmiof/diskio.h"

namespace {

constexpr int kIoThreads = 4;

struct Pool {
   std::mutex mu;
   std::condition_variable cv;
   vmiofi::HostIO *head = nullptr;
   vmiofi::HostIO *tail = nullptr;
};

void run(Pool *p)
{
   std::unique_lock<std::mutex> lock(p->mu);
   for (;;) {
      p->cv.wait(lock, [p] { return p->head != nullptr; });
      vmiofi::HostIO *h = p->head;
      p->head = h->next;
      if (p->head == nullptr) {
         p->tail = nullptr;
      }
      lock.unlock();
      vmiofi::io_run(h);
      lock.lock();
   }
}

// Never destroyed: I/O may still be in flight while the process exits.
Pool *pool()
{
   static Pool *p = [] {
      Pool *np = new Pool;
      for (int i = 0; i < kIoThreads; i++) {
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
   Pool *p = pool();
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
