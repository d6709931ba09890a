// The control exchange between a CG's worker and its LIs, and the worker's
// passes, with the daemon started in the test process and scripted LIs on its
// real LI socket.  The CG's states are set the way the gateway side sets
// them, with the worker stopped, and read under cg_mutex.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/debug.h"
#include "common/shmem/ring.h"
#include "host/vmiof_host.h"
#include "daemon/cg/cg_state.h"
#include "daemon/cg/cg_worker.h"
#include "daemon/li/li_exchange.h"
#include "tests/daemon/li_fixture.h"
#include "tests/support/gw_wire.h"
#include "tests/support/li_responder.h"

namespace zutest {
namespace {

template <typename F>
auto under_mutex(zu_cg_t *cg, F f)
{
   zu_cg_mutex_guard lock(cg);
   return f();
}

class LiExchangeTest : public DaemonTest {
protected:
   void SetUp() override
   {
      saved_budget_ = zu_li_peer_timeout_s;
      zu_li_peer_timeout_s = 2;
      DaemonTest::SetUp();
   }
   void TearDown() override
   {
      zu_cg_worker_pass_hook = nullptr;
      zu_msg_set(193, false);
      lis_.clear();
      DaemonTest::TearDown();
      zu_li_peer_timeout_s = saved_budget_;
   }

   // Joins `units` LIs to VM 1's CG; the first makes the segment.  Returns
   // the CG once every LI is in and the worker rests.
   zu_cg_t *join_all(unsigned units) { return join_all_lis(li_path(), log_, 1, units, &lis_); }

   bool resting(zu_cg_t *cg) { return cg_resting(cg); }

   // Changes the CG with its worker stopped, as the gateway side does.
   template <typename F>
   void with_worker_stopped(zu_cg_t *cg, F f)
   {
      ASSERT_EQ(zu_stop_cg_worker(cg), 0);
      f();
      zu_start_cg_worker(cg);
   }

   bool cg_reaches(zu_cg_t *cg, uint32_t hstate)
   {
      return eventually([&] {
         return under_mutex(cg, [&] { return cg->cg_plat_ctxt.cg_hshake_state == hstate; });
      });
   }

   std::vector<JoinedLi> lis_;
   int32_t saved_budget_ = 30;
};

zu_li_sync_ack_t sync_ack(uint64_t total, int32_t source, int32_t target)
{
   return zu_li_sync_ack_t{total, total / 2, source, target};
}

// SYNC_START goes out once the gateway's pause ends; when every LI has
// acknowledged it the persist ids are one above the largest known (reported
// ids taken into 1..100,000,000, the id after 100,000,000 being 1).  A lost
// gateway then sends TRACK_ON to every LI and the ring is flushed after the
// last acknowledgement.
TEST_F(LiExchangeTest, SyncStartTakesTheLargestPersistIdsAndTrackOnFlushesAfterTheLastLi)
{
   zu_cg_t *cg = join_all(2);
   ASSERT_NE(cg, nullptr);
   ASSERT_TRUE(cg_reaches(cg, ZU_CG_HSTATE_SEND_SYNC_START));
   FakeSegment &seg = *lis_[0].seg;

   struct Case {
      const char *name;
      uint32_t source, target;       // the CG's ids before
      zu_li_sync_ack_t acks[2];
      uint32_t want_source, want_target;
   };
   const Case cases[] = {
      {"the largest wins", 12, 30, {sync_ack(100, 57, 5), sync_ack(200, 3, 29)}, 58, 31},
      {"the last id wraps to 1", 12, 1,
       {sync_ack(0, 100000000, INT_MAX), sync_ack(0, 1, 1)}, 1, 1},
      {"ids below 1 count as 1", 7, 7, {sync_ack(0, -5, 0), sync_ack(0, INT_MIN, 3)}, 8, 8},
   };
   const zu_li_sync_start_t start = {SYNCTYPE_FULL, 1, 0};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The gateway's handshake chose a full sync; the pause ends.
      with_worker_stopped(cg, [&] {
         {
            zu_cg_mutex_guard lock(cg);
            cg->source_persist.persist_id = c.source;
            cg->target_persist.persist_id = c.target;
            cg->sync_start = start;
         }
         EXPECT_EQ(zu_cg_state_update(cg, ZU_CG_EVENT_GW_CONNECTED), 0);
      });
      for (unsigned i = 0; i < 2; i++) {
         EXPECT_EQ(lis_[i].li->read(24), li_msg_bytes(SYNC_START, &start, sizeof start)) << i;
      }
      ASSERT_TRUE(cg_reaches(cg, ZU_CG_HSTATE_ACKWAIT_SYNC_START));
      for (unsigned i = 0; i < 2; i++) {
         ASSERT_TRUE(lis_[i].li->send_msg(ACK_SYNC_START, &c.acks[i], sizeof c.acks[i]));
      }
      ASSERT_TRUE(cg_reaches(cg, ZU_CG_HSTATE_HANDSHAKE_DONE));
      under_mutex(cg, [&] {
         EXPECT_EQ(cg->source_persist.persist_id, c.want_source);
         EXPECT_EQ(cg->target_persist.persist_id, c.want_target);
         for (const zu_persist_t *p : {&cg->source_persist, &cg->target_persist}) {
            EXPECT_EQ(p->map_switch_counter, 1u);
            EXPECT_EQ(p->persist_id_state, static_cast<uint32_t>(ZU_PERSIST_ID_NEW));
         }
         EXPECT_EQ(cg->sync_start.sync_type, static_cast<uint32_t>(SYNCTYPE_DRL));
         for (unsigned i = 0; i < 2; i++) {
            EXPECT_EQ(cg->svd_ctxt[i]->li_hshake_state,
                      static_cast<uint32_t>(ZU_LI_HSTATE_HANDSHAKE_DONE));
            EXPECT_EQ(cg->svd_ctxt[i]->svd_total_sync_bytes, c.acks[i].svd_total_sync_bytes);
            EXPECT_EQ(cg->svd_ctxt[i]->svd_pending_sync_bytes, c.acks[i].svd_pending_sync_bytes);
         }
         return 0;
      });

      // The gateway goes: every LI is sent TRACK_ON.
      with_worker_stopped(
         cg, [&] { EXPECT_EQ(zu_cg_state_update(cg, ZU_CG_EVENT_GW_DISCONNECTED), 0); });
      for (unsigned i = 0; i < 2; i++) {
         EXPECT_EQ(lis_[i].li->read(12), li_msg_bytes(TRACK_ON)) << i;
      }
      ASSERT_TRUE(cg_reaches(cg, ZU_CG_HSTATE_ACKWAIT_TRACK_ON));
      ASSERT_TRUE(seg.put_writes(2, 0));
      ASSERT_TRUE(lis_[0].li->send_msg(ACK_TRACK_ON));
      ASSERT_TRUE(eventually([&] {
         return under_mutex(cg, [&] {
            return cg->svd_ctxt[0]->li_hshake_state == ZU_LI_HSTATE_SEND_SYNC_START;
         });
      }));
      EXPECT_FALSE(seg.ring_empty());
      ASSERT_TRUE(lis_[1].li->send_msg(ACK_TRACK_ON));
      ASSERT_TRUE(cg_reaches(cg, ZU_CG_HSTATE_SEND_SYNC_START));
      EXPECT_TRUE(seg.ring_empty());
   }
}

// No SYNC_START goes out while the CG is paused or stopped, however the send
// step is reached.  A pass reads its target while the CG still waits for the
// last ACK_TRACK_ON; the LI connection that brings it moves the CG to
// SEND_SYNC_START before the pass sends.  The pass, sending what the units
// are due, then gave every LI a SYNC_START with no sync type (the gateway,
// whose handshake chooses it, not connected yet), and the CG went on to
// ACKWAIT_SYNC_START as if the gateway had asked for it.  Here the test
// takes the late pass's place, with the worker stopped.  A stopped CG has
// no pause flags (the stop clears them): its state alone holds the
// SYNC_START back.
TEST_F(LiExchangeTest, APausedCgSendsNoSyncStartEvenToAPassThatReadItsTargetEarlier)
{
   zu_cg_t *cg = join_all(2);
   ASSERT_NE(cg, nullptr);
   ASSERT_TRUE(cg_reaches(cg, ZU_CG_HSTATE_SEND_SYNC_START));
   const struct {
      const char *name;
      bool stopped;
   } rows[] = {{"paused by its link", false}, {"stopped", true}};
   for (const auto &row : rows) {
      SCOPED_TRACE(row.name);
      uint32_t was_state = 0;
      uint32_t was_flags = 0;
      with_worker_stopped(cg, [&] {
         under_mutex(cg, [&] {
            was_state = cg->cg_current_state;
            was_flags = cg->cg_pause_flags;
            if (row.stopped) {
               cg->cg_current_state = ZU_CG_STATE_STOPPED;
               cg->cg_pause_flags = 0;
            }
            EXPECT_TRUE(row.stopped || cg->cg_pause_flags != 0);
            return 0;
         });
         EXPECT_EQ(zu_send_li_handshake(cg), 0);
         under_mutex(cg, [&] {
            EXPECT_EQ(cg->cg_plat_ctxt.cg_hshake_state,
                      static_cast<uint32_t>(ZU_CG_HSTATE_SEND_SYNC_START));
            for (unsigned i = 0; i < 2; i++) {
               EXPECT_EQ(cg->svd_ctxt[i]->li_hshake_state,
                         static_cast<uint32_t>(ZU_LI_HSTATE_SEND_SYNC_START))
                  << i;
            }
            cg->cg_current_state = was_state;
            cg->cg_pause_flags = was_flags;
            return 0;
         });
      });
      for (unsigned i = 0; i < 2; i++) {
         EXPECT_EQ(lis_[i].li->read(24, 50), "") << i;  // sent before, if at all
      }
   }

   // The gateway's handshake chose a full sync: that is what goes out.
   const zu_li_sync_start_t full = {SYNCTYPE_FULL, 0, 0};
   with_worker_stopped(cg, [&] {
      under_mutex(cg, [&] {
         cg->sync_start = full;
         return 0;
      });
      EXPECT_EQ(zu_cg_state_update(cg, ZU_CG_EVENT_GW_CONNECTED), 0);
   });
   for (unsigned i = 0; i < 2; i++) {
      EXPECT_EQ(lis_[i].li->read(24), li_msg_bytes(SYNC_START, &full, sizeof full)) << i;
   }
}

enum answer { ACK, NACK, GONE };

// The answers of every LI to a map switch or clean make one outcome: all
// answered with at least one ACK succeeds; otherwise the step failed, and a
// failed switch goes out again with its counter one up.
TEST_F(LiExchangeTest, MapStepAnswersAreCombinedIntoOneOutcome)
{
   zu_cg_t *cg = join_all(2);
   ASSERT_NE(cg, nullptr);
   ASSERT_TRUE(cg_reaches(cg, ZU_CG_HSTATE_SEND_SYNC_START));
   // Through SYNC_START to a CG whose LIs are all done.
   with_worker_stopped(cg, [&] { zu_cg_state_update(cg, ZU_CG_EVENT_GW_CONNECTED); });
   for (JoinedLi &j : lis_) {
      ASSERT_EQ(j.li->read(24).size(), 24u);
   }
   zu_li_sync_ack_t ack = sync_ack(0, 40, 90);
   for (JoinedLi &j : lis_) {
      ASSERT_TRUE(j.li->send_msg(ACK_SYNC_START, &ack, sizeof ack));
   }
   ASSERT_TRUE(cg_reaches(cg, ZU_CG_HSTATE_HANDSHAKE_DONE));

   struct Step {
      bool target;
      bool clean;
      uint32_t msg, ack, nack;
      uint32_t cg_send, unit_send;
   };
   const Step source_switch = {false, false, SMAP_SWITCH, ACK_SMAP_SWITCH, NACK_SMAP_SWITCH,
                               ZU_CG_HSTATE_SEND_SMAP_SWITCH, ZU_LI_HSTATE_SEND_SMAP_SWITCH};
   const Step source_clean = {false, true, SMAP_CLEAN, ACK_SMAP_CLEAN, NACK_SMAP_CLEAN,
                              ZU_CG_HSTATE_SEND_SMAP_CLEAN, ZU_LI_HSTATE_SEND_SMAP_CLEAN};
   const Step target_switch = {true, false, TMAP_SWITCH, ACK_TMAP_SWITCH, NACK_TMAP_SWITCH,
                               ZU_CG_HSTATE_SEND_TMAP_SWITCH, ZU_LI_HSTATE_SEND_TMAP_SWITCH};
   const Step target_clean = {true, true, TMAP_CLEAN, ACK_TMAP_CLEAN, NACK_TMAP_CLEAN,
                              ZU_CG_HSTATE_SEND_TMAP_CLEAN, ZU_LI_HSTATE_SEND_TMAP_CLEAN};
   struct Case {
      const char *name;
      Step step;
      uint32_t id;  // the record's persist id
      answer answers[2];
      bool success;
   };
   // The LI that goes comes last: the CG keeps one LI afterwards.
   const Case cases[] = {
      {"source switch, ACK and NACK", source_switch, 41, {ACK, NACK}, true},
      {"source switch, NACK and NACK", source_switch, 41, {NACK, NACK}, false},
      {"target switch, NACK and ACK", target_switch, 91, {NACK, ACK}, true},
      {"source clean, NACK and NACK", source_clean, 41, {NACK, NACK}, false},
      {"target clean of the last id", target_clean, 100000000, {ACK, NACK}, true},
      {"target switch, an LI gone", target_switch, 91, {ACK, GONE}, false},
   };

   // Starts the step as the gateway side does, and checks what each LI gets.
   auto start_step = [&](const Step &s, uint32_t id, uint32_t counter) {
      with_worker_stopped(cg, [&] {
         zu_cg_mutex_guard lock(cg);
         zu_persist_t *p = s.target ? &cg->target_persist : &cg->source_persist;
         p->persist_id = id;
         p->map_switch_counter = counter;
         p->persist_id_state = s.clean ? ZU_PERSIST_ID_SEND_MAP_CLEAN : ZU_PERSIST_ID_SEND_MAP_SWITCH;
         for (JoinedLi &j : lis_) {
            cg->svd_ctxt[j.resp.svd_ndx]->li_hshake_state = s.unit_send;
         }
         cg->cg_plat_ctxt.cg_hshake_state = s.cg_send;
      });
      zu_li_map_switch_t map = {id, counter};
      const std::string want = s.clean ? li_msg_bytes(s.msg) : li_msg_bytes(s.msg, &map, sizeof map);
      for (JoinedLi &j : lis_) {
         EXPECT_EQ(j.li->read(want.size()), want);
      }
      ASSERT_TRUE(cg_reaches(cg, s.cg_send + 1));
   };

   zu_msg_set(193, true);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const uint32_t counter = 3;
      start_step(c.step, c.id, counter);
      for (unsigned i = 0; i < 2; i++) {
         if (c.answers[i] == GONE) {
            lis_[i].li->close();
         } else {
            ASSERT_TRUE(lis_[i].li->send_msg(c.answers[i] == ACK ? c.step.ack : c.step.nack));
         }
      }
      ASSERT_TRUE(cg_reaches(cg, ZU_CG_HSTATE_HANDSHAKE_DONE));
      under_mutex(cg, [&] {
         const zu_persist_t *p = c.step.target ? &cg->target_persist : &cg->source_persist;
         uint32_t want_state, want_id = c.id, want_counter = counter;
         if (!c.step.clean) {
            want_state = c.success ? ZU_PERSIST_ID_SEND_ID_TO_GW : ZU_PERSIST_ID_SEND_MAP_SWITCH;
            want_counter = c.success ? counter : counter + 1;
         } else if (c.success) {
            want_state = ZU_PERSIST_ID_NEW;
            want_id = zu_persist_id_next(c.id);
            want_counter = 1;
         } else {
            want_state = ZU_PERSIST_ID_SEND_MAP_CLEAN;
         }
         EXPECT_EQ(p->persist_id_state, want_state);
         EXPECT_EQ(p->persist_id, want_id);
         EXPECT_EQ(p->map_switch_counter, want_counter);
         for (unsigned i = 0; i < 2; i++) {
            const zu_ru_t *ru = cg->svd_ctxt[i];
            if (c.answers[i] == GONE) {
               EXPECT_EQ(ru->li_conn_state, static_cast<uint32_t>(ZU_LI_CSTATE_READY2CONN));
               EXPECT_EQ(ru->li_hshake_state, static_cast<uint32_t>(ZU_LI_HSTATE_SEND_TRACK_ON));
               continue;
            }
            EXPECT_EQ(ru->li_hshake_state, static_cast<uint32_t>(ZU_LI_HSTATE_HANDSHAKE_DONE));
            if (!c.step.clean) {
               uint32_t nack = c.step.target ? ru->tmap_nack : ru->smap_nack;
               EXPECT_EQ(nack, c.answers[i] == NACK ? 1u : 0u) << i;
            }
         }
         return 0;
      });
      if (!c.success && !c.step.clean && c.answers[1] != GONE) {
         // Sent again, with the counter one up.
         start_step(c.step, c.id, counter + 1);
         for (JoinedLi &j : lis_) {
            ASSERT_TRUE(j.li->send_msg(c.step.ack));
         }
         ASSERT_TRUE(cg_reaches(cg, ZU_CG_HSTATE_HANDSHAKE_DONE));
      }
   }
   zu_msg_set(193, false);
   EXPECT_TRUE(log_.contains(" DEBUG-193 cg " + cg_text_id(1) +
                             ", svd_ndx 0: sending msg LI_TMAP_SWITCH to LI with target_persist_id "
                             "91, counter 3\n"));
   EXPECT_TRUE(log_.contains(" DEBUG-193 cg " + cg_text_id(1) +
                             ", svd_ndx 1: sending msg LI_SMAP_CLEAN to LI\n"));
   EXPECT_TRUE(log_.contains("INFO cg " + cg_text_id(1) +
                             ": recvd response for LI_TMAP_CLEAN from all LIs for persist_id "
                             "100000000, counter 3. New persist_id 1"));
   EXPECT_TRUE(log_.contains("INFO cg " + cg_text_id(1) +
                             ": failed to recv response for LI_TMAP_SWITCH from one or more LIs "
                             "for persist_id 91, counter 3, will retry..."));
}

std::atomic<int> g_passes{0};
std::atomic<bool> g_wake_in_pass{false};

void count_pass(zu_cg_t *cg)
{
   g_passes++;
   if (g_wake_in_pass.exchange(false)) {
      zu_cg_mutex_guard lock(cg);
      zu_wake_cg_worker(cg, 0);
   }
}

// A wake-up while the worker runs a pass brings exactly one more pass; with
// nothing to do the worker then parks.
TEST_F(LiExchangeTest, AWakeUpDuringAPassGivesExactlyOneMorePass)
{
   zu_cg_t *cg = join_all(1);
   ASSERT_NE(cg, nullptr);
   zu_cg_worker_pass_hook = count_pass;
   for (bool wake_in_pass : {false, true}) {
      SCOPED_TRACE(wake_in_pass);
      g_passes = 0;
      g_wake_in_pass = wake_in_pass;
      {
         zu_cg_mutex_guard lock(cg);
         ASSERT_EQ(cg->wg_state, static_cast<uint32_t>(ZU_WG_WAITING));
         ASSERT_EQ(zu_wake_cg_worker(cg, 0), VMIOF_SUCCESS);
      }
      ASSERT_TRUE(resting(cg));
      EXPECT_EQ(g_passes.load(), wake_in_pass ? 2 : 1);
   }
}

// IO notifications are drained: twenty of them and an acknowledgement are all
// read in one pass (the next pass finds nothing and the worker parks).
TEST_F(LiExchangeTest, NotificationsAreDrainedInOnePass)
{
   zu_cg_t *cg = join_all(1);
   ASSERT_NE(cg, nullptr);
   g_passes = 0;
   g_wake_in_pass = false;
   zu_cg_worker_pass_hook = count_pass;
   std::string burst;
   for (int i = 0; i < 20; i++) {
      burst += li_msg_bytes(IO_NTF);
   }
   burst += li_msg_bytes(ACK_TRACK_ON);
   ASSERT_TRUE(lis_[0].li->send_raw(burst.data(), burst.size()));
   ASSERT_TRUE(eventually([] { return g_passes.load() > 0; }));
   ASSERT_TRUE(resting(cg));
   EXPECT_EQ(g_passes.load(), 2);
}

// The ring check wakes the worker only while the ring holds records.
TEST_F(LiExchangeTest, TheRingCheckWakesTheWorkerOnlyForRecords)
{
   vmiofHostSetTimerScale(100);  // the 2 s check every 20 ms
   zu_cg_t *cg = join_all(1);
   vmiofHostSetTimerScale(1);
   ASSERT_NE(cg, nullptr);
   g_passes = 0;
   g_wake_in_pass = false;
   zu_cg_worker_pass_hook = count_pass;
   std::this_thread::sleep_for(std::chrono::milliseconds(200));
   EXPECT_EQ(g_passes.load(), 0);
   ASSERT_TRUE(lis_[0].seg->put_writes(1, 0));
   EXPECT_TRUE(eventually([] { return g_passes.load() >= 2; }));
}

// The daemon's next message to the gateway other than the heartbeats and
// statistics of its timers.
std::optional<GwMsg> next_to_gateway(GwClient *gw, int timeout_ms)
{
   for (;;) {
      std::optional<GwMsg> m = gw->recv(timeout_ms);
      if (!m || (m->hdr.messagetype != ZU_GW_MSG_HB && m->hdr.messagetype != ZU_GW_MSG_STATS)) {
         return m;
      }
   }
}

// `units` LIs of VM vm's CG, and a gateway that asked for a full sync.  With
// `respond`, LI 0 (a responder) has acknowledged SYNC_START and LI 1 has been
// sent it and holds its answer; without, every LI is being sent SYNC_START
// and the caller answers.
struct HeldSyncStart {
   GwListener gateway;
   std::vector<JoinedLi> lis;
   std::unique_ptr<LiResponder> answers;
   std::unique_ptr<GwClient> gw;
   zu_cg_t *cg = nullptr;

   FakeSegment &seg() { return *lis[0].seg; }
   uint32_t cg_state()
   {
      return under_mutex(cg, [&] { return cg->cg_plat_ctxt.cg_hshake_state; });
   }
};

void hold_sync_start(const std::string &li_socket, LogCapture &log, HeldSyncStart *h,
                     unsigned vm = 1, unsigned units = 2, bool respond = true)
{
   ASSERT_NE(h->gateway.port(), 0);
   h->lis.resize(units);
   for (unsigned i = 0; i < units; i++) {
      zu_li_connect_req_t req = li_connect_req(vm, i, units);
      req.gw_port = static_cast<uint32_t>(h->gateway.port());
      size_t before = log.matching("returning, SUCCESS").size();
      ASSERT_TRUE(join_cg(li_socket, req, i == 0, &h->lis[i]));
      ASSERT_TRUE(eventually([&] { return log.matching("returning, SUCCESS").size() > before; }));
   }
   if (respond) {
      h->answers = std::make_unique<LiResponder>(h->lis[0].li.get(), &h->seg(), 0,
                                                 zu_li_sync_ack_t{4096, 4096, 0, 0});
   }
   zu_uuid_t vm_uuid = uuid_of(vm_text(vm));
   {
      std::lock_guard<std::mutex> lock(zu_cg_list_lock);
      h->cg = zu_find_cg_in_list(&vm_uuid, nullptr, nullptr);
   }
   ASSERT_NE(h->cg, nullptr);

   // Every LI is in: the worker opens the link, and the gateway asks for a
   // full sync.
   h->gw = h->gateway.accept();
   ASSERT_NE(h->gw, nullptr);
   ASSERT_TRUE(h->gw->recv().has_value());
   zu_gw_handshake_reply reply{};
   reply.sync_flags = ZU_GW_SYNC_FLAG_FULL;
   uint8_t buf[ZU_GW_REPLY_BUF_LEN];
   zu_gw_msg_ctx ctx;
   ASSERT_EQ(zu_gw_build_handshake_reply(&ctx, buf, sizeof buf, &reply), 0);
   ASSERT_TRUE(h->gw->send(&ctx));
   std::optional<GwMsg> start = next_to_gateway(h->gw.get(), 5000);
   ASSERT_TRUE(start.has_value());
   ASSERT_EQ(start->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_MARKER));
   if (!respond) {
      return;
   }

   // LI 1 is sent SYNC_START and holds its answer.
   const zu_li_sync_start_t full = {SYNCTYPE_FULL, 0, 0};
   EXPECT_EQ(h->lis[1].li->read(24), li_msg_bytes(SYNC_START, &full, sizeof full));
   ASSERT_TRUE(h->answers->wait_count(SYNC_START, 1));
   zu_cg_t *cg = h->cg;
   ASSERT_TRUE(eventually([&] {
      return under_mutex(cg, [&] {
         return cg->svd_ctxt[0]->li_hshake_state == ZU_LI_HSTATE_HANDSHAKE_DONE;
      });
   }));
   EXPECT_EQ(h->cg_state(), static_cast<uint32_t>(ZU_CG_HSTATE_ACKWAIT_SYNC_START));
}

// Nothing of the ring reaches the gateway before every LI has acknowledged
// SYNC_START: an LI that still holds its acknowledgement may have writes
// that are neither in its maps' sync nor in the ring.  LI 0 acknowledges,
// puts its sync markers and writes; LI 1 holds its acknowledgement while the
// worker runs passes over them.
TEST_F(LiExchangeTest, TheRingMovesOnlyOnceEveryLiHasAcknowledgedSyncStart)
{
   HeldSyncStart h;
   ASSERT_NO_FATAL_FAILURE(hold_sync_start(li_path(), log_, &h));
   zu_cg_t *cg = h.cg;
   FakeSegment &seg = h.seg();
   LiResponder &answers = *h.answers;
   GwClient *gw = h.gw.get();
   std::vector<JoinedLi> &lis = h.lis;

   // LI 0 writes; a pass that began after the writes has run its course.
   constexpr int kWrites = 3;
   g_passes = 0;
   g_wake_in_pass = false;
   zu_cg_worker_pass_hook = count_pass;
   ASSERT_TRUE(seg.put_writes(kWrites, 0));
   const int before = g_passes.load();
   ASSERT_TRUE(answers.notify());
   ASSERT_TRUE(eventually([&] { return g_passes.load() > before && resting(cg); }));
   std::optional<GwMsg> early = next_to_gateway(gw, 200);
   EXPECT_FALSE(early.has_value()) << "message type " << early->hdr.messagetype;

   // LI 1 acknowledges: the ring moves, the writes with it.
   zu_li_sync_ack_t ack{4096, 4096, 0, 0};
   ASSERT_TRUE(lis[1].li->send_msg(ACK_SYNC_START, &ack, sizeof ack));
   int ios = 0;
   while (ios < kWrites) {
      std::optional<GwMsg> m = next_to_gateway(gw, 5000);
      ASSERT_TRUE(m.has_value()) << ios;
      if (m->hdr.messagetype == ZU_GW_MSG_IO) {
         ios++;
      }
   }
   EXPECT_EQ(under_mutex(cg, [&] { return cg->cg_plat_ctxt.cg_hshake_state; }),
             static_cast<uint32_t>(ZU_CG_HSTATE_HANDSHAKE_DONE));
}

// Fills the ring as a guest writing at full speed does: until not even a
// 512-byte write, and so no sync start marker, finds room.
void fill_ring(FakeSegment &seg, uint32_t svd)
{
   const std::string data(64 * 1024, 'g');
   for (int32_t len : {64 * 1024, 512}) {
      while (seg.put_write(svd, 0, data.data(), len) != nullptr) {
      }
   }
}

// LI 0 has acknowledged SYNC_START, LI 1 answers NACK_SYNC_START.  While the
// ring has room for LI 1's sync start marker, however full it is otherwise,
// the sync could not start for another reason and SYNC_START goes again.
// Without that room, the ring moving only once every LI has acknowledged,
// LI 1 would be answered the same for ever: LI 0 tracks until every LI has
// acknowledged, the ring is flushed once it does, and LI 1, sent SYNC_START
// again, finds it empty.  LI 0 is then sent a differential SYNC_START.
TEST_F(LiExchangeTest, OnlyARingWithoutRoomForTheMarkerMakesTheLisThatStartedTrack)
{
   struct Case {
      const char *name;
      int big_writes;  // 64 KiB writes of LI 0's guest in the 1 MiB ring
      bool room;       // whether a sync start marker still fits
   };
   const Case cases[] = {
      {"room for the marker", 0, true},
      {"more than half full", 12, true},
      {"no room for the marker", -1, false},
   };
   const zu_li_sync_start_t full = {SYNCTYPE_FULL, 0, 0};
   const zu_li_sync_start_t drl = {SYNCTYPE_DRL, 0, 0};
   const zu_li_sync_ack_t ack{4096, 4096, 0, 0};
   unsigned vm = 1;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      HeldSyncStart h;
      ASSERT_NO_FATAL_FAILURE(hold_sync_start(li_path(), log_, &h, vm++));
      if (c.big_writes < 0) {
         fill_ring(h.seg(), 0);
      } else {
         ASSERT_TRUE(h.seg().put_writes(c.big_writes, 0, 64 * 1024));
         ASSERT_EQ(zu_shmem_is_avail(h.seg().meta()), c.big_writes == 0);
      }
      ASSERT_TRUE(h.lis[1].li->send_msg(NACK_SYNC_START));

      EXPECT_EQ(h.lis[1].li->read(24), li_msg_bytes(SYNC_START, &full, sizeof full));
      if (c.room) {
         EXPECT_EQ(h.answers->count(TRACK_ON), 0u);
      } else {
         // Sent only once LI 0 tracks, into a flushed ring.
         EXPECT_EQ(h.answers->count(TRACK_ON), 1u);
         EXPECT_TRUE(h.seg().ring_empty());
         EXPECT_TRUE(log_.contains("svd_ndx 1: no room in the ring for the LI's sync start "
                                   "marker, the LIs that started their sync track until every "
                                   "LI has"));
      }
      ASSERT_TRUE(h.lis[1].li->send_msg(ACK_SYNC_START, &ack, sizeof ack));
      ASSERT_TRUE(cg_reaches(h.cg, ZU_CG_HSTATE_HANDSHAKE_DONE));
      if (!c.room) {
         ASSERT_TRUE(h.answers->wait_count(SYNC_START, 2));
         EXPECT_EQ(h.answers->last_sync_start().sync_type, drl.sync_type);
         EXPECT_EQ(h.answers->last_sync_start().gw_reprovisioned, drl.gw_reprovisioned);
      }
      EXPECT_EQ(h.answers->count(SYNC_START), c.room ? 1u : 2u);
   }
}

// Scripted LIs answering the SYNC_START round as the filter's LIs do, each
// slower than the one before: SYNC_START puts the sync start marker into the
// ring and is acknowledged, or is answered NACK_SYNC_START when the marker
// finds no room; once an LI has acknowledged it its guest fills the ring;
// TRACK_ON stops the guest and is acknowledged.  An LI answers SYNC_START
// only once every LI before it has answered what it was sent (the daemon
// sends to the units in slot order, so that is already on their sockets).
class SlowerAndSlower {
public:
   enum class reply { other, ack, nack, gone };

   explicit SlowerAndSlower(HeldSyncStart *h) : h_(h), starts_(h->lis.size()) {}

   // Answers until the last LI has answered a SYNC_START.
   reply round()
   {
      const size_t n = h_->lis.size();
      for (;;) {
         std::vector<pollfd> fds;
         for (JoinedLi &j : h_->lis) {
            fds.push_back({j.li->fd(), POLLIN, 0});
         }
         if (poll(fds.data(), fds.size(), 10000) <= 0) {
            return reply::gone;
         }
         for (size_t i = 0; i < n; i++) {
            if ((fds[i].revents & POLLIN) == 0) {
               continue;
            }
            const reply r = answer(i);
            if (r == reply::gone || (i == n - 1 && r != reply::other)) {
               return r;
            }
         }
      }
   }

   // The SYNC_STARTs LI i has been sent so far.
   const std::vector<zu_li_sync_start_t> &sync_starts(size_t i) const { return starts_[i]; }

   // Reads LI i's next message and answers it.
   reply answer(size_t i)
   {
      FakeLi &li = *h_->lis[i].li;
      zu_li_msg_hdr_t hdr;
      if (!li.read_rec(&hdr)) {
         return reply::gone;
      }
      zu_li_sync_start_t start{};
      if (hdr.data_len != 0 && (hdr.data_len != sizeof start || !li.read_rec(&start))) {
         return reply::gone;
      }
      if (hdr.msg_type == TRACK_ON) {
         return li.send_msg(ACK_TRACK_ON) ? reply::other : reply::gone;
      }
      if (hdr.msg_type != SYNC_START) {
         return reply::other;
      }
      starts_[i].push_back(start);
      for (size_t j = 0; j < i; j++) {
         pollfd p = {h_->lis[j].li->fd(), POLLIN, 0};
         while (poll(&p, 1, 0) == 1 && answer(j) != reply::gone) {
         }
      }
      zu_li_sync_marker_data_t d{};
      const uint32_t marker = start.sync_type == SYNCTYPE_FULL ? FULL_SYNC_START : DRL_SYNC_START;
      if (h_->seg().put_marker(static_cast<uint32_t>(i), marker, &d) == nullptr) {
         return li.send_msg(NACK_SYNC_START) ? reply::nack : reply::gone;
      }
      const zu_li_sync_ack_t ack{0, 0, 0, 0};
      if (!li.send_msg(ACK_SYNC_START, &ack, sizeof ack)) {
         return reply::gone;
      }
      fill_ring(h_->seg(), static_cast<uint32_t>(i));
      return reply::ack;
   }

private:
   HeldSyncStart *h_;
   std::vector<std::vector<zu_li_sync_start_t>> starts_;
};

// The ring moves only once every LI has acknowledged SYNC_START, and the
// guests of the LIs that acknowledged fill it before the slowest LI can put
// its sync start marker, in every round.  Each time the round is stuck, the
// LIs that got ahead track until every LI has acknowledged and the ring is
// flushed, so the round ends after at most one more SYNC_START per LI that
// got ahead; those are then sent a differential one.
TEST_F(LiExchangeTest, TheSyncStartRoundEndsWhileTheGuestsOfTheLisThatStartedFillTheRing)
{
   constexpr int kRounds = 20;
   const zu_li_sync_start_t full = {SYNCTYPE_FULL, 0, 0};
   const zu_li_sync_start_t drl = {SYNCTYPE_DRL, 0, 0};
   for (unsigned units : {2u, 3u}) {
      SCOPED_TRACE(units);
      HeldSyncStart h;
      ASSERT_NO_FATAL_FAILURE(hold_sync_start(li_path(), log_, &h, units, units, false));
      SlowerAndSlower lis(&h);
      const size_t last = units - 1;
      SlowerAndSlower::reply r;
      do {
         r = lis.round();
         ASSERT_NE(r, SlowerAndSlower::reply::gone);
      } while (r == SlowerAndSlower::reply::nack && lis.sync_starts(last).size() < kRounds);
      ASSERT_EQ(r, SlowerAndSlower::reply::ack)
         << "LI " << last << " was sent SYNC_START " << lis.sync_starts(last).size()
         << " times and never found room for its sync start marker";
      ASSERT_TRUE(cg_reaches(h.cg, ZU_CG_HSTATE_HANDSHAKE_DONE));
      // Each stuck round held one more LI: LI i was sent SYNC_START i + 1
      // times in the round.  Those held are sent it once more, for a
      // differential sync, as a unit that joins later is.
      for (size_t i = 0; i < units; i++) {
         SCOPED_TRACE(i);
         const std::vector<zu_li_sync_start_t> &got = lis.sync_starts(i);
         ASSERT_EQ(got.size(), i + 1);
         for (const zu_li_sync_start_t &start : got) {
            EXPECT_EQ(start.sync_type, full.sync_type);
         }
         if (i < last) {
            EXPECT_EQ(h.lis[i].li->read(24), li_msg_bytes(SYNC_START, &drl, sizeof drl));
         }
      }
   }
}

// LI handshakes run one at a time: an LI that falls silent, before its
// request word or inside a record, is dropped after its budget and the next
// LI is served.
TEST_F(LiExchangeTest, ASilentLiHoldsTheOtherHandshakesOnlyForItsBudget)
{
   zu_li_peer_timeout_s = 1;
   FakeLi silent(li_path());
   FakeLi mid_record(li_path());
   ASSERT_TRUE(silent.ok() && mid_record.ok());
   uint32_t word = ZU_LI_REQ_CONF;
   ASSERT_TRUE(mid_record.send_raw(&word, sizeof word));
   ASSERT_TRUE(mid_record.send_raw("0123456789", 10));

   FakeLi next(li_path());
   ASSERT_TRUE(next.request(ZU_LI_REQ_PENDING_TASK,
                            zu_li_pending_task_req_t{uuid_of(vm_text(1)), uuid_of(cg_text_id(1))}));
   EXPECT_EQ(next.read(sizeof(zu_li_pending_task_resp_t), 10000).size(),
             sizeof(zu_li_pending_task_resp_t));
   EXPECT_TRUE(silent.ends());
   EXPECT_TRUE(mid_record.ends());
   EXPECT_TRUE(log_.contains("ERR failed to recv request type from LI, ret 11"));
   EXPECT_TRUE(log_.contains("ERR failed to recv conf request from LI"));
}

} // namespace
} // namespace zutest
