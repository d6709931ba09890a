// The write tap and the two holds, through the framework stand-in: guest
// writes enter the filter's start_io, held writes are continued by the
// stand-in, quiesce tasks run on the disk's handshake work group.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filter/flow/io_tap.h"
#include "filter/flow/quiesce.h"
#include "filter/test_hooks.h"
#include "tests/filter/li_fixture.h"

namespace {

using filtertest::FlushHeldWrite;
using filtertest::GuestWrite;
using filtertest::HeldWrites;
using filtertest::kGiB;
using filtertest::kKiB;
using filtertest::kMiB;
using filtertest::kRegion;
using filtertest::LiTest;
using filtertest::TestDisk;
using filtertest::TimerScale;
using zutest::eventually;

// A quiesce task that the test runs by hand: it reports that it runs, then
// waits to be released, and answers what the test says.
struct HeldTask {
   static int run(void *arg)
   {
      auto *t = static_cast<HeldTask *>(arg);
      t->runs.fetch_add(1);
      if (t->on_run) {
         t->on_run();
      }
      while (!t->released.load()) {
         std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      return t->answers.empty() ? 0 : t->next_answer();
   }
   int next_answer()
   {
      const int r = answers.front();
      answers.erase(answers.begin());
      return r;
   }
   zu_task_t *task(TestDisk &d, uint16_t flags = 0)
   {
      zu_task_t *t = zu_create_task(run, this, d.heap);
      t->flags = flags;
      return t;
   }
   std::atomic<int> runs{0};
   std::atomic<bool> released{false};
   std::vector<int> answers;
   std::function<void()> on_run;
};

class WriteTap : public LiTest {
protected:
   // Offsets of the "Updating DRL for IO" lines, in log order.
   std::vector<uint64_t> update_offsets() const
   {
      std::vector<uint64_t> out;
      const std::string key = "at offset ";
      for (const auto &l : log.matching("DEBUG-137")) {
         out.push_back(std::stoull(l.text.substr(l.text.find(key) + key.size())));
      }
      return out;
   }
};

// ------------------------------------------------------------------ passing

struct PassCase {
   const char *name;
   std::function<void(TestDisk &)> setup;
   bool write;
   uint64_t length;
};

void PrintTo(const PassCase &c, std::ostream *os)
{
   *os << c.name;
}

class Untapped : public WriteTap, public ::testing::WithParamInterface<PassCase> {};

TEST_P(Untapped, PassesWithoutContextCountOrCompletion)
{
   const PassCase &c = GetParam();
   TestDisk d(dir(), 4 * kGiB, c.setup == nullptr);
   if (c.setup) {
      c.setup(d);
   }
   const VMIOF_Status st = c.write ? d.write(kMiB, c.length) : d.read(kMiB, c.length);
   EXPECT_EQ(st, VMIOF_SUCCESS);
   EXPECT_EQ(d.continued(), 0);
   EXPECT_EQ(d.io_cnt(), 0u);
   EXPECT_EQ(d.tracked(), 0u);
   EXPECT_EQ(count("DEBUG-137"), 0u);
   EXPECT_EQ(log.contains("zero length IO"), c.length == 0);
   if (c.write && c.length > 0) {
      EXPECT_EQ(d.disk_bytes(kMiB, c.length), std::string(c.length, '\x5a'));
   }
}

INSTANTIATE_TEST_SUITE_P(
   Cases, Untapped,
   ::testing::Values(PassCase{"read", nullptr, false, 4096},
                     PassCase{"zero_length_write", nullptr, true, 0},
                     PassCase{"before_open_for_business", [](TestDisk &) {}, true, 4096},
                     PassCase{"no_op_mode",
                              [](TestDisk &d) {
                                 ASSERT_EQ(d.load(), 0);
                                 d.id->li_mode = LI_NOOP;
                              },
                              true, 4096},
                     PassCase{"detached",
                              [](TestDisk &d) {
                                 ASSERT_EQ(d.load(), 0);
                                 d.id->detach_called = 1;
                              },
                              true, 4096}),
   [](const ::testing::TestParamInfo<PassCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- write road

TEST_F(WriteTap, BitReachesTheSidecarThenTheWriteContinuesThenItEntersTheRing)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   filtertest::DaemonEnd daemon(d);
   d.set_state(LI_STATE_ACTIVE);
   const uint64_t off = 5 * kRegion + 4096;
   ASSERT_EQ(d.write(off, 4096, 0x61), VMIOF_SUCCESS);

   const long on_sidecar = line_of("DEBUG-152 DRL disk write to update DRL bits in sidecar succeeded");
   const long continued = line_of("DEBUG-127 svd_ndx 3: Completing DRL for IO");
   const long copied = line_of("DEBUG-122 svd_ndx 3: sending active IO to daemon");
   ASSERT_GE(on_sidecar, 0);
   ASSERT_GE(continued, 0);
   ASSERT_GE(copied, 0);
   EXPECT_LT(on_sidecar, continued);
   EXPECT_LT(continued, copied);

   const auto recs = records();
   ASSERT_EQ(recs.size(), 1u);
   EXPECT_EQ(recs[0].flags, ZU_IOMSG_IO | ZU_IOMSG_READY);
   EXPECT_EQ(recs[0].sector, off / 512);
   EXPECT_EQ(recs[0].data, std::string(4096, 'a'));
   EXPECT_EQ(d.disk_bytes(off, 4096), std::string(4096, 'a'));
   EXPECT_EQ(d.io_cnt(), 0u);
   EXPECT_EQ(d.tracked(), 0u);
   EXPECT_EQ(d.continued(), 1);
}

// A write whose regions the DRL cannot hold (the disk grew while open; the
// in-core DRL keeps its chunks) fails once, to the guest, and leaves nothing
// counted: later quiesce tasks still run and later writes pass.
class FirstPassFailure : public WriteTap, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FirstPassFailure, LeavesNothingCountedOrTracked)
{
   TestDisk d(dir(), 64 * kGiB);
   d.grow(128 * kGiB);
   d.set_state(GetParam());
   const size_t blocks = d.heap_blocks();
   EXPECT_EQ(d.write(64 * kGiB, 4096), 1);
   EXPECT_TRUE(log.contains("ASSERT end chunk (1) is bigger than number of chunks in the DRL (1)"));
   EXPECT_EQ(d.io_cnt(), 0u);
   EXPECT_EQ(d.tracked(), 0u);
   EXPECT_EQ(d.io_locked([](ZU_SVD_CONTEXT &s) { return zu_nolock_queue_cnt(&s.svd_insync_q); }), 0u);
   EXPECT_EQ(d.heap_blocks(), blocks);

   HeldTask t;
   t.released = true;
   zu_quiesce_svd(d.id, t.task(d));
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle(); }));
   EXPECT_EQ(t.runs.load(), 1);
   EXPECT_FALSE(d.quiesced());
   EXPECT_EQ(d.write(kMiB, 4096), VMIOF_SUCCESS);
   EXPECT_EQ(d.continued(), 1);
}

INSTANTIATE_TEST_SUITE_P(States, FirstPassFailure, ::testing::Values(LI_STATE_PAUSED, LI_STATE_SYNC),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                            return std::string(zu_li_state_to_str(i.param));
                         });

// ------------------------------------------------------------ whole-disk hold

TEST_F(WriteTap, WritesArrivingWhileQuiescedAreHeldThenGoOnInArrivalOrder)
{
   TestDisk d(dir(), 4 * kGiB);
   HeldTask t;
   zu_quiesce_svd(d.id, t.task(d));
   ASSERT_TRUE(eventually([&] { return t.runs.load() == 1; }));

   const std::vector<uint64_t> offs = {7 * kMiB, 2 * kMiB, 9 * kMiB, 4 * kMiB};
   std::vector<GuestWrite *> ws;
   for (uint64_t off : offs) {
      ws.push_back(&d.write_async(off, 4096));
   }
   EXPECT_EQ(d.results(), (std::vector<int>{4, 4, 4, 4}));
   EXPECT_EQ(d.io_cnt(), 0u);  // held writes are not counted
   EXPECT_EQ(zu_wait_io_cnt(d.svd), 4u);
   EXPECT_TRUE(update_offsets().empty());

   t.released = true;
   for (GuestWrite *w : ws) {
      ASSERT_TRUE(eventually([&] { return w->done.load() == 1; }));
      EXPECT_EQ(w->status.load(), VMIOF_SUCCESS);
   }
   EXPECT_EQ(update_offsets(), offs);
   EXPECT_FALSE(d.quiesced());
   EXPECT_EQ(d.continued(), 4);
   EXPECT_EQ(zu_wait_io_cnt(d.svd), 0u);
}

TEST_F(WriteTap, TasksWaitForPendingWritesThenRunInOrderOnOneTimer)
{
   TestDisk d(dir(), 4 * kGiB);
   zu_drl_chunk_t *chunk = &d.drl()->p_chunks[0];
   // Hold the write's flush job before it writes the bitmap.
   pthread_mutex_lock(&chunk->bitmap_mutex);
   GuestWrite &w = d.write_async(0, 4096);
   ASSERT_TRUE(eventually([&] { return d.chunk_flags(0) == ZU_DRL_CHUNK_FLUSHING; }));
   EXPECT_EQ(d.io_cnt(), 1u);

   std::vector<int> order;
   HeldTask a;
   HeldTask b;
   a.released = b.released = true;
   a.on_run = [&] { order.push_back(1); };
   b.on_run = [&] { order.push_back(2); };
   zu_quiesce_svd(d.id, a.task(d));
   zu_quiesce_svd(d.id, b.task(d));
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   EXPECT_TRUE(order.empty());
   EXPECT_EQ(count("setting up timer to execute quiesce_svd tasks"), 0u);

   pthread_mutex_unlock(&chunk->bitmap_mutex);
   ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }));
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle(); }));
   EXPECT_EQ(order, (std::vector<int>{1, 2}));
   EXPECT_EQ(count("INFO svd_ndx 3: pending IOs become zero !!!"), 1u);
   EXPECT_EQ(count("INFO svd_ndx 3: setting up timer to execute quiesce_svd tasks"), 1u);
   EXPECT_EQ(count("Execution of quiesce callback tasks completed"), 1u);
}

TEST_F(WriteTap, TaskAnsweringRetryStaysAtTheHeadWhileWritesStayHeld)
{
   TimerScale fast(100);  // the 1 s retry in 10 ms
   TestDisk d(dir(), 4 * kGiB);
   HeldTask t;
   t.released = true;
   t.answers = {ZU_TASK_RETRY, ZU_TASK_RETRY};
   HeldTask after;
   after.released = true;
   zu_quiesce_svd(d.id, t.task(d));
   zu_quiesce_svd(d.id, after.task(d));
   ASSERT_TRUE(eventually([&] { return t.runs.load() >= 1; }));
   GuestWrite &w = d.write_async(kMiB, 4096);

   ASSERT_TRUE(eventually([&] { return d.quiesce_idle(); }));
   EXPECT_EQ(t.runs.load(), 3);
   EXPECT_EQ(after.runs.load(), 1);
   ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }));
   EXPECT_EQ(d.results(), std::vector<int>{4});
   // The write went on only after the last task.
   EXPECT_LT(line_of("executed non pause state change task"), line_of("DEBUG-137"));
}

TEST_F(WriteTap, UnquiesceWithATaskQueuedLeavesTheDiskQuiesced)
{
   TestDisk d(dir(), 4 * kGiB);
   HeldTask t;
   zu_quiesce_svd(d.id, t.task(d));
   ASSERT_TRUE(eventually([&] { return t.runs.load() == 1; }));
   GuestWrite &w = d.write_async(kMiB, 4096);

   // An unquiesce that comes while a task is still queued (a runner that
   // found the queue empty just before a new request) releases nothing.
   EXPECT_EQ(zu_unquiesce_svd(d.svd), 0);
   EXPECT_TRUE(d.quiesced());
   EXPECT_EQ(zu_wait_io_cnt(d.svd), 1u);
   EXPECT_EQ(d.io_cnt(), 0u);
   EXPECT_EQ(count("DEBUG-137"), 0u);

   t.released = true;
   ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }));
   EXPECT_FALSE(d.quiesced());
}

TEST_F(WriteTap, FullSyncStepLetsHeldWritesGoAndKeepsTheNextTaskBack)
{
   TimerScale fast(100);
   TestDisk d(dir(), 4 * kGiB);
   HeldTask step;
   HeldTask next;
   next.released = true;
   bool quiesced_when_next_ran = false;
   next.on_run = [&] { quiesced_when_next_ran = d.quiesced(); };
   zu_quiesce_svd(d.id, step.task(d, ZU_TASK_FULL_SYNC));
   zu_quiesce_svd(d.id, next.task(d));
   ASSERT_TRUE(eventually([&] { return step.runs.load() == 1; }));
   GuestWrite &w = d.write_async(kMiB, 4096);
   step.released = true;

   ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }));
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle(); }));
   EXPECT_EQ(next.runs.load(), 1);
   EXPECT_TRUE(quiesced_when_next_ran);
   // The held write went on between the two, while the disk stayed quiesced.
   EXPECT_LT(line_of("executed full sync task"), line_of("DEBUG-137"));
   EXPECT_LT(line_of("DEBUG-137"), line_of("executed non pause state change task"));
   EXPECT_EQ(count("SVD unquiesce start"), 1u);
}

// The writes a full-sync step lets go are below the filter when the worker
// comes back: the next task (a map switch, a state change) waits until the
// last of them has completed.
TEST_F(WriteTap, TaskAfterAFullSyncStepWaitsForTheWritesItLetGo)
{
   TimerScale fast(100);
   TestDisk d(dir(), 4 * kGiB);
   HeldTask step;
   HeldTask next;
   next.released = true;
   zu_quiesce_svd(d.id, step.task(d, ZU_TASK_FULL_SYNC));
   zu_quiesce_svd(d.id, next.task(d));
   ASSERT_TRUE(eventually([&] { return step.runs.load() == 1; }));
   GuestWrite &w = d.write_async(kMiB, 4096);
   // Once let go, the write stays below the filter: its flush job waits for
   // the chunk's bitmap.
   zu_drl_chunk_t *chunk = &d.drl()->p_chunks[0];
   pthread_mutex_lock(&chunk->bitmap_mutex);
   step.released = true;

   // The worker's next pass finds the write pending and runs nothing.
   const bool came_back = eventually([&] {
      return count("inflight active IOs count not zero pending IOs = 1, pending tasks = 1") > 0 ||
             next.runs.load() != 0;
   });
   const int ran_early = next.runs.load();
   const int done_early = w.done.load();
   pthread_mutex_unlock(&chunk->bitmap_mutex);
   ASSERT_TRUE(came_back);
   EXPECT_EQ(ran_early, 0) << "the next task ran with a write below the filter";
   EXPECT_EQ(done_early, 0);

   ASSERT_TRUE(eventually([&] { return w.done.load() == 1 && d.quiesce_idle(); }));
   EXPECT_EQ(w.status.load(), VMIOF_SUCCESS);
   EXPECT_EQ(next.runs.load(), 1);
   EXPECT_LT(line_of("pending IOs become zero"), line_of("executed non pause state change task"));
}

// Replication trouble never fails a guest write: a held write whose dirty
// regions the DRL refuses on its second pass goes on to the disk, and the
// disk is asked into no-op mode, since its maps no longer cover every write.
TEST_F(WriteTap, HeldWriteThatTheDrlRefusesOnItsSecondPassGoesOnAndAsksForNoopMode)
{
   TestDisk d(dir(), 64 * kGiB);
   d.grow(128 * kGiB);
   HeldTask t;
   zu_quiesce_svd(d.id, t.task(d));
   ASSERT_TRUE(eventually([&] { return t.runs.load() == 1; }));
   GuestWrite &w = d.write_async(64 * kGiB, 4096, 0x77);
   EXPECT_EQ(d.results(), std::vector<int>{4});
   EXPECT_FALSE(noop_requested());
   t.released = true;
   ASSERT_TRUE(eventually([&] { return w.done.load() == 1; }));
   EXPECT_EQ(w.status.load(), VMIOF_SUCCESS);
   EXPECT_TRUE(d.disk_bytes(64 * kGiB, 4096) == std::string(4096, '\x77')) << "not on the disk";
   EXPECT_TRUE(noop_requested());
   EXPECT_EQ(d.io_cnt(), 0u);
   EXPECT_EQ(d.tracked(), 0u);
   EXPECT_EQ(d.continued(), 1);
}

// ---------------------------------------- a timer or work item that fails

// One failed timer or work-queue call of the quiesce must not hold guest
// writes for ever: the disk goes to no-op mode (its request queues a pause
// behind the stuck task), the quiesce is armed again, the tasks run and the
// held writes go on.
struct StuckCase {
   const char *name;
   // Queue t so that the call named in the case fails, leaving t queued and
   // not running.
   std::function<void(TestDisk &, HeldTask &)> fail;
   int runs;  // of t, in the end
};

void PrintTo(const StuckCase &c, std::ostream *os)
{
   *os << c.name;
}

class QuiesceCallFailure : public WriteTap, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(QuiesceCallFailure, HeldWritesGoOnAndTheDiskEndsInNoopMode)
{
   const StuckCase &c = GetParam();
   TimerScale fast(100);  // the no-op timer's second in 10 ms
   TestDisk d(dir(), 4 * kGiB);
   // A write held until the next unquiesce from the start (the test hook
   // holds the first write tested), so that nothing but the end of the
   // quiesce lets it go.
   touch(ZU_HOOK_WAITQ);
   zu_tap_hook_count.store(0);
   GuestWrite &held = d.write_async(8 * kMiB, 4096, 0x68);
   ASSERT_EQ(d.results(), std::vector<int>{4});
   HeldTask t;
   c.fail(d, t);
   ASSERT_TRUE(eventually([&] { return log.contains("failed to setup timer to execute quiesce_svd tasks"); }));
   vmiofHostFaultClear();

   ASSERT_TRUE(eventually([&] { return held.done.load() == 1; })) << "the held write never went on";
   EXPECT_EQ(held.status.load(), VMIOF_SUCCESS);
   EXPECT_TRUE(d.disk_bytes(8 * kMiB, 4096) == std::string(4096, '\x68'));
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle() && log.contains("zu_li_mode_noop_timer return"); }));
   EXPECT_EQ(t.runs.load(), c.runs);
   EXPECT_EQ(zu_li_mode(d.id), static_cast<uint32_t>(LI_NOOP));
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_PAUSED));
   EXPECT_EQ(d.pause_type(), static_cast<uint32_t>(PAUSE_EVENT));
}

// clang-format off
const StuckCase kStuckCases[] = {
   {"request_arms_no_timer", [](TestDisk &d, HeldTask &t) {
       t.released = true;
       vmiofHostFaultSet("VMIOF_TimerAdd", 0, 1, VMIOF_NO_MEMORY);
       zu_quiesce_svd(d.id, t.task(d));
    }, 1},
   {"timer_queues_no_worker", [](TestDisk &d, HeldTask &t) {
       t.released = true;
       vmiofHostFaultSet("VMIOF_WorkQueue", 0, 1, VMIOF_NO_MEMORY);
       zu_quiesce_svd(d.id, t.task(d));
    }, 1},
   {"last_completion_arms_no_timer", [](TestDisk &d, HeldTask &t) {
       t.released = true;
       FlushHeldWrite w(d, 0);
       zu_quiesce_svd(d.id, t.task(d));
       vmiofHostFaultSet("VMIOF_TimerAdd", 0, 1, VMIOF_NO_MEMORY);
       w.finish();
       ASSERT_TRUE(eventually([&] { return w.w->done.load() == 1; }));
    }, 1},
   {"retry_arms_no_timer", [](TestDisk &d, HeldTask &t) {
       t.answers = {ZU_TASK_RETRY};
       zu_quiesce_svd(d.id, t.task(d));
       ASSERT_TRUE(eventually([&] { return t.runs.load() == 1; }));
       vmiofHostFaultSet("VMIOF_TimerAdd", 0, 1, VMIOF_NO_MEMORY);
       t.released = true;
    }, 2},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, QuiesceCallFailure, ::testing::ValuesIn(kStuckCases),
                         [](const ::testing::TestParamInfo<StuckCase> &i) { return std::string(i.param.name); });

// A disk already on its way to no-op mode asks for nothing more when its
// quiesce timer then fails: each tick of the no-op timer arms the quiesce
// again until its tasks have run and no write is held.  The pending write is
// held below the filter, past its flush: the first tick marks the sync map
// under each map chunk's mutex, which a flush holds.
TEST_F(WriteTap, NoopTicksArmTheQuiesceOfADrainingDiskAgain)
{
   TimerScale fast(100);
   TestDisk d(dir(), 4 * kGiB);
   HeldTask t;
   t.released = true;
   HeldWrites below(d.disk);
   d.write_async(0, 4096);
   ASSERT_TRUE(below.wait_held());
   zu_quiesce_svd(d.id, t.task(d));
   GuestWrite &held = d.write_async(8 * kMiB, 4096);
   ZU_REQUEST_NOOP(d.id);
   // The first tick stops tracking and queues the pause behind t.
   ASSERT_TRUE(eventually([&] { return log.contains("waiting for pending IOs to finish, io_cnt 2"); }));
   ASSERT_EQ(d.tasks(), 2u);
   vmiofHostFaultSet("VMIOF_TimerAdd", 0, 1, VMIOF_NO_MEMORY);
   below.release();
   ASSERT_TRUE(eventually([&] { return log.contains("failed to setup timer to execute quiesce_svd tasks"); }));

   ASSERT_TRUE(eventually([&] { return held.done.load() == 1; })) << "the held write never went on";
   EXPECT_EQ(held.status.load(), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle() && log.contains("zu_li_mode_noop_timer return"); }));
   EXPECT_EQ(t.runs.load(), 1);
   EXPECT_EQ(d.pause_type(), static_cast<uint32_t>(PAUSE_EVENT));
}

// A close drains the quiesce: it takes the quiesce timer out and removes it,
// which waits for a call of it already started.  A task queued meanwhile
// arms a new timer, whose call starts too; the old call, once it has
// svd_io_mutex, finds the new handle.  The removal of that one must wait for
// its call without the mutex held, or the two calls wait for each other and
// the close for both.  The stand-in holds the quiesce timer's calls at their
// start, so that the calls meet in this order every time.
TEST_F(WriteTap, ACloseDrainingTheQuiesceWhileATaskArmsItsTimerNeverDeadlocksTheTimers)
{
   std::deque<HeldTask> tasks(2);  // outlive the disk, whatever runs late
   TestDisk d(dir(), 4 * kGiB);
   tasks[0].released = tasks[1].released = true;
   vmiofHostTimerHold(zu_svd_quiesce_timer, 1);
   struct Unhold {
      ~Unhold() { vmiofHostTimerHold(zu_svd_quiesce_timer, 0); }
   } unhold;
   auto armed = [&] { return d.io_locked([](ZU_SVD_CONTEXT &s) { return s.quiesce_timer; }); };
   // Threads that wait for each other for good cannot be joined, nor can the
   // disk be closed: the test binary ends here, the failure printed.
   auto stuck = [](const char *what) {
      ADD_FAILURE() << what;
      fflush(stdout);
      std::_Exit(1);
   };

   zu_quiesce_svd(d.id, tasks[0].task(d));
   VMIOF_TimerHandle first = armed();
   ASSERT_NE(first, nullptr);
   ASSERT_TRUE(eventually([&] { return vmiofHostTimerCallHeld(first) == 1; }));

   std::atomic<bool> closed{false};
   std::thread closer([&] {
      zu_quiesce_close_signal(d.id);
      zu_quiesce_close_drain(d.id);
      closed.store(true);
   });
   // The close has taken the first timer out and waits for its call.
   if (!eventually([&] { return vmiofHostTimerCallHeld(first) == 2; })) {
      stuck("the close never came to remove the first timer");
   }
   zu_quiesce_svd(d.id, tasks[1].task(d));
   VMIOF_TimerHandle second = armed();
   if (second == nullptr || second == first ||
       !eventually([&] { return vmiofHostTimerCallHeld(second) == 1; })) {
      stuck("the task queued behind the close armed no timer of its own that came to be called");
   }
   // The first call finds the second timer and removes it, which waits for
   // the second call; only then does that call go on, to svd_io_mutex.
   vmiofHostTimerCallGo(first);
   if (!eventually([&] { return vmiofHostTimerCallHeld(second) == 2; })) {
      stuck("the first call never came to remove the second timer");
   }
   vmiofHostTimerCallGo(second);
   if (!eventually([&] { return closed.load(); })) {
      stuck("the two timer calls wait for each other, and the close for them");
   }
   closer.join();
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle(); }));
   EXPECT_EQ(tasks[0].runs.load(), 1);
   EXPECT_EQ(tasks[1].runs.load(), 1);
}

TEST_F(WriteTap, WaitqHookHoldsTheFirstTestedWriteUntilTheNextUnquiesce)
{
   TestDisk d(dir(), 4 * kGiB);
   touch(ZU_HOOK_WAITQ);
   zu_tap_hook_count.store(0);
   GuestWrite &first = d.write_async(kMiB, 4096);
   EXPECT_EQ(d.results(), std::vector<int>{4});
   EXPECT_FALSE(d.quiesced());
   EXPECT_EQ(d.write(2 * kMiB, 4096), VMIOF_SUCCESS);  // counter 1: not held
   EXPECT_EQ(first.done.load(), 0);

   HeldTask t;
   t.released = true;
   zu_quiesce_svd(d.id, t.task(d));
   ASSERT_TRUE(eventually([&] { return first.done.load() == 1; }));
   EXPECT_EQ(first.status.load(), VMIOF_SUCCESS);
}

// ------------------------------------------------------------ region hold

TEST(RegionOverlap, UsesWholeSectors)
{
   zu_io_ctx_t c = {};
   c.start_sector = 8;
   c.end_sector = 15;
   const struct {
      uint64_t off, len;
      int overlaps;
   } cases[] = {{4096, 512, 1}, {8192, 512, 0}, {0, 4096, 0}, {0, 4097, 1}, {8191, 1, 1}, {4095, 1, 0}, {4096, 0, 0}};
   for (const auto &k : cases) {
      EXPECT_EQ(zu_plat_is_io_accessing_region(&c, k.off, k.len), k.overlaps) << k.off << "+" << k.len;
   }
}

TEST_F(WriteTap, RegionHoldKeepsOverlappingSyncWritesBackAndLetsOthersPass)
{
   TestDisk d(dir(), 4 * kGiB);
   d.set_state(LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL);
   HeldTask read;
   read.released = true;
   EXPECT_EQ(zu_quiesce_svd_region(d.svd, 4 * kMiB, kMiB, read.task(d), d.heap), 0);
   EXPECT_EQ(read.runs.load(), 1);  // nothing in sync overlapped: at once

   GuestWrite &inside = d.write_async(5 * kMiB - 512, 4096);  // its first sector is the region's last
   EXPECT_EQ(d.write(5 * kMiB, 4096), VMIOF_SUCCESS);         // beside it
   ASSERT_EQ(d.results().size(), 2u);
   EXPECT_EQ(d.results()[0], 4);
   EXPECT_EQ(inside.done.load(), 0);
   EXPECT_EQ(zu_wait_io_cnt(d.svd), 1u);
   EXPECT_EQ(d.io_cnt(), 1u);  // counted while held for the region

   zu_unquiesce_svd_region(d.svd);
   ASSERT_TRUE(eventually([&] { return inside.done.load() == 1; }));
   EXPECT_EQ(inside.status.load(), VMIOF_SUCCESS);
   EXPECT_EQ(d.io_cnt(), 0u);
   EXPECT_EQ(d.io_locked([](ZU_SVD_CONTEXT &s) { return zu_nolock_queue_cnt(&s.svd_insync_q); }), 0u);
}

TEST_F(WriteTap, RegionTaskWaitsForEarlierOverlappingSyncWrites)
{
   TestDisk d(dir(), 4 * kGiB);
   d.set_state(LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL);
   zu_drl_chunk_t *chunk = &d.drl()->p_chunks[0];
   pthread_mutex_lock(&chunk->bitmap_mutex);
   GuestWrite &early = d.write_async(4 * kMiB, 4096);
   ASSERT_TRUE(eventually([&] { return d.chunk_flags(0) == ZU_DRL_CHUNK_FLUSHING; }));

   HeldTask read;
   read.released = true;
   EXPECT_EQ(zu_quiesce_svd_region(d.svd, 4 * kMiB, kMiB, read.task(d), d.heap), 0);
   EXPECT_EQ(read.runs.load(), 0);
   EXPECT_EQ(zu_get_svd_n_writers(d.svd), 1u);

   pthread_mutex_unlock(&chunk->bitmap_mutex);
   ASSERT_TRUE(eventually([&] { return early.done.load() == 1; }));
   ASSERT_TRUE(eventually([&] { return read.runs.load() == 1; }));
   EXPECT_EQ(zu_get_svd_n_writers(d.svd), 0u);
   EXPECT_TRUE(log.contains("DEBUG-119 inflight_writers 0"));
   zu_unquiesce_svd_region(d.svd);
}

TEST_F(WriteTap, SecondRegionHoldAndUnmatchedReleaseAreRefused)
{
   TestDisk d(dir(), 4 * kGiB);
   d.set_state(LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL);
   zu_unquiesce_svd_region(d.svd);
   EXPECT_EQ(count("ERR ASSERT"), 1u);
   HeldTask a;
   HeldTask b;
   a.released = b.released = true;
   ASSERT_EQ(zu_quiesce_svd_region(d.svd, 0, kMiB, a.task(d), d.heap), 0);
   zu_task_t *second = b.task(d);
   EXPECT_EQ(zu_quiesce_svd_region(d.svd, kMiB, kMiB, second, d.heap), -1);
   EXPECT_EQ(count("ERR ASSERT"), 2u);
   EXPECT_EQ(b.runs.load(), 0);
   VMIOF_HeapFree(d.heap, second);  // still the caller's
   zu_unquiesce_svd_region(d.svd);
   EXPECT_EQ(count("ERR ASSERT"), 2u);
}

} // namespace
