// Work groups: real worker threads taking items in queue order.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "host/vmiof.h"
#include "host/vmiof/internal.h"
#include "host/vmiof_host.h"

struct VMIOF_WorkGroup {
   struct Item {
      VMIOF_WorkFunc fn;
      void *data;
   };
   std::mutex mu;
   std::condition_variable work_cv;   // workers: an item or stop
   std::condition_variable idle_cv;   // waiters: queue empty and nothing running
   std::deque<Item> queue;
   uint32_t running = 0;
   bool stopping = false;
   // Set when the group is freed from one of its own workers: the workers
   // finish the queue and the last one to leave deletes the group.
   bool self_freed = false;
   // The item that freed it, standing for the items that run on.
   VMIOF_WorkFunc freed_by = nullptr;
   uint32_t workers_left = 0;
   std::vector<std::thread> threads;
};

namespace {

// The group whose worker the calling thread is, so that a wait from inside
// the group is caught instead of hanging, and the item it runs.
thread_local VMIOF_WorkGroup *t_group = nullptr;
thread_local VMIOF_WorkFunc t_item = nullptr;

constexpr uint32_t kMaxWorkers = 64;

void worker_main(VMIOF_WorkGroup *g)
{
   t_group = g;
   std::unique_lock<std::mutex> lock(g->mu);
   for (;;) {
      g->work_cv.wait(lock, [g] { return !g->queue.empty() || g->stopping; });
      if (g->queue.empty()) {
         break;
      }
      VMIOF_WorkGroup::Item item = g->queue.front();
      g->queue.pop_front();
      g->running++;
      lock.unlock();
      t_item = item.fn;
      item.fn(item.data);
      t_item = nullptr;
      lock.lock();
      g->running--;
      if (g->queue.empty() && g->running == 0) {
         g->idle_cv.notify_all();
      }
   }
   const bool last = --g->workers_left == 0;
   const bool self_freed = g->self_freed;
   const VMIOF_WorkFunc freed_by = g->freed_by;
   lock.unlock();
   t_group = nullptr;
   if (self_freed && last) {
      delete g;
      vmiofi::unowned_call_end(reinterpret_cast<const void *>(freed_by));
   }
}

} // namespace

extern "C" VMIOF_Status VMIOF_WorkGroupAlloc(uint32_t nWorkers, VMIOF_WorkGroupHandle *group)
{
   VMIOF_Status st;
   if (group == nullptr || nWorkers == 0 || nWorkers > kMaxWorkers) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_WorkGroupAlloc", &st)) {
      return st;
   }
   VMIOF_WorkGroup *g = new (std::nothrow) VMIOF_WorkGroup;
   if (g == nullptr) {
      return VMIOF_NO_MEMORY;
   }
   try {
      for (uint32_t i = 0; i < nWorkers; i++) {
         std::lock_guard<std::mutex> lock(g->mu);
         g->threads.emplace_back(worker_main, g);
         g->workers_left++;
      }
   } catch (const std::system_error &) {
      VMIOF_WorkGroupFree(g);
      return VMIOF_NO_MEMORY;
   }
   *group = g;
   return VMIOF_SUCCESS;
}

extern "C" VMIOF_Status VMIOF_WorkQueue(VMIOF_WorkGroupHandle group, VMIOF_WorkFunc fn, void *data)
{
   VMIOF_Status st;
   if (group == nullptr || fn == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_WorkQueue", &st)) {
      return st;
   }
   std::lock_guard<std::mutex> lock(group->mu);
   if (group->stopping) {
      return VMIOF_FAILURE;
   }
   group->queue.push_back(VMIOF_WorkGroup::Item{fn, data});
   group->work_cv.notify_one();
   return VMIOF_SUCCESS;
}

extern "C" VMIOF_Status VMIOF_WorkGroupWait(VMIOF_WorkGroupHandle group)
{
   if (group == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   if (t_group == group) {
      VMIOF_Log(VMIOF_LOG_ERROR,
                "vmiof: VMIOF_WorkGroupWait on group %p from its own worker: it would never "
                "return\n",
                static_cast<void *>(group));
      return VMIOF_FAILURE;
   }
   std::unique_lock<std::mutex> lock(group->mu);
   group->idle_cv.wait(lock, [group] { return group->queue.empty() && group->running == 0; });
   return VMIOF_SUCCESS;
}

extern "C" void VMIOF_WorkGroupFree(VMIOF_WorkGroupHandle group)
{
   if (group == nullptr) {
      return;
   }
   if (t_group == group) {
      VMIOF_Log(VMIOF_LOG_ERROR,
                "vmiof: VMIOF_WorkGroupFree on group %p from its own worker: freed when its "
                "queue is done\n",
                static_cast<void *>(group));
      std::lock_guard<std::mutex> lock(group->mu);
      for (std::thread &t : group->threads) {
         t.detach();
      }
      group->self_freed = true;
      group->freed_by = t_item;
      vmiofi::unowned_call_begin(reinterpret_cast<const void *>(t_item));
      group->stopping = true;
      group->work_cv.notify_all();
      return;
   }
   {
      std::lock_guard<std::mutex> lock(group->mu);
      group->stopping = true;
      group->work_cv.notify_all();
   }
   // The workers leave only once the queue is empty, so joining drains it.
   for (std::thread &t : group->threads) {
      t.join();
   }
   delete group;
}
