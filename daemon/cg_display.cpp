// Display texts of a CG's states.
#include "daemon/cg_display.h"

#include <cstdio>
#include <cstring>

#include "common/config/cg.h"
#include "common/debug.h"

namespace {

// The texts of a SYNC state, shared by the CG and its units.
const char *sync_text(bool done, uint32_t synctype)
{
   // Any synctype other than SYNCTYPE_FULL reads as a diff sync, so an unknown value still gives a
   // DiffSync text rather than an error.
   if (synctype == SYNCTYPE_FULL) {
      return done ? "FullSync" : "Going_into_FullSync";
   }
   return done ? "DiffSync" : "Going_into_DiffSync";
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
      // Handshake states are compared by order: the CG reads as Active only once its handshake has
      // reached ZU_CG_HSTATE_HANDSHAKE_DONE or beyond.
      return hshake < ZU_CG_HSTATE_HANDSHAKE_DONE ? "Going_into_Active" : "Active";
   case ZU_CG_STATE_PAUSED:
      return hshake < ZU_CG_HSTATE_SEND_SYNC_START ? "Going_into_Paused" : "Paused";
   case ZU_CG_STATE_SYNC:
      // The sync counts as done only past the wait for the SYNC_START acknowledgement; that state
      // itself still reads as going into sync.
      return sync_text(hshake > ZU_CG_HSTATE_ACKWAIT_SYNC_START, synctype);
   case ZU_CG_STATE_STOPPED:
      // Only the exact SEND_SYNC_START state reads as Stopped; any handshake state before or after
      // it reads as still going there.
      return hshake == ZU_CG_HSTATE_SEND_SYNC_START ? "Stopped" : "Going_into_Stopped";
   default:
      ZU_LOG_ERR("unexpected CG state %d", static_cast<int>(state));
      return "Unknown";
   }
}

const char *zu_li_state_to_str(uint32_t state, uint32_t hshake, uint32_t synctype)
{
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

// Names of the set flags are joined with '|' in table order, e.g. User_Initiated plus
// GW_Flow_Control gives "User_Initiated|GW_Flow_Control"; unknown bits are dropped silently when a
// known one is set.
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
   size_t len = 0;
   for (const auto &n : kNames) {
      if ((flags & n.flag) != 0) {
         // snprintf returns the length written, so len always marks the end of the text built so
         // far.
         len += static_cast<size_t>(snprintf(text + len, sizeof text - len, "%s%s",
                                             len == 0 ? "" : "|", n.name));
      }
   }
   // Zero gives "None"; a nonzero value with no known bit logs an error and gives "Unknown".
   if (flags == 0) {
      snprintf(text, sizeof text, "None");
   } else if (len == 0) {
      ZU_LOG_ERR("unexpected pausetype %d", static_cast<int>(flags));
      snprintf(text, sizeof text, "Unknown");
   }
   // With size zero out is left untouched; otherwise the text is cut to fit size bytes, terminator
   // included.
   if (size != 0) {
      snprintf(out, size, "%s", text);
   }
   return out;
}

const char *zu_gw_cstate_to_str(uint32_t state)
{
   switch (state) {
   case ZU_GW_CSTATE_READY2CONN:
      return "Ready2conn";
   case ZU_GW_CSTATE_CONNECTED:
      return "Connected";
   case ZU_GW_CSTATE_DISCONNECTED:
      return "Disconnected";
   default:
      ZU_LOG_ERR("unexpected conn_state %d", static_cast<int>(state));
      return "Unknown";
   }
}

// An unknown link state is logged and shown as "Unknown", as for the gateway link above.
const char *zu_li_cstate_to_str(uint32_t state)
{
   switch (state) {
   case ZU_LI_CSTATE_READY2CONN:
      return "Ready2conn";
   case ZU_LI_CSTATE_CONNECTED:
      return "Connected";
   case ZU_LI_CSTATE_DISCONNECTED:
      return "Disconnected";
   default:
      ZU_LOG_ERR("unexpected conn_state %d", static_cast<int>(state));
      return "Unknown";
   }
}
