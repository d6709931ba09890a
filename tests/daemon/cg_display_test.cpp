// The display texts of a CG's states that management clients read.
#include <gtest/gtest.h>

#include <string>

#include "common/config/cg.h"
#include "daemon/cg/cg_display.h"
#include "tests/support/log_capture.h"

namespace zutest {
namespace {

// One row of a state table: the state, the handshake value and the sync type given to the
// converter, and the text it must return. Rows whose state is not a sync state pass synctype 0.
struct StateCase {
   uint32_t state, hshake, synctype;
   const char *text;
};

TEST(CgDisplay, CgStateFollowsTheHandshakeAndSyncType)
{
   // The same state gives a different text by handshake value. ACTIVE with 3 reads
   // Going_into_Active, and with 4 or 12 it reads Active. STOPPED with either 1 or 3 reads
   // Going_into_Stopped. A SYNC row also names its sync type, and SYNCTYPE_NONE reads DiffSync
   // just as SYNCTYPE_DRL does.
   const StateCase cases[] = {
      {ZU_CG_STATE_UNCONFIGURED, 4, 0, "Unconfigured"},
      {ZU_CG_STATE_CONFIGURED, 0, 0, "Configured"},
      {ZU_CG_STATE_ACTIVE, 3, 0, "Going_into_Active"},
      {ZU_CG_STATE_ACTIVE, 4, 0, "Active"},
      {ZU_CG_STATE_ACTIVE, 12, 0, "Active"},
      {ZU_CG_STATE_PAUSED, 1, 0, "Going_into_Paused"},
      {ZU_CG_STATE_PAUSED, 2, 0, "Paused"},
      {ZU_CG_STATE_SYNC, 3, SYNCTYPE_FULL, "Going_into_FullSync"},
      {ZU_CG_STATE_SYNC, 3, SYNCTYPE_DRL, "Going_into_DiffSync"},
      {ZU_CG_STATE_SYNC, 4, SYNCTYPE_FULL, "FullSync"},
      {ZU_CG_STATE_SYNC, 4, SYNCTYPE_NONE, "DiffSync"},
      {ZU_CG_STATE_STOPPED, 2, 0, "Stopped"},
      {ZU_CG_STATE_STOPPED, 1, 0, "Going_into_Stopped"},
      {ZU_CG_STATE_STOPPED, 3, 0, "Going_into_Stopped"},
   };
   for (const StateCase &c : cases) {
      // The trace prints state/handshake as numbers, so a failing row can be told apart from the
      // others in the loop.
      SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.hshake));
      EXPECT_STREQ(zu_cg_state_to_str(c.state, c.hshake, c.synctype), c.text);
   }
}

TEST(CgDisplay, UnitStateFollowsItsOwnHandshake)
{
   // The unit converter takes the same three inputs from the unit's own fields. Here SYNC at 4
   // with SYNCTYPE_DRL reads DiffSync.
   const StateCase cases[] = {
      {LI_STATE_ERROR, 4, 0, "ERROR"},
      {LI_STATE_ACTIVE, 3, 0, "Going_into_Active"},
      {LI_STATE_ACTIVE, 4, 0, "Active"},
      {LI_STATE_PAUSED, 1, 0, "Going_into_Paused"},
      {LI_STATE_PAUSED, 2, 0, "Paused"},
      {LI_STATE_SYNC, 3, SYNCTYPE_FULL, "Going_into_FullSync"},
      {LI_STATE_SYNC, 4, SYNCTYPE_DRL, "DiffSync"},
   };
   for (const StateCase &c : cases) {
      SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.hshake));
      EXPECT_STREQ(zu_li_state_to_str(c.state, c.hshake, c.synctype), c.text);
   }
}

TEST(CgDisplay, PauseReasonsAreJoinedInFlagOrder)
{
   // Flags are joined with '|' in bit order, as the rows show: 6 gives
   // GW_Disconnected|GW_Flow_Control. In 4|8 bit 8 adds nothing, while 8 alone reads Unknown in
   // the next test.
   const struct {
      uint32_t flags;
      const char *text;
   } cases[] = {
      {0, "None"},
      {1, "User_Initiated"},
      {6, "GW_Disconnected|GW_Flow_Control"},
      {7, "User_Initiated|GW_Disconnected|GW_Flow_Control"},
      {4 | 8, "GW_Flow_Control"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.flags);
      char text[ZU_PAUSETYPE_TEXT_LEN];
      // Filling the buffer with 'x' makes a missing terminator or stale bytes fail the string
      // compare.
      memset(text, 'x', sizeof text);
      EXPECT_STREQ(zu_pausetype_to_str(c.flags, text, sizeof text), c.text);
   }
   // A short buffer gets a cut text, still terminated.
   char small[8];
   // Eight bytes hold the first 7 characters of "GW_Disconnected|..." and the terminating NUL.
   EXPECT_STREQ(zu_pausetype_to_str(6, small, sizeof small), "GW_Disc");
}

// Values outside the tables show as "Unknown" and are logged.
TEST(CgDisplay, UnknownValuesAreShownAsUnknownAndLogged)
{
   // The capture is created before the table because each row's initializer calls the converter,
   // and the call logs at that moment.
   LogCapture log;
   char text[ZU_PAUSETYPE_TEXT_LEN];
   const struct {
      // The returned text is copied into a std::string as each row is built.
      std::string shown;
      const char *logged;
   } cases[] = {
      {zu_cg_state_to_str(3, 4, 0), "ERR unexpected CG state 3"},
      {zu_li_state_to_str(0, 4, 0), "ERR unexpected LI state 0"},
      {zu_pausetype_to_str(8, text, sizeof text), "ERR unexpected pausetype 8"},
      {zu_gw_cstate_to_str(ZU_GW_CSTATE_TIMED_OUT), "ERR unexpected conn_state 2"},
      {zu_li_cstate_to_str(3), "ERR unexpected conn_state 3"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.logged);
      EXPECT_EQ(c.shown, "Unknown");
      // Each unknown value must leave its own error line naming the rejected number.
      EXPECT_TRUE(log.contains(c.logged));
   }
   // Known connection states still map to their names, unlike the values above.
   EXPECT_STREQ(zu_gw_cstate_to_str(ZU_GW_CSTATE_DISCONNECTED), "Disconnected");
   EXPECT_STREQ(zu_li_cstate_to_str(ZU_LI_CSTATE_DISCONNECTED), "Disconnected");
}

} // namespace
} // namespace zutest
