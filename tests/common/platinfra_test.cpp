// Intrusive queues, task records and the locked 64-bit decrement.
#include "common/infra/platinfra.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

// A queued record whose entry is not at its start, so that getting back from
// the entry to the record is exercised.
struct Item {
   int id;
   // pad sits between id and link, so link's offset is not zero and ZU_QUEUE_RECORD has to
   // subtract a real offset to get from an entry back to its Item.
   uint64_t pad;
   zu_queue_entry_t link;
};

// Ids in queue order, walked forward; the backward walk must agree, so a
// broken prev link shows up too.
std::vector<int> ids(zu_nolock_queue_t *q)
{
   // The head is a sentinel in a circular list, so the walk starts at head.next and stops when it
   // comes back to &q->head; on an empty queue head.next is the head itself and nothing is
   // collected.
   std::vector<int> fwd;
   for (zu_queue_entry_t *e = q->head.next; e != &q->head; e = e->next) {
      fwd.push_back(ZU_QUEUE_RECORD(e, Item, link)->id);
      // No queue here holds more than a few thousand entries, and most hold at most eight, so
      // passing 1000 means the next links loop without ever returning to the head; the cap keeps
      // the test from spinning forever.
      if (fwd.size() > 1000) {
         ADD_FAILURE() << "queue does not close";
         break;
      }
   }
   std::vector<int> back;
   for (zu_queue_entry_t *e = q->head.prev; e != &q->head; e = e->prev) {
      // Inserting at the front rebuilds forward order from the backward walk: ids 0,1,2 are met as
      // 2,1,0 and build {0,1,2}, so the two vectors compare directly.
      back.insert(back.begin(), ZU_QUEUE_RECORD(e, Item, link)->id);
      if (back.size() > 1000) {
         // This cap breaks silently; a loop in the prev links still shows up as a mismatch at the
         // comparison below.
         break;
      }
   }
   EXPECT_EQ(fwd, back) << "prev links disagree with next links";
   return fwd;
}

// Eight Items and one queue per test; table-driven tests call SetUp again for each case, so every
// case starts with a fresh empty queue and self-linked entries.
class Queue : public ::testing::Test {
protected:
   void SetUp() override
   {
      for (int i = 0; i < 8; i++) {
         items[i].id = i;
         // After init an entry points at itself, which is the state the delete tests expect an
         // entry to be in once it is off any queue.
         zu_nolock_queue_entry_init(&items[i].link);
      }
      zu_nolock_queue_init(&q);
   }
   void fill(int n)
   {
      // Appends items 0..n-1 at the tail, so the queue reads 0,1,...,n-1.
      for (int i = 0; i < n; i++) {
         zu_nolock_queue_add_entry(&q, &items[i].link);
      }
   }
   Item items[8];
   zu_nolock_queue_t q;
};

enum class Op { Append, AtHead, AfterCurrent };

TEST_F(Queue, InsertionsOnQueuesOfZeroOneAndThree)
{
   struct Case {
      int existing;  // entries 0..existing-1 already queued in order
      Op op;         // then entry 7 is inserted
      std::vector<int> want;
   } cases[] = {
      {0, Op::Append, {7}},
      {0, Op::AtHead, {7}},
      {0, Op::AfterCurrent, {7}},
      {1, Op::Append, {0, 7}},
      {1, Op::AtHead, {7, 0}},
      {1, Op::AfterCurrent, {0, 7}},
      {3, Op::Append, {0, 1, 2, 7}},
      {3, Op::AtHead, {7, 0, 1, 2}},
      {3, Op::AfterCurrent, {0, 7, 1, 2}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.existing << " entries, op " << static_cast<int>(c.op));
      // SetUp re-runs here because the fixture runs it only once per TEST_F, and the previous case
      // left items linked into q.
      SetUp();
      fill(c.existing);
      switch (c.op) {
      case Op::Append:
         zu_nolock_queue_add_entry(&q, &items[7].link);
         break;
      case Op::AtHead:
         zu_nolock_queue_add_entry_at_head(&q, &items[7].link);
         break;
      case Op::AfterCurrent:
         // From the table, this inserts right after the first entry: with 0,1,2 queued the result
         // is 0,7,1,2, and on an empty queue 7 becomes the only entry.
         zu_nolock_queue_add_entry_after_current_task(&q, &items[7].link);
         break;
      }
      EXPECT_EQ(c.want, ids(&q));
      // The count is checked against the links after every kind of insertion, so the two are kept
      // in step.
      EXPECT_EQ(c.want.size(), zu_nolock_queue_cnt(&q));
      ASSERT_NE(nullptr, zu_nolock_queue_get_entry(&q));
      // get_entry is called twice here and both times yields the front, so it peeks without
      // removing.
      EXPECT_EQ(c.want.front(), ZU_QUEUE_RECORD(zu_nolock_queue_get_entry(&q), Item, link)->id);
   }
}

TEST_F(Queue, DeletedEntryPointsAtItselfAndCanBeAddedElsewhere)
{
   struct Case {
      int victim;
      std::vector<int> left;
   } cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.victim);
      SetUp();
      fill(3);
      zu_queue_entry_t *e = &items[c.victim].link;
      // After delete the entry is self-linked and the count drops from 3 to 2, wherever the victim
      // sat.
      zu_nolock_queue_delete_this_entry(&q, e);
      EXPECT_EQ(e, e->next);
      EXPECT_EQ(e, e->prev);
      EXPECT_EQ(c.left, ids(&q));
      EXPECT_EQ(2u, zu_nolock_queue_cnt(&q));

      zu_nolock_queue_t other;
      zu_nolock_queue_init(&other);
      // Re-adding the deleted entry to another queue works and leaves q unchanged, so deletion
      // left no pointer from the entry back into q.
      zu_nolock_queue_add_entry(&other, e);
      EXPECT_EQ(std::vector<int>{c.victim}, ids(&other));
      EXPECT_EQ(1u, zu_nolock_queue_cnt(&other));
      EXPECT_EQ(c.left, ids(&q));
   }
}

TEST_F(Queue, DeletingAnEntryOnNoQueueKeepsTheCount)
{
   fill(2);
   // Twice: the second delete finds the entry already off the queue.
   zu_nolock_queue_delete_this_entry(&q, &items[0].link);
   // Only the first delete may decrement; the expected count of 1 below shows that deleting a
   // self-linked entry, whether already removed or never queued, leaves the count alone.
   zu_nolock_queue_delete_this_entry(&q, &items[0].link);
   // Never queued at all.
   zu_nolock_queue_delete_this_entry(&q, &items[5].link);
   EXPECT_EQ(1u, zu_nolock_queue_cnt(&q));
   EXPECT_EQ(std::vector<int>{1}, ids(&q));

   zu_nolock_queue_delete_this_entry(&q, &items[1].link);
   zu_nolock_queue_delete_this_entry(&q, &items[1].link);
   EXPECT_EQ(0u, zu_nolock_queue_cnt(&q));
   // An emptied queue gives null from get_entry, just like a freshly initialised one.
   EXPECT_EQ(nullptr, zu_nolock_queue_get_entry(&q));
}

TEST_F(Queue, RemoveTakesTheFirstAndGivesNullWhenEmpty)
{
   // Removing from an empty queue yields null and leaves the count at 0.
   EXPECT_EQ(nullptr, zu_nolock_queue_remove_entry(&q));
   EXPECT_EQ(nullptr, zu_nolock_queue_get_entry(&q));
   EXPECT_EQ(0u, zu_nolock_queue_cnt(&q));

   fill(3);
   for (int want = 0; want < 3; want++) {
      // Removal is from the head, so entries come back in the order they were added (0, 1, 2),
      // each self-linked, with the count going 2, 1, 0 as 2u - want.
      zu_queue_entry_t *e = zu_nolock_queue_remove_entry(&q);
      ASSERT_NE(nullptr, e);
      EXPECT_EQ(want, ZU_QUEUE_RECORD(e, Item, link)->id);
      EXPECT_EQ(e, e->next);
      EXPECT_EQ(2u - want, zu_nolock_queue_cnt(&q));
   }
   EXPECT_EQ(nullptr, zu_nolock_queue_remove_entry(&q));
   EXPECT_EQ(0u, zu_nolock_queue_cnt(&q));
   // Once emptied, the head points at itself both ways, the same state init produces.
   EXPECT_EQ(&q.head, q.head.next);
   EXPECT_EQ(&q.head, q.head.prev);
}

TEST_F(Queue, MoveOfAnEmptySourceLeavesTheDestinationEmpty)
{
   zu_nolock_queue_t dst;
   zu_nolock_queue_init(&dst);
   // The first argument is the source and the second the destination, as the test below shows with
   // 0,1,2 ending up in dst.
   zu_nolock_queue_cpy(&q, &dst);
   EXPECT_EQ(0u, zu_nolock_queue_cnt(&dst));
   EXPECT_EQ(nullptr, zu_nolock_queue_get_entry(&dst));
   EXPECT_EQ(&dst.head, dst.head.prev);
}

TEST_F(Queue, MoveHandsEveryEntryOverInOrder)
{
   fill(3);
   zu_nolock_queue_t dst;
   zu_nolock_queue_init(&dst);
   zu_nolock_queue_cpy(&q, &dst);
   // q is re-initialised before it is checked, so these tests assert nothing about the state cpy
   // leaves the source in.
   zu_nolock_queue_init(&q);

   EXPECT_EQ(0u, zu_nolock_queue_cnt(&q));
   EXPECT_EQ(std::vector<int>{}, ids(&q));
   EXPECT_EQ((std::vector<int>{0, 1, 2}), ids(&dst));
   EXPECT_EQ(3u, zu_nolock_queue_cnt(&dst));

   // Both ends of the moved list are wired to the new head.
   zu_nolock_queue_add_entry(&dst, &items[5].link);
   // Adding at both ends and then deleting the first and last moved entries uses the prev of the
   // old first entry and the next of the old last entry; the count goes 3 + 2 - 2 = 3.
   zu_nolock_queue_add_entry_at_head(&dst, &items[6].link);
   EXPECT_EQ((std::vector<int>{6, 0, 1, 2, 5}), ids(&dst));
   zu_nolock_queue_delete_this_entry(&dst, &items[0].link);
   zu_nolock_queue_delete_this_entry(&dst, &items[2].link);
   EXPECT_EQ((std::vector<int>{6, 1, 5}), ids(&dst));
   EXPECT_EQ(3u, zu_nolock_queue_cnt(&dst));
}

// Four threads each add 500 entries and delete the odd-numbered ones at once, so 2000 are added
// and 1000 remain; since 500 is even, id t*500+i has the same parity as i, so only even ids should
// be left.
TEST(LockedQueue, AddsFromSeveralThreadsAllLand)
{
   constexpr int kThreads = 4;
   constexpr int kPerThread = 500;
   std::vector<Item> items(kThreads * kPerThread);
   zu_queue_t q;
   ASSERT_EQ(0, zu_queue_init(&q));
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < kPerThread; i++) {
            Item &it = items[t * kPerThread + i];
            it.id = t * kPerThread + i;
            EXPECT_EQ(0, zu_queue_add_entry(&q, &it.link));
            // Every other one leaves again at once.
            if (i % 2 == 1) {
               EXPECT_EQ(0, zu_queue_delete_this_entry(&q, &it.link));
            }
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   EXPECT_EQ(static_cast<uint64_t>(kThreads * kPerThread / 2), zu_queue_cnt(&q));
   std::set<int> seen;
   size_t walked = 0;
   // The walk is bounded by items.size() so a broken ring cannot loop forever; walked equal to
   // seen.size() shows no entry was visited twice.
   for (zu_queue_entry_t *e = q.head.next; e != &q.head && walked <= items.size(); e = e->next) {
      seen.insert(ZU_QUEUE_RECORD(e, Item, link)->id);
      walked++;
   }
   EXPECT_EQ(walked, seen.size());
   EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread / 2), seen.size());
   for (int id : seen) {
      EXPECT_EQ(0, id % 2);
   }
   pthread_mutex_destroy(&q.mutex);
}

int noop_task(void *)
{
   return 0;
}

TEST(Task, CreatedFromItsHeapUntilTheHeapIsFull)
{
   // The heap is sized from an estimate built on sizeof(zu_task_t) and kRoom; at least kRoom tasks
   // must fit, and fewer than 4 * kRoom.
   constexpr size_t kRoom = 4;
   VMIOF_HeapAllocationParam p = {sizeof(zu_task_t), 0, kRoom};
   VMIOF_HeapHandle heap = nullptr;
   ASSERT_EQ(VMIOF_SUCCESS, VMIOF_HeapCreate(VMIOF_HeapEstimateRequiredSize(&p, 1), &heap));

   int arg = 42;
   std::vector<zu_task_t *> tasks;
   // The estimate may round up a little; the budget must still run out.
   for (size_t i = 0; i < 4 * kRoom; i++) {
      zu_task_t *t = zu_create_task(noop_task, &arg, heap);
      if (t == nullptr) {
         break;
      }
      tasks.push_back(t);
   }
   ASSERT_GE(tasks.size(), kRoom);
   ASSERT_LT(tasks.size(), 4 * kRoom) << "the heap never ran out";
   // Once creation has failed, it keeps failing while nothing is freed.
   EXPECT_EQ(nullptr, zu_create_task(noop_task, &arg, heap));

   for (zu_task_t *t : tasks) {
      EXPECT_EQ(noop_task, t->callback);
      EXPECT_EQ(&arg, t->arg);
      // A fresh task carries the given callback and arg with flags and executing at zero.
      EXPECT_EQ(0, t->flags);
      EXPECT_EQ(0, t->executing);
   }
   // A task queues through its entry and is found again from it.
   zu_nolock_queue_t q;
   zu_nolock_queue_init(&q);
   zu_nolock_queue_add_entry(&q, &tasks[1]->entry);
   // remove_entry hands back the task's entry, and ZU_QUEUE_RECORD maps it back to the same task.
   EXPECT_EQ(tasks[1], ZU_QUEUE_RECORD(zu_nolock_queue_remove_entry(&q), zu_task_t, entry));

   // Freeing one makes room for one.
   VMIOF_HeapFree(heap, tasks.back());
   tasks.pop_back();
   // A null arg is accepted; the freed block is enough for exactly this one new task.
   zu_task_t *again = zu_create_task(noop_task, nullptr, heap);
   ASSERT_NE(nullptr, again);
   tasks.push_back(again);
   for (zu_task_t *t : tasks) {
      VMIOF_HeapFree(heap, t);
   }
   VMIOF_HeapDestroy(heap);
}

// Eight threads each decrement a shared 40000 five thousand times under one mutex; each call
// returns the value after its decrement, so 39999 down to 0 should each come back exactly once.
TEST(AtomicDec, ExactUnderSeveralThreads)
{
   constexpr int kThreads = 8;
   constexpr int kPerThread = 5000;
   pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
   uint64_t counter = kThreads * kPerThread;
   std::vector<std::vector<uint64_t>> got(kThreads);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         got[t].reserve(kPerThread);
         for (int i = 0; i < kPerThread; i++) {
            got[t].push_back(zu_atomic_dec_and_get64(&mu, &counter));
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   EXPECT_EQ(0u, counter);
   // Every value from total-1 down to 0 was handed out exactly once.
   std::vector<uint64_t> all;
   for (auto &v : got) {
      all.insert(all.end(), v.begin(), v.end());
   }
   std::sort(all.begin(), all.end());
   ASSERT_EQ(static_cast<size_t>(kThreads * kPerThread), all.size());
   for (size_t i = 0; i < all.size(); i++) {
      // After sorting, position i must hold i: a lost update would show as a duplicate here and
      // leave counter above 0.
      ASSERT_EQ(i, all[i]);
   }
}

// Each null-argument call must log exactly one ERROR line and change nothing; calls that return a
// value return the failure value shown in its lambda.
TEST(NullArguments, LogTheInvariantLineAndDoNothing)
{
   zu_nolock_queue_t q;
   zu_nolock_queue_init(&q);
   zu_queue_t lq;
   ASSERT_EQ(0, zu_queue_init(&lq));
   zu_queue_entry_t e;
   zu_nolock_queue_entry_init(&e);
   pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
   // Starting at 3 lets the final check show that the null-mutex decrement left the counter alone.
   uint64_t counter = 3;

   struct Case {
      const char *func;
      std::function<void()> call;
   } cases[] = {
      {"zu_nolock_queue_init", [] { zu_nolock_queue_init(nullptr); }},
      {"zu_nolock_queue_entry_init", [] { zu_nolock_queue_entry_init(nullptr); }},
      {"zu_nolock_queue_add_entry", [&] { zu_nolock_queue_add_entry(&q, nullptr); }},
      {"zu_nolock_queue_add_entry", [&] { zu_nolock_queue_add_entry(nullptr, &e); }},
      {"zu_nolock_queue_add_entry_at_head", [&] { zu_nolock_queue_add_entry_at_head(&q, nullptr); }},
      {"zu_nolock_queue_add_entry_after_current_task",
       [&] { zu_nolock_queue_add_entry_after_current_task(nullptr, &e); }},
      {"zu_nolock_queue_delete_this_entry", [&] { zu_nolock_queue_delete_this_entry(&q, nullptr); }},
      {"zu_nolock_queue_remove_entry", [] { EXPECT_EQ(nullptr, zu_nolock_queue_remove_entry(nullptr)); }},
      {"zu_nolock_queue_get_entry", [] { EXPECT_EQ(nullptr, zu_nolock_queue_get_entry(nullptr)); }},
      {"zu_nolock_queue_cnt", [] { EXPECT_EQ(0u, zu_nolock_queue_cnt(nullptr)); }},
      {"zu_nolock_queue_cpy", [&] { zu_nolock_queue_cpy(&q, nullptr); }},
      {"zu_nolock_queue_cpy", [&] { zu_nolock_queue_cpy(nullptr, &q); }},
      {"zu_queue_init", [] { EXPECT_NE(0, zu_queue_init(nullptr)); }},
      {"zu_queue_add_entry", [&] { EXPECT_NE(0, zu_queue_add_entry(&lq, nullptr)); }},
      {"zu_queue_delete_this_entry", [&] { EXPECT_NE(0, zu_queue_delete_this_entry(nullptr, &e)); }},
      {"zu_queue_cnt", [] { EXPECT_EQ(0u, zu_queue_cnt(nullptr)); }},
      {"zu_atomic_dec_and_get64", [&] { zu_atomic_dec_and_get64(&mu, nullptr); }},
      {"zu_atomic_dec_and_get64", [&] { zu_atomic_dec_and_get64(nullptr, &counter); }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.func);
      // A fresh capture per case keeps one case's lines from being counted against the next.
      zutest::LogCapture log;
      c.call();
      auto lines = log.lines();
      ASSERT_EQ(1u, lines.size());
      EXPECT_EQ(VMIOF_LOG_ERROR, lines[0].level);
      // The function name sits between the source file name and two number fields, which
      // line_matches accepts through the <n> placeholders.
      const std::string want =
         std::string("qorin(common/infra/platinfra.cpp:") + c.func + ":<n>:<n>) ERR ASSERT\n";
      EXPECT_TRUE(zutest::line_matches(lines[0].text, want)) << lines[0].text;
   }
   // Nothing changed behind the failed calls.
   EXPECT_EQ(0u, zu_nolock_queue_cnt(&q));
   EXPECT_EQ(&q.head, q.head.next);
   EXPECT_EQ(0u, zu_queue_cnt(&lq));
   EXPECT_EQ(3u, counter);
   // e is still self-linked, so none of the failed adds or deletes linked it anywhere.
   EXPECT_EQ(&e, e.next);
   pthread_mutex_destroy(&lq.mutex);
}

} // namespace
