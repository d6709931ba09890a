// Stun, unstun and the business state through the filter's operation table
// on real disks of the framework stand-in, in a process taken for a VM's: the
// stun level and when the LI opens for business; the close's bounded wait;
// a disconnect made on the handshake work group while a connection attempt
// waits behind it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "filter/daemon_conn.h"
#include "filter/flow/li_state.h"
#include "filter/li_business.h"
#include "filter/open_queries.h"
#include "tests/filter/filter_disk.h"

namespace filtertest {
namespace {

using zutest::eventually;

class LiBusiness : public FilterDiskTest {
protected:
   LiBusiness() { zu_set_open_proc_name("vmx"); }
   ~LiBusiness() override { zu_set_open_proc_name(nullptr); }

   // Log lines of this disk holding needle.
   size_t disk_lines(VMIOF_DiskHandle d, const std::string &needle) const
   {
      char h[32];
      snprintf(h, sizeof h, "handle %p", static_cast<void *>(d));
      size_t n = 0;
      for (const auto &line : log.matching(needle)) {
         n += line.text.find(h) != std::string::npos ? 1 : 0;
      }
      return n;
   }

   static int32_t level(VMIOF_DiskHandle d)
   {
      zu_instance_id_t *p_id = zu_disk_instance(d);
      pthread_mutex_lock(&p_id->stun_mutex);
      const int32_t l = p_id->stunLevel;
      pthread_mutex_unlock(&p_id->stun_mutex);
      return l;
   }
};

// A sequence of stuns (S) and unstuns (U) after open: the stun level and how
// often the LI was opened for business (its connection timer armed).
struct StunRow {
   const char *name;
   const char *ops;
   const char *process;
   int32_t level;
   size_t opened;
};

void PrintTo(const StunRow &r, std::ostream *os)
{
   *os << r.name;
}

class StunSequence : public LiBusiness, public ::testing::WithParamInterface<StunRow> {};

TEST_P(StunSequence, GivesItsLevelAndOpensForBusinessOnlyAtLevelZero)
{
   const StunRow &row = GetParam();
   zu_set_open_proc_name(row.process);
   VMIOF_DiskHandle d = open_disk();
   EXPECT_EQ(level(d), -1);
   for (const char *op = row.ops; *op != '\0'; op++) {
      if (*op == 'S') {
         EXPECT_EQ(vmiofHostOpStun(d, nullptr), 0);
         // Closed for business: paused for the close, nothing connected.
         EXPECT_EQ(zu_disk_instance(d)->p_svd_ctxt->pause_type, static_cast<uint32_t>(PAUSE_LI_CLOSE));
      } else {
         vmiofHostOpUnstun(d);
      }
   }
   EXPECT_EQ(level(d), row.level);
   EXPECT_EQ(disk_lines(d, "setting up timer to handshake with daemon"), row.opened);
}

// clang-format off
const StunRow kStunRows[] = {
   {"first_unstun",            "U",      "vmx",       0, 1},
   {"stun_before_unstun",      "SU",     "vmx",       0, 1},
   {"stunned_twice_first",     "SSU",    "vmx",       1, 0},
   {"stunned_twice_both_undone","SSUU",  "vmx",       0, 1},
   {"stun_cycle",              "USU",    "vmx",       0, 2},
   {"nested_stuns",            "USSU",   "vmx",       1, 1},
   {"nested_stuns_undone",     "USSUU",  "vmx",       0, 2},
   {"unstun_at_zero",          "UU",     "vmx",       0, 1},
   {"not_a_vm",                "USU",    "iofilterd", 0, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, StunSequence, ::testing::ValuesIn(kStunRows),
                         [](const ::testing::TestParamInfo<StunRow> &i) { return std::string(i.param.name); });

// The unstun that follows a stun before any unstun says so; the log stays
// loaded across a stun (the table is read once).
TEST_F(LiBusiness, UnstunAfterAStunLogsItAndKeepsTheLoadedLog)
{
   VMIOF_DiskHandle d = open_disk();
   vmiofHostOpUnstun(d);
   zu_instance_id_t *p_id = zu_disk_instance(d);
   ZU_DRL_TABLE *table = p_id->p_drltbl;
   ASSERT_NE(table, nullptr);
   EXPECT_EQ(disk_lines(d, "unstun does not immediately follow open"), 0u);
   EXPECT_EQ(vmiofHostOpStun(d, nullptr), 0);
   vmiofHostOpUnstun(d);
   EXPECT_EQ(disk_lines(d, "unstun does not immediately follow open"), 1u);
   EXPECT_EQ(p_id->p_drltbl, table);
}

// Close for business waits for the LI to be paused for the close; when
// another state wins (here the LI is in ERROR, which refuses the pause) the
// wait ends with an error line instead of holding the host's thread, and the
// connection (here its retry timer) is taken down all the same.
TEST_F(LiBusiness, CloseForBusinessEndsWhenTheCloseCannotWin)
{
   VMIOF_DiskHandle d = open_disk();
   zu_instance_id_t *p_id = zu_disk_instance(d);
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   vmiofHostOpUnstun(d);
   ASSERT_TRUE(eventually([&] { return log.contains("failed to connect to daemon"); }));
   pthread_mutex_lock(&svd->li_state_mutex);
   zu_li_set_state(svd, LI_STATE_ERROR, PAUSE_NONE, SYNCTYPE_NONE);
   pthread_mutex_unlock(&svd->li_state_mutex);
   std::atomic<bool> done{false};
   std::thread closer([&] {
      zu_li_close_for_business(p_id, 0);
      done.store(true);
   });
   const bool ended = eventually([&] { return done.load(); }, std::chrono::milliseconds(5000));
   if (!ended) {
      // Let the waiting close go so the test can end.
      pthread_mutex_lock(&svd->li_state_mutex);
      zu_li_set_state(svd, LI_STATE_PAUSED, PAUSE_LI_CLOSE, SYNCTYPE_NONE);
      pthread_mutex_unlock(&svd->li_state_mutex);
   }
   closer.join();
   EXPECT_TRUE(ended) << "close for business kept waiting";
   EXPECT_TRUE(log.contains("LI left in state LI_STATE_ERROR, pausetype PAUSE_NONE instead of closed for business"));
   pthread_mutex_lock(&svd->conn_mutex);
   EXPECT_EQ(svd->is_daemon_conn_timer_set, 0u);
   EXPECT_EQ(svd->conn_timer_handle, nullptr);
   pthread_mutex_unlock(&svd->conn_mutex);
}

// A state change run by the quiesce worker disconnects while the connection
// attempt its timer queued waits behind it on the same single-worker group:
// the disconnect cancels the attempt instead of waiting for it, and the
// attempt, when it runs, does nothing.
TEST_F(LiBusiness, DisconnectOnTheHandshakeWorkerCancelsTheAttemptQueuedBehindIt)
{
   VMIOF_DiskHandle d = open_disk();
   zu_instance_id_t *p_id = zu_disk_instance(d);
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   struct Blocker {
      zu_instance_id_t *p_id;
      std::atomic<bool> done{false};
   } blocker{p_id};
   auto run = [](void *data) {
      auto *b = static_cast<Blocker *>(data);
      ZU_SVD_CONTEXT *s = b->p_id->p_svd_ctxt;
      // Until the timer has queued its attempt behind this item.
      for (int i = 0; i < 5000; i++) {
         pthread_mutex_lock(&s->conn_mutex);
         const bool queued = s->is_conn_attempt_queued != 0;
         pthread_mutex_unlock(&s->conn_mutex);
         if (queued) {
            break;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      zu_disconnect_daemon(b->p_id);
      b->done.store(true);
   };
   ASSERT_EQ(VMIOF_WorkQueue(p_id->handshake_wg, run, &blocker), VMIOF_SUCCESS);
   ASSERT_EQ(zu_li_open_for_business(d, p_id), 0);  // arms the connection timer
   const bool ended = eventually([&] { return blocker.done.load(); }, std::chrono::milliseconds(5000));
   if (!ended) {
      // Let the waiting disconnect go so the test can end.
      pthread_mutex_lock(&svd->conn_mutex);
      svd->is_daemon_conn_timer_set = 0;
      pthread_mutex_unlock(&svd->conn_mutex);
   }
   VMIOF_WorkGroupWait(p_id->handshake_wg);
   EXPECT_TRUE(ended) << "the disconnect waited for the attempt queued behind it";
   EXPECT_TRUE(log.contains("queued connection attempt cancelled"));
   EXPECT_FALSE(log.contains("initiating connection with daemon"));
   EXPECT_EQ(svd->is_daemon_conn_timer_set, 0u);
   EXPECT_EQ(svd->daemon_sockfd, -1);
}

} // namespace
} // namespace filtertest
