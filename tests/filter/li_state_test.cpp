// The LI state machine on a disk with a real ring and a real daemon socket:
// the transition table, changes as quiesce tasks, the abort handshake, the
// memcheck timer, the full-sync chain, and the removal of timers and polls
// only once li_state_mutex is released.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "filter/flow/li_effects.h"
#include "filter/flow/li_state.h"
#include "filter/flow/quiesce.h"
#include "filter/li_send.h"
#include "tests/filter/li_fixture.h"

namespace {

using filtertest::DaemonEnd;
using filtertest::FlushHeldWrite;
using filtertest::GuestWrite;
using filtertest::kGiB;
using filtertest::kMiB;
using filtertest::LiTest;
using filtertest::TestDisk;
using filtertest::TimerScale;
using zutest::eventually;

using Markers = std::vector<uint32_t>;
using Msgs = std::vector<uint32_t>;

// Setups of a row.
constexpr unsigned kConnected = 0;
constexpr unsigned kDaemonLost = 1;      // a send found the daemon gone: socket closed, poll removed
constexpr unsigned kSyncReadInFlight = 2;

// Timers a change leaves armed.
constexpr unsigned kNoTimer = 0;
constexpr unsigned kMemcheck = 1;
constexpr unsigned kReconnect = 2;

struct Request {
   uint32_t state;
   uint32_t pause_type;
   uint32_t sync_type;
   uint32_t reason;
};

struct Row {
   const char *name;
   // Before.
   uint32_t state;
   uint32_t pause_type;
   uint32_t sync_type;
   unsigned setup;
   // The request.
   Request req;
   // After: the result, the state, the markers put into the ring, the
   // messages sent to the daemon, the timers armed.
   int result;
   uint32_t new_state;
   uint32_t new_pause;
   Markers markers;
   Msgs msgs;
   unsigned timers;
};

class LiState : public LiTest {
protected:
   // One change run as its task runs it.
   static int change(TestDisk &d, Request r)
   {
      zu_li_state_change_data_t *data =
         zu_create_li_state_change_task_data(d.id, r.state, r.pause_type, r.sync_type, r.reason);
      const int result = zu_li_change_state_high_level(data);
      if (result == ZU_TASK_RETRY) {
         VMIOF_HeapFree(d.heap, data);  // kept for a retry that the test does not make
      }
      return result;
   }

   static unsigned timers(TestDisk &d)
   {
      unsigned t = kNoTimer;
      pthread_mutex_lock(&d.svd->li_state_mutex);
      if (d.svd->memcheck_timer != nullptr) {
         t |= kMemcheck;
      }
      pthread_mutex_unlock(&d.svd->li_state_mutex);
      pthread_mutex_lock(&d.svd->conn_mutex);
      if (d.svd->conn_timer_handle != nullptr && d.svd->is_daemon_conn_timer_set == 1) {
         t |= kReconnect;
      }
      pthread_mutex_unlock(&d.svd->conn_mutex);
      return t;
   }

   // The work a change left for after li_state_mutex, run in another
   // thread: whether it returned (with 0) within 5 s.
   static bool after_run_returns(TestDisk &d, const zu_li_after_t &after)
   {
      auto done = std::async(std::launch::async, [&] { return zu_li_after_run(d.id, &after, 0); });
      return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready && done.get() == 0;
   }
};

void PrintTo(const Row &row, std::ostream *os)
{
   *os << row.name;
}

class Transition : public LiState, public ::testing::WithParamInterface<Row> {};

TEST_P(Transition, GivesTheStateMarkersMessagesAndTimersOfItsRow)
{
   const Row &row = GetParam();
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   keep_segment();
   DaemonEnd daemon(d);
   d.set_state(row.state, row.pause_type, row.sync_type);
   if (row.setup & kDaemonLost) {
      daemon.lose();
   }
   if (row.setup & kSyncReadInFlight) {
      d.svd->sync_io_in_progress = 1;
   }

   // A write counted as pending holds back what the change queues (a sync
   // that finds nothing to read asks for ACTIVE at once).
   d.io_locked([](ZU_SVD_CONTEXT &s) { return ++s.io_cnt; });
   EXPECT_EQ(change(d, row.req), row.result);
   EXPECT_EQ(timers(d), row.timers);  // first: a memcheck timer fires after 500 ms
   EXPECT_EQ(zu_li_state_to_str(d.state()), std::string(zu_li_state_to_str(row.new_state)));
   EXPECT_EQ(zu_li_pausetype_to_str(d.pause_type()), std::string(zu_li_pausetype_to_str(row.new_pause)));
   EXPECT_EQ(markers(), row.markers);
   EXPECT_EQ(daemon.types(), row.msgs);
   d.svd->sync_io_in_progress = 0;
   zu_svd_io_cnt_dec(d.id);
   EXPECT_TRUE(eventually([&] { return d.quiesce_idle(); }));
}

const Request kError = {LI_STATE_ERROR, PAUSE_NONE, SYNCTYPE_NONE, 0};
const Request kActive = {LI_STATE_ACTIVE, PAUSE_NONE, SYNCTYPE_NONE, 0};
constexpr Request pause(uint32_t p)
{
   return {LI_STATE_PAUSED, p, SYNCTYPE_NONE, 0};
}
constexpr Request sync(uint32_t type, uint32_t reason)
{
   return {LI_STATE_SYNC, PAUSE_NONE, type, reason};
}

constexpr uint32_t A = LI_STATE_ACTIVE;
constexpr uint32_t P = LI_STATE_PAUSED;
constexpr uint32_t S = LI_STATE_SYNC;
constexpr uint32_t E = LI_STATE_ERROR;

// clang-format off
const Row kRows[] = {
   // from ACTIVE
   {"active_error",              A, PAUSE_NONE, 0, kConnected, kError, 0, E, PAUSE_NONE, {}, {}, kNoTimer},
   {"active_close",              A, PAUSE_NONE, 0, kConnected, pause(PAUSE_LI_CLOSE), 0, P, PAUSE_LI_CLOSE, {}, {LI_CLOSE}, kNoTimer},
   {"active_mem_cap",            A, PAUSE_NONE, 0, kConnected, pause(PAUSE_MEM_CAP), 0, P, PAUSE_MEM_CAP, {LI_PAUSED}, {}, kMemcheck},
   {"active_daemon_lost",        A, PAUSE_NONE, 0, kDaemonLost, pause(PAUSE_DAEMON_DISC), 0, P, PAUSE_DAEMON_DISC, {LI_PAUSED}, {}, kReconnect},
   {"active_track_on",           A, PAUSE_NONE, 0, kConnected, pause(PAUSE_DAEMON), 0, P, PAUSE_DAEMON, {LI_PAUSED}, {ACK_TRACK_ON}, kNoTimer},
   {"active_event",              A, PAUSE_NONE, 0, kConnected, pause(PAUSE_EVENT), 0, P, PAUSE_EVENT, {LI_PAUSED}, {LI_CLOSE}, kNoTimer},
   {"active_pause_none",         A, PAUSE_NONE, 0, kConnected, pause(PAUSE_NONE), -1, A, PAUSE_NONE, {}, {}, kNoTimer},
   {"active_sync",               A, PAUSE_NONE, 0, kConnected, sync(SYNCTYPE_DRL, 2), -1, A, PAUSE_NONE, {}, {}, kNoTimer},
   // from SYNC
   {"sync_end_drl",              S, PAUSE_NONE, SYNCTYPE_DRL, kConnected, kActive, 0, A, PAUSE_NONE, {DRL_SYNC_END}, {}, kNoTimer},
   {"sync_end_full",             S, PAUSE_NONE, SYNCTYPE_FULL, kConnected, kActive, 0, A, PAUSE_NONE, {FULL_SYNC_END}, {}, kNoTimer},
   {"sync_mem_cap",              S, PAUSE_NONE, SYNCTYPE_DRL, kConnected, pause(PAUSE_MEM_CAP), 0, P, PAUSE_MEM_CAP, {LI_PAUSED}, {}, kMemcheck},
   {"sync_daemon_lost",          S, PAUSE_NONE, SYNCTYPE_DRL, kDaemonLost, pause(PAUSE_DAEMON_DISC), 0, P, PAUSE_DAEMON_DISC, {LI_PAUSED}, {}, kReconnect},
   {"sync_track_on",             S, PAUSE_NONE, SYNCTYPE_DRL, kConnected, pause(PAUSE_DAEMON), 0, P, PAUSE_DAEMON, {LI_PAUSED}, {ACK_TRACK_ON}, kNoTimer},
   {"sync_close",                S, PAUSE_NONE, SYNCTYPE_DRL, kConnected, pause(PAUSE_LI_CLOSE), 0, P, PAUSE_LI_CLOSE, {LI_PAUSED}, {LI_CLOSE}, kNoTimer},
   {"sync_pause_none",           S, PAUSE_NONE, SYNCTYPE_DRL, kConnected, pause(PAUSE_NONE), -1, S, PAUSE_NONE, {}, {}, kNoTimer},
   {"sync_error",                S, PAUSE_NONE, SYNCTYPE_DRL, kConnected, kError, 0, E, PAUSE_NONE, {}, {}, kNoTimer},
   {"sync_sync",                 S, PAUSE_NONE, SYNCTYPE_DRL, kConnected, sync(SYNCTYPE_DRL, 2), -1, S, PAUSE_NONE, {}, {}, kNoTimer},
   // from PAUSED
   {"paused_active_stale",       P, PAUSE_DAEMON, 0, kConnected, kActive, -1, P, PAUSE_DAEMON, {}, {}, kNoTimer},
   {"paused_active_from_none",   P, PAUSE_NONE, 0, kConnected, kActive, -1, P, PAUSE_NONE, {}, {}, kNoTimer},
   {"paused_error",              P, PAUSE_DAEMON, 0, kConnected, kError, 0, E, PAUSE_NONE, {}, {}, kNoTimer},
   {"paused_disc_connected",     P, PAUSE_NONE, 0, kConnected, pause(PAUSE_DAEMON_DISC), 0, P, PAUSE_DAEMON_DISC, {}, {}, kReconnect},
   {"paused_disc",               P, PAUSE_NONE, 0, kDaemonLost, pause(PAUSE_DAEMON_DISC), 0, P, PAUSE_DAEMON_DISC, {}, {}, kReconnect},
   {"paused_disc_from_event",    P, PAUSE_EVENT, 0, kDaemonLost, pause(PAUSE_DAEMON_DISC), 0, P, PAUSE_EVENT, {}, {}, kNoTimer},
   {"paused_track_on",           P, PAUSE_NONE, 0, kConnected, pause(PAUSE_DAEMON), 0, P, PAUSE_DAEMON, {}, {ACK_TRACK_ON}, kNoTimer},
   {"paused_track_on_closed",    P, PAUSE_LI_CLOSE, 0, kConnected, pause(PAUSE_DAEMON), 0, P, PAUSE_LI_CLOSE, {}, {}, kNoTimer},
   {"paused_event",              P, PAUSE_DAEMON, 0, kConnected, pause(PAUSE_EVENT), 0, P, PAUSE_EVENT, {}, {LI_CLOSE}, kNoTimer},
   {"paused_close_from_event",   P, PAUSE_EVENT, 0, kDaemonLost, pause(PAUSE_LI_CLOSE), 0, P, PAUSE_LI_CLOSE, {}, {}, kNoTimer},
   {"paused_none_from_event",    P, PAUSE_EVENT, 0, kDaemonLost, pause(PAUSE_NONE), 0, P, PAUSE_NONE, {}, {}, kReconnect},
   {"paused_none_from_close",    P, PAUSE_LI_CLOSE, 0, kDaemonLost, pause(PAUSE_NONE), 0, P, PAUSE_NONE, {}, {}, kNoTimer},
   {"paused_none_connected",     P, PAUSE_EVENT, 0, kConnected, pause(PAUSE_NONE), 0, P, PAUSE_EVENT, {}, {}, kNoTimer},
   {"paused_none_from_daemon",   P, PAUSE_DAEMON, 0, kConnected, pause(PAUSE_NONE), 0, P, PAUSE_DAEMON, {}, {}, kNoTimer},
   {"paused_mem_cap_again",      P, PAUSE_MEM_CAP, 0, kConnected, pause(PAUSE_MEM_CAP), 0, P, PAUSE_MEM_CAP, {}, {}, kNoTimer},
   {"paused_mem_cap_after_track",P, PAUSE_DAEMON, 0, kConnected, pause(PAUSE_MEM_CAP), 0, P, PAUSE_DAEMON, {}, {}, kNoTimer},
   {"paused_sync_daemon",        P, PAUSE_NONE, 0, kConnected, sync(SYNCTYPE_DRL, 2), 0, S, PAUSE_NONE, {DRL_SYNC_START}, {ACK_SYNC_START}, kNoTimer},
   {"paused_sync_full",          P, PAUSE_NONE, 0, kConnected, sync(SYNCTYPE_FULL, 2), 0, S, PAUSE_NONE, {FULL_SYNC_START}, {ACK_SYNC_START}, kNoTimer},
   {"paused_sync_reprovisioned", P, PAUSE_DAEMON, 0, kConnected, sync(SYNCTYPE_DRL, 3), 0, S, PAUSE_NONE, {DRL_SYNC_START}, {ACK_SYNC_START}, kNoTimer},
   {"paused_sync_memcheck",      P, PAUSE_MEM_CAP, 0, kConnected, sync(SYNCTYPE_DRL, 1), 0, S, PAUSE_NONE, {DRL_SYNC_START}, {}, kNoTimer},
   {"paused_memcheck_after_track",P, PAUSE_DAEMON, 0, kConnected, sync(SYNCTYPE_DRL, 1), 0, P, PAUSE_DAEMON, {}, {}, kNoTimer},
   {"paused_sync_event",         P, PAUSE_EVENT, 0, kConnected, sync(SYNCTYPE_DRL, 2), -1, P, PAUSE_EVENT, {}, {}, kNoTimer},
   {"paused_sync_read_in_flight",P, PAUSE_DAEMON, 0, kSyncReadInFlight, sync(SYNCTYPE_DRL, 2), 0, P, PAUSE_DAEMON, {}, {NACK_SYNC_START}, kNoTimer},
   {"paused_memcheck_read_in_flight", P, PAUSE_MEM_CAP, 0, kSyncReadInFlight, sync(SYNCTYPE_DRL, 1), 0, P, PAUSE_MEM_CAP, {}, {}, kMemcheck},
   // from ERROR
   {"error_refuses",             E, PAUSE_NONE, 0, kConnected, pause(PAUSE_DAEMON), -1, E, PAUSE_NONE, {}, {}, kNoTimer},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, Transition, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

TEST_F(LiState, AckSyncStartCarriesTheCountsAndTheSidecarsPersistIds)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   std::vector<unsigned char> hdr(8192, 0);
   const int32_t src = 41;
   const int32_t tgt = 77;
   memcpy(&hdr[4305], &src, 4);
   memcpy(&hdr[4309], &tgt, 4);
   d.id->sidecar_hdr = reinterpret_cast<struct zu_sidecar *>(hdr.data());
   ASSERT_EQ(change(d, sync(SYNCTYPE_DRL, 2)), 0);
   d.id->sidecar_hdr = nullptr;
   const auto msgs = daemon.messages();
   ASSERT_EQ(msgs.size(), 1u);
   ASSERT_EQ(msgs[0].payload.size(), sizeof(zu_li_sync_ack_t));
   zu_li_sync_ack_t ack;
   memcpy(&ack, msgs[0].payload.data(), sizeof ack);
   EXPECT_EQ(ack.svd_total_sync_bytes, d.svd->svd_total_sync_bytes);
   EXPECT_EQ(ack.svd_pending_sync_bytes, d.svd->svd_pending_sync_bytes);
   EXPECT_EQ(ack.last_saved_source_persist_id, 41);
   EXPECT_EQ(ack.last_saved_target_persist_id, 77);
}

TEST_F(LiState, RequestsRunAsQuiesceTasksAfterThePendingWritesAndStopTheirCopy)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_ACTIVE);
   FlushHeldWrite w(d, 0);
   zu_li_change_state_async(d.id, LI_STATE_PAUSED, PAUSE_DAEMON, SYNCTYPE_NONE, 0);
   zu_li_change_state_async(d.id, LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL, 2);
   EXPECT_EQ(d.io_locked([](ZU_SVD_CONTEXT &s) { return s.skip_shmem; }), 1);
   std::this_thread::sleep_for(std::chrono::milliseconds(10));
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_ACTIVE));

   w.finish();
   // The sync reads the write's regions back and ends.
   ASSERT_TRUE(eventually([&] { return w.w->done.load() == 1 && d.state() == LI_STATE_ACTIVE && d.quiesce_idle(); }));
   // The write completed in ACTIVE behind a queued pause: not copied; the
   // sync's read of its regions (with the 8 that follow) was.
   EXPECT_EQ(markers(), (Markers{LI_PAUSED, DRL_SYNC_START, DRL_SYNC_END}));
   const auto recs = records();
   ASSERT_EQ(recs.size(), 4u);
   EXPECT_EQ(recs[2].flags & ZU_IOMSG_IO, static_cast<uint32_t>(ZU_IOMSG_IO));
   EXPECT_EQ(recs[2].sector, 0u);
   EXPECT_EQ(recs[2].data.size(), 9 * 64 * 1024u);
   EXPECT_EQ(daemon.types(), (Msgs{ACK_TRACK_ON, ACK_SYNC_START}));
   EXPECT_EQ(d.io_locked([](ZU_SVD_CONTEXT &s) { return s.skip_shmem; }), 0);
}

TEST_F(LiState, StaleEndOfSyncQueuedBehindAPauseLeavesThePause)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL);
   FlushHeldWrite w(d, 0);
   zu_li_change_state_async(d.id, LI_STATE_PAUSED, PAUSE_DAEMON, SYNCTYPE_NONE, 0);
   zu_li_change_state_async(d.id, LI_STATE_ACTIVE, PAUSE_NONE, SYNCTYPE_NONE, 0);  // the walker's end of disk
   w.finish();
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle() && w.w->done.load() == 1; }));
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_PAUSED));
   EXPECT_EQ(d.pause_type(), static_cast<uint32_t>(PAUSE_DAEMON));
   EXPECT_EQ(markers(), Markers{LI_PAUSED});
   EXPECT_EQ(daemon.types(), Msgs{ACK_TRACK_ON});
   EXPECT_TRUE(log.contains("invalid LI state transition to ACTIVE from paused type PAUSE_DAEMON"));
}

TEST_F(LiState, PauseFromSyncWaitsUntilTheSyncSideHasStopped)
{
   TimerScale fast(100);
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL);
   uint32_t slot = 0;
   ASSERT_EQ(zu_dbdrl_get_chunk_buf(d.id, &d.svd->sync_map_buf, &slot), 0);
   d.svd->sync_map_pool_id = slot;
   d.svd->is_sync_in_progress = 1;
   d.svd->sync_io_in_progress = 1;

   zu_li_change_state_async(d.id, LI_STATE_PAUSED, PAUSE_DAEMON, SYNCTYPE_NONE, 0);
   ASSERT_TRUE(eventually([&] { return count("Waiting for abort to complete, p_id->abort_flag = 5") >= 2; }));
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_SYNC));
   GuestWrite &held = d.write_async(kMiB, 4096);
   EXPECT_EQ(d.results(), std::vector<int>{4});

   // The sync read completes and finds the abort requested.
   pthread_mutex_lock(&d.svd->li_state_mutex);
   d.svd->sync_io_in_progress = 0;
   zu_reset_and_signal(d.id, ZU_ABORT_TASK_SYNC);
   pthread_mutex_unlock(&d.svd->li_state_mutex);

   ASSERT_TRUE(eventually([&] { return d.quiesce_idle() && held.done.load() == 1; }));
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_PAUSED));
   EXPECT_EQ(markers(), Markers{LI_PAUSED});
   EXPECT_EQ(daemon.types(), Msgs{ACK_TRACK_ON});
   EXPECT_EQ(d.id->abort_flag, 0u);
   EXPECT_EQ(d.svd->is_sync_in_progress, 0u);
   EXPECT_EQ(d.svd->sync_map_buf, nullptr);
   EXPECT_EQ(d.svd->sync_chunk_read, UINT64_MAX);
   EXPECT_EQ(d.cg->chunk_pool[slot - 1].in_use, 0u);
}

TEST_F(LiState, PauseOfAStunnedDiskMarksTheSyncReadAbortedAndKeepsTheAbortFlag)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL);
   d.id->stunLevel = 1;
   d.svd->is_sync_in_progress = 1;
   d.svd->sync_io_in_progress = 1;
   EXPECT_EQ(change(d, pause(PAUSE_LI_CLOSE)), 0);
   EXPECT_TRUE(log.contains("sync IO is in progress, marking it aborted"));
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_PAUSED));
   // Kept for the read's late completion.
   EXPECT_EQ(d.id->abort_flag, ZU_ABORT_REQUESTED | ZU_ABORT_SYNC_DONE | ZU_ABORT_DRL_CLEAR_DONE);
   d.svd->sync_io_in_progress = 0;
}

void no_op_timer(void *) {}

TEST_F(LiState, PauseFromSyncTakesTheSyncDelayTimerOutOnceItIsArmed)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL);
   d.svd->is_sync_in_progress = 1;
   d.id->is_sync_delay_timer_set = 1;  // being armed: no handle yet
   EXPECT_EQ(change(d, pause(PAUSE_DAEMON)), ZU_TASK_RETRY);
   EXPECT_TRUE(log.contains("waiting for sync delay timer setup to complete"));
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_SYNC));

   const uint32_t live = vmiofHostTimersLive();
   ASSERT_EQ(VMIOF_TimerAdd(60000000, no_op_timer, nullptr, &d.id->sync_timer), VMIOF_SUCCESS);
   EXPECT_EQ(change(d, pause(PAUSE_DAEMON)), 0);
   EXPECT_TRUE(log.contains("aborting sync (removed timer)"));
   EXPECT_EQ(vmiofHostTimersLive(), live);
   EXPECT_EQ(d.id->sync_timer, nullptr);
   EXPECT_EQ(d.id->is_sync_delay_timer_set, 0u);
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_PAUSED));
   EXPECT_EQ(daemon.types(), Msgs{ACK_TRACK_ON});
}

TEST_F(LiState, FailedAcknowledgementAsksForTheLostDaemonPause)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   keep_segment();
   DaemonEnd daemon(d);
   daemon.close_daemon();
   const uint32_t polls = vmiofHostPollsLive();
   zu_li_change_state_async(d.id, LI_STATE_PAUSED, PAUSE_DAEMON, SYNCTYPE_NONE, 0);
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle() && d.pause_type() == PAUSE_DAEMON_DISC; }));
   EXPECT_TRUE(log.contains("ERR svd_ndx 3: failed to send LI_ACK_TRACK_ON to daemon"));
   EXPECT_EQ(vmiofHostPollsLive(), polls - 1);
   EXPECT_EQ(timers(d), kReconnect);
   EXPECT_EQ(d.svd->is_shm_referenced, 0u);
}

// A daemon that stops reading: the acknowledgement of TRACK_ON cannot go.
// Once the budget is spent the daemon counts as lost, the change ends, the
// writes it held go on (tracked), and the LI pauses for the lost daemon.
TEST_F(LiState, AcknowledgementTheDaemonNeverTakesEndsAsALostDaemon)
{
   filtertest::LinkBudget budget(1);
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   keep_segment();
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_ACTIVE);
   ASSERT_GT(daemon.fill_filter_side(), 0u);
   zu_li_change_state_async(d.id, LI_STATE_PAUSED, PAUSE_DAEMON, SYNCTYPE_NONE, 0);
   // The change has begun (its marker is in the ring) and waits on the send.
   ASSERT_TRUE(eventually([&] { return markers() == Markers{LI_PAUSED}; }));
   GuestWrite &held = d.write_async(kMiB, 4096);
   EXPECT_EQ(d.results(), std::vector<int>{4});

   const auto limit = std::chrono::seconds(20);
   ASSERT_TRUE(eventually([&] { return held.done.load() == 1; }, limit)) << "the held write never went on";
   EXPECT_EQ(held.status.load(), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle() && d.pause_type() == PAUSE_DAEMON_DISC; }, limit));
   EXPECT_TRUE(log.contains("ERR svd_ndx 3, send failed, daemon took no data for 1 seconds"));
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_PAUSED));
   EXPECT_EQ(d.svd->daemon_sockfd, -1);
   EXPECT_EQ(d.svd->poll_handle, nullptr);
   EXPECT_EQ(timers(d), kReconnect);
   // The disk tracks on: the held write's region is marked.
   EXPECT_TRUE(filtertest::map_bit(d.map(ZU_SRC_MAP_A, 0, 4), kMiB / (64 * 1024)));
}

// A lost-daemon pause asked for while the socket is still open (a failed
// header write or clean): the socket is closed and its poll removed before
// the reconnect timer is armed, so no descriptor leaks and the next attempt
// makes the only connection.
class LostDaemonWhileOpen : public LiState, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(LostDaemonWhileOpen, ClosesTheSocketAndRemovesItsPollBeforeTheReconnect)
{
   const uint32_t from = GetParam();
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   keep_segment();
   DaemonEnd daemon(d);
   d.set_state(from, PAUSE_NONE, from == LI_STATE_SYNC ? SYNCTYPE_DRL : SYNCTYPE_NONE);
   const uint32_t polls = vmiofHostPollsLive();
   ASSERT_EQ(change(d, pause(PAUSE_DAEMON_DISC)), 0);
   EXPECT_EQ(d.pause_type(), static_cast<uint32_t>(PAUSE_DAEMON_DISC));
   EXPECT_EQ(d.svd->daemon_sockfd, -1);
   EXPECT_EQ(d.svd->poll_handle, nullptr);
   EXPECT_EQ(vmiofHostPollsLive(), polls - 1);
   EXPECT_EQ(timers(d), kReconnect);
   // The daemon sees the end of the stream: the filter's socket is closed.
   char byte;
   EXPECT_TRUE(eventually([&] { return recv(daemon.fd(), &byte, 1, MSG_DONTWAIT) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(From, LostDaemonWhileOpen,
                         ::testing::Values(LI_STATE_ACTIVE, LI_STATE_PAUSED, LI_STATE_SYNC),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                            return std::string(zu_li_state_to_str(i.param));
                         });

// ------------------------------------------------------------------ memcheck

TEST_F(LiState, MemcheckStartsADifferentialSyncOnceTheRingHasRoomAgain)
{
   TimerScale fast(100);  // 500 ms in 5 ms
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_ACTIVE);
   fill_data_ring();
   ASSERT_EQ(d.write(0, 4096), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return d.pause_type() == PAUSE_MEM_CAP; }));
   ASSERT_TRUE(eventually([&] { return count("checking for Shared memory to start sync") >= 3; }));
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_PAUSED));
   EXPECT_EQ(zu_shm_stats_armed.load(), 0);

   drain_ring();
   // The sync sends the write that found the ring full, then ends.
   ASSERT_TRUE(eventually([&] { return d.state() == LI_STATE_ACTIVE && d.quiesce_idle(); }));
   EXPECT_EQ(zu_shm_stats_armed.load(), 1);
   EXPECT_EQ(timers(d), kNoTimer);
   EXPECT_EQ(markers(), (Markers{DRL_SYNC_START, DRL_SYNC_END}));
   // The statistics of the episode only: a memcheck sync is not acknowledged.
   EXPECT_EQ(daemon.types(), (Msgs{PROFILE_DATA, PROFILE_DATA}));
   EXPECT_TRUE(log.contains("Shared memory available to start sync"));
}

TEST_F(LiState, MemcheckNeverReadsADetachedSegment)
{
   TimerScale fast(100);
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   d.set_state(LI_STATE_PAUSED, PAUSE_MEM_CAP);
   pthread_mutex_lock(&d.svd->li_state_mutex);
   zu_li_arm_memcheck(d.id, false);
   pthread_mutex_unlock(&d.svd->li_state_mutex);
   // The last reference goes (another disk's disconnect, say): detached.
   while (zu_shm_attach_refcnt > 0) {
      zu_unref_shared_mem();
   }
   ASSERT_EQ(zu_shm.load(), nullptr);
   const size_t seen = count("checking for Shared memory to start sync");
   ASSERT_TRUE(eventually([&] { return count("checking for Shared memory to start sync") >= seen + 3; }));
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_PAUSED));
   EXPECT_EQ(timers(d), kMemcheck);
}

// -------------------------------------- removals after li_state_mutex

// A timer or poll callback that takes li_state_mutex is waiting for it while
// a change holds it: the change must not remove that timer or poll before it
// releases the mutex (removal waits for the running call).
TEST_F(LiState, ChangeRemovesTheMemcheckTimerOnlyAfterReleasingTheStateMutex)
{
   TimerScale fast(100);
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_PAUSED, PAUSE_MEM_CAP);
   pthread_mutex_lock(&d.svd->li_state_mutex);  // as the change's task holds it
   zu_li_arm_memcheck(d.id, false);
   // The ring has room: the callback goes for the mutex.
   const size_t seen = count("checking for Shared memory to start sync");
   ASSERT_TRUE(eventually([&] { return count("checking for Shared memory to start sync") > seen; }));
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   zu_li_after_t after = {};
   EXPECT_EQ(zu_li_change_state(d.id, LI_STATE_PAUSED, PAUSE_DAEMON, SYNCTYPE_NONE, 0, &after), 0);
   EXPECT_NE(after.memcheck_timer, nullptr);
   EXPECT_EQ(d.svd->memcheck_timer, nullptr);
   pthread_mutex_unlock(&d.svd->li_state_mutex);
   EXPECT_TRUE(after_run_returns(d, after));
   EXPECT_TRUE(log.contains("svd_ndx 3: memcheck timer canceled"));
   EXPECT_EQ(d.pause_type(), static_cast<uint32_t>(PAUSE_DAEMON));
   EXPECT_TRUE(d.quiesce_idle());
}

std::atomic<int> poll_calls{0};
pthread_mutex_t *poll_takes = nullptr;

void state_taking_poll(void *)
{
   poll_calls.fetch_add(1);
   pthread_mutex_lock(poll_takes);
   pthread_mutex_unlock(poll_takes);
}

TEST_F(LiState, LostDaemonPauseRemovesThePollOnlyAfterReleasingTheStateMutex)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   keep_segment();
   // The socket as a held-state send leaves a lost daemon: closed, its poll
   // still registered, and readable (end of stream) so the poll keeps firing.
   int fds[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
   poll_takes = &d.svd->li_state_mutex;
   poll_calls.store(0);
   d.svd->is_daemon_poll_set = 1;
   ASSERT_EQ(VMIOF_PollAdd(fds[0], VMIOF_POLL_READ, state_taking_poll, nullptr, &d.svd->poll_handle),
             VMIOF_SUCCESS);
   close(fds[0]);
   pthread_mutex_lock(&d.svd->li_state_mutex);
   close(fds[1]);
   ASSERT_TRUE(eventually([&] { return poll_calls.load() > 0; }));  // and now waits for the mutex
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   zu_li_after_t after = {};
   EXPECT_EQ(zu_li_change_state(d.id, LI_STATE_PAUSED, PAUSE_DAEMON_DISC, SYNCTYPE_NONE, 0, &after), 0);
   EXPECT_NE(after.poll, nullptr);
   EXPECT_EQ(d.svd->poll_handle, nullptr);
   EXPECT_EQ(d.svd->is_daemon_poll_set, 0u);
   pthread_mutex_unlock(&d.svd->li_state_mutex);
   const uint32_t polls = vmiofHostPollsLive();
   EXPECT_TRUE(after_run_returns(d, after));
   EXPECT_EQ(vmiofHostPollsLive(), polls - 1);
   EXPECT_EQ(d.pause_type(), static_cast<uint32_t>(PAUSE_DAEMON_DISC));
   EXPECT_EQ(timers(d), kReconnect);
   EXPECT_EQ(d.svd->is_shm_referenced, 0u);
}

// A send made with li_state_mutex held that finds the daemon gone takes the
// poll's handle out under that mutex and leaves the removal for after it:
// the poll's callback takes li_state_mutex and the removal waits for it.
TEST_F(LiState, HeldStateSendToALostDaemonRemovesThePollOnlyAfterTheStateMutex)
{
   TestDisk d(dir(), 4 * kGiB);
   int fds[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
   poll_takes = &d.svd->li_state_mutex;
   poll_calls.store(0);
   pthread_mutex_lock(&d.svd->conn_mutex);
   d.svd->daemon_sockfd = fds[0];
   d.svd->is_daemon_poll_set = 1;
   pthread_mutex_unlock(&d.svd->conn_mutex);
   ASSERT_EQ(VMIOF_PollAdd(fds[0], VMIOF_POLL_READ, state_taking_poll, nullptr, &d.svd->poll_handle),
             VMIOF_SUCCESS);
   pthread_mutex_lock(&d.svd->li_state_mutex);
   close(fds[1]);  // the daemon goes: the poll fires and waits for the mutex
   ASSERT_TRUE(eventually([&] { return poll_calls.load() > 0; }));
   const uint32_t polls = vmiofHostPollsLive();
   auto sent = std::async(std::launch::async, [&] { return zu_send_li_msg_held_state(d.id, ACK_TRACK_ON, nullptr, 0); });
   const bool returned = sent.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
   pthread_mutex_unlock(&d.svd->li_state_mutex);
   ASSERT_TRUE(returned) << "the send waited for the poll's callback";
   EXPECT_EQ(sent.get(), 32);
   EXPECT_EQ(d.svd->daemon_sockfd, -1);
   EXPECT_EQ(d.svd->poll_handle, nullptr);
   EXPECT_NE(d.svd->stale_poll, nullptr);
   EXPECT_EQ(vmiofHostPollsLive(), polls);
   zu_remove_stale_daemon_poll(d.id);
   EXPECT_EQ(vmiofHostPollsLive(), polls - 1);
   EXPECT_EQ(d.svd->stale_poll, nullptr);
}

// The lost-daemon pause of a disk waiting for ring space: the memcheck timer
// goes before the disk's segment reference, and the segment's last
// reference detaches it with no timer left to read it.
TEST_F(LiState, LostDaemonPauseTakesTheMemcheckTimerBeforeTheSegment)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   daemon.lose();
   d.set_state(LI_STATE_PAUSED, PAUSE_MEM_CAP);
   pthread_mutex_lock(&d.svd->li_state_mutex);
   zu_li_arm_memcheck(d.id, false);
   pthread_mutex_unlock(&d.svd->li_state_mutex);
   const uint32_t live = vmiofHostTimersLive();
   EXPECT_EQ(change(d, pause(PAUSE_DAEMON_DISC)), 0);
   EXPECT_EQ(timers(d), kReconnect);
   EXPECT_EQ(vmiofHostTimersLive(), live);  // memcheck out, reconnect in
   EXPECT_EQ(zu_shm.load(), nullptr);
   EXPECT_EQ(d.svd->is_shm_referenced, 0u);
}

// ------------------------------------------------------------ full-sync chain

TEST_F(LiState, FullSyncChainMergesOneChunkPerStepThenStartsTheSync)
{
   TimerScale fast(100);
   TestDisk d(dir(), 200 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   ASSERT_EQ(d.drl()->n_chunks, 4u);
   const size_t blocks = d.heap_blocks();
   ASSERT_EQ(zu_li_init_and_change_state_async(d.id, LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_FULL, 2), 0);
   // An empty thin disk: nothing to read, the sync ends at once.
   ASSERT_TRUE(eventually([&] { return d.state() == LI_STATE_ACTIVE && d.quiesce_idle(); }));
   for (int k = 0; k < 4; k++) {
      // Once by its step, once more by the sync start's merge of what was
      // written between the steps.
      EXPECT_EQ(count("Writing DRL sync map for chunk " + std::to_string(k) + " "), 2u) << k;
   }
   EXPECT_EQ(count("executed full sync task"), 4u);
   // Between two steps the runner stops and a new 1 s period begins; the
   // sync's end, queued by the sync start, runs right behind it.
   EXPECT_EQ(count("Execution of quiesce callback tasks completed"), 1u);
   EXPECT_EQ(markers(), (Markers{FULL_SYNC_START, FULL_SYNC_END}));
   EXPECT_EQ(daemon.types(), Msgs{ACK_SYNC_START});
   EXPECT_EQ(d.heap_blocks(), blocks);
}

TEST_F(LiState, CloseWaitingEndsTheFullSyncChainAndTheLiStaysPaused)
{
   TestDisk d(dir(), 200 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   const size_t blocks = d.heap_blocks();
   zu_svd_flags(d.svd).fetch_or(ZU_SVD_FLAG_CLOSE_WAITING);
   ASSERT_EQ(zu_li_init_and_change_state_async(d.id, LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_FULL, 2), 0);
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle(); }));
   EXPECT_TRUE(log.contains("aborting scan as VAIO callback is waiting"));
   EXPECT_EQ(count("Writing DRL sync map for chunk"), 0u);
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_PAUSED));
   EXPECT_EQ(zu_svd_flags(d.svd).load() & ZU_SVD_FLAG_CLOSE_WAITING, 0u);
   EXPECT_TRUE(markers().empty());
   EXPECT_TRUE(daemon.types().empty());
   EXPECT_EQ(d.heap_blocks(), blocks);
}

} // namespace
