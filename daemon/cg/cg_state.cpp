// The CG state machine.
#include "daemon/cg/cg_state.h"

#include "common/debug.h"
#include "daemon/cg/cg_list.h"
#include "daemon/gateway/gw_link.h"

namespace {

// The events that pause or stop a CG: every one resets the units to
// tracking, sends the CG back to SEND_TRACK_ON and clears its sync type.
struct pause_row {
   uint32_t event;
   bool flush;             // flush the gateway link first, when connected
   bool close_link;        // close the gateway link ...
   uint32_t link_state;    // ... leaving it in this state
   uint32_t cg_state;      // cg_current_state afterwards
   bool set_flags;         // flags := `flags`, else flags |= `flags`
   uint32_t flags;
};

constexpr pause_row kPauseRows[] = {
   {ZU_CG_EVENT_PAUSE, false, false, 0, ZU_CG_STATE_PAUSED, false, ZU_CG_PAUSE_USER_INITIATED},
   {ZU_CG_EVENT_STOP, true, true, ZU_GW_CSTATE_DISCONNECTED, ZU_CG_STATE_STOPPED, true, 0},
   // The link is closed too: a link left open would be leaked, and the next
   // pass would open a second one.
   {ZU_CG_EVENT_GW_RESET, false, true, ZU_GW_CSTATE_READY2CONN, ZU_CG_STATE_PAUSED, true,
    ZU_CG_PAUSE_GW_DISCONNECTED},
   {ZU_CG_EVENT_GW_FLOW_CONTROL, false, false, 0, ZU_CG_STATE_PAUSED, false,
    ZU_CG_PAUSE_GW_FLOW_CONTROL},
   {ZU_CG_EVENT_GW_DISCONNECTED, false, true, ZU_GW_CSTATE_READY2CONN, ZU_CG_STATE_PAUSED, false,
    ZU_CG_PAUSE_GW_DISCONNECTED},
};


// Under cg_mutex: every unit paused without a sync, and a connected unit due
// TRACK_ON.
void reset_units(zu_cg_t *cg)
{
   for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
      zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr) {
         continue;
      }
      ru->li_state = LI_STATE_PAUSED;
      ru->li_synctype = SYNCTYPE_NONE;
      if (ru->li_conn_state != ZU_LI_CSTATE_READY2CONN) {
         ru->li_hshake_state = ZU_LI_HSTATE_SEND_TRACK_ON;
      }
   }
}

// Under cg_mutex: the CG and every unit active without a sync.
void make_active(zu_cg_t *cg)
{
   cg->cg_current_state = ZU_CG_STATE_ACTIVE;
   cg->cg_synctype = SYNCTYPE_NONE;
   for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
      zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru != nullptr) {
         ru->li_state = LI_STATE_ACTIVE;
         ru->li_synctype = SYNCTYPE_NONE;
      }
   }
}

bool no_unit_syncs(const zu_cg_t *cg)
{
   for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru != nullptr && ru->ru_synctype != SYNCTYPE_NONE) {
         return false;
      }
   }
   return true;
}

void apply_pause_row(zu_cg_t *cg, const pause_row &row)
{
   if (row.flush) {
      bool connected;
      {
         zu_cg_mutex_guard lock(cg);
         connected = cg->gw_conn_state == ZU_GW_CSTATE_CONNECTED;
      }
      if (connected) {
         zu_send_flush_marker(cg);
      }
   }
   if (row.close_link) {
      zu_gw_connection_cleanup(cg, row.link_state);
   }
   zu_cg_mutex_guard lock(cg);
   reset_units(cg);
   cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_SEND_TRACK_ON;
   cg->cg_current_state = row.cg_state;
   cg->cg_synctype = SYNCTYPE_NONE;
   cg->cg_pause_flags = row.set_flags ? row.flags : (cg->cg_pause_flags | row.flags);
}

} // namespace

bool zu_cg_paused_locked(const zu_cg_t *cg)
{
   return cg->cg_current_state == ZU_CG_STATE_STOPPED || cg->cg_pause_flags != 0;
}

int zu_cg_state_update(zu_cg_t *cg, uint32_t event)
{
   ZU_LOG_INFO("cg %s: event %d", cg->cg_uuid_str, static_cast<int>(event));
   {
      zu_cg_mutex_guard lock(cg);
      if (cg->cg_current_state == ZU_CG_STATE_UNCONFIGURED) {
         ZU_LOG_ERR("cg %s: not configured yet, protocol error", cg->cg_uuid_str);
         ZU_LOG_ERR_ASSERT();
         return -1;
      }
   }
   for (const pause_row &row : kPauseRows) {
      if (row.event == event) {
         apply_pause_row(cg, row);
         return 0;
      }
   }

   zu_cg_mutex_guard lock(cg);
   switch (event) {
   case ZU_CG_EVENT_RESUME:
      cg->cg_pause_flags &= ~static_cast<uint32_t>(ZU_CG_PAUSE_USER_INITIATED);
      if (cg->gw_conn_state == ZU_GW_CSTATE_CONNECTED && cg->cg_pause_flags == 0 &&
          cg->cg_state == ZU_CG_STATE_ACTIVE) {
         make_active(cg);
      }
      break;
   case ZU_CG_EVENT_GW_CONNECTED:
      if (cg->cg_current_state == ZU_CG_STATE_PAUSED &&
          (cg->cg_pause_flags & ZU_CG_PAUSE_USER_INITIATED) != 0) {
         cg->cg_pause_flags &=
            ~static_cast<uint32_t>(ZU_CG_PAUSE_GW_DISCONNECTED | ZU_CG_PAUSE_GW_FLOW_CONTROL);
         break;
      }
      cg->cg_pause_flags = 0;
      if (no_unit_syncs(cg)) {
         make_active(cg);
      }
      break;
   default:
      ZU_LOG_ERR("cg %s: unknown event %d", cg->cg_uuid_str, static_cast<int>(event));
      break;
   }
   return 0;
}
