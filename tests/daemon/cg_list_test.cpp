// The CG list and the CG objects: the search and its freeing of torn-down
// CGs, the wake rule and its retry after a failed queueing, stopping and
// starting the worker, and the teardown of a CG's links and segment.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "common/shmem/keys_file.h"
#include "common/shmem/segment.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cg/cg_worker.h"
#include "daemon/daemon.h"
#include "daemon/gateway/gw_msg_codec.h"
#include "host/vmiof_host.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/socket_pair.h"

namespace zutest {
namespace {

size_t heap_blocks()
{
   vmiofHostHeapInfo info{};
   vmiofHostHeapInfoGet(zu_daemon_heap_handle, &info);
   return info.count;
}

size_t list_length()
{
   std::lock_guard<std::mutex> lock(zu_cg_list_lock);
   size_t n = 0;
   for (zu_cg_t *cg = zu_cg_list; cg != nullptr; cg = cg->next) {
      n++;
   }
   return n;
}

void set_state(zu_cg_t *cg, uint32_t state, uint32_t requeue = 0)
{
   pthread_mutex_lock(&cg->cg_mutex);
   cg->wg_state = state;
   cg->wg_requeue = requeue;
   pthread_mutex_unlock(&cg->cg_mutex);
}

std::pair<uint32_t, uint32_t> state_of(zu_cg_t *cg)
{
   pthread_mutex_lock(&cg->cg_mutex);
   std::pair<uint32_t, uint32_t> s{cg->wg_state, cg->wg_requeue};
   pthread_mutex_unlock(&cg->cg_mutex);
   return s;
}

// {wg_state, wg_requeue} of a worker with a wake-up owed, and of one parked.
const std::pair<uint32_t, uint32_t> owed_wake{ZU_WG_WAITING, 1};
const std::pair<uint32_t, uint32_t> parked{ZU_WG_WAITING, 0};

// Holds a work group's single worker until released, so that what the code
// under test queues stays queued meanwhile.
struct Blocker {
   std::atomic<bool> go{false};
   std::atomic<bool> running{false};
   std::atomic<bool> finished{false};
   explicit Blocker(VMIOF_WorkGroupHandle wg)
   {
      EXPECT_EQ(VMIOF_WorkQueue(wg, run, this), 0);
      EXPECT_TRUE(eventually([&] { return running.load(); }));
   }
   ~Blocker()
   {
      go = true;
      EXPECT_TRUE(eventually([&] { return finished.load(); }));
   }
   static void run(void *arg)
   {
      auto *b = static_cast<Blocker *>(arg);
      b->running = true;
      while (!b->go) {
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      b->finished = true;
   }
};

class CgListTest : public DaemonTest {
protected:
   ~CgListTest() override { vmiofHostFaultClear(); }
};

TEST_F(CgListTest, SearchByVmAndByDisk)
{
   zu_cg_t *one = add_live_cg(1, 3, 2);
   zu_cg_t *older = add_live_cg(2, 1, 1);
   zu_cg_t *newer = add_live_cg(2, 1, 1);
   struct Case {
      const char *name;
      unsigned vm;
      int disk;  // -1: search without a disk
      zu_cg_t *cg;
      int index;
   };
   const Case cases[] = {
      {"by VM", 1, -1, one, -1},
      {"disk in the second slot", 1, 1, one, 1},
      {"disk not in the CG", 1, 7, one, -1},
      {"two CGs of a VM, no disk: the newest", 2, -1, newer, -1},
      {"two CGs of a VM with a disk: the last match", 2, 0, older, 0},
      {"VM without a CG", 9, -1, nullptr, -1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      zu_uuid_t vm = uuid_of(vm_text(c.vm));
      zu_uuid_t disk = uuid_of(vmdk_text(c.disk < 0 ? 0 : static_cast<unsigned>(c.disk)));
      int index = 42;
      std::lock_guard<std::mutex> lock(zu_cg_list_lock);
      EXPECT_EQ(zu_find_cg_in_list(&vm, c.disk < 0 ? nullptr : &disk, &index), c.cg);
      EXPECT_EQ(index, c.index);
   }
}

TEST_F(CgListTest, SearchFreesTornDownCgsItPasses)
{
   add_live_cg(1, 1, 1);
   zu_cg_t *dead = add_live_cg(2, 2, 2);
   add_live_cg(3, 1, 1);
   set_state(dead, ZU_WG_DELETE);
   size_t blocks = heap_blocks();

   zu_uuid_t vm2 = uuid_of(vm_text(2));
   {
      std::lock_guard<std::mutex> lock(zu_cg_list_lock);
      EXPECT_EQ(zu_find_cg_in_list(&vm2, nullptr, nullptr), nullptr);
   }
   EXPECT_EQ(list_length(), 2u);
   // The object, its gateway record and its two units.
   EXPECT_EQ(heap_blocks(), blocks - 4);
   EXPECT_TRUE(log_.contains("freeing cg data-structures"));
}

// A torn-down CG that someone still holds (a management request that waits
// on it without the list lock) is never found, and freed only by the first
// search after the hold is given back.
TEST_F(CgListTest, AHeldCgIsFreedOnlyOnceReleased)
{
   zu_cg_t *cg = add_live_cg(1, 1, 1);
   zu_uuid_t vm = uuid_of(vm_text(1));
   zu_cg_hold hold = zu_hold_cg_in_list(&vm);
   ASSERT_EQ(hold.get(), cg);
   set_state(cg, ZU_WG_DELETE);
   EXPECT_FALSE(zu_hold_cg_in_list(&vm));
   EXPECT_EQ(list_length(), 1u);
   EXPECT_EQ(state_of(cg).first, static_cast<uint32_t>(ZU_WG_DELETE));
   EXPECT_FALSE(log_.contains("freeing cg data-structures"));

   hold.release();
   EXPECT_FALSE(zu_hold_cg_in_list(&vm));
   EXPECT_EQ(list_length(), 0u);
   EXPECT_TRUE(log_.contains("freeing cg data-structures"));
}

// The worker of a new CG is queued before its first LI's join ends, and may
// tear the CG down at once (its LI gone): the search leaves such a CG listed
// until the join has ended, as the join still touches it then, and frees it
// at the first search after.
TEST_F(CgListTest, ACgTornDownBeforeItsJoinEndsIsFreedOnlyAfterTheJoin)
{
   zu_cg_t *cg = add_live_cg(1, 1, 1);
   {
      std::lock_guard<std::mutex> lock(zu_cg_list_lock);
      cg->joining = 1;
   }
   set_state(cg, ZU_WG_DELETE);
   zu_uuid_t vm = uuid_of(vm_text(1));
   {
      std::lock_guard<std::mutex> lock(zu_cg_list_lock);
      EXPECT_EQ(zu_find_cg_in_list(&vm, nullptr, nullptr), nullptr);
   }
   EXPECT_EQ(list_length(), 1u);
   EXPECT_FALSE(log_.contains("freeing cg data-structures"));

   zu_end_cg_join(cg, true);
   EXPECT_EQ(list_length(), 1u);
   {
      std::lock_guard<std::mutex> lock(zu_cg_list_lock);
      EXPECT_EQ(zu_find_cg_in_list(&vm, nullptr, nullptr), nullptr);
   }
   EXPECT_EQ(list_length(), 0u);
   EXPECT_TRUE(log_.contains("freeing cg data-structures"));
}

TEST_F(CgListTest, WakeRuleByWorkerState)
{
   struct Case {
      uint32_t state;
      int from_init;
      uint32_t state_after;    // right after the call, the worker held back
      uint32_t requeue_after;
      uint32_t state_final;    // once the work group has drained
   };
   const Case cases[] = {
      {ZU_WG_INIT, 0, ZU_WG_INIT, 0, ZU_WG_INIT},
      {ZU_WG_INIT, 1, ZU_WG_TASK_IN_PROGRESS, 0, ZU_WG_WAITING},
      {ZU_WG_WAITING, 0, ZU_WG_TASK_IN_PROGRESS, 0, ZU_WG_WAITING},
      {ZU_WG_TASK_IN_PROGRESS, 0, ZU_WG_TASK_IN_PROGRESS, 1, ZU_WG_TASK_IN_PROGRESS},
      {ZU_WG_STOPPED, 0, ZU_WG_STOPPED, 0, ZU_WG_STOPPED},
      // Queued, the worker would have torn it down.
      {ZU_WG_TOBE_DELETED, 1, ZU_WG_TOBE_DELETED, 0, ZU_WG_TOBE_DELETED},
      {ZU_WG_DELETE, 1, ZU_WG_DELETE, 0, ZU_WG_DELETE},
   };
   zu_cg_t *cg = add_live_cg(1, 1, 1);
   for (const Case &c : cases) {
      SCOPED_TRACE("state " + std::to_string(c.state) + " from_init " +
                   std::to_string(c.from_init));
      set_state(cg, c.state);
      {
         Blocker hold(cg->cg_wg);
         pthread_mutex_lock(&cg->cg_mutex);
         EXPECT_EQ(zu_wake_cg_worker(cg, c.from_init), 0);
         pthread_mutex_unlock(&cg->cg_mutex);
         EXPECT_EQ(state_of(cg), std::make_pair(c.state_after, c.requeue_after));
      }
      VMIOF_WorkGroupWait(cg->cg_wg);
      EXPECT_EQ(state_of(cg).first, c.state_final);
   }
   set_state(cg, ZU_WG_WAITING);
}

TEST_F(CgListTest, AFailedQueueingLeavesAWakeOwedThatTheNextTickRetries)
{
   zu_cg_t *cg = add_live_cg(1, 1, 1);

   // By the wake rule.
   ASSERT_EQ(vmiofHostFaultSet("VMIOF_WorkQueue", 0, 1, 2), 0);
   pthread_mutex_lock(&cg->cg_mutex);
   EXPECT_EQ(zu_wake_cg_worker(cg, 0), 2);
   pthread_mutex_unlock(&cg->cg_mutex);
   EXPECT_EQ(state_of(cg), owed_wake);
   zu_li_io_poll_timer(cg);
   VMIOF_WorkGroupWait(cg->cg_wg);
   // The worker ran (its first pass clears the flag) and parked.
   EXPECT_EQ(state_of(cg), parked);

   // By a restart after a management stop.
   ASSERT_EQ(zu_stop_cg_worker(cg), 0);
   ASSERT_EQ(vmiofHostFaultSet("VMIOF_WorkQueue", 0, 1, 2), 0);
   zu_start_cg_worker(cg);
   EXPECT_TRUE(log_.contains("ERR cg " + cg_text_id(1) +
                             ": failed to add task to cg worker work-group, status 2"));
   EXPECT_EQ(state_of(cg), owed_wake);
   zu_li_io_poll_timer(cg);
   VMIOF_WorkGroupWait(cg->cg_wg);
   EXPECT_EQ(state_of(cg), parked);

   // A tick with nothing owed and an empty ring queues nothing.
   ASSERT_EQ(vmiofHostFaultSet("VMIOF_WorkQueue", 0, 1, 2), 0);
   zu_li_io_poll_timer(cg);
   EXPECT_EQ(vmiofHostFaultPending("VMIOF_WorkQueue"), 1u);
   vmiofHostFaultClear();
}

TEST_F(CgListTest, StoppingAndStartingTheWorker)
{
   zu_cg_t *cg = add_live_cg(1, 1, 1);
   EXPECT_EQ(zu_stop_cg_worker(cg), 0);
   EXPECT_EQ(state_of(cg).first, ZU_WG_STOPPED);
   zu_start_cg_worker(cg);
   VMIOF_WorkGroupWait(cg->cg_wg);
   EXPECT_EQ(state_of(cg).first, ZU_WG_WAITING);

   set_state(cg, ZU_WG_TOBE_DELETED);
   EXPECT_EQ(zu_stop_cg_worker(cg), -1);
   EXPECT_EQ(state_of(cg).first, ZU_WG_TOBE_DELETED);

   // The last LI goes while the stop waits for the work group.
   set_state(cg, ZU_WG_WAITING);
   auto last_li_gone = [](void *arg) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      set_state(static_cast<zu_cg_t *>(arg), ZU_WG_TOBE_DELETED);
   };
   ASSERT_EQ(VMIOF_WorkQueue(cg->cg_wg, last_li_gone, cg), 0);
   EXPECT_EQ(zu_stop_cg_worker(cg), -1);
   EXPECT_TRUE(log_.contains("cg worker is destroyed, wg_state 4"));
   set_state(cg, ZU_WG_WAITING);
}

TEST_F(CgListTest, TeardownClosesLiLinksAndTimers)
{
   uint32_t polls = vmiofHostPollsLive();
   uint32_t timers = vmiofHostTimersLive();
   zu_cg_t *cg = add_live_cg(1, 3, 3);
   SocketPair li0, li1, idle;
   auto nothing = [](void *) {};
   SocketPair *pairs[] = {&li0, &li1};
   for (int i = 0; i < 2; i++) {
      zu_ru_t *ru = cg->svd_ctxt[i];
      ru->li_conn_state = ZU_LI_CSTATE_CONNECTED;
      ru->li_sock = pairs[i]->a;
      pairs[i]->a = -1;  // the CG owns it now
      ASSERT_EQ(VMIOF_PollAdd(ru->li_sock, VMIOF_POLL_READ, nothing, nullptr, &ru->li_poll), 0);
   }
   // A unit that is not connected keeps its descriptor.
   cg->svd_ctxt[2]->li_sock = idle.a;
   ASSERT_EQ(VMIOF_TimerAdd(2000000, nothing, nullptr, &cg->li_io_poll_timer), 0);
   cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_HANDSHAKE_DONE;

   zu_cg_cleanup(cg, 1);

   for (SocketPair *p : pairs) {
      bool closed = false;
      EXPECT_EQ(read_until_eof(p->b, 2000, &closed), "");
      EXPECT_TRUE(closed);
   }
   EXPECT_EQ(fcntl(idle.a, F_GETFD), 0);
   EXPECT_EQ(cg->svd_ctxt[2]->li_sock, idle.a);
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(cg->svd_ctxt[i]->li_conn_state, ZU_LI_CSTATE_DISCONNECTED) << i;
      EXPECT_EQ(cg->svd_ctxt[i]->li_poll, nullptr) << i;
   }
   EXPECT_EQ(cg->svd_ctxt[0]->li_sock, -1);
   EXPECT_EQ(cg->li_io_poll_timer, nullptr);
   EXPECT_EQ(vmiofHostPollsLive(), polls);
   EXPECT_EQ(vmiofHostTimersLive(), timers);
   EXPECT_EQ(cg->gw_conn_state, ZU_GW_CSTATE_DISCONNECTED);
   EXPECT_EQ(cg->cg_plat_ctxt.cg_hshake_state, ZU_CG_HSTATE_SEND_TRACK_ON);
   EXPECT_TRUE(log_.contains("INFO cg " + cg_text_id(1) + ": cleanup done"));
   cg->svd_ctxt[2]->li_sock = -1;
}

TEST_F(CgListTest, TeardownOfAConnectedGatewayFlushesUnlessTold)
{
   for (int no_flush : {1, 0}) {
      SCOPED_TRACE(no_flush);
      log_.clear();
      zu_cg_t *cg = add_live_cg(static_cast<unsigned>(no_flush) + 1, 1, 1);
      SocketPair gw;
      cg->gw_conn_state = ZU_GW_CSTATE_CONNECTED;
      cg->gw_config->gw_sock = gw.a;
      gw.a = -1;
      std::thread teardown([&] { zu_cg_cleanup(cg, no_flush); });
      std::string got;
      if (no_flush == 0) {
         // The flush marker (no IO yet: seqno 1), answered by the gateway.
         got = read_exactly(gw.b, ZU_GW_MSG_HDR_LEN + 20, 5000);
         ASSERT_EQ(got.size(), ZU_GW_MSG_HDR_LEN + 20u);
         zu_gw_msg_hdr hdr;
         memcpy(&hdr, got.data(), sizeof hdr);
         EXPECT_EQ(hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_MARKER));
         EXPECT_EQ(hdr.seqno, 1u);
         uint8_t ack[ZU_GW_MSG_HDR_LEN];
         zu_gw_msg_ctx ctx;
         ASSERT_EQ(zu_gw_build_bare(&ctx, ack, sizeof ack, ZU_GW_MSG_MARKER, 1), 0);
         ASSERT_EQ(write(gw.b, ack, sizeof ack), static_cast<ssize_t>(sizeof ack));
      }
      teardown.join();
      bool closed = false;
      read_until_eof(gw.b, 2000, &closed);
      EXPECT_TRUE(closed);
      EXPECT_EQ(cg->gw_config->gw_sock, -1);
      EXPECT_EQ(log_.contains("received ack from GW, FLUSH marker send completed"),
                no_flush == 0);
   }
}

// A link the gateway timer found silent still has its socket until the
// worker drops it; a teardown meanwhile closes it, without a flush marker.
TEST_F(CgListTest, TeardownClosesATimedOutLinkWithoutAFlush)
{
   zu_cg_t *cg = add_live_cg(1, 1, 1);
   SocketPair gw;
   cg->gw_conn_state = ZU_GW_CSTATE_TIMED_OUT;
   cg->gw_config->gw_sock = gw.a;
   gw.a = -1;
   zu_cg_cleanup(cg, 0);
   bool closed = false;
   EXPECT_EQ(read_until_eof(gw.b, 2000, &closed), "");
   EXPECT_TRUE(closed);
   EXPECT_EQ(cg->gw_config->gw_sock, -1);
   EXPECT_FALSE(log_.contains("sending FLUSH marker"));
}

class CgSegmentTest : public CgListTest {
protected:
   void SetUp() override
   {
      saved_min_ = zu_min_shm_sz;
      zu_min_shm_sz = 1u << 20;
      CgListTest::SetUp();
   }
   void TearDown() override
   {
      if (filter_map_ != nullptr) {
         shmdt(filter_map_);
      }
      if (key_ != -1) {
         int id = shmget(key_, 0, 0);
         if (id >= 0) {
            shmctl(id, IPC_RMID, nullptr);
         }
      }
      CgListTest::TearDown();
      zu_min_shm_sz = saved_min_;
   }

   // The filter's side creates the CG's segment and the daemon attaches it,
   // with its key in the keys file.
   zu_cg_t *cg_with_segment()
   {
      zu_cg_t *cg = add_live_cg(1, 1, 1);
      key_ = cg->shm_key;
      EXPECT_EQ(zu_put_key_in_file(key_, 0), 0);
      uint64_t size = 0;
      EXPECT_EQ(zu_setup_shared_mem(1, key_, &filter_map_, nullptr, &size, 1, 0), 0);
      cg->shm_sz = size;
      EXPECT_EQ(zu_setup_shared_mem(0, key_, &cg->shm_meta, &cg->shmid, &cg->shm_sz, 0, 0), 0);
      return cg;
   }
   bool key_listed() const
   {
      return read_file(root_.host_path(ZU_SHM_KEYS_FILE)).find(std::to_string(key_) + "\n") !=
             std::string::npos;
   }
   bool segment_exists() const { return shmget(key_, 0, 0) >= 0; }

   uint64_t saved_min_ = 0;
   key_t key_ = -1;
   zu_shm_meta_t *filter_map_ = nullptr;
};

TEST_F(CgSegmentTest, TeardownDeletesAnUnusedSegmentAndItsKey)
{
   zu_cg_t *cg = cg_with_segment();
   ASSERT_EQ(zu_detach_shared_mem(&filter_map_), 0);
   zu_cg_cleanup(cg, 1);
   EXPECT_EQ(cg->shm_meta, nullptr);
   EXPECT_FALSE(segment_exists());
   EXPECT_FALSE(key_listed());
   // A second teardown (the stop work's, after the worker's) leaves it be.
   zu_cg_cleanup(cg, 1);
   EXPECT_FALSE(log_.contains("failed to mark shared mem"));
}

TEST_F(CgSegmentTest, ASegmentStillAttachedElsewhereIsLeftToTheSweep)
{
   zu_cg_t *cg = cg_with_segment();
   zu_cg_cleanup(cg, 1);
   EXPECT_TRUE(log_.contains("WARN cg " + cg_text_id(1) +
                             ": failed to mark shared mem as deleted, will be retried later..."));
   EXPECT_TRUE(segment_exists());
   EXPECT_TRUE(key_listed());

   ASSERT_EQ(zu_detach_shared_mem(&filter_map_), 0);
   zu_refresh_keys_file(nullptr);
   EXPECT_FALSE(segment_exists());
   EXPECT_FALSE(key_listed());
}

} // namespace
} // namespace zutest
