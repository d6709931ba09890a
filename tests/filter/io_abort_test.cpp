// The host's abort and reset of I/Os while the filter holds writes: held for
// a state change (svd_waitq) or for a sync region (svd_region_waitq), on a
// disk of the framework stand-in with the filter's own tap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "filter/disk_ops.h"
#include "filter/flow/io_abort.h"
#include "filter/flow/io_tap.h"
#include "filter/flow/quiesce.h"
#include "filter/test_hooks.h"
#include "tests/filter/disk_fixture.h"
#include "tests/filter/quiesce_blocker.h"
#include "tests/support/guest_io.h"

namespace {

using filtertest::Blocker;
using filtertest::DiskTest;
using filtertest::kGiB;
using filtertest::kMiB;
using filtertest::kRegion;
using filtertest::TestDisk;
using zutest::eventually;

constexpr std::chrono::milliseconds kLong(30000);

using Write = zutest::GuestIo;

class IoAbort : public DiskTest {
protected:
   ~IoAbort() override
   {
      // Whatever a test left held goes on before the disk goes.
      for (Blocker *b : blockers_) {
         b->released = true;
      }
   }

   Write &write(TestDisk &d, uint64_t offset, uint64_t reset_id = 0, uint8_t fill = 0x77)
   {
      Write &w = writes_.emplace_back();
      EXPECT_EQ(w.start(d.disk, offset, fill, reset_id), VMIOF_SUCCESS);
      return w;
   }

   // The disk quiesced by a task that runs until the test releases it (and
   // that runs only once no tapped write is pending: wait_run false leaves
   // it waiting).
   Blocker &quiesce(TestDisk &d, bool wait_run = true)
   {
      auto &b = blocker_store_.emplace_back();
      blockers_.push_back(&b);
      b.queue(d.id);
      if (wait_run) {
         EXPECT_TRUE(eventually([&] { return b.runs.load() == 1; }, kLong));
      }
      return b;
   }

   // A write of the synchronisation held for the sync region [off, off +
   // len), counted; the LI is paused again afterwards, so that nothing of the
   // test needs a ring.
   Write &region_write(TestDisk &d, uint64_t off, uint64_t len, uint64_t at, uint64_t reset_id = 0)
   {
      d.set_state(LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL);
      zu_task_t *task = zu_create_task([](void *) { return 0; }, nullptr, d.heap);
      EXPECT_EQ(zu_quiesce_svd_region(d.svd, off, len, task, d.heap), 0);
      Write &w = write(d, at, reset_id);
      d.set_state(LI_STATE_PAUSED);
      return w;
   }

   static uint64_t held(TestDisk &d, bool region)
   {
      return d.io_locked([region](ZU_SVD_CONTEXT &s) {
         return zu_nolock_queue_cnt(region ? &s.svd_region_waitq : &s.svd_waitq);
      });
   }

private:
   std::deque<Write> writes_;
   std::deque<Blocker> blocker_store_;
   std::vector<Blocker *> blockers_;
};

TEST_F(IoAbort, AbortedHeldWriteGets15AndIsNeverDrivenAgain)
{
   TestDisk d(root.path(), 4 * kGiB);
   Blocker &b = quiesce(d);
   Write &w = write(d, kMiB);
   ASSERT_EQ(d.results(), std::vector<int>{VMIOF_ASYNC});
   const size_t blocks = d.heap_blocks();

   EXPECT_EQ(zu_disk_abort_io(d.disk, w.io), VMIOF_IO_ABORTED);
   ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }, kLong));
   EXPECT_EQ(w.status.load(), VMIOF_IO_ABORTED);
   EXPECT_TRUE(log.contains("Found IO"));
   EXPECT_TRUE(log.contains("in svd_waitq"));
   EXPECT_TRUE(log.contains("Removing IO"));
   EXPECT_EQ(held(d, false), 0u);
   EXPECT_EQ(d.tracked(), 0u);
   EXPECT_EQ(d.heap_blocks(), blocks - 1);  // its context

   b.released = true;
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle(); }, kLong));
   EXPECT_EQ(d.continued(), 0);
   EXPECT_EQ(w.done.load(), 1);
   EXPECT_EQ(d.disk_bytes(kMiB, 4096), std::string(4096, '\0'));
   EXPECT_EQ(count("DEBUG-137"), 0u);  // no dirty-region update for it
}

// A write past the holds (waiting here for its dirty-region bits) is not the
// abort's: 11, and it reaches the disk as if nothing had happened.
TEST_F(IoAbort, WriteTheFilterHasLetPastItsHoldsGets11AndGoesOn)
{
   TestDisk d(root.path(), 4 * kGiB);
   std::atomic<bool> go{false};
   auto stall = [](void *arg) {
      auto *flag = static_cast<std::atomic<bool> *>(arg);
      while (!flag->load()) {
         std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
   };
   ASSERT_EQ(VMIOF_WorkQueue(d.id->drl_wg, stall, &go), VMIOF_SUCCESS);
   Write &w = write(d, 2 * kMiB);
   ASSERT_EQ(d.results(), std::vector<int>{VMIOF_ASYNC});
   EXPECT_EQ(d.io_cnt(), 1u);

   EXPECT_EQ(zu_disk_abort_io(d.disk, w.io), 11);
   EXPECT_TRUE(log.contains("We do not own IO"));
   go = true;
   ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }, kLong));
   EXPECT_EQ(w.status.load(), VMIOF_SUCCESS);
   EXPECT_EQ(d.disk_bytes(2 * kMiB, 4096), std::string(4096, '\x77'));
   EXPECT_EQ(d.continued(), 1);
   EXPECT_EQ(d.io_cnt(), 0u);
}

// A write held for the sync region was counted when it was tapped: the abort
// takes it out of the count, or no later quiesce task (and no close) could
// ever run.
TEST_F(IoAbort, AbortedRegionHeldWriteLeavesNothingCounted)
{
   TestDisk d(root.path(), 4 * kGiB);
   Write &w = region_write(d, 0, 16 * kRegion, kRegion);
   ASSERT_EQ(held(d, true), 1u);
   EXPECT_EQ(d.io_cnt(), 1u);

   EXPECT_EQ(zu_disk_abort_io(d.disk, w.io), VMIOF_IO_ABORTED);
   ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }, kLong));
   EXPECT_EQ(w.status.load(), VMIOF_IO_ABORTED);
   EXPECT_TRUE(log.contains("in svd_region_waitq"));
   EXPECT_EQ(d.io_cnt(), 0u);
   EXPECT_EQ(d.tracked(), 0u);

   Blocker b;
   b.released = true;
   b.queue(d.id);
   EXPECT_TRUE(eventually([&] { return b.runs.load() == 1 && d.quiesce_idle(); }, kLong));
   zu_unquiesce_svd_region(d.svd);
   EXPECT_EQ(d.continued(), 0);
}

// While the disk drains into no-op mode its held writes are still held: the
// abort must answer for them, or the host would complete them a second time
// when the drain drives them on.
TEST_F(IoAbort, HeldWriteIsAbortedWhileTheDiskDrainsIntoNoopMode)
{
   TestDisk d(root.path(), 4 * kGiB);
   Blocker &b = quiesce(d);
   Write &w = write(d, 3 * kMiB);
   zu_li_mode_set(d.id, LI_NOOP);

   EXPECT_EQ(zu_disk_abort_io(d.disk, w.io), VMIOF_IO_ABORTED);
   ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }, kLong));
   EXPECT_EQ(w.status.load(), VMIOF_IO_ABORTED);
   b.released = true;
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle(); }, kLong));
   EXPECT_EQ(d.continued(), 0);
   EXPECT_EQ(d.tracked(), 0u);
   EXPECT_EQ(d.disk_bytes(3 * kMiB, 4096), std::string(4096, '\0'));
}

TEST_F(IoAbort, ResetCompletesTheMatchingWriteOfEachHeldQueueAndNothingElse)
{
   TestDisk d(root.path(), 4 * kGiB);
   constexpr uint64_t kId = 0x5e5e;
   Write &region = region_write(d, 0, 16 * kRegion, 2 * kRegion, kId);
   Blocker &b = quiesce(d, false);  // waits for the region write, counted
   ASSERT_EQ(held(d, true), 1u);
   Write &waiting = write(d, 8 * kMiB, kId);
   Write &other = write(d, 9 * kMiB, kId + 1, 0x33);
   ASSERT_EQ(held(d, false), 2u);
   const size_t blocks = d.heap_blocks();

   zu_disk_reset_ios(d.disk, kId);
   ASSERT_TRUE(eventually([&] { return region.done.load() == 1 && waiting.done.load() == 1; }, kLong));
   EXPECT_EQ(region.status.load(), VMIOF_IO_ABORTED);
   EXPECT_EQ(waiting.status.load(), VMIOF_IO_ABORTED);
   EXPECT_TRUE(log.contains("At least one IO found matching reset identifier"));
   EXPECT_EQ(count("Removing IO"), 2u);
   EXPECT_EQ(d.heap_blocks(), blocks - 2);
   EXPECT_EQ(held(d, true), 0u);
   EXPECT_EQ(held(d, false), 1u);
   EXPECT_EQ(d.io_cnt(), 0u);
   EXPECT_EQ(other.done.load(), 0);

   // A reset that matches nothing says so.
   zu_disk_reset_ios(d.disk, kId + 7);
   EXPECT_TRUE(log.contains("NO IO found matching reset identifier"));

   // With the region write gone from the count, the quiesce task runs; the
   // write of the other identifier then goes on.
   ASSERT_TRUE(eventually([&] { return b.runs.load() == 1; }, kLong));
   b.released = true;
   ASSERT_TRUE(eventually([&] { return other.done.load() == 1; }, kLong));
   EXPECT_EQ(other.status.load(), VMIOF_SUCCESS);
   EXPECT_EQ(d.disk_bytes(9 * kMiB, 4096), std::string(4096, '\x33'));
   zu_unquiesce_svd_region(d.svd);
   EXPECT_EQ(d.tracked(), 0u);
}

// With "/etc/waitq" the reset's first match of the process goes through the
// abort, which drops the mutex: whatever left the queue meanwhile must not be
// walked on from there.
TEST_F(IoAbort, ResetWalkStartsAgainAfterTheHookDroppedTheMutex)
{
   TestDisk d(root.path(), 4 * kGiB);
   constexpr uint64_t kId = 77;
   touch(ZU_HOOK_WAITQ);
   zu_reset_hook_count.store(0);
   Blocker &b = quiesce(d);
   Write &first = write(d, kMiB, kId);
   Write &second = write(d, 2 * kMiB, kId + 1);
   Write &third = write(d, 3 * kMiB, kId);
   ASSERT_EQ(held(d, false), 3u);

   // While the hooked abort runs, another thread aborts the second write
   // (taken out of the queue, completed and freed), as the host may.
   std::atomic<bool> fired{false};
   log.on_line([&](const std::string &line) {
      if (line.find("inside abort_io") == std::string::npos || fired.exchange(true)) {
         return;
      }
      ZU_SVD_CONTEXT *svd = d.svd;
      pthread_mutex_lock(&svd->svd_io_mutex);
      zu_io_ctx_t *victim = nullptr;
      for (zu_queue_entry_t *e = svd->svd_waitq.head.next; e != &svd->svd_waitq.head; e = e->next) {
         zu_io_ctx_t *ioc = ZU_QUEUE_RECORD(e, zu_io_ctx_t, wait_link);
         if (ioc->p_io == second.io) {
            victim = ioc;
         }
      }
      ASSERT_NE(victim, nullptr);
      VMIOF_DiskIOComplete(d.disk, victim->p_io, VMIOF_IO_ABORTED);
      zu_nolock_queue_delete_this_entry(&svd->svd_waitq, &victim->wait_link);
      pthread_mutex_unlock(&svd->svd_io_mutex);
      zu_queue_delete_this_entry(&svd->iotrackq, &victim->iotrack_link);
      zu_free_io_context(d.heap, victim);
   });

   zu_disk_reset_ios(d.disk, kId);
   log.on_line(nullptr);
   EXPECT_TRUE(fired.load());
   for (Write *w : {&first, &second, &third}) {
      ASSERT_TRUE(eventually([&] { return w->done.load() == 1; }, kLong));
      EXPECT_EQ(w->status.load(), VMIOF_IO_ABORTED);
   }
   EXPECT_EQ(zu_reset_hook_count.load(), 2u);  // the first match, then the third
   EXPECT_EQ(count("inside abort_io"), 1u);
   EXPECT_EQ(held(d, false), 0u);
   EXPECT_EQ(d.tracked(), 0u);
   b.released = true;
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle(); }, kLong));
   EXPECT_EQ(d.continued(), 0);
}

TEST_F(IoAbort, DetachedOrMarkedDisksHoldNothing)
{
   TestDisk d(root.path(), 4 * kGiB);
   Blocker &b = quiesce(d);
   Write &w = write(d, kMiB);

   zu_detach_called_set(d.id);
   EXPECT_EQ(zu_disk_abort_io(d.disk, w.io), VMIOF_SUCCESS);
   zu_disk_reset_ios(d.disk, 0);
   EXPECT_EQ(count("detach called moving to passthru"), 2u);
   EXPECT_EQ(held(d, false), 1u);
   d.id->detach_called = 0;

   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(d.disk);
   VMIOF_DiskFilterPrivateDataSet(d.disk, ZU_NOOP_MARK);
   EXPECT_EQ(zu_disk_abort_io(d.disk, w.io), 11);
   VMIOF_DiskFilterPrivateDataSet(d.disk, 0);
   EXPECT_EQ(zu_disk_abort_io(d.disk, w.io), 11);
   EXPECT_TRUE(log.contains("p_id is NULL"));
   VMIOF_DiskFilterPrivateDataSet(d.disk, priv);
   EXPECT_EQ(held(d, false), 1u);

   b.released = true;
   ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }, kLong));
   EXPECT_EQ(w.status.load(), VMIOF_SUCCESS);
}

} // namespace
