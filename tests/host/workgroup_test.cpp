// Work groups: queue order, waiting, draining and queue failures.
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/host/host_test_util.h"
#include "tests/support/log_capture.h"

using hosttest::eventually;
using hosttest::sleep_ms;

namespace {

// Shared record of the order in which items ran; the mutex guards the vector because it is written
// from worker threads while the test thread only reads it after the wait.
struct Order {
   std::mutex mu;
   std::vector<int> seen;
};

// One per queued item; the worker receives a pointer to it, so it must stay at a fixed address
// until the item has run.
struct OrderItem {
   Order *order;
   int index;
};

void record_item(void *data)
{
   auto *item = static_cast<OrderItem *>(data);
   std::lock_guard<std::mutex> lock(item->order->mu);
   item->order->seen.push_back(item->index);
}

TEST(WorkGroup, ItemsRunOneAtATimeInQueueOrder)
{
   VMIOF_WorkGroupHandle g = nullptr;
   ASSERT_EQ(VMIOF_WorkGroupAlloc(1, &g), VMIOF_SUCCESS);
   Order order;
   std::vector<OrderItem> items;
   for (int i = 0; i < 200; i++) {
      items.push_back(OrderItem{&order, i});
   }
   // Queuing starts only after all 200 items are in the vector, since a push_back that reallocates
   // would leave earlier pointers dangling.
   for (auto &it : items) {
      ASSERT_EQ(VMIOF_WorkQueue(g, record_item, &it), VMIOF_SUCCESS);
   }
   ASSERT_EQ(VMIOF_WorkGroupWait(g), VMIOF_SUCCESS);
   ASSERT_EQ(order.seen.size(), items.size());
   // With one worker, the items run in the order they were queued, so seen reads 0, 1, ..., 199.
   for (size_t i = 0; i < order.seen.size(); i++) {
      EXPECT_EQ(order.seen[i], static_cast<int>(i));
   }
   VMIOF_WorkGroupFree(g);
}

// Counters shared by every item queued with the same object: inside counts items running right
// now, and max_inside records the highest value inside has reached.
struct Slow {
   std::atomic<int> started{0};
   std::atomic<int> finished{0};
   std::atomic<int> inside{0};
   std::atomic<int> max_inside{0};
};

void slow_item(void *data)
{
   auto *s = static_cast<Slow *>(data);
   int now = ++s->inside;
   int prev = s->max_inside.load();
   // Raises max_inside to now only when now is larger; a failed compare_exchange_weak reloads
   // prev, so the loop also ends once another thread has stored a value at least as high. Example:
   // now 2, prev 1 stores 2.
   while (now > prev && !s->max_inside.compare_exchange_weak(prev, now)) {
   }
   s->started++;
   // Keeps each item running long enough that items run at the same time would overlap and show in
   // max_inside.
   sleep_ms(20);
   s->inside--;
   s->finished++;
}

TEST(WorkGroup, WaitReturnsOnlyWhenNothingIsQueuedOrRunning)
{
   VMIOF_WorkGroupHandle g = nullptr;
   ASSERT_EQ(VMIOF_WorkGroupAlloc(1, &g), VMIOF_SUCCESS);
   Slow s;
   for (int i = 0; i < 3; i++) {
      ASSERT_EQ(VMIOF_WorkQueue(g, slow_item, &s), VMIOF_SUCCESS);
   }
   // Calls the wait only once an item is running and others are still queued, so the wait must
   // cover both.
   ASSERT_TRUE(eventually([&] { return s.started.load() >= 1; }));
   ASSERT_EQ(VMIOF_WorkGroupWait(g), VMIOF_SUCCESS);
   EXPECT_EQ(s.finished.load(), 3);
   EXPECT_EQ(s.max_inside.load(), 1);
   // An idle group's wait returns at once.
   EXPECT_EQ(VMIOF_WorkGroupWait(g), VMIOF_SUCCESS);
   VMIOF_WorkGroupFree(g);
}

struct SelfWait {
   VMIOF_WorkGroupHandle group;
   // -1 means the item has not run yet; the item overwrites it with the wait's status.
   std::atomic<int> status{-1};
};

void wait_on_own_group(void *data)
{
   auto *sw = static_cast<SelfWait *>(data);
   sw->status = VMIOF_WorkGroupWait(sw->group);
}

TEST(WorkGroup, WaitFromItsOwnWorkerFailsAtOnceAndIsLogged)
{
   zutest::LogCapture logs;
   SelfWait sw;
   ASSERT_EQ(VMIOF_WorkGroupAlloc(1, &sw.group), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_WorkQueue(sw.group, wait_on_own_group, &sw), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return sw.status.load() != -1; }));
   EXPECT_EQ(sw.status.load(), VMIOF_FAILURE);
   EXPECT_TRUE(logs.contains("from its own worker", VMIOF_LOG_ERROR));
   VMIOF_WorkGroupFree(sw.group);
}

TEST(WorkGroup, FreeRunsTheQueuedItemsFirst)
{
   VMIOF_WorkGroupHandle g = nullptr;
   ASSERT_EQ(VMIOF_WorkGroupAlloc(1, &g), VMIOF_SUCCESS);
   Slow s;
   for (int i = 0; i < 4; i++) {
      ASSERT_EQ(VMIOF_WorkQueue(g, slow_item, &s), VMIOF_SUCCESS);
   }
   // Free returns only after all four queued items have run, so finished can be checked right
   // away.
   VMIOF_WorkGroupFree(g);
   EXPECT_EQ(s.finished.load(), 4);
}

struct SelfFree {
   VMIOF_WorkGroupHandle group;
   Slow *after;
   // The group is gone once its queue drains, so the test queues everything
   // before the free runs.
   std::atomic<bool> go{false};
   std::atomic<bool> returned{false};
};

void free_own_group(void *data)
{
   auto *sf = static_cast<SelfFree *>(data);
   // Holds off the free until the test has queued its second item.
   while (!sf->go.load()) {
      sleep_ms(1);
   }
   VMIOF_WorkGroupFree(sf->group);
   sf->returned = true;
}

TEST(WorkGroup, FreeFromItsOwnWorkerDoesNotHangAndStillDrains)
{
   zutest::LogCapture logs;
   SelfFree sf;
   Slow after;
   ASSERT_EQ(VMIOF_WorkGroupAlloc(1, &sf.group), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_WorkQueue(sf.group, free_own_group, &sf), VMIOF_SUCCESS);
   // The result is checked only after go is set; if the ASSERT failed first, the test would return
   // while the worker spins forever on a SelfFree that no longer exists.
   const VMIOF_Status queued = VMIOF_WorkQueue(sf.group, slow_item, &after);
   sf.go = true;
   ASSERT_EQ(queued, VMIOF_SUCCESS);
   // The group is not freed again here, because the worker's own free has already released it.
   ASSERT_TRUE(eventually([&] { return sf.returned.load() && after.finished.load() == 1; }));
   EXPECT_TRUE(logs.contains("from its own worker", VMIOF_LOG_ERROR));
}

TEST(WorkGroup, SeveralWorkersShareTheQueue)
{
   VMIOF_WorkGroupHandle g = nullptr;
   ASSERT_EQ(VMIOF_WorkGroupAlloc(3, &g), VMIOF_SUCCESS);
   Slow s;
   for (int i = 0; i < 6; i++) {
      ASSERT_EQ(VMIOF_WorkQueue(g, slow_item, &s), VMIOF_SUCCESS);
   }
   ASSERT_EQ(VMIOF_WorkGroupWait(g), VMIOF_SUCCESS);
   EXPECT_EQ(s.finished.load(), 6);
   // Three workers each take one of six 20 ms items, so at least two items run at the same time.
   EXPECT_GT(s.max_inside.load(), 1);
   VMIOF_WorkGroupFree(g);
}

TEST(WorkGroup, BadArgumentsAreRefused)
{
   VMIOF_WorkGroupHandle g = nullptr;
   // A group with zero workers is refused, as is a missing handle out-parameter, a null function
   // or a null group.
   EXPECT_EQ(VMIOF_WorkGroupAlloc(0, &g), VMIOF_BAD_PARAM);
   EXPECT_EQ(VMIOF_WorkGroupAlloc(1, nullptr), VMIOF_BAD_PARAM);
   ASSERT_EQ(VMIOF_WorkGroupAlloc(1, &g), VMIOF_SUCCESS);
   EXPECT_EQ(VMIOF_WorkQueue(g, nullptr, nullptr), VMIOF_BAD_PARAM);
   EXPECT_EQ(VMIOF_WorkQueue(nullptr, record_item, nullptr), VMIOF_BAD_PARAM);
   VMIOF_WorkGroupFree(g);
}

} // namespace
