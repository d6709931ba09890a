// The host's threads: timers, polls and completions run side by side, a
// blocked callback holds up nothing else, Add never waits for a callback, and
// a removal that waits for a running call says so in the log.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/host/host_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

using hosttest::eventually;

namespace {

// Every wait in this file is bounded by this, so a failing test ends instead of hanging.
constexpr auto kBound = std::chrono::seconds(5);

// Counts who is inside; callers wait until it is opened (at most kBound).
struct Latch {
   // All fields are guarded by mu; cv wakes both the callers entering and the test waiting for
   // them.
   std::mutex mu;
   std::condition_variable cv;
   int inside = 0;
   int most_inside = 0;
   bool open = false;

   // Counts the caller in, wakes wait_inside, then blocks until release or until kBound passes;
   // wait_for drops the lock while waiting, so several callers can be inside at once, and after a
   // timeout the caller goes on as if released.
   void enter_and_wait()
   {
      std::unique_lock<std::mutex> lock(mu);
      inside++;
      // most_inside is the peak count, shown in failure messages and compared in the
      // blocked-callback test.
      most_inside = std::max(most_inside, inside);
      cv.notify_all();
      cv.wait_for(lock, kBound, [this] { return open; });
      inside--;
   }
   // True once n callers are inside together; since each stays until release, reaching n proves n
   // callbacks ran concurrently.
   bool wait_inside(int n)
   {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, kBound, [&] { return inside >= n; });
   }
   // open stays true, so every later enter_and_wait returns at once.
   void release()
   {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
      cv.notify_all();
   }
   int most()
   {
      std::lock_guard<std::mutex> lock(mu);
      return most_inside;
   }
};

// A timer callback: the first call waits at the latch, later ones count.
struct TimerUse {
   Latch *latch = nullptr;
   std::atomic<int> calls{0};
};

void timer_cb(void *data)
{
   auto *u = static_cast<TimerUse *>(data);
   // calls++ yields the old value, so only the first call blocks; later periods just count,
   // showing the timer keeps firing after the first call.
   if (u->calls++ == 0 && u->latch != nullptr) {
      u->latch->enter_and_wait();
   }
}

// A poll on a pipe: each call drains it; the first waits at the latch.
struct PollUse {
   // A pipe: fds[0] is polled and read, fds[1] is written by poke.
   int fds[2] = {-1, -1};
   Latch *latch = nullptr;
   std::atomic<int> calls{0};
   VMIOF_PollHandle handle = nullptr;

   PollUse() { EXPECT_EQ(pipe(fds), 0); }
   ~PollUse()
   {
      close(fds[0]);
      close(fds[1]);
   }
   void poke() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

void poll_cb(void *data)
{
   auto *u = static_cast<PollUse *>(data);
   // Up to 64 bytes per call, so one call drains whatever poke wrote; (void)! discards the result
   // without an unused-result warning.
   char buf[64];
   (void)!read(u->fds[0], buf, sizeof buf);
   if (u->calls++ == 0 && u->latch != nullptr) {
      u->latch->enter_and_wait();
   }
}

// A timer and a poll whose first calls wait at the latch.
struct BlockedPair {
   TimerUse timer;
   PollUse poll;
   VMIOF_TimerHandle timer_handle = nullptr;

   // Both first calls block at the latch; the poll fires only after poke writes. An ASSERT here
   // returns only from start, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
   void start(Latch *latch, uint64_t period_us)
   {
      timer.latch = latch;
      poll.latch = latch;
      ASSERT_EQ(VMIOF_TimerAdd(period_us, timer_cb, &timer, &timer_handle), VMIOF_SUCCESS);
      ASSERT_EQ(VMIOF_PollAdd(poll.fds[0], VMIOF_POLL_READ, poll_cb, &poll, &poll.handle),
                VMIOF_SUCCESS);
      poll.poke();
   }
};

TEST(HostThreads, SeveralTimersRunTheirCallbacksAtOnce)
{
   Latch latch;
   // Six 1 ms timers; all six blocked in their first call at once means each ran on its own
   // thread.
   std::vector<TimerUse> uses(6);
   std::vector<VMIOF_TimerHandle> handles(uses.size());
   for (size_t i = 0; i < uses.size(); i++) {
      uses[i].latch = &latch;
      ASSERT_EQ(VMIOF_TimerAdd(1000, timer_cb, &uses[i], &handles[i]), VMIOF_SUCCESS);
   }
   EXPECT_TRUE(latch.wait_inside(6)) << "only " << latch.most() << " timer calls ran at once";
   latch.release();
   for (VMIOF_TimerHandle h : handles) {
      EXPECT_EQ(VMIOF_TimerRemove(h), VMIOF_SUCCESS);
   }
   // The host must then report at least six timer threads.
   EXPECT_GE(vmiofHostTimerThreads(), 6u);
}

TEST(HostThreads, PollsOutnumberTheFirstPollThreads)
{
   Latch latch;
   // Nine polls each blocked in their first call; afterwards the host must report more than nine
   // poll threads.
   std::vector<PollUse> uses(9);
   for (PollUse &u : uses) {
      u.latch = &latch;
      ASSERT_EQ(VMIOF_PollAdd(u.fds[0], VMIOF_POLL_READ, poll_cb, &u, &u.handle), VMIOF_SUCCESS);
      u.poke();
   }
   EXPECT_TRUE(latch.wait_inside(9)) << "only " << latch.most() << " poll calls ran at once";
   latch.release();
   for (PollUse &u : uses) {
      EXPECT_EQ(VMIOF_PollRemove(u.handle), VMIOF_SUCCESS);
   }
   EXPECT_GT(vmiofHostPollThreads(), 9u);
}

// ------------------------------------------------------------ completions

struct IoFilter {
   Latch *latch = nullptr;
};
// Global because held_completion is registered with nullptr data; SetUp points it at the fixture's
// latch.
IoFilter g_io;

// Blocks at the latch, keeping its completion thread busy until release.
VMIOF_Status held_completion(VMIOF_DiskHandle, VMIOF_DiskIO *, void *, VMIOF_Status)
{
   g_io.latch->enter_and_wait();
   return VMIOF_SUCCESS;
}

// The filter's startIO registers held_completion on each I/O it sees and lets the I/O go on.
VMIOF_Status io_start(VMIOF_DiskHandle disk, VMIOF_DiskIO *io)
{
   EXPECT_EQ(VMIOF_DiskIOCompletionCallbackSet(disk, io, held_completion, nullptr), VMIOF_SUCCESS);
   return VMIOF_SUCCESS;
}

// Only startIO is set; every other op stays zero.
const VMIOF_DiskOps kIoOps = [] {
   VMIOF_DiskOps ops = {};
   ops.startIO = io_start;
   return ops;
}();
const VMIOF_DiskFilterClass kIoFilter = {"held", "ZUV", "1", "replication", &kIoOps};

// Counts completions; wait is true once want is reached within kBound.
struct Completed {
   std::mutex mu;
   std::condition_variable cv;
   int n = 0;
   void one()
   {
      std::lock_guard<std::mutex> lock(mu);
      n++;
      cv.notify_all();
   }
   bool wait(int want)
   {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, kBound, [&] { return n >= want; });
   }
};

void guest_done(void *ctx, VMIOF_Status)
{
   static_cast<Completed *>(ctx)->one();
}

VMIOF_Status own_done(VMIOF_DiskHandle, VMIOF_DiskIO *io, void *data, VMIOF_Status)
{
   // The I/O is freed before counting, so it is not touched after the waiting test goes on.
   VMIOF_DiskIOFree(io);
   static_cast<Completed *>(data)->one();
   return VMIOF_SUCCESS;
}

class Completions : public ::testing::Test {
protected:
   void SetUp() override
   {
      // A limit of 16 outstanding I/Os, matched by the 16 writes of the first test; TearDown sets
      // 0 again.
      vmiofHostSetMaxOutstandingIOs(16);
      ASSERT_EQ(vmiofHostDiskNew((root_.path() + "/a.vmdk").c_str(), 1 << 20, nullptr, &a_), 0);
      ASSERT_EQ(vmiofHostDiskNew((root_.path() + "/b.vmdk").c_str(), 1 << 20, nullptr, &b_), 0);
      ASSERT_EQ(VMIOF_HeapCreate(1 << 16, &heap_), VMIOF_SUCCESS);
      // held_completion reaches this fixture's latch through g_io.
      g_io.latch = &latch_;
   }
   void TearDown() override
   {
      // Release comes first so completions still blocked can return before the disks are freed.
      latch_.release();
      vmiofHostDiskFree(a_);
      vmiofHostDiskFree(b_);
      VMIOF_HeapDestroy(heap_);
      vmiofHostSetMaxOutstandingIOs(0);
   }

   zutest::TempRoot root_;
   VMIOF_DiskHandle a_ = nullptr;
   VMIOF_DiskHandle b_ = nullptr;
   VMIOF_HeapHandle heap_ = nullptr;
   Latch latch_;
};

TEST_F(Completions, AsManyRunAtOnceAsTheLimitAndTheTransfersGoOnMeanwhile)
{
   vmiofHostDiskSetFilter(a_, &kIoFilter);
   std::vector<char> buf(4096, 'a');
   VMIOF_DiskSGElem e = {reinterpret_cast<uintptr_t>(buf.data()), buf.size()};
   Completed guest;
   for (int i = 0; i < 16; i++) {
      // Write i goes to offset i * 4096, so the 16 writes cover the first 64 KiB without overlap.
      vmiofHostGuestRequest req = {VMIOF_IO_WRITE, static_cast<uint64_t>(i) * 4096, &e, 1, 0};
      ASSERT_EQ(vmiofHostGuestIOStart(a_, &req, guest_done, &guest, nullptr), VMIOF_SUCCESS);
   }
   EXPECT_TRUE(latch_.wait_inside(16)) << "only " << latch_.most() << " completions ran at once";

   // With every one of them blocked, another disk's I/O is transferred and
   // completed.
   Completed own;
   VMIOF_DiskIO *io = nullptr;
   // A one-element I/O on disk b, which has no filter set, so held_completion never sees it.
   ASSERT_EQ(VMIOF_DiskIOAlloc(b_, heap_, 1, &io), VMIOF_SUCCESS);
   io->flags = VMIOF_IO_WRITE;
   io->elems[0] = e;
   ASSERT_EQ(VMIOF_DiskIOCompletionCallbackSet(b_, io, own_done, &own), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_DiskIOSubmit(b_, io), VMIOF_SUCCESS);
   // It must complete while all 16 of disk a's completions are blocked.
   EXPECT_TRUE(own.wait(1));
   latch_.release();
   // Once released, all 16 guest writes complete.
   EXPECT_TRUE(guest.wait(16));
   vmiofHostDiskSetFilter(a_, nullptr);
}

// ------------------------------------------- one blocked callback of each kind

TEST_F(Completions, ABlockedTimerPollOrCompletionHoldsUpNoOtherCallback)
{
   // One of each kind blocked at the latch.
   BlockedPair blocked;
   // The timer's first call and the poll's first call block at the latch.
   ASSERT_NO_FATAL_FAILURE(blocked.start(&latch_, 1000));
   vmiofHostDiskSetFilter(a_, &kIoFilter);
   std::vector<char> buf(4096, 'a');
   Completed guest;
   VMIOF_DiskSGElem e = {reinterpret_cast<uintptr_t>(buf.data()), buf.size()};
   vmiofHostGuestRequest req = {VMIOF_IO_WRITE, 0, &e, 1, 0};
   ASSERT_EQ(vmiofHostGuestIOStart(a_, &req, guest_done, &guest, nullptr), VMIOF_SUCCESS);
   // Three inside: the timer, the poll and the guest write's completion.
   ASSERT_TRUE(latch_.wait_inside(3));

   // Everything else goes on: another timer, another poll, another disk's I/O.
   TimerUse other_timer;
   VMIOF_TimerHandle ot = nullptr;
   ASSERT_EQ(VMIOF_TimerAdd(1000, timer_cb, &other_timer, &ot), VMIOF_SUCCESS);
   PollUse other_poll;
   ASSERT_EQ(VMIOF_PollAdd(other_poll.fds[0], VMIOF_POLL_READ, poll_cb, &other_poll,
                           &other_poll.handle),
             VMIOF_SUCCESS);
   other_poll.poke();
   // other_timer has no latch, so each of its calls counts; three calls show timers keep running.
   EXPECT_TRUE(eventually([&] { return other_timer.calls.load() >= 3; }));
   EXPECT_TRUE(eventually([&] { return other_poll.calls.load() >= 1; }));
   EXPECT_EQ(vmiofHostGuestWrite(b_, buf.data(), buf.size(), 0), VMIOF_SUCCESS);
   // Still three: none of the later callbacks entered the latch.
   EXPECT_EQ(latch_.most(), 3);

   latch_.release();
   EXPECT_TRUE(guest.wait(1));
   for (VMIOF_TimerHandle t : {blocked.timer_handle, ot}) {
      EXPECT_EQ(VMIOF_TimerRemove(t), VMIOF_SUCCESS);
   }
   EXPECT_EQ(VMIOF_PollRemove(blocked.poll.handle), VMIOF_SUCCESS);
   EXPECT_EQ(VMIOF_PollRemove(other_poll.handle), VMIOF_SUCCESS);
   vmiofHostDiskSetFilter(a_, nullptr);
}

// ------------------------------------------------------------------ adding

struct Locked {
   std::mutex mu;
   std::atomic<int> waiting{0};
   std::atomic<int> calls{0};
};

void takes_the_lock(void *data)
{
   auto *l = static_cast<Locked *>(data);
   // Counted before the lock is taken, so the holder can see the callback is blocked on the lock
   // it holds.
   l->waiting++;
   std::lock_guard<std::mutex> lock(l->mu);
   l->calls++;
}

// What the holder thread works with; shared, so that a holder stuck in an Add
// (the fault this test is for) never reaches freed memory.
struct AddScene {
   Locked l;
   TimerUse fresh;
   PollUse readable;
   VMIOF_TimerHandle first = nullptr;
   VMIOF_TimerHandle second = nullptr;
   std::atomic<bool> added{false};
   std::atomic<bool> adds_ok{false};
   // Set by the test to let the holder return and drop the lock.
   std::atomic<bool> release{false};
};

TEST(HostThreads, AddUnderALockThatARunningCallbackWaitsForReturnsAtOnce)
{
   // The lambda captures the shared_ptr by value, keeping the scene alive for a holder that is
   // detached.
   auto scene = std::make_shared<AddScene>();
   std::thread holder([scene] {
      AddScene &s = *scene;
      std::unique_lock<std::mutex> held(s.l.mu);
      // On failure the holder returns without setting added, so the main thread fails by timeout.
      if (VMIOF_TimerAdd(200, takes_the_lock, &s.l, &s.first) != VMIOF_SUCCESS ||
          !eventually([&] { return s.l.waiting.load() > 0; })) {
         return;
      }
      // The first timer's callback now waits for the lock held here; the
      // adds below must not wait for it.
      const VMIOF_Status a = VMIOF_TimerAdd(1000, timer_cb, &s.fresh, &s.second);
      const VMIOF_Status b = VMIOF_PollAdd(s.readable.fds[0], VMIOF_POLL_READ, poll_cb,
                                           &s.readable, &s.readable.handle);
      s.adds_ok = a == VMIOF_SUCCESS && b == VMIOF_SUCCESS;
      s.added = true;
      // Keeps the lock until release is set, so the first callback stays blocked meanwhile.
      eventually([&] { return s.release.load(); });
   });
   // If added never turns true an Add is stuck; joining could hang, so the holder is detached.
   if (!eventually([&] { return scene->added.load(); })) {
      holder.detach();
      FAIL() << "an Add waited for a callback";
   }
   ASSERT_TRUE(scene->adds_ok.load());
   // The new timer and poll run while the first callback is still blocked.
   scene->readable.poke();
   EXPECT_TRUE(eventually(
      [&] { return scene->fresh.calls.load() >= 2 && scene->readable.calls.load() >= 1; }));
   // The first callback is still waiting for the lock, so it has not counted yet.
   EXPECT_EQ(scene->l.calls.load(), 0);
   scene->release = true;
   // Joining lets the holder drop the lock, after which the first callback gets through.
   holder.join();
   EXPECT_TRUE(eventually([&] { return scene->l.calls.load() >= 1; }));
   EXPECT_EQ(VMIOF_TimerRemove(scene->first), VMIOF_SUCCESS);
   EXPECT_EQ(VMIOF_TimerRemove(scene->second), VMIOF_SUCCESS);
   EXPECT_EQ(VMIOF_PollRemove(scene->readable.handle), VMIOF_SUCCESS);
}

// ---------------------------------------------------------------- removing

std::string pointer_text(const void *p)
{
   char buf[32];
   // Formats p with %p, the form this test looks for in the log.
   snprintf(buf, sizeof buf, "%p", p);
   return buf;
}

TEST(HostThreads, ARemovalThatWaitsTooLongForTheRunningCallLogsAWarningNamingIt)
{
   zutest::LogCapture logs;
   // Sets the threshold after which a removal's wait is logged; the 0 at the end resets it.
   vmiofHostSetRemovalWarning(30);
   Latch latch;
   BlockedPair b;
   ASSERT_NO_FATAL_FAILURE(b.start(&latch, 500));
   // Two inside: the timer's and the poll's first calls.
   ASSERT_TRUE(latch.wait_inside(2));
   const VMIOF_TimerHandle th = b.timer_handle;
   // Each removal waits for its blocked call, so both run on their own threads while the main
   // thread watches the log.
   std::thread remove_timer([&] { EXPECT_EQ(VMIOF_TimerRemove(th), VMIOF_SUCCESS); });
   std::thread remove_poll([&] { EXPECT_EQ(VMIOF_PollRemove(b.poll.handle), VMIOF_SUCCESS); });
   EXPECT_TRUE(eventually([&] {
      return logs.contains("VMIOF_TimerRemove has waited", VMIOF_LOG_WARNING) &&
             logs.contains("VMIOF_PollRemove has waited", VMIOF_LOG_WARNING);
   }));
   // The warnings must name the handle and the callback's data pointer.
   EXPECT_TRUE(logs.contains("timer " + pointer_text(th)));
   EXPECT_TRUE(logs.contains("poll " + pointer_text(b.poll.handle)));
   EXPECT_TRUE(logs.contains("data " + pointer_text(&b.timer)));
   // Release lets both blocked calls return, so both removals finish and the joins return.
   latch.release();
   remove_timer.join();
   remove_poll.join();
   vmiofHostSetRemovalWarning(0);
}

} // namespace
