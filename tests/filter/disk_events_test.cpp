// The disk events through the filter's operation table on real disks of the
// framework stand-in, in a process taken for a VM's: snapshots and VM
// migrations with their pause, progress and completion; collapse, clone and
// deleted blocks; grow of a live disk and of one in whole-disk no-op mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filter/dbdrl/drl.h"
#include "filter/disk_events.h"
#include "filter/flow/quiesce.h"
#include "filter/open_queries.h"
#include "tests/filter/filter_disk.h"
#include "tests/filter/quiesce_blocker.h"
#include "tests/support/guest_io.h"

namespace filtertest {
namespace {

using zutest::eventually;

constexpr std::chrono::milliseconds kLong(30000);

// What the host's progress and completion functions were told.
struct HostCalls {
   std::mutex mu;
   std::vector<uint32_t> pcts;
   int completions = 0;
   VMIOF_Status status = -1;

   static HostCalls &get()
   {
      static HostCalls calls;
      return calls;
   }
   static void progress(VMIOF_DiskHandle, uint32_t pct)
   {
      std::lock_guard<std::mutex> lock(get().mu);
      get().pcts.push_back(pct);
   }
   static void completion(VMIOF_DiskHandle, VMIOF_Status st)
   {
      std::lock_guard<std::mutex> lock(get().mu);
      get().completions++;
      get().status = st;
   }
   void reset()
   {
      std::lock_guard<std::mutex> lock(mu);
      pcts.clear();
      completions = 0;
      status = -1;
   }
   int completed()
   {
      std::lock_guard<std::mutex> lock(mu);
      return completions;
   }
   std::vector<uint32_t> reported()
   {
      std::lock_guard<std::mutex> lock(mu);
      return pcts;
   }
};

using Write = zutest::GuestIo;

class DiskEvents : public FilterDiskTest {
protected:
   DiskEvents()
   {
      zu_set_open_proc_name("vmx");
      HostCalls::get().reset();
   }
   ~DiskEvents() override
   {
      for (Blocker &b : blockers_) {
         b.released = true;
      }
      for (Write &w : writes_) {
         EXPECT_TRUE(eventually([&] { return w.done.load() == 1; }, kLong));
      }
      zu_set_open_proc_name(nullptr);
   }

   // A disk opened for business (its log loaded), paused: no daemon runs.
   VMIOF_DiskHandle business_disk(const std::string &name = "disk.vmdk", uint64_t capacity = kGiB)
   {
      VMIOF_DiskHandle d = open_disk(name, capacity);
      vmiofHostOpUnstun(d);
      EXPECT_NE(zu_svd_drl(zu_disk_instance(d)->p_svd_ctxt), nullptr);
      return d;
   }

   // Writes held behind a quiesce task until the returned blocker is
   // released.
   Blocker &hold_writes(VMIOF_DiskHandle d, int n)
   {
      zu_instance_id_t *p_id = zu_disk_instance(d);
      Blocker &b = blockers_.emplace_back();
      b.queue(p_id);
      EXPECT_TRUE(eventually([&] { return b.runs.load() == 1; }, kLong));
      for (int i = 0; i < n; i++) {
         write_async(d, static_cast<uint64_t>(i) * kMiB);
      }
      EXPECT_TRUE(eventually([&] { return held(d) == static_cast<uint64_t>(n); }, kLong));
      return b;
   }

   Write &write_async(VMIOF_DiskHandle d, uint64_t offset)
   {
      Write &w = writes_.emplace_back();
      EXPECT_EQ(w.start(d, offset, 0x42), VMIOF_SUCCESS);
      return w;
   }

   static uint64_t held(VMIOF_DiskHandle d) { return zu_wait_io_cnt(zu_disk_instance(d)->p_svd_ctxt); }

   // Whether every write of the test has completed to the guest.
   bool writes_done()
   {
      for (Write &w : writes_) {
         if (w.done.load() == 0) {
            return false;
         }
      }
      return true;
   }

   // Whether the snapshot's (or the migration's) progress timer runs.
   static bool progress_timer(VMIOF_DiskHandle d, bool snapshot = true)
   {
      zu_instance_id_t *p_id = zu_disk_instance(d);
      zu_event_progress_t *p = snapshot ? &p_id->snap_progress : &p_id->migr_progress;
      pthread_mutex_lock(&p->mutex);
      const bool armed = p->timer_handle != nullptr;
      pthread_mutex_unlock(&p->mutex);
      return armed;
   }

   static bool paused_for_event(VMIOF_DiskHandle d)
   {
      ZU_SVD_CONTEXT *svd = zu_disk_instance(d)->p_svd_ctxt;
      pthread_mutex_lock(&svd->li_state_mutex);
      const bool r = svd->li_state == LI_STATE_PAUSED && svd->pause_type == PAUSE_EVENT;
      pthread_mutex_unlock(&svd->li_state_mutex);
      return r;
   }

   static VMIOF_Status snapshot(VMIOF_DiskHandle d, uint32_t phase, bool with_completion = true)
   {
      VMIOF_DiskSnapshotInfo info = {};
      info.phase = phase;
      info.progressFunc = HostCalls::progress;
      info.completionFunc = with_completion ? HostCalls::completion : nullptr;
      return vmiofHostOpSnapshot(d, &info);
   }

   static VMIOF_Status migration(VMIOF_DiskHandle d, uint32_t phase, uint32_t kind = VMIOF_MIGRATION_VM)
   {
      VMIOF_VmMigrationInfo info = {};
      info.phase = phase;
      info.kind = kind;
      info.progressFunc = HostCalls::progress;
      info.completionFunc = HostCalls::completion;
      return vmiofHostOpVmMigration(d, &info);
   }

   static VMIOF_Status grow(VMIOF_DiskHandle d, uint64_t capacity)
   {
      const VMIOF_DiskGrowInfo info = {capacity, nullptr};
      return vmiofHostOpGrow(d, &info);
   }

   static uint64_t sidecar_size(VMIOF_DiskHandle d, int key) { return file_size(sidecar_path(d, key)); }

   size_t count(const std::string &needle) const { return log.matching(needle).size(); }

   HostCalls &calls = HostCalls::get();

private:
   std::deque<Blocker> blockers_;
   std::deque<Write> writes_;
};

// ------------------------------------------------------------------ progress

struct ProgressStep {
   uint64_t pending;      // writes held at this tick
   int32_t reported;      // percentage reported
   int64_t base_after;    // pending_at_start afterwards
};

TEST(EventProgress, NeverFallsAndRebasesWhenMoreWritesWaitThanAtTheStart)
{
   struct Row {
      const char *name;
      int64_t start;
      std::vector<ProgressStep> steps;
   };
   const Row rows[] = {
      {"drains", 40, {{10, 75, 40}, {60, 75, 240}, {30, 87, 240}, {0, 100, 240}, {5, 100, 240}}},
      {"nothing_pending_at_start", 0, {{0, 100, 0}, {3, 100, 0}}},
      {"more_at_once", 10, {{20, 0, 20}, {10, 50, 20}, {0, 100, 20}}},
      {"truncates", 3, {{2, 33, 3}, {1, 66, 3}}},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      int64_t base = row.start;
      int32_t last = 0;
      for (const ProgressStep &s : row.steps) {
         last = zu_event_progress_pct(&base, last, s.pending);
         EXPECT_EQ(last, s.reported) << "pending " << s.pending;
         EXPECT_EQ(base, s.base_after) << "pending " << s.pending;
      }
   }
}

// ------------------------------------------------------------------ snapshots

TEST_F(DiskEvents, PrepareWithACompletionAnswers4AndCompletesOnceTheHeldWritesAreGone)
{
   VMIOF_DiskHandle d = business_disk();
   Blocker &b = hold_writes(d, 3);

   EXPECT_EQ(snapshot(d, VMIOF_SNAPSHOT_PREPARE), VMIOF_ASYNC);
   EXPECT_EQ(header(d).event, SNAPSHOT);
   EXPECT_TRUE(log.contains("INFO Timer to report snap progress started"));
   EXPECT_TRUE(log.contains("pendingIOs 3"));
   EXPECT_TRUE(progress_timer(d));
   EXPECT_EQ(calls.completed(), 0);  // writes held: not before the blocker goes

   b.released = true;
   ASSERT_TRUE(eventually([&] { return calls.completed() == 1; }, kLong));
   EXPECT_EQ(calls.status, VMIOF_SUCCESS);
   EXPECT_TRUE(paused_for_event(d));
   EXPECT_EQ(held(d), 0u);
   EXPECT_TRUE(log.contains("event progress timer done."));
   EXPECT_FALSE(progress_timer(d));  // the timer removed itself
   const std::vector<uint32_t> pcts = calls.reported();
   ASSERT_FALSE(pcts.empty());
   EXPECT_EQ(pcts.back(), 100u);
   for (size_t i = 1; i < pcts.size(); i++) {
      EXPECT_LE(pcts[i - 1], pcts[i]);
   }

   EXPECT_EQ(snapshot(d, VMIOF_SNAPSHOT_NOTIFY), VMIOF_SUCCESS);
   EXPECT_EQ(header(d).event, ZU_EVENT_NONE);
   EXPECT_TRUE(log.contains("snapshot created"));
   EXPECT_EQ(calls.completed(), 1);
   EXPECT_TRUE(paused_for_event(d));  // until an unstun opens the LI again
}

TEST_F(DiskEvents, PrepareWithoutACompletionReportsHeldWritesAsFailureYetRecordsTheEvent)
{
   VMIOF_DiskHandle d = business_disk();
   Blocker &b = hold_writes(d, 2);
   EXPECT_EQ(snapshot(d, VMIOF_SNAPSHOT_PREPARE, false), VMIOF_FAILURE);
   EXPECT_TRUE(log.contains("completionFunc=NULL and pendingIOs=2, disk_snapshot returning FAILURE"));
   EXPECT_EQ(header(d).event, SNAPSHOT);
   EXPECT_FALSE(progress_timer(d));
   b.released = true;
   // Paused first, then the held writes go on, to their completion.
   EXPECT_TRUE(eventually([&] { return paused_for_event(d) && writes_done(); }, kLong));

   // Nothing held: success at once.
   EXPECT_EQ(snapshot(d, VMIOF_SNAPSHOT_PREPARE, false), VMIOF_SUCCESS);
   EXPECT_TRUE(log.contains("completionFunc=NULL and pendingIOs=0, disk_snapshot returning SUCCESS"));
   EXPECT_EQ(calls.completed(), 0);
}

TEST_F(DiskEvents, FailCancelsTheTimerAndTheEventWithoutACompletion)
{
   VMIOF_DiskHandle d = business_disk();
   Blocker &b = hold_writes(d, 1);
   ASSERT_EQ(snapshot(d, VMIOF_SNAPSHOT_PREPARE), VMIOF_ASYNC);
   ASSERT_TRUE(progress_timer(d));

   EXPECT_EQ(snapshot(d, VMIOF_SNAPSHOT_FAIL), VMIOF_SUCCESS);
   EXPECT_TRUE(log.contains("ERR Event ==> Snapshot failure event, cancelling timer"));
   EXPECT_FALSE(progress_timer(d));
   EXPECT_EQ(header(d).event, ZU_EVENT_NONE);
   b.released = true;
   ASSERT_TRUE(eventually([&] { return paused_for_event(d) && writes_done(); }, kLong));
   EXPECT_EQ(calls.completed(), 0);  // no timer is left to call it
}

// A progress timer whose call is running when FAIL cancels it: the call
// takes the progress mutex, so FAIL must not hold it while the removal waits.
TEST_F(DiskEvents, FailRemovesTheProgressTimerWithItsMutexReleased)
{
   struct Tick {
      static void run(void *data)
      {
         auto *t = static_cast<Tick *>(data);
         t->started.store(true);
         usleep(100000);  // FAIL reaches the removal meanwhile
         pthread_mutex_lock(&t->progress->mutex);
         t->ticks++;
         pthread_mutex_unlock(&t->progress->mutex);
      }
      zu_event_progress_t *progress;
      std::atomic<bool> started{false};
      int ticks = 0;
   };
   for (bool snap : {true, false}) {
      SCOPED_TRACE(snap);
      VMIOF_DiskHandle d = business_disk(next_name());
      zu_instance_id_t *p_id = zu_disk_instance(d);
      Tick tick;
      tick.progress = snap ? &p_id->snap_progress : &p_id->migr_progress;
      pthread_mutex_lock(&tick.progress->mutex);
      ASSERT_EQ(VMIOF_TimerAdd(1000, Tick::run, &tick, &tick.progress->timer_handle), 0);
      pthread_mutex_unlock(&tick.progress->mutex);
      ASSERT_TRUE(eventually([&] { return tick.started.load(); }, kLong));
      // Hangs if the removal waits with the mutex held.
      EXPECT_EQ(snap ? snapshot(d, VMIOF_SNAPSHOT_FAIL) : migration(d, VMIOF_MIGRATION_FAIL), VMIOF_SUCCESS);
      EXPECT_FALSE(progress_timer(d, snap));
      EXPECT_GE(tick.ticks, 1);
   }
}

TEST_F(DiskEvents, SnapshotHeaderWriteFailureIsTheHostsAnswerAndLeavesNoTimer)
{
   VMIOF_DiskHandle d = business_disk();
   ASSERT_EQ(vmiofHostFaultSetDisk("VMIOF_DiskSidecarWrite", d, 0, 1, 28), 0);
   EXPECT_EQ(snapshot(d, VMIOF_SNAPSHOT_PREPARE), 28);
   EXPECT_TRUE(log.contains("updating config sidecar event failed (28)"));
   EXPECT_FALSE(progress_timer(d));
   EXPECT_EQ(header(d).event, ZU_EVENT_NONE);
   EXPECT_EQ(calls.completed(), 0);
}

// ----------------------------------------------------------------- migrations

TEST_F(DiskEvents, MigrationPrepareCompletesAndFailClearsTheEvent)
{
   struct Row {
      uint32_t kind;
      const char *line;
   };
   for (const Row &row : {Row{VMIOF_MIGRATION_VM, "Event ==> Inside xMigration, phase = PREPARE"},
                          Row{VMIOF_MIGRATION_STORAGE, "Event ==> Inside sMigration Only, phase = PREPARE"}}) {
      SCOPED_TRACE(row.kind);
      calls.reset();
      VMIOF_DiskHandle d = business_disk(next_name());
      EXPECT_EQ(migration(d, VMIOF_MIGRATION_PREPARE, row.kind), VMIOF_ASYNC);
      EXPECT_TRUE(log.contains(row.line));
      EXPECT_EQ(header(d).event, MIGRATE);
      ASSERT_TRUE(eventually([&] { return calls.completed() == 1; }, kLong));
      EXPECT_EQ(calls.status, VMIOF_SUCCESS);
      EXPECT_FALSE(progress_timer(d, false));

      EXPECT_EQ(migration(d, VMIOF_MIGRATION_FAIL, row.kind), VMIOF_SUCCESS);
      EXPECT_EQ(header(d).event, ZU_EVENT_NONE);
      EXPECT_EQ(calls.completed(), 1);
   }
}

// FAIL takes the progress timer out while a tick of it has started and not
// yet looked at the record, and waits for that tick; a PREPARE meanwhile arms
// a new timer, whose tick starts too.  The stale tick must return at once:
// taking the new timer for its own, it would remove it under its locks,
// which waits for the new tick, itself waiting for those locks, and the FAIL
// for both.  The stand-in holds the ticks at their start, so that they meet
// in this order every time.
TEST_F(DiskEvents, ATickOfATimerBeingRemovedLeavesTheTimerOfTheNextPrepare)
{
   vmiofHostTimerHold(zu_event_progress_timer_cb, 1);
   struct Unhold {
      ~Unhold() { vmiofHostTimerHold(zu_event_progress_timer_cb, 0); }
   } unhold;
   // Calls that wait for each other for good cannot be joined, nor can the
   // disk be closed: the test binary ends here, the failure printed.
   auto stuck = [this](const char *what) {
      ADD_FAILURE() << what;
      std::error_code ec;
      std::filesystem::remove_all(root.path(), ec);
      fflush(stdout);
      _exit(1);
   };
   for (bool snap : {true, false}) {
      SCOPED_TRACE(snap ? "snapshot" : "migration");
      calls.reset();
      // Paused for an event already: the first tick of a PREPARE completes it.
      VMIOF_DiskHandle d = business_disk(next_name());
      ASSERT_EQ(snapshot(d, VMIOF_SNAPSHOT_PREPARE, false), VMIOF_SUCCESS);
      ASSERT_TRUE(eventually([&] { return paused_for_event(d); }, kLong));
      zu_instance_id_t *p_id = zu_disk_instance(d);
      zu_event_progress_t *progress = snap ? &p_id->snap_progress : &p_id->migr_progress;
      auto armed = [progress] {
         pthread_mutex_lock(&progress->mutex);
         VMIOF_TimerHandle t = progress->timer_handle;
         pthread_mutex_unlock(&progress->mutex);
         return t;
      };
      auto prepare = [&] {
         return snap ? snapshot(d, VMIOF_SNAPSHOT_PREPARE) : migration(d, VMIOF_MIGRATION_PREPARE);
      };

      ASSERT_EQ(prepare(), VMIOF_ASYNC);
      VMIOF_TimerHandle first = armed();
      ASSERT_NE(first, nullptr);
      ASSERT_TRUE(eventually([&] { return vmiofHostTimerCallHeld(first) == 1; }, kLong));
      std::atomic<bool> failed{false};
      std::thread fail([&] {
         EXPECT_EQ(snap ? snapshot(d, VMIOF_SNAPSHOT_FAIL) : migration(d, VMIOF_MIGRATION_FAIL), VMIOF_SUCCESS);
         failed.store(true);
      });
      if (!eventually([&] { return vmiofHostTimerCallHeld(first) == 2; }, kLong)) {
         stuck("FAIL never came to remove the first timer");
      }
      if (prepare() != VMIOF_ASYNC) {
         stuck("the second PREPARE was refused");
      }
      VMIOF_TimerHandle second = armed();
      if (second == nullptr || second == first ||
          !eventually([&] { return vmiofHostTimerCallHeld(second) == 1; }, kLong)) {
         stuck("the second PREPARE armed no timer of its own that came to be called");
      }
      // The stale tick goes on first: it returns, and FAIL with it, or it
      // takes the second timer and waits for the second tick.
      vmiofHostTimerCallGo(first);
      const bool stale_took_it = !eventually(
         [&] { return failed.load() || vmiofHostTimerCallHeld(second) == 2; }, kLong) ||
         !failed.load();
      vmiofHostTimerCallGo(second);
      if (!eventually([&] { return failed.load(); }, kLong)) {
         stuck("the tick of the removed timer took the next PREPARE's timer: the ticks wait for each other, "
               "and FAIL for them");
      }
      fail.join();
      EXPECT_FALSE(stale_took_it);
      // The second event completes through its own timer, once.
      ASSERT_TRUE(eventually([&] { return calls.completed() == 1; }, kLong));
      EXPECT_TRUE(eventually([&] { return armed() == nullptr; }, kLong));
      EXPECT_EQ(calls.status, VMIOF_SUCCESS);
      EXPECT_EQ(calls.completed(), 1);
   }
}

// ------------------------------------- FAIL and close while the host is called

// The host's progress and completion functions for the tests below: the
// first report of 100 % holds until the test opens the latch, or answers
// FAIL from inside; the completion counts, apart, those that came after the
// host's FAIL or close had returned.
struct HostAtTheEnd {
   enum Inside { kNothing, kFailFromProgress, kFailFromCompletion };

   std::mutex mu;
   std::condition_variable cv;
   VMIOF_DiskHandle disk = nullptr;
   bool snapshot = true;      // FAIL from inside: the snapshot's, else the migration's
   Inside inside = kNothing;
   bool holding = false;      // the report of 100 % is held
   bool open = false;         // the latch
   bool held_once = false;
   std::atomic<bool> ended{false};  // the host's FAIL or close returned
   std::atomic<int> inner_fail_returned{0};
   int completions = 0;
   int late = 0;              // completions after ended

   static HostAtTheEnd *current;

   static VMIOF_Status fail(const HostAtTheEnd &h)
   {
      return host_event(h.disk, h.snapshot, h.snapshot ? VMIOF_SNAPSHOT_FAIL : VMIOF_MIGRATION_FAIL);
   }
   static void progress(VMIOF_DiskHandle, uint32_t pct)
   {
      HostAtTheEnd &h = *current;
      if (pct != 100) {
         return;
      }
      if (h.inside == kFailFromProgress) {
         if (h.inner_fail_returned.load() == 0 && fail(h) == VMIOF_SUCCESS) {
            h.ended.store(true);
            h.inner_fail_returned.fetch_add(1);
         }
         return;
      }
      std::unique_lock<std::mutex> lock(h.mu);
      if (h.held_once || h.inside != kNothing) {
         return;
      }
      h.held_once = true;
      h.holding = true;
      h.cv.notify_all();
      h.cv.wait(lock, [&] { return h.open; });
      h.holding = false;
   }
   static void completion(VMIOF_DiskHandle, VMIOF_Status)
   {
      HostAtTheEnd &h = *current;
      {
         std::lock_guard<std::mutex> lock(h.mu);
         h.completions++;
         if (h.ended.load()) {
            h.late++;
         }
      }
      if (h.inside == kFailFromCompletion && fail(h) == VMIOF_SUCCESS) {
         h.ended.store(true);
         h.inner_fail_returned.fetch_add(1);
      }
   }
   bool wait_holding()
   {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, kLong, [&] { return holding; });
   }
   void open_latch()
   {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
      cv.notify_all();
   }
   int counted(int HostAtTheEnd::*field)
   {
      std::lock_guard<std::mutex> lock(mu);
      return this->*field;
   }
};
HostAtTheEnd *HostAtTheEnd::current = nullptr;

class EventEnd : public DiskEvents {
protected:
   EventEnd() { HostAtTheEnd::current = &host; }
   ~EventEnd() override
   {
      host.open_latch();
      // The timer's last call (its line comes after the host's functions)
      // is over before the record goes.
      EXPECT_TRUE(eventually([&] { return log.contains("completed IO percentage = 100"); }, kLong));
      HostAtTheEnd::current = nullptr;
   }

   // A disk paused for an event before the event under test is prepared, so
   // that the first tick of its progress timer is its last: it reports 100 %
   // and takes the timer out.
   VMIOF_DiskHandle paused_disk()
   {
      VMIOF_DiskHandle d = business_disk(next_name());
      EXPECT_EQ(snapshot(d, VMIOF_SNAPSHOT_PREPARE, false), VMIOF_SUCCESS);
      EXPECT_TRUE(eventually([&] { return paused_for_event(d); }, kLong));
      host.disk = d;
      return d;
   }

   VMIOF_Status prepare(VMIOF_DiskHandle d, bool snap)
   {
      host.snapshot = snap;
      return host_event(d, snap, snap ? VMIOF_SNAPSHOT_PREPARE : VMIOF_MIGRATION_PREPARE, HostAtTheEnd::progress,
                        HostAtTheEnd::completion);
   }

   HostAtTheEnd host;
};

struct EndRow {
   const char *name;
   bool snapshot;  // the event: a snapshot, else a VM migration
   bool close;     // the host closes the disk, else answers FAIL
};

void PrintTo(const EndRow &row, std::ostream *os)
{
   *os << row.name;
}

class EventEndFromAnotherThread : public EventEnd, public ::testing::WithParamInterface<EndRow> {};

// The host answers FAIL (or closes the disk) while the timer's last call is
// inside the host's progress function, the completion still to come: once
// FAIL or close has returned, no completion may come.
TEST_P(EventEndFromAnotherThread, NoCompletionComesAfterTheHostsFailOrCloseReturned)
{
   const EndRow row = GetParam();
   VMIOF_DiskHandle d = paused_disk();
   ASSERT_EQ(prepare(d, row.snapshot), VMIOF_ASYNC);
   ASSERT_TRUE(host.wait_holding());
   std::thread ender([&] {
      if (row.close) {
         EXPECT_EQ(vmiofHostOpClose(d), VMIOF_SUCCESS);
      } else {
         EXPECT_EQ(HostAtTheEnd::fail(host), VMIOF_SUCCESS);
      }
      host.ended.store(true);
   });
   // FAIL or close has returned, or waits for the call.
   EXPECT_TRUE(eventually(
      [&] { return host.ended.load() || log.contains("waiting for the host's event progress call to return"); },
      kLong));
   host.open_latch();
   EXPECT_TRUE(eventually([&] { return host.ended.load(); }, kLong));
   ender.join();
   ASSERT_TRUE(eventually([&] { return log.contains("completed IO percentage = 100"); }, kLong));
   EXPECT_EQ(host.counted(&HostAtTheEnd::late), 0) << "a completion came after the host's answer";
   EXPECT_EQ(host.counted(&HostAtTheEnd::completions), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, EventEndFromAnotherThread,
                         ::testing::Values(EndRow{"snapshot_fail", true, false},
                                           EndRow{"migration_fail", false, false},
                                           EndRow{"close_during_snapshot", true, true},
                                           EndRow{"close_during_migration", false, true}),
                         [](const ::testing::TestParamInfo<EndRow> &i) { return std::string(i.param.name); });

// The host answers FAIL from inside its own progress or completion function:
// FAIL does not wait for the call it is made from, and after a FAIL made
// from the report of 100 % no completion follows.
TEST_F(EventEnd, FailAnsweredFromInsideTheHostsFunctionsWaitsForNothingAndEndsTheEvent)
{
   struct Row {
      const char *name;
      bool snapshot;
      HostAtTheEnd::Inside inside;
      int completions;
   };
   for (const Row &row : {Row{"snapshot_progress", true, HostAtTheEnd::kFailFromProgress, 0},
                          Row{"migration_progress", false, HostAtTheEnd::kFailFromProgress, 0},
                          Row{"snapshot_completion", true, HostAtTheEnd::kFailFromCompletion, 1},
                          Row{"migration_completion", false, HostAtTheEnd::kFailFromCompletion, 1}}) {
      SCOPED_TRACE(row.name);
      log.clear();
      host.ended.store(false);
      host.inner_fail_returned.store(0);
      {
         std::lock_guard<std::mutex> lock(host.mu);
         host.completions = 0;
         host.late = 0;
      }
      host.inside = row.inside;
      VMIOF_DiskHandle d = paused_disk();
      ASSERT_EQ(prepare(d, row.snapshot), VMIOF_ASYNC);
      ASSERT_TRUE(eventually([&] { return host.inner_fail_returned.load() == 1; }, kLong))
         << "FAIL from inside the host's function never returned";
      ASSERT_TRUE(eventually([&] { return log.contains("completed IO percentage = 100"); }, kLong));
      EXPECT_EQ(host.counted(&HostAtTheEnd::completions), row.completions);
      EXPECT_EQ(host.counted(&HostAtTheEnd::late), 0);
      EXPECT_EQ(header(d).event, ZU_EVENT_NONE);
   }
}

// ------------------------------ FAIL and close answered across two progress calls

// Two progress calls inside the host at once, on two timer threads, each
// answering the other's event (FAIL, or close of the other's disk) from inside
// its report of 100 %, and returning only once both answers have: a host
// that serialises its event handling this way must not find its answers
// waiting on each other.  Any completion is then one that came after the
// answer for its event had returned.
struct CrossHost {
   enum Answer { kFail, kClose };
   struct Side {
      VMIOF_DiskHandle disk = nullptr;
      bool snapshot = true;   // its event: a snapshot, else a VM migration
      Answer answer = kFail;  // what its call answers for the other side
      bool entered = false;
   };

   std::mutex mu;
   std::condition_variable cv;
   Side sides[2];
   int inside = 0;
   int returned = 0;
   int completions = 0;

   static inline CrossHost *current = nullptr;

   void answer_for_the_other(int from)
   {
      const Side &to = sides[1 - from];
      VMIOF_Status st;
      if (sides[from].answer == kClose) {
         st = vmiofHostOpClose(to.disk);
      } else {
         st = host_event(to.disk, to.snapshot, to.snapshot ? VMIOF_SNAPSHOT_FAIL : VMIOF_MIGRATION_FAIL);
      }
      EXPECT_EQ(st, VMIOF_SUCCESS);
      std::lock_guard<std::mutex> lock(mu);
      returned++;
      cv.notify_all();
   }

   template <int I>
   static void progress(VMIOF_DiskHandle, uint32_t pct)
   {
      CrossHost &h = *current;
      if (pct != 100) {
         return;
      }
      {
         std::unique_lock<std::mutex> lock(h.mu);
         if (h.sides[I].entered) {
            return;
         }
         h.sides[I].entered = true;
         h.inside++;
         h.cv.notify_all();
         h.cv.wait_for(lock, kLong, [&] { return h.inside == 2; });
      }
      h.answer_for_the_other(I);
      std::unique_lock<std::mutex> lock(h.mu);
      h.cv.wait_for(lock, kLong, [&] { return h.returned == 2; });
   }

   template <int I>
   static void completion(VMIOF_DiskHandle, VMIOF_Status)
   {
      CrossHost &h = *current;
      std::lock_guard<std::mutex> lock(h.mu);
      h.completions++;
   }

   int answers_returned()
   {
      std::lock_guard<std::mutex> lock(mu);
      return returned;
   }
};

struct CrossRow {
   const char *name;
   bool snapshot[2];            // each side's event
   CrossHost::Answer answer[2]; // each side's answer for the other
   bool one_disk;               // both events of one disk, else one disk each
   bool still_pausing;          // the pause not yet run: the timers still armed during the calls
};

void PrintTo(const CrossRow &row, std::ostream *os)
{
   *os << row.name;
}

class EventEndAcrossProgressCalls : public DiskEvents, public ::testing::WithParamInterface<CrossRow> {
protected:
   EventEndAcrossProgressCalls() { CrossHost::current = &host; }
   ~EventEndAcrossProgressCalls() override { CrossHost::current = nullptr; }

   template <int I>
   VMIOF_Status prepare()
   {
      const CrossHost::Side &s = host.sides[I];
      return host_event(s.disk, s.snapshot, s.snapshot ? VMIOF_SNAPSHOT_PREPARE : VMIOF_MIGRATION_PREPARE,
                        CrossHost::progress<I>, CrossHost::completion<I>);
   }

   CrossHost host;
};

// Neither answer waits for the other's call, whatever the two records are,
// and once both have returned no completion comes.
TEST_P(EventEndAcrossProgressCalls, NeitherAnswerWaitsForTheOtherCallAndNoCompletionFollows)
{
   const CrossRow row = GetParam();
   std::vector<Blocker *> blockers;
   for (int i = 0; i < 2; i++) {
      CrossHost::Side &s = host.sides[i];
      s.snapshot = row.snapshot[i];
      s.answer = row.answer[i];
      if (i == 0 || !row.one_disk) {
         s.disk = business_disk(next_name());
         if (row.still_pausing) {
            blockers.push_back(&hold_writes(s.disk, 0));  // the pause waits behind this task
         } else {
            // Paused for an event already: the first tick of the PREPARE
            // below reports 100 % and is its last.
            EXPECT_EQ(snapshot(s.disk, VMIOF_SNAPSHOT_PREPARE, false), VMIOF_SUCCESS);
            EXPECT_TRUE(eventually([&] { return paused_for_event(s.disk); }, kLong));
         }
      } else {
         s.disk = host.sides[0].disk;
      }
   }
   ASSERT_EQ(prepare<0>(), VMIOF_ASYNC);
   ASSERT_EQ(prepare<1>(), VMIOF_ASYNC);

   const auto bound = std::chrono::seconds(15);
   if (!eventually([&] { return host.answers_returned() == 2; }, bound)) {
      ADD_FAILURE() << host.answers_returned() << " of 2 answers returned after " << bound.count() << " s";
      // The two timer threads wait on each other for good, and so would any
      // teardown: the test binary ends here, the failure printed.
      std::error_code ec;
      std::filesystem::remove_all(root.path(), ec);
      fflush(stdout);
      _exit(1);
   }
   // Both calls are over: each logs its percentage last.
   ASSERT_TRUE(eventually([&] { return count("completed IO percentage = 100") >= 2; }, kLong));
   {
      std::lock_guard<std::mutex> lock(host.mu);
      EXPECT_EQ(host.completions, 0) << "a completion came after the host's answer had returned";
   }
   for (int i = 0; i < 2; i++) {
      const CrossHost::Side &s = host.sides[i];
      SCOPED_TRACE(i);
      if (host.sides[1 - i].answer == CrossHost::kClose) {
         EXPECT_EQ(zu_disk_instance(s.disk), nullptr);
         continue;
      }
      EXPECT_FALSE(progress_timer(s.disk, s.snapshot));
      EXPECT_EQ(header(s.disk).event, ZU_EVENT_NONE);
   }
   // The pauses queued behind the blockers run once these go, and only after
   // each blocker has returned: the fixture may then free them.
   for (Blocker *b : blockers) {
      b->released = true;
   }
   if (row.still_pausing) {
      for (const CrossHost::Side &s : host.sides) {
         EXPECT_TRUE(eventually([&] { return paused_for_event(s.disk); }, kLong));
      }
   }
}

using A = CrossHost::Answer;
// clang-format off
const CrossRow kCrossRows[] = {
   {"snapshot_fail_across_two_disks",           {true, true},   {A::kFail, A::kFail},   false, false},
   {"migration_fail_across_two_disks",          {false, false}, {A::kFail, A::kFail},   false, false},
   {"snapshot_and_migration_fail_of_one_disk",  {true, false},  {A::kFail, A::kFail},   true,  false},
   {"snapshot_fail_across_two_disks_still_pausing", {true, true}, {A::kFail, A::kFail}, false, true},
   {"close_and_fail_across_two_disks",          {true, true},   {A::kClose, A::kFail},  false, false},
   {"close_across_two_disks",                   {true, false},  {A::kClose, A::kClose}, false, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, EventEndAcrossProgressCalls, ::testing::ValuesIn(kCrossRows),
                         [](const ::testing::TestParamInfo<CrossRow> &i) { return std::string(i.param.name); });

// A phase outside the names' table is refused before it is named.
TEST_F(DiskEvents, UnknownPhasesAreRefusedAndChangeNothing)
{
   VMIOF_DiskHandle d = business_disk();
   for (uint32_t phase : {0u, 4u, 0xffffffffu}) {
      SCOPED_TRACE(phase);
      EXPECT_EQ(snapshot(d, phase), VMIOF_BAD_PARAM);
   }
   for (uint32_t phase : {0u, 3u}) {
      SCOPED_TRACE(phase);
      EXPECT_EQ(migration(d, phase), VMIOF_BAD_PARAM);
   }
   EXPECT_EQ(count("unknown snapshot phase"), 3u);
   EXPECT_EQ(count("unknown vm_migration phase"), 2u);
   EXPECT_EQ(header(d).event, ZU_EVENT_NONE);
   EXPECT_FALSE(progress_timer(d));
   EXPECT_FALSE(progress_timer(d, false));
   EXPECT_FALSE(paused_for_event(d));
}

// ------------------------------------------------------- collapse and clone

TEST_F(DiskEvents, CollapseRecordsItsEventOrGivesTheWriteFailure)
{
   VMIOF_DiskHandle d = business_disk();
   VMIOF_DiskCollapseInfo info = {};
   EXPECT_EQ(vmiofHostOpCollapse(d, &info), VMIOF_SUCCESS);
   EXPECT_EQ(header(d).event, SNAPSHOT_COLLAPSE);
   EXPECT_TRUE(log.contains("disk_collapse returning SUCCESS"));

   ASSERT_EQ(snapshot(d, VMIOF_SNAPSHOT_NOTIFY), VMIOF_SUCCESS);
   ASSERT_EQ(vmiofHostFaultSetDisk("VMIOF_DiskSidecarWrite", d, 0, 1, 28), 0);
   EXPECT_EQ(vmiofHostOpCollapse(d, &info), 28);
   EXPECT_TRUE(log.contains("updating active sidecar event failed (28)"));
   EXPECT_EQ(header(d).event, ZU_EVENT_NONE);
}

TEST_F(DiskEvents, CloneEndsAStorageMigrationAndReportsAFailedWrite)
{
   struct Row {
      const char *name;
      bool migrating;
      bool fail_write;
      VMIOF_Status result;
      bool recorded;        // the header takes the current path
      bool still_migrating;
   };
   const Row rows[] = {
      {"not_migrating", false, false, VMIOF_SUCCESS, false, false},
      {"migrating", true, false, VMIOF_SUCCESS, true, false},
      {"header_write_fails", true, true, 28, false, true},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      VMIOF_DiskHandle d = business_disk(next_name());
      zu_instance_id_t *p_id = zu_disk_instance(d);
      // The header names where the disk was before the storage migration.
      snprintf(p_id->sidecar_hdr->vmdk_path, sizeof p_id->sidecar_hdr->vmdk_path, "/old/place/disk.vmdk");
      p_id->sidecar_hdr->event = MIGRATE;
      ASSERT_EQ(zu_sidecar_hdr_write_direct(p_id), 0);
      p_id->is_storage_migration = row.migrating ? 1 : 0;
      const std::string before = file_bytes(sidecar_path(d, 1), 0, ZU_SIDECAR_HDR_SIZE);
      if (row.fail_write) {
         ASSERT_EQ(vmiofHostFaultSetDisk("VMIOF_DiskSidecarWrite", d, 0, 1, 28), 0);
      }
      VMIOF_DiskCloneInfo info = {};
      EXPECT_EQ(vmiofHostOpClone(d, &info), row.result);
      const ZU_SIDECAR hdr = header(d);
      if (row.recorded) {
         EXPECT_STREQ(hdr.vmdk_path, vmiofHostDiskPath(d));
         EXPECT_EQ(hdr.event, ZU_EVENT_NONE);
         EXPECT_TRUE(log.contains("sMigration complete"));
      } else {
         EXPECT_EQ(file_bytes(sidecar_path(d, 1), 0, ZU_SIDECAR_HDR_SIZE), before);
      }
      EXPECT_EQ(p_id->is_storage_migration != 0, row.still_migrating);
      vmiofHostFaultClear();
   }
   EXPECT_TRUE(log.contains("we are NOT in storage migration"));
   EXPECT_TRUE(log.contains("ERR handle"));
   EXPECT_TRUE(log.contains("updating config sidecar event failed (28)"));
}

// Every event but grow passes through a disk that holds nothing to record.
TEST_F(DiskEvents, GuardsPassThroughOrRefuseBeforeAnythingIsRecorded)
{
   struct Row {
      const char *name;
      VMIOF_Status snapshot, migration, collapse, clone;
      const char *line;
   };
   const Row rows[] = {
      {"no_instance", 1, 1, 1, 1, "ASSERT instance data is null"},
      {"whole_disk_noop", 0, 0, 0, 0, "LI is in no-op mode"},
      {"li_noop", 0, 0, 0, 0, "LI is in no-op mode"},
      {"detached", 0, 0, 0, 0, "detach called moving to passthru"},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.name);
      const std::string name = row.name;
      VMIOF_DiskHandle d = attached_disk(next_name());
      if (name == "whole_disk_noop") {
         put_file_bytes(sidecar_path(d, 1), 0, "X");
         ASSERT_EQ(vmiofHostOpOpen(d, 0), 0);
         ASSERT_EQ(VMIOF_DiskFilterPrivateDataGet(d), ZU_NOOP_MARK);
      } else if (name != "no_instance") {
         ASSERT_EQ(vmiofHostOpOpen(d, 0), 0);
      }
      if (name == "li_noop") {
         zu_li_mode_set(zu_disk_instance(d), LI_NOOP);
      } else if (name == "detached") {
         ASSERT_EQ(vmiofHostOpDetach(d, nullptr), 0);
      }
      log.clear();
      VMIOF_DiskCollapseInfo collapse = {};
      VMIOF_DiskCloneInfo clone = {};
      VMIOF_DiskDeletedBlocksInfo deleted = {0, kMiB};
      EXPECT_EQ(snapshot(d, VMIOF_SNAPSHOT_PREPARE), row.snapshot);
      EXPECT_EQ(migration(d, VMIOF_MIGRATION_PREPARE), row.migration);
      EXPECT_EQ(vmiofHostOpCollapse(d, &collapse), row.collapse);
      EXPECT_EQ(vmiofHostOpClone(d, &clone), row.clone);
      vmiofHostOpDeletedBlocks(d, &deleted);
      EXPECT_TRUE(log.contains(row.line));
      EXPECT_FALSE(log.contains("INFO Event ==>"));
      if (zu_disk_instance(d) != nullptr) {
         EXPECT_FALSE(progress_timer(d));
         EXPECT_FALSE(progress_timer(d, false));
         EXPECT_FALSE(paused_for_event(d));
      }
      if (sidecar_exists(d, 1) && name != "whole_disk_noop") {
         EXPECT_EQ(header(d).event, ZU_EVENT_NONE);
      }
   }
}

TEST_F(DiskEvents, DeletedBlocksOnlyLog)
{
   VMIOF_DiskHandle d = business_disk();
   const std::string map = file_bytes(sidecar_path(d, 1), ZU_DRL_MAP_OFF, 4096);
   VMIOF_DiskDeletedBlocksInfo info = {0, 64 * kMiB};
   vmiofHostOpDeletedBlocks(d, &info);
   EXPECT_TRUE(log.contains("inside disk_deleted_blocks"));
   EXPECT_TRUE(log.contains("returning"));
   EXPECT_EQ(file_bytes(sidecar_path(d, 1), ZU_DRL_MAP_OFF, 4096), map);
}

// ---------------------------------------------------------------------- grow

struct GrowRow {
   const char *name;
   uint64_t to;
   int fail_at;            // sidecar index whose resize fails, -1 none
   VMIOF_Status result;
   uint64_t sidecar_size;  // of every sidecar afterwards
   uint64_t capacity;      // the header's and the SVD context's afterwards
   uint64_t chunks;        // of the in-core log afterwards
};

void PrintTo(const GrowRow &r, std::ostream *os)
{
   *os << r.name;
}

class Grow : public DiskEvents, public ::testing::WithParamInterface<GrowRow> {};

TEST_P(Grow, ResizesTheSidecarsAndBothCapacitiesOrNothing)
{
   const GrowRow &row = GetParam();
   VMIOF_DiskHandle d = business_disk("disk.vmdk", kGiB);
   zu_instance_id_t *p_id = zu_disk_instance(d);
   if (row.fail_at >= 0) {
      const std::string call = "VMIOF_DiskSidecarSetSize";
      ASSERT_EQ(vmiofHostFaultSetDisk(call.c_str(), d, static_cast<uint32_t>(row.fail_at), 1, 28), 0);
   }
   EXPECT_EQ(grow(d, row.to), row.result);
   for (int key = 1; key <= ZU_N_SIDECARS; key++) {
      EXPECT_EQ(sidecar_size(d, key), row.sidecar_size) << "sidecar " << key;
   }
   EXPECT_EQ(header(d).capacity, row.capacity);
   EXPECT_EQ(p_id->p_svd_ctxt->capacity, row.capacity);
   EXPECT_EQ(zu_drl_n_chunks(zu_svd_drl(p_id->p_svd_ctxt)), row.chunks);
   EXPECT_TRUE(log.contains(row.result == 0 ? "disk_grow returning SUCCESS" : "disk_grow returning FAILURE"));
}

// clang-format off
const GrowRow kGrowRows[] = {
   // The sidecars hold the maps of 512 GiB: a grow within them resizes
   // nothing, but the capacities and the log must follow the disk.
   {"same_sidecar_size",         2 * kGiB,   -1, 0,  MY_SIDECAR_SIZE(kGiB),       2 * kGiB,   1},
   {"same_sidecar_size_new_chunk", 65 * kGiB, -1, 0, MY_SIDECAR_SIZE(kGiB),       65 * kGiB,  2},
   {"larger_sidecar_size",       513 * kGiB, -1, 0,  MY_SIDECAR_SIZE(513 * kGiB), 513 * kGiB, 9},
   {"smaller",                   kGiB / 2,   -1, 1,  MY_SIDECAR_SIZE(kGiB),       kGiB,       1},
   {"same_capacity",             kGiB,       -1, 0,  MY_SIDECAR_SIZE(kGiB),       kGiB,       1},
   {"third_sidecar_fails",       513 * kGiB,  2, 28, MY_SIDECAR_SIZE(kGiB),       kGiB,       1},
   {"first_sidecar_fails",       513 * kGiB,  0, 28, MY_SIDECAR_SIZE(kGiB),       kGiB,       1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, Grow, ::testing::ValuesIn(kGrowRows),
                         [](const ::testing::TestParamInfo<GrowRow> &i) { return std::string(i.param.name); });

TEST_F(DiskEvents, ShrinkIsRefusedAndFailedResizeSetsTheFirstSidecarsBack)
{
   VMIOF_DiskHandle d = business_disk("disk.vmdk", kGiB);
   ASSERT_EQ(vmiofHostFaultSetDisk("VMIOF_DiskSidecarSetSize", d, 2, 1, 28), 0);
   EXPECT_EQ(grow(d, 513 * kGiB), 28);
   EXPECT_TRUE(log.contains("failed to extend sidecar#2, errno = 28"));
   // Two resized, then set back, last first.
   EXPECT_EQ(vmiofHostFaultPending(nullptr), 0u);
   EXPECT_EQ(grow(d, kGiB / 2), VMIOF_FAILURE);
   EXPECT_TRUE(log.contains("ERR handle"));
   EXPECT_TRUE(log.contains("shrink operation is not supported"));
}

// Some header changes wait in core for the next header write (the first
// sync clearing the new-sidecar bit, the full sync settling the disk type);
// a grow meanwhile stores them with the new capacity, and puts back nothing
// the sidecar held before.
TEST_F(DiskEvents, GrowStoresTheHeaderChangesWaitingInCore)
{
   VMIOF_DiskHandle d = business_disk("disk.vmdk", kGiB);
   zu_instance_id_t *p_id = zu_disk_instance(d);
   const uint8_t flags = header(d).feature_flags;
   ASSERT_NE(flags & ZU_FEATURE_NEW_SIDECAR, 0);
   p_id->sidecar_hdr->feature_flags = static_cast<uint8_t>(flags & ~ZU_FEATURE_NEW_SIDECAR);
   p_id->sidecar_hdr->disk_type = 2;
   p_id->sidecar_hdr->source_persist_id = 77;
   ASSERT_EQ(grow(d, 513 * kGiB), VMIOF_SUCCESS);
   for (const ZU_SIDECAR &hdr : {header(d), *p_id->sidecar_hdr}) {
      EXPECT_EQ(hdr.capacity, 513 * kGiB);
      EXPECT_EQ(hdr.feature_flags & ZU_FEATURE_NEW_SIDECAR, 0);
      EXPECT_EQ(hdr.disk_type, 2);
      EXPECT_EQ(hdr.source_persist_id, 77u);
   }
}

// Through the host's own grow: the disk takes its new size only once the
// filter has grown, and the guest's writes past the old end are tracked.
TEST_F(DiskEvents, WritesPastTheOldEndOfAGrownDiskAreTrackedNeverFailed)
{
   VMIOF_DiskHandle d = business_disk("disk.vmdk", kGiB);
   ASSERT_EQ(vmiofHostDiskGrow(d, 65 * kGiB, nullptr), 0);
   EXPECT_EQ(vmiofHostDiskCapacity(d), 65 * kGiB);
   const std::vector<uint8_t> buf(4096, 0x99);
   for (uint64_t off : {kGiB + 64 * kKiB, 64 * kGiB + kMiB, 65 * kGiB - 4096}) {
      SCOPED_TRACE(off);
      EXPECT_EQ(vmiofHostGuestWrite(d, buf.data(), buf.size(), off), VMIOF_SUCCESS);
      const uint64_t bit = off / kRegion;
      EXPECT_TRUE(map_bit(file_bytes(sidecar_path(d, 1), ZU_DRL_MAP_OFF + bit / 8, 1), bit % 8));
   }
   EXPECT_FALSE(log.contains("bigger than number of chunks"));
}

// The filter refuses a grow whose sidecars cannot be resized, or one beyond
// what the memory sized at the open holds: the host keeps the disk's old
// size for the guest, in its descriptor and in its flat file.
TEST_F(DiskEvents, HostKeepsTheOldCapacityWhenTheFilterRefusesTheGrow)
{
   struct Row {
      const char *name;
      uint64_t capacity;
      bool resize_fails;
      VMIOF_Status status;
   };
   for (const Row &row : {Row{"sidecar_resize_fails", 513 * kGiB, true, 28},
                          Row{"beyond_the_memory_of_the_open", 2048 * kGiB, false, VMIOF_NO_MEMORY}}) {
      SCOPED_TRACE(row.name);
      VMIOF_DiskHandle d = business_disk(next_name(), kGiB);
      const std::string descriptor = zutest::read_file(vmiofHostDiskPath(d));
      if (row.resize_fails) {
         ASSERT_EQ(vmiofHostFaultSetDisk("VMIOF_DiskSidecarSetSize", d, 0, 1, 28), 0);
      }
      EXPECT_EQ(vmiofHostDiskGrow(d, row.capacity, nullptr), row.status);
      EXPECT_EQ(vmiofHostDiskCapacity(d), kGiB);
      EXPECT_EQ(file_size(vmiofHostDiskDataPath(d)), kGiB);
      EXPECT_EQ(zutest::read_file(vmiofHostDiskPath(d)), descriptor);
      const std::vector<uint8_t> buf(4096, 1);
      EXPECT_EQ(vmiofHostGuestWrite(d, buf.data(), buf.size(), 2 * kGiB), VMIOF_BAD_PARAM);
      EXPECT_EQ(vmiofHostDiskGrow(d, kGiB, nullptr), VMIOF_BAD_PARAM);
   }
}

TEST_F(DiskEvents, WholeDiskNoopGrowsThroughATemporaryInstance)
{
   VMIOF_DiskHandle d = attached_disk("disk.vmdk", kGiB);
   // Open fails on a bad magic of sidecar 5 (opened first), leaving the mark.
   put_file_bytes(sidecar_path(d, 5), 0, "X");
   ASSERT_EQ(vmiofHostOpOpen(d, 0), 0);
   ASSERT_EQ(VMIOF_DiskFilterPrivateDataGet(d), ZU_NOOP_MARK);
   const uint32_t heaps = vmiofHostHeapsLive();
   log.clear();
   EXPECT_EQ(grow(d, 513 * kGiB), VMIOF_SUCCESS);
   EXPECT_TRUE(log.contains("LI is in no-op mode,allowing growing of the sidecars."));
   EXPECT_EQ(count("Opened sidecar#"), 5u);
   for (int key = 1; key <= ZU_N_SIDECARS; key++) {
      EXPECT_EQ(sidecar_size(d, key), MY_SIDECAR_SIZE(513 * kGiB)) << key;
   }
   EXPECT_EQ(header(d, 1).capacity, 513 * kGiB);
   EXPECT_EQ(VMIOF_DiskFilterPrivateDataGet(d), ZU_NOOP_MARK);
   EXPECT_EQ(vmiofHostHeapsLive(), heaps);

   // A sidecar that cannot be opened fails the grow, with nothing left open.
   ASSERT_EQ(vmiofHostFaultSetDisk("VMIOF_DiskSidecarOpen", d, 3, 1, 8), 0);
   EXPECT_EQ(grow(d, 1025 * kGiB), VMIOF_NO_MEMORY);
   EXPECT_TRUE(log.contains("sidecar#3 open failed with error (8)"));
   EXPECT_EQ(vmiofHostHeapsLive(), heaps);
   EXPECT_EQ(sidecar_size(d, 1), MY_SIDECAR_SIZE(513 * kGiB));
}

TEST_F(DiskEvents, GrowOfADiskWithoutInstanceOrDetachedDoesNothing)
{
   VMIOF_DiskHandle closed = attached_disk("closed.vmdk", kGiB);
   EXPECT_EQ(grow(closed, 2 * kGiB), VMIOF_FAILURE);
   EXPECT_TRUE(log.contains("ASSERT instance data is null"));

   VMIOF_DiskHandle d = open_disk("detached.vmdk", kGiB);
   ASSERT_EQ(vmiofHostOpDetach(d, nullptr), 0);
   EXPECT_EQ(grow(d, 2 * kGiB), VMIOF_SUCCESS);
   EXPECT_EQ(zu_disk_instance(d)->p_svd_ctxt->capacity, kGiB);
}

} // namespace
} // namespace filtertest
