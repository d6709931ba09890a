// Display texts of a CG's states.
#include "daemon/cg/cg_display.h"

#include <cstdio>
#include <cstring>

#include "common/config/cg.h"
#include "common/debug.h"

namespace {

// The texts of a SYNC state, shared by the CG and its units.
const char *sync_text(bool done, uint32_t synctype)
{
   // Any synctype other than SYNCTYPE_FULL is shown as a differential sync; done chooses between
   // the settled text and its Going_into_ form.
   if (synctype == SYNCTYPE_FULL) {
      return done ? "FullSync" : "Going_into_FullSync";
   }
   return done ? "DiffSync" : "Going_into_DiffSync";
}

// One row of a connection table, pairing a state value with its display text. The tables are
// static, so the text returned stays valid for the whole program.
struct conn_name {
   uint32_t state;
   const char *text;
};

// The text of a connection state, shared by the gateway link and the LIs.
template <size_t N>
const char *conn_text(const conn_name (&names)[N], uint32_t state)
{
   for (const conn_name &n : names) {
      if (n.state == state) {
         return n.text;
      }
   }
   // A state missing from the table, such as the gateway link's TIMED_OUT, ends here: it logs an
   // error each time it is shown and displays as Unknown.
   ZU_LOG_ERR("unexpected conn_state %d", static_cast<int>(state));
   return "Unknown";
}

} // namespace

const char *zu_cg_state_to_str(uint32_t state, uint32_t hshake, uint32_t synctype)
{
   switch (state) {
   case ZU_CG_STATE_UNCONFIGURED:
      return "Unconfigured";
   case ZU_CG_STATE_CONFIGURED:
      return "Configured";
   case ZU_CG_STATE_ACTIVE:
      // Handshake states are compared by their order, so any handshake below HANDSHAKE_DONE shows
      // the Going_into_ form.
      return hshake < ZU_CG_HSTATE_HANDSHAKE_DONE ? "Going_into_Active" : "Active";
   case ZU_CG_STATE_PAUSED:
      // Paused counts as reached once the handshake is at SEND_SYNC_START or beyond.
      return hshake < ZU_CG_HSTATE_SEND_SYNC_START ? "Going_into_Paused" : "Paused";
   case ZU_CG_STATE_SYNC:
      // The sync shows as done only for handshake states strictly past ACKWAIT_SYNC_START. At
      // ACKWAIT_SYNC_START itself it is still Going_into_.
      return sync_text(hshake > ZU_CG_HSTATE_ACKWAIT_SYNC_START, synctype);
   case ZU_CG_STATE_STOPPED:
      // This test is an exact match: only SEND_SYNC_START shows Stopped, and both lower and higher
      // handshake states show Going_into_Stopped.
      return hshake == ZU_CG_HSTATE_SEND_SYNC_START ? "Stopped" : "Going_into_Stopped";
   default:
      ZU_LOG_ERR("unexpected CG state %d", static_cast<int>(state));
      return "Unknown";
   }
}

const char *zu_li_state_to_str(uint32_t state, uint32_t hshake, uint32_t synctype)
{
   // The unit's states follow the CG's rules with the LI handshake constants. There is no Stopped
   // or Configured here, and ERROR ignores the handshake.
   switch (state) {
   case LI_STATE_ERROR:
      return "ERROR";
   case LI_STATE_ACTIVE:
      return hshake < ZU_LI_HSTATE_HANDSHAKE_DONE ? "Going_into_Active" : "Active";
   case LI_STATE_PAUSED:
      return hshake < ZU_LI_HSTATE_SEND_SYNC_START ? "Going_into_Paused" : "Paused";
   case LI_STATE_SYNC:
      return sync_text(hshake > ZU_LI_HSTATE_ACKWAIT_SYNC_START, synctype);
   default:
      ZU_LOG_ERR("unexpected LI state %d", static_cast<int>(state));
      return "Unknown";
   }
}

const char *zu_pausetype_to_str(uint32_t flags, char *out, size_t size)
{
   static constexpr struct {
      uint32_t flag;
      const char *name;
   } kNames[] = {
      {ZU_CG_PAUSE_USER_INITIATED, "User_Initiated"},
      {ZU_CG_PAUSE_GW_DISCONNECTED, "GW_Disconnected"},
      {ZU_CG_PAUSE_GW_FLOW_CONTROL, "GW_Flow_Control"},
   };
   // The three names joined take 46 characters: they always fit here.
   char text[ZU_PAUSETYPE_TEXT_LEN] = "";
   // len counts the characters written so far, so each name lands right after the previous one,
   // and a '|' is added only when something comes before it. For example, User_Initiated and
   // GW_Flow_Control set give User_Initiated|GW_Flow_Control.
   size_t len = 0;
   for (const auto &n : kNames) {
      if ((flags & n.flag) != 0) {
         len += static_cast<size_t>(snprintf(text + len, sizeof text - len, "%s%s",
                                             len == 0 ? "" : "|", n.name));
      }
   }
   // Zero flags give None. Nonzero flags with none of the three known bits give Unknown. Known
   // bits mixed with unknown ones show only the known names.
   if (flags == 0) {
      snprintf(text, sizeof text, "None");
   } else if (len == 0) {
      ZU_LOG_ERR("unexpected pausetype %d", static_cast<int>(flags));
      snprintf(text, sizeof text, "Unknown");
   }
   // The text is built locally and copied out, cut to size. With size 0 nothing is written and out
   // is returned unchanged.
   if (size != 0) {
      snprintf(out, size, "%s", text);
   }
   return out;
}

const char *zu_gw_cstate_to_str(uint32_t state)
{
   // TIMED_OUT (2) has no display text.
   static constexpr conn_name kNames[] = {
      {ZU_GW_CSTATE_READY2CONN, "Ready2conn"},
      {ZU_GW_CSTATE_CONNECTED, "Connected"},
      {ZU_GW_CSTATE_DISCONNECTED, "Disconnected"},
   };
   return conn_text(kNames, state);
}

const char *zu_li_cstate_to_str(uint32_t state)
{
   static constexpr conn_name kNames[] = {
      {ZU_LI_CSTATE_READY2CONN, "Ready2conn"},
      {ZU_LI_CSTATE_CONNECTED, "Connected"},
      {ZU_LI_CSTATE_DISCONNECTED, "Disconnected"},
   };
   return conn_text(kNames, state);
}
