// What the daemon sends a connected LI in each handshake state of its unit.
#include <cstdio>
#include <cstring>

#include "common/debug.h"
#include "common/network/li_proto.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cg/cg_names.h"
#include "daemon/cg/cg_state.h"
#include "daemon/li/li_exchange.h"

namespace {

// One step of the exchange that the daemon opens by sending a message: the
// unit's SEND state (ACKWAIT is the next value), the message, the CG's SEND
// state (its ACKWAIT is the next value) and the CG states in which the
// message goes out.
struct send_step {
   uint32_t unit_send;
   uint32_t msg;
   uint32_t cg_send;
   uint32_t cg_first;  // lowest CG state that sends
   uint32_t cg_last;   // highest CG state that sends
};

constexpr send_step kSteps[] = {
   {ZU_LI_HSTATE_SEND_TRACK_ON, TRACK_ON, ZU_CG_HSTATE_SEND_TRACK_ON,
    ZU_CG_HSTATE_SEND_TRACK_ON, ZU_CG_HSTATE_ACKWAIT_TMAP_CLEAN},
   {ZU_LI_HSTATE_SEND_SYNC_START, SYNC_START, ZU_CG_HSTATE_SEND_SYNC_START,
    ZU_CG_HSTATE_SEND_SYNC_START, ZU_CG_HSTATE_ACKWAIT_TMAP_CLEAN},
   {ZU_LI_HSTATE_SEND_SMAP_SWITCH, SMAP_SWITCH, ZU_CG_HSTATE_SEND_SMAP_SWITCH,
    ZU_CG_HSTATE_SEND_SMAP_SWITCH, ZU_CG_HSTATE_ACKWAIT_SMAP_SWITCH},
   {ZU_LI_HSTATE_SEND_SMAP_CLEAN, SMAP_CLEAN, ZU_CG_HSTATE_SEND_SMAP_CLEAN,
    ZU_CG_HSTATE_SEND_SMAP_CLEAN, ZU_CG_HSTATE_ACKWAIT_SMAP_CLEAN},
   {ZU_LI_HSTATE_SEND_TMAP_SWITCH, TMAP_SWITCH, ZU_CG_HSTATE_SEND_TMAP_SWITCH,
    ZU_CG_HSTATE_SEND_TMAP_SWITCH, ZU_CG_HSTATE_ACKWAIT_TMAP_SWITCH},
   {ZU_LI_HSTATE_SEND_TMAP_CLEAN, TMAP_CLEAN, ZU_CG_HSTATE_SEND_TMAP_CLEAN,
    ZU_CG_HSTATE_SEND_TMAP_CLEAN, ZU_CG_HSTATE_ACKWAIT_TMAP_CLEAN},
};

const send_step *step_of(uint32_t unit_state)
{
   for (const send_step &s : kSteps) {
      if (s.unit_send == unit_state) {
         return &s;
      }
   }
   return nullptr;
}

bool is_send_state(uint32_t unit_state)
{
   return step_of(unit_state) != nullptr;
}

// The message a unit is due, decided under cg_mutex.
struct due_msg {
   const send_step *step = nullptr;
   int fd = -1;
   unsigned char payload[ZU_LI_MSG_MAX_PAYLOAD];
   uint32_t len = 0;
   zu_li_map_switch_t map{};
};

// The DEBUG-193 line at entry and exit, under cg_mutex.
#define ZU_LOG_SEND_STATES(what, ru)                                                            \
   ZU_LOG_DEBUG(193,                                                                            \
                what ": cg %s, p_cg %p, svd_ndx %d: li_conn_state %d, li_hshake_state %s, "     \
                     "cg_hshake_state %s",                                                      \
                (ru)->cg->cg_uuid_str, static_cast<const void *>((ru)->cg),                     \
                static_cast<int>((ru)->svd_ndx), static_cast<int>((ru)->li_conn_state),         \
                zu_li_hstate_to_str((ru)->li_hshake_state),                                     \
                zu_cg_hstate_to_str((ru)->cg->cg_plat_ctxt.cg_hshake_state))

// Under cg_mutex: whether the unit is due a message now, and which.  Logs the
// states in which nothing may be sent.
bool decide(zu_ru_t *ru, due_msg *out)
{
   zu_cg_t *cg = ru->cg;
   const int ndx = static_cast<int>(ru->svd_ndx);
   const uint32_t cg_state = cg->cg_plat_ctxt.cg_hshake_state;
   if (ru->li_conn_state != ZU_LI_CSTATE_CONNECTED) {
      return false;
   }
   const send_step *s = step_of(ru->li_hshake_state);
   if (s == nullptr) {
      ZU_LOG_ERR("cg %s, svd_ndx %d: unexpected li_hshake_state %d", cg->cg_uuid_str, ndx,
                 static_cast<int>(ru->li_hshake_state));
      return false;
   }
   if (cg_state > ZU_CG_HSTATE_ACKWAIT_TMAP_CLEAN) {
      if (s->msg == SYNC_START) {
         ZU_LOG_ERR("cg %s, svd_ndx %d: unexpected cg_hshake_state %d", cg->cg_uuid_str, ndx,
                    static_cast<int>(cg_state));
      } else {
         ZU_LOG_INFO("cg %s, svd_ndx %d: unexpected cg_hshake_state %d", cg->cg_uuid_str, ndx,
                     static_cast<int>(cg_state));
      }
      return false;
   }
   if (cg_state < s->cg_first || cg_state > s->cg_last) {
      // SYNC_START waits while the CG still waits for ACK_TRACK_ON.
      if (!(s->msg == SYNC_START && cg_state == ZU_CG_HSTATE_ACKWAIT_TRACK_ON)) {
         ZU_LOG_ERR_ASSERT();
      }
      return false;
   }
   if (s->msg == SYNC_START && cg_state <= ZU_CG_HSTATE_ACKWAIT_SYNC_START &&
       (cg->ring_flush_due != 0 || ru->sync_start_held != 0)) {
      return false;  // the round is stuck: waits for the flush, or for every LI
   }
   // A pass decides to send on the target it read before; the last
   // ACK_TRACK_ON, taken on an LI's connection meanwhile, may have moved the
   // CG to SEND_SYNC_START since.  A paused CG has no sync type to send.
   if (s->msg == SYNC_START && zu_cg_paused_locked(cg)) {
      return false;
   }
   out->step = s;
   out->fd = ru->li_sock;
   switch (s->msg) {
   case SYNC_START:
      ru->sync_start_held = 0;
      memcpy(out->payload, &cg->sync_start, sizeof cg->sync_start);
      out->len = sizeof cg->sync_start;
      break;
   case SMAP_SWITCH:
      ru->smap_nack = 0;
      out->map = {cg->source_persist.persist_id, cg->source_persist.map_switch_counter};
      break;
   case TMAP_SWITCH:
      ru->tmap_nack = 0;
      out->map = {cg->target_persist.persist_id, cg->target_persist.map_switch_counter};
      break;
   default:
      break;
   }
   if (s->msg == SMAP_SWITCH || s->msg == TMAP_SWITCH) {
      memcpy(out->payload, &out->map, sizeof out->map);
      out->len = sizeof out->map;
   }
   return true;
}

// What the log says of a map step's message: "sending msg LI_SMAP_SWITCH to
// LI with source_persist_id %d, counter %d" and the like; empty for the
// other messages.
void map_step_text(const due_msg &m, char *text, size_t size)
{
   const uint32_t msg = m.step->msg;
   const bool target = msg == TMAP_SWITCH || msg == TMAP_CLEAN;
   const char *maps = target ? "TMAP" : "SMAP";
   if (msg == SMAP_SWITCH || msg == TMAP_SWITCH) {
      snprintf(text, size, "sending msg LI_%s_SWITCH to LI with %s_persist_id %d, counter %d",
               maps, target ? "target" : "source", static_cast<int>(m.map.persist_id),
               static_cast<int>(m.map.map_switch_counter));
   } else if (msg == SMAP_CLEAN || msg == TMAP_CLEAN) {
      snprintf(text, size, "sending msg LI_%s_CLEAN to LI", maps);
   } else {
      text[0] = '\0';
   }
}

int send_due(zu_ru_t *ru, const due_msg &m)
{
   const zu_cg_t *cg = ru->cg;
   const int ndx = static_cast<int>(ru->svd_ndx);
   char text[128];
   map_step_text(m, text, sizeof text);
   if (text[0] != '\0') {
      ZU_LOG_DEBUG(193, "cg %s, svd_ndx %d: %s", cg->cg_uuid_str, ndx, text);
   }
   int r = zu_li_send_msg(m.fd, m.step->msg, m.payload, m.len, 1, zu_li_peer_timeout_s, nullptr,
                          nullptr);
   if (r == ZU_XFER_OK) {
      return 0;
   }
   if (text[0] != '\0') {
      ZU_LOG_ERR("cg %s, svd_ndx %d: %s failed", cg->cg_uuid_str, ndx, text);
   } else {
      ZU_LOG_ERR("cg %s, svd_ndx %d: failed to send %s to LI, ret %d", cg->cg_uuid_str, ndx,
                 zu_li_msg_type_to_str(m.step->msg), r);
   }
   return -1;
}

} // namespace

int zu_send_li_handshake_svd(zu_ru_t *ru)
{
   zu_cg_t *cg = ru->cg;
   due_msg m;
   bool due;
   {
      zu_cg_mutex_guard lock(cg);
      ZU_LOG_SEND_STATES("enter", ru);
      due = decide(ru, &m);
   }
   if (due) {
      if (send_due(ru, m) != 0) {
         zu_handle_li_disconnect(ru);
         return -1;
      }
      zu_cg_mutex_guard lock(cg);
      ru->li_hshake_state = m.step->unit_send + 1;
      if (cg->cg_plat_ctxt.cg_hshake_state == m.step->cg_send) {
         cg->cg_plat_ctxt.cg_hshake_state = m.step->cg_send + 1;
      }
   }
   zu_cg_mutex_guard lock(cg);
   ZU_LOG_SEND_STATES("exit", ru);
   return 0;
}

int zu_send_li_handshake(zu_cg_t *cg)
{
   int rc = 0;
   zu_for_each_unit(
      cg, [](const zu_ru_t *ru) { return is_send_state(ru->li_hshake_state); },
      [&](zu_ru_t *ru) {
         if (zu_send_li_handshake_svd(ru) != 0) {
            rc = -1;
         }
      });
   return rc;
}
