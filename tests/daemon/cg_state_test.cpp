// The CG state machine, the pause of a CG, and the name tables of a CG's
// run-time values, on live CG objects of a daemon started in the test process.
#include <gtest/gtest.h>

#include <string>

#include "daemon/cg/cg_names.h"
#include "daemon/cg/cg_state.h"
#include "tests/daemon/daemon_fixture.h"

namespace zutest {
namespace {

// Runs on live CG objects from the daemon fixture, so the CG mutex and worker are real.
class CgStateTest : public DaemonTest {
protected:
   // A CG of two units: unit 0's LI connected, unit 1 not.
   zu_cg_t *cg_with_one_li()
   {
      zu_cg_t *cg = add_live_cg(1, 2, 2);
      // Returning null lets each caller stop the test with ASSERT_NE instead of dereferencing a
      // missing CG.
      if (cg == nullptr) {
         return nullptr;
      }
      // Only unit 0 is connected, so the expectations can tell the connected unit, which is due
      // TRACK_ON after a reset, from the unconnected one.
      cg->svd_ctxt[0]->li_conn_state = ZU_LI_CSTATE_CONNECTED;
      return cg;
   }
};

// Values written onto the CG and both units before one event is applied.
struct Before {
   uint32_t state;
   uint32_t flags;
   uint32_t link;
   // Rows use 2 or 0 here. With GW_CONNECTED and no user pause, 2 leaves the CG PAUSED with its
   // units still in SYNC, while 0 makes it ACTIVE.
   uint32_t ru_synctype;  // of every unit
};

struct After {
   uint32_t state;
   uint32_t flags;
   uint32_t link;
   // reset: the CG goes to SEND_TRACK_ON, its units to PAUSED, and the connected unit's handshake
   // to SEND_TRACK_ON.
   bool reset;   // units paused, the connected one due TRACK_ON, the CG at SEND_TRACK_ON
   bool active;  // the CG and its units active
};

TEST_F(CgStateTest, EventsMoveStateFlagsAndHandshakeStates)
{
   constexpr uint32_t USER = ZU_CG_PAUSE_USER_INITIATED;
   constexpr uint32_t GWD = ZU_CG_PAUSE_GW_DISCONNECTED;
   constexpr uint32_t FLOW = ZU_CG_PAUSE_GW_FLOW_CONTROL;
   constexpr uint32_t ACTIVE = ZU_CG_STATE_ACTIVE;
   constexpr uint32_t PAUSED = ZU_CG_STATE_PAUSED;
   constexpr uint32_t UP = ZU_GW_CSTATE_CONNECTED;
   // The link state the rows expect once the gateway is lost or reset; STOP instead leaves it
   // DISCONNECTED.
   constexpr uint32_t DOWN = ZU_GW_CSTATE_READY2CONN;
   struct Case {
      const char *name;
      uint32_t event;
      Before before;
      After after;
   };
   // Flag rules traced by the rows. Gateway loss adds GWD and keeps FLOW. Reset replaces USER with
   // GWD. Stop clears every flag. GW_CONNECTED clears GWD and FLOW but keeps USER. Resume drops
   // USER and, with no link, keeps GWD.
   const Case cases[] = {
      {"pause", ZU_CG_EVENT_PAUSE, {ACTIVE, 0, UP, 2}, {PAUSED, USER, UP, true, false}},
      {"flow control keeps the link", ZU_CG_EVENT_GW_FLOW_CONTROL, {ACTIVE, 0, UP, 2},
       {PAUSED, FLOW, UP, true, false}},
      {"gateway lost", ZU_CG_EVENT_GW_DISCONNECTED, {ZU_CG_STATE_SYNC, FLOW, UP, 2},
       {PAUSED, FLOW | GWD, DOWN, true, false}},
      {"gateway reset closes the link", ZU_CG_EVENT_GW_RESET, {ACTIVE, USER, UP, 2},
       {PAUSED, GWD, DOWN, true, false}},
      {"stop", ZU_CG_EVENT_STOP, {ACTIVE, USER, DOWN, 2},
       {ZU_CG_STATE_STOPPED, 0, ZU_GW_CSTATE_DISCONNECTED, true, false}},
      {"connected under a user pause", ZU_CG_EVENT_GW_CONNECTED, {PAUSED, USER | GWD | FLOW, UP, 0},
       {PAUSED, USER, UP, false, false}},
      {"connected, units to sync", ZU_CG_EVENT_GW_CONNECTED, {PAUSED, GWD, UP, 2},
       {PAUSED, 0, UP, false, false}},
      {"connected, no unit to sync", ZU_CG_EVENT_GW_CONNECTED, {PAUSED, GWD, UP, 0},
       {ACTIVE, 0, UP, false, true}},
      {"resume on a live link", ZU_CG_EVENT_RESUME, {PAUSED, USER, UP, 2},
       {ACTIVE, 0, UP, false, true}},
      {"resume without a link", ZU_CG_EVENT_RESUME, {PAUSED, USER | GWD, DOWN, 2},
       {PAUSED, GWD, DOWN, false, false}},
      {"an unknown event", 3, {ACTIVE, FLOW, UP, 2}, {ACTIVE, FLOW, UP, false, false}},
   };
   zu_cg_t *cg = cg_with_one_li();
   ASSERT_NE(cg, nullptr);
   // Stopping the worker keeps it from moving states while the table runs. It is started again at
   // the end of the test.
   ASSERT_EQ(zu_stop_cg_worker(cg), 0);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      {
         zu_cg_mutex_guard lock(cg);
         cg->cg_current_state = c.before.state;
         cg->cg_pause_flags = c.before.flags;
         cg->gw_conn_state = c.before.link;
         // The persisted state stays ACTIVE. Only cg_current_state is checked, so the events must
         // not depend on cg_state.
         cg->cg_state = ZU_CG_STATE_ACTIVE;  // persisted
         cg->cg_synctype = SYNCTYPE_DRL;
         cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_HANDSHAKE_DONE;
         for (unsigned i = 0; i < 2; i++) {
            zu_ru_t *ru = cg->svd_ctxt[i];
            ru->ru_synctype = c.before.ru_synctype;
            ru->li_state = LI_STATE_SYNC;
            ru->li_synctype = SYNCTYPE_DRL;
            ru->li_hshake_state = ZU_LI_HSTATE_HANDSHAKE_DONE;
         }
      }
      // Every event returns 0, even the unknown event 3, which only logs an error and changes
      // nothing.
      EXPECT_EQ(zu_cg_state_update(cg, c.event), 0);
      zu_cg_mutex_guard lock(cg);
      EXPECT_EQ(cg->cg_current_state, c.after.state);
      EXPECT_EQ(cg->cg_pause_flags, c.after.flags);
      EXPECT_EQ(cg->gw_conn_state, c.after.link);
      // A CG neither reset nor made active keeps SYNCTYPE_DRL. Both reset and activation clear the
      // CG's and the units' sync types to NONE.
      const bool unchanged = !c.after.reset && !c.after.active;
      EXPECT_EQ(cg->cg_plat_ctxt.cg_hshake_state,
                c.after.reset ? ZU_CG_HSTATE_SEND_TRACK_ON : ZU_CG_HSTATE_HANDSHAKE_DONE);
      EXPECT_EQ(cg->cg_synctype, unchanged ? SYNCTYPE_DRL : SYNCTYPE_NONE);
      // Only a connected unit is due TRACK_ON.
      EXPECT_EQ(cg->svd_ctxt[0]->li_hshake_state,
                c.after.reset ? ZU_LI_HSTATE_SEND_TRACK_ON : ZU_LI_HSTATE_HANDSHAKE_DONE);
      EXPECT_EQ(cg->svd_ctxt[1]->li_hshake_state, ZU_LI_HSTATE_HANDSHAKE_DONE);
      for (unsigned i = 0; i < 2; i++) {
         const zu_ru_t *ru = cg->svd_ctxt[i];
         // Units go to PAUSED on a reset and to ACTIVE on activation. Otherwise they keep the SYNC
         // state written before the event.
         uint32_t want = c.after.reset ? LI_STATE_PAUSED
                         : c.after.active ? LI_STATE_ACTIVE
                                          : LI_STATE_SYNC;
         EXPECT_EQ(ru->li_state, want) << i;
         EXPECT_EQ(ru->li_synctype, unchanged ? SYNCTYPE_DRL : SYNCTYPE_NONE) << i;
      }
   }
   EXPECT_TRUE(log_.contains("ERR cg " + cg_text_id(1) + ": unknown event 3"));

   {
      zu_cg_mutex_guard lock(cg);
      cg->cg_current_state = ZU_CG_STATE_UNCONFIGURED;
   }
   // An unconfigured CG refuses the event with -1 and logs a protocol error.
   EXPECT_EQ(zu_cg_state_update(cg, ZU_CG_EVENT_PAUSE), -1);
   EXPECT_TRUE(log_.contains("ERR cg " + cg_text_id(1) + ": not configured yet, protocol error"));
   {
      // The unit has no real socket: let the worker find it unconnected.
      zu_cg_mutex_guard lock(cg);
      // The CG is left PAUSED with unit 0 not connected before the restart, so the restarted
      // worker finds no link to use.
      cg->cg_current_state = ZU_CG_STATE_PAUSED;
      cg->svd_ctxt[0]->li_conn_state = ZU_LI_CSTATE_READY2CONN;
   }
   zu_start_cg_worker(cg);
}

TEST_F(CgStateTest, PauseRecordsThePausedStateAndPausesTheRunningCg)
{
   zu_cg_t *cg = add_live_cg(1, 2, 2);
   ASSERT_NE(cg, nullptr);
   // The pause writes its record to this base path with ".state" appended.
   const std::string base = root_.host_path("/tmp/cg1");
   ASSERT_EQ(zu_pause_cg(cg, base.c_str(), 0), 0);
   // The record holds the CG state, then one RU block per unit, so two blocks for this two-unit
   // CG, each with DiffSync.
   EXPECT_EQ(read_file(base + ".state"),
             "CG_START\n\tCG_STATE = Paused\n"
             "\tRU_START\n\t\tRU_SYNCTYPE = DiffSync\n\tRU_END\n"
             "\tRU_START\n\t\tRU_SYNCTYPE = DiffSync\n\tRU_END\n\nCG_END\n");
   {
      zu_cg_mutex_guard lock(cg);
      EXPECT_EQ(cg->cg_state, static_cast<uint32_t>(ZU_CG_STATE_PAUSED));
      EXPECT_NE(cg->cg_pause_flags & ZU_CG_PAUSE_USER_INITIATED, 0u);
      EXPECT_EQ(cg->cg_current_state, static_cast<uint32_t>(ZU_CG_STATE_PAUSED));
      EXPECT_EQ(cg->cg_plat_ctxt.cg_hshake_state,
                static_cast<uint32_t>(ZU_CG_HSTATE_SEND_TRACK_ON));
      // The worker runs again.
      EXPECT_NE(cg->wg_state, static_cast<uint32_t>(ZU_WG_STOPPED));
   }

   // Already paused: nothing is written again.
   ASSERT_EQ(unlink((base + ".state").c_str()), 0);
   // A second pause still returns 0 but writes no file and only logs an INFO line.
   EXPECT_EQ(zu_pause_cg(cg, base.c_str(), 0), 0);
   EXPECT_FALSE(file_exists(base + ".state"));
   EXPECT_TRUE(log_.contains("INFO CG " + cg_text_id(1) + ": Is already paused or stopped"));

   // A state file that cannot be written fails the pause.
   zu_cg_t *other = add_live_cg(2, 1, 1);
   ASSERT_NE(other, nullptr);
   // The folder does not exist, so writing the record fails, and the pause returns -1 after
   // logging the full path.
   const std::string missing = root_.host_path("/no/such/folder/cg2");
   EXPECT_EQ(zu_pause_cg(other, missing.c_str(), 1), -1);
   EXPECT_TRUE(log_.contains("ERR Could not update state file " + missing + ".state for CG:" +
                             cg_text_id(2)));
}

// Each name function falls back for values outside its table. Most return "UNKNOWN", while the
// daemon CG state and worker state return lowercase "unknown", and ZU_WG_STOPPED is among the
// values that fall back.
TEST(CgNames, ValuesAndFallbacks)
{
   struct Case {
      const char *(*fn)(uint32_t);
      uint32_t value;
      const char *name;
   };
   const Case cases[] = {
      {zu_li_hstate_to_str, ZU_LI_HSTATE_SEND_TRACK_ON, "SEND_TRACK_ON"},
      {zu_li_hstate_to_str, ZU_LI_HSTATE_RECVD_NACK_SMAP_SWITCH, "RECVD_NACK_SMAP_SWITCH"},
      {zu_li_hstate_to_str, ZU_LI_HSTATE_RECVD_NACK_TMAP_CLEAN, "RECVD_NACK_TMAP_CLEAN"},
      {zu_li_hstate_to_str, 21, "UNKNOWN"},
      {zu_cg_hstate_to_str, ZU_CG_HSTATE_HANDSHAKE_DONE, "HANDSHAKE_DONE"},
      {zu_cg_hstate_to_str, ZU_CG_HSTATE_ACKWAIT_TMAP_CLEAN, "ACKWAIT_TMAP_CLEAN"},
      {zu_cg_hstate_to_str, 13, "UNKNOWN"},
      {zu_persist_id_state_to_str, ZU_PERSIST_ID_SEND_ID_TO_GW, "SEND_ID_TO_GW"},
      {zu_persist_id_state_to_str, 6, "UNKNOWN"},
      {zu_cg_synctype_to_str, SYNCTYPE_DRL, "DIFF_SYNC"},
      {zu_cg_synctype_to_str, 3, "UNKNOWN"},
      {zu_daemon_cg_state_to_str, ZU_CG_STATE_STOPPED, "ZU_CG_STATE_STOPPED"},
      {zu_daemon_cg_state_to_str, 3, "unknown"},
      {zu_wg_state_to_str, ZU_WG_TOBE_DELETED, "ZU_WG_TOBE_DELETED"},
      {zu_wg_state_to_str, ZU_WG_STOPPED, "unknown"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(c.fn(c.value), c.name) << c.value;
   }
}

} // namespace
} // namespace zutest
