// Name tables of a CG's run-time values.
#include "daemon/cg/cg_names.h"

#include <cstddef>

#include "common/config/cg.h"

namespace {

// N is deduced from the array, so every table gets its own bound. Take N = 6: value 5 gives
// names[5], and 6 or more gives fallback. Since value is unsigned, no value can be below 0.
template <size_t N>
const char *by_index(const char *const (&names)[N], uint32_t value, const char *fallback)
{
   return value < N ? names[value] : fallback;
}

constexpr const char *kLiHstates[] = {
   "SEND_TRACK_ON",       "ACKWAIT_TRACK_ON",       "SEND_SYNC_START",
   "ACKWAIT_SYNC_START",  "HANDSHAKE_DONE",         "SEND_SMAP_SWITCH",
   "ACKWAIT_SMAP_SWITCH", "RECVD_ACK_SMAP_SWITCH",  "RECVD_NACK_SMAP_SWITCH",
   "SEND_SMAP_CLEAN",     "ACKWAIT_SMAP_CLEAN",     "RECVD_ACK_SMAP_CLEAN",
   "RECVD_NACK_SMAP_CLEAN", "SEND_TMAP_SWITCH",     "ACKWAIT_TMAP_SWITCH",
   "RECVD_ACK_TMAP_SWITCH", "RECVD_NACK_TMAP_SWITCH", "SEND_TMAP_CLEAN",
   "ACKWAIT_TMAP_CLEAN",  "RECVD_ACK_TMAP_CLEAN",   "RECVD_NACK_TMAP_CLEAN",
};
// The table length must equal the last enum value plus one, so adding a state to the enum without
// a name stops the build. For example, 21 names require RECVD_NACK_TMAP_CLEAN to be 20.
static_assert(sizeof kLiHstates / sizeof kLiHstates[0] == ZU_LI_HSTATE_RECVD_NACK_TMAP_CLEAN + 1);

constexpr const char *kCgHstates[] = {
   "SEND_TRACK_ON",    "ACKWAIT_TRACK_ON",    "SEND_SYNC_START",  "ACKWAIT_SYNC_START",
   "HANDSHAKE_DONE",   "SEND_SMAP_SWITCH",    "ACKWAIT_SMAP_SWITCH", "SEND_SMAP_CLEAN",
   "ACKWAIT_SMAP_CLEAN", "SEND_TMAP_SWITCH",  "ACKWAIT_TMAP_SWITCH", "SEND_TMAP_CLEAN",
   "ACKWAIT_TMAP_CLEAN",
};
// There are 13 names here, so the assertion holds only when ACKWAIT_TMAP_CLEAN is 12.
static_assert(sizeof kCgHstates / sizeof kCgHstates[0] == ZU_CG_HSTATE_ACKWAIT_TMAP_CLEAN + 1);

constexpr const char *kPersistStates[] = {
   "INIT", "NEW", "SEND_MAP_SWITCH", "SEND_ID_TO_GW", "ACKWAIT_ID", "SEND_MAP_CLEAN",
};
// There are 6 names here, so the assertion holds only when ZU_PERSIST_ID_SEND_MAP_CLEAN is 5.
static_assert(sizeof kPersistStates / sizeof kPersistStates[0] ==
              ZU_PERSIST_ID_SEND_MAP_CLEAN + 1);

// Names are matched by position: 0 is NONE, 1 is FULL_SYNC, 2 is DIFF_SYNC, and 3 or more falls
// back to "UNKNOWN".
constexpr const char *kSyncTypes[] = {"NONE", "FULL_SYNC", "DIFF_SYNC"};

// ZU_WG_STOPPED (3) is left without a name.
constexpr const char *kWgStates[] = {
   "ZU_WG_INIT", "ZU_WG_WAITING", "ZU_WG_TASK_IN_PROGRESS", "unknown", "ZU_WG_TOBE_DELETED",
   "ZU_WG_DELETE",
};

} // namespace

const char *zu_li_hstate_to_str(uint32_t state)
{
   return by_index(kLiHstates, state, "UNKNOWN");
}

const char *zu_cg_hstate_to_str(uint32_t state)
{
   return by_index(kCgHstates, state, "UNKNOWN");
}

const char *zu_persist_id_state_to_str(uint32_t state)
{
   return by_index(kPersistStates, state, "UNKNOWN");
}

const char *zu_cg_synctype_to_str(uint32_t type)
{
   return by_index(kSyncTypes, type, "UNKNOWN");
}

const char *zu_daemon_cg_state_to_str(uint32_t state)
{
   // A switch is used instead of a table, so each name is tied to its enum constant rather than to
   // the constants' numeric order.
   switch (state) {
   case ZU_CG_STATE_UNCONFIGURED:
      return "ZU_CG_STATE_UNCONFIGURED";
   case ZU_CG_STATE_CONFIGURED:
      return "ZU_CG_STATE_CONFIGURED";
   case ZU_CG_STATE_ACTIVE:
      return "ZU_CG_STATE_ACTIVE";
   case ZU_CG_STATE_PAUSED:
      return "ZU_CG_STATE_PAUSED";
   case ZU_CG_STATE_SYNC:
      return "ZU_CG_STATE_SYNC";
   case ZU_CG_STATE_STOPPED:
      return "ZU_CG_STATE_STOPPED";
   default:
      return "unknown";
   }
}

const char *zu_wg_state_to_str(uint32_t state)
{
   // Index 3 and every value of 6 or more both give "unknown", so the text alone cannot tell those
   // cases apart.
   return by_index(kWgStates, state, "unknown");
}
