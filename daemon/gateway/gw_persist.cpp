// The persist-id cycle of a CG's source and target maps, as the gateway
// drives it: US acks schedule a map switch on every LI, the id goes to the
// gateway once every LI has marked its switch in the ring, and the gateway's
// acknowledgement of the id lets the LIs clean their passive maps.  The LIs'
// answers to each step are combined by the control exchange (li_acks.cpp).
#include "common/debug.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cg/cg_names.h"
#include "daemon/gateway/gw_msg.h"
#include "daemon/gateway/gw_parts.h"

namespace {

// One map pair's side of the cycle.
struct side {
   zu_persist_t zu_cg_t::*persist;
   zu_li_map_switch_t zu_ru_t::*done;
   uint32_t zu_ru_t::*nack;
   uint32_t cg_switch;   // CG and unit SEND states of the switch and the clean
   uint32_t unit_switch;
   uint32_t cg_clean;
   uint32_t unit_clean;
   uint32_t msg_type;    // the persist-id message
   const char *name;     // "source", "target"
   const char *marker;   // the switch marker's name
};

constexpr side kSource = {&zu_cg_t::source_persist,     &zu_ru_t::smap_done,
                          &zu_ru_t::smap_nack,          ZU_CG_HSTATE_SEND_SMAP_SWITCH,
                          ZU_LI_HSTATE_SEND_SMAP_SWITCH, ZU_CG_HSTATE_SEND_SMAP_CLEAN,
                          ZU_LI_HSTATE_SEND_SMAP_CLEAN, ZU_GW_MSG_SOURCE_PERSIST_ID,
                          "source",                     "SMAP_SWITCH_DONE"};
constexpr side kTarget = {&zu_cg_t::target_persist,     &zu_ru_t::tmap_done,
                          &zu_ru_t::tmap_nack,          ZU_CG_HSTATE_SEND_TMAP_SWITCH,
                          ZU_LI_HSTATE_SEND_TMAP_SWITCH, ZU_CG_HSTATE_SEND_TMAP_CLEAN,
                          ZU_LI_HSTATE_SEND_TMAP_CLEAN, ZU_GW_MSG_TARGET_PERSIST_ID,
                          "target",                     "TMAP_SWITCH_DONE"};

#define ZU_LOG_PERSIST_STATES(what, cg)                                                         \
   ZU_LOG_DEBUG(199,                                                                            \
                what "cg %s, source persist_id %d, counter %d, state %s, target persist_id "    \
                     "%d, counter %d, state %s",                                                \
                (cg)->cg_uuid_str, static_cast<int>((cg)->source_persist.persist_id),           \
                static_cast<int>((cg)->source_persist.map_switch_counter),                      \
                zu_persist_id_state_to_str((cg)->source_persist.persist_id_state),              \
                static_cast<int>((cg)->target_persist.persist_id),                              \
                static_cast<int>((cg)->target_persist.map_switch_counter),                      \
                zu_persist_id_state_to_str((cg)->target_persist.persist_id_state))

// Under cg_mutex: every unit's LI is connected and done with the handshake.
bool all_units_ready(const zu_cg_t *cg)
{
   const uint32_t n = zu_cg_unit_slots(cg);
   for (uint32_t i = 0; i < n; i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr || ru->li_hshake_state != ZU_LI_HSTATE_HANDSHAKE_DONE ||
          ru->li_conn_state != ZU_LI_CSTATE_CONNECTED) {
         return false;
      }
   }
   return n > 0;
}

// Under cg_mutex: every unit and the CG go to `unit_state` / `cg_state`.
void start_step_locked(zu_cg_t *cg, uint32_t cg_state, uint32_t unit_state)
{
   for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
      cg->svd_ctxt[i]->li_hshake_state = unit_state;
   }
   cg->cg_plat_ctxt.cg_hshake_state = cg_state;
}

// Under cg_mutex: starts the side's switch or clean when it is due.
void check_side_locked(zu_cg_t *cg, const side &s)
{
   const uint32_t state = (cg->*s.persist).persist_id_state;
   switch (state) {
   case ZU_PERSIST_ID_SEND_MAP_CLEAN:
      start_step_locked(cg, s.cg_clean, s.unit_clean);
      break;
   case ZU_PERSIST_ID_SEND_MAP_SWITCH:
      for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
         zu_ru_t *ru = cg->svd_ctxt[i];
         ru->*s.done = {0, 0};
         ru->*s.nack = 0;
      }
      start_step_locked(cg, s.cg_switch, s.unit_switch);
      break;
   case ZU_PERSIST_ID_INIT:
   case ZU_PERSIST_ID_NEW:
   case ZU_PERSIST_ID_SEND_ID_TO_GW:
   case ZU_PERSIST_ID_ACKWAIT_ID:
      break;
   default:
      ZU_LOG_ERR("cg %s: invalid %s_persist_id_state %d", cg->cg_uuid_str, s.name,
                 static_cast<int>(state));
      break;
   }
}

// Under cg_mutex: the id is due to the gateway, and every unit has marked
// the switch with the cycle's id and counter, or refused it.
bool id_due_locked(const zu_cg_t *cg, const side &s)
{
   const zu_persist_t &p = cg->*s.persist;
   if (p.persist_id_state != ZU_PERSIST_ID_SEND_ID_TO_GW) {
      return false;
   }
   const uint32_t n = zu_cg_unit_slots(cg);
   for (uint32_t i = 0; i < n; i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr) {
         return false;
      }
      const zu_li_map_switch_t &done = ru->*s.done;
      if (ru->*s.nack == 0 &&
          (done.persist_id != p.persist_id || done.map_switch_counter != p.map_switch_counter)) {
         return false;
      }
   }
   return n > 0;
}

// Sends the side's id when due.  0, or -1 after a failed send (link dropped).
int send_id_if_due(zu_cg_t *cg, const side &s, int *more)
{
   int id;
   int counter;
   {
      zu_cg_mutex_guard lock(cg);
      if (!id_due_locked(cg, s)) {
         return 0;
      }
      id = static_cast<int>((cg->*s.persist).persist_id);
      counter = static_cast<int>((cg->*s.persist).map_switch_counter);
   }
   ZU_LOG_INFO("cg %s: recvd %s marker from all LIs, sending %s persist_id %d, counter %d to GW",
               cg->cg_uuid_str, s.marker, s.name, id, counter);
   if (zu_send_persist_id_to_gw(cg, s.msg_type) != 0) {
      ZU_LOG_ERR("cg %s: failed to send %s persist_id %d to GW,", cg->cg_uuid_str, s.name, id);
      zu_gw_link_lost(cg, more);
      return -1;
   }
   zu_cg_mutex_guard lock(cg);
   (cg->*s.persist).persist_id_state = ZU_PERSIST_ID_ACKWAIT_ID;
   return 0;
}

} // namespace

void zu_check_persist_id_tasks_locked(zu_cg_t *cg)
{
   ZU_LOG_PERSIST_STATES("", cg);
   if (cg->cg_plat_ctxt.cg_hshake_state == ZU_CG_HSTATE_HANDSHAKE_DONE && all_units_ready(cg)) {
      // Target first: when both are due the source's step replaces it, and
      // the target's is taken up once the CG is back at HANDSHAKE_DONE.
      check_side_locked(cg, kTarget);
      check_side_locked(cg, kSource);
   }
   ZU_LOG_PERSIST_STATES("exit: ", cg);
}

void zu_check_persist_id_tasks(zu_cg_t *cg)
{
   zu_cg_mutex_guard lock(cg);
   zu_check_persist_id_tasks_locked(cg);
}

void zu_gw_us_ack(zu_cg_t *cg)
{
   zu_cg_mutex_guard lock(cg);
   cg->us_ack_counter++;
   if (cg->source_persist.persist_id_state == ZU_PERSIST_ID_NEW) {
      cg->source_persist.persist_id_state = ZU_PERSIST_ID_SEND_MAP_SWITCH;
   }
   if (cg->target_persist.persist_id_state == ZU_PERSIST_ID_NEW && cg->us_ack_counter % 5 == 0) {
      cg->target_persist.persist_id_state = ZU_PERSIST_ID_SEND_MAP_SWITCH;
   }
   ZU_LOG_DEBUG(26,
                "cg %s: received US ack from gateway, us_ack_counter %d, source persist_id %d, "
                "counter %d, state %s, target persist_id %d, counter %d, state %s",
                cg->cg_uuid_str, static_cast<int>(cg->us_ack_counter),
                static_cast<int>(cg->source_persist.persist_id),
                static_cast<int>(cg->source_persist.map_switch_counter),
                zu_persist_id_state_to_str(cg->source_persist.persist_id_state),
                static_cast<int>(cg->target_persist.persist_id),
                static_cast<int>(cg->target_persist.map_switch_counter),
                zu_persist_id_state_to_str(cg->target_persist.persist_id_state));
   zu_check_persist_id_tasks_locked(cg);
}

bool zu_gw_persist_ack(zu_cg_t *cg, uint32_t type, bool has_id, uint32_t id)
{
   const side &s = type == ZU_GW_MSG_SOURCE_PERSIST_ID ? kSource : kTarget;
   zu_cg_mutex_guard lock(cg);
   zu_persist_t &p = cg->*s.persist;
   ZU_LOG_DEBUG(26,
                "cg %s: received ack from gateway for %s persist_id %d. current persist_id %d, "
                "counter %d, persist_id_state %s",
                cg->cg_uuid_str, s.name, static_cast<int>(id), static_cast<int>(p.persist_id),
                static_cast<int>(p.map_switch_counter),
                zu_persist_id_state_to_str(p.persist_id_state));
   if (has_id && p.persist_id_state == ZU_PERSIST_ID_ACKWAIT_ID && p.persist_id == id) {
      p.persist_id_state = ZU_PERSIST_ID_SEND_MAP_CLEAN;
      zu_check_persist_id_tasks_locked(cg);
      return true;
   }
   ZU_LOG_WARN("cg %s: dropping ack for %s persist_id %d, current persist_id %d, "
               "persist_id_state %s",
               cg->cg_uuid_str, s.name, static_cast<int>(id), static_cast<int>(p.persist_id),
               zu_persist_id_state_to_str(p.persist_id_state));
   return false;
}

int zu_gw_persist_step(zu_cg_t *cg, int *more)
{
   if (send_id_if_due(cg, kTarget, more) != 0) {
      return -1;
   }
   return send_id_if_due(cg, kSource, more);
}
