// Filling and logging the state record of a CG.
#include "daemon/cg/cg_info.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "common/debug.h"
#include "common/uuid.h"
#include "daemon/cg/cg_display.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cg/cg_names.h"
#include "daemon/daemon.h"

namespace {

// Cuts text to the field it goes into, whatever the field's size.
template <size_t N>
void put_text(char (&field)[N], const char *text)
{
   // N is deduced from the array reference, so snprintf always terminates the field and cuts
   // longer texts without the caller passing a length.
   snprintf(field, N, "%s", text);
}

} // namespace

bool zu_cg_is_live(zu_cg_t *cg)
{
   // joining is read before cg_mutex is taken because zu_cg_list_lock guards it, and the caller
   // holds that lock. A CG still in its first LI's join is never shown.
   if (cg->joining != 0) {
      return false;
   }
   zu_cg_mutex_guard lock(cg);
   // Every other worker state, stopped or waiting included, counts as live.
   return cg->wg_state != ZU_WG_TOBE_DELETED && cg->wg_state != ZU_WG_DELETE;
}

void zu_copy_cg_info(zu_cg_t *cg, cim_cg_info_t *info)
{
   // Zeroing first leaves empty every field not written below, such as the gateway address and
   // port when no gateway is configured, and the slots of missing units.
   memset(info, 0, sizeof *info);
   char text[ZU_UUID_STR_LEN];
   char pause[ZU_PAUSETYPE_TEXT_LEN];

   zu_cg_mutex_guard lock(cg);
   // State and handshake are read once under the mutex, so the state text and the handshake text
   // describe the same moment.
   const uint32_t state = cg->cg_current_state;
   const uint32_t hshake = cg->cg_plat_ctxt.cg_hshake_state;
   zu_uuid_to_string(&cg->cg_uuid, text);
   put_text(info->cg_id, text);
   put_text(info->cg_state, zu_cg_state_to_str(state, hshake, cg->cg_synctype));
   // Pause reasons are shown only while the CG is PAUSED. In any other state the field says None,
   // whatever flags remain set.
   put_text(info->cg_pausetype, state == ZU_CG_STATE_PAUSED
                                   ? zu_pausetype_to_str(cg->cg_pause_flags, pause, sizeof pause)
                                   : "None");
   put_text(info->cg_hshake_state, zu_cg_hstate_to_str(hshake));

   cim_gw_info_t *gw = &info->gw_info;
   put_text(gw->gw_conn_state, zu_gw_cstate_to_str(cg->gw_conn_state));
   if (cg->gw_config != nullptr) {
      // A link that is up shows the address it was made to; the CG's own
      // may have changed since, and the link goes there at the next pass.
      const bool up = cg->gw_conn_state == ZU_GW_CSTATE_CONNECTED ||
                      cg->gw_conn_state == ZU_GW_CSTATE_TIMED_OUT;
      char addr[ZU_GW_IP_LEN];
      memcpy(addr, up ? cg->gw_link_ip : cg->gw_config->gw_ip, sizeof addr);
      // The copy is a fixed ZU_GW_IP_LEN bytes with its last byte forced to NUL, so an address
      // filling the whole array is still terminated before put_text reads it.
      addr[sizeof addr - 1] = '\0';
      put_text(gw->gw_addr, addr);
      gw->gw_port = static_cast<int32_t>(cg->gw_config->gw_port);
   }
   gw->gw_inactive_time = cg->gw_inactive_time;

   // num_svds is the capped slot count, not the number of units present. Empty slots are counted
   // but stay zeroed, so the record can hold blank unit entries.
   const uint32_t n = zu_cg_unit_slots(cg);
   info->num_svds = n;
   for (uint32_t i = 0; i < n; i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr) {
         continue;
      }
      cim_svd_info_t *svd = &info->svd_info[i];
      zu_uuid_to_string(&ru->ru_uuid, text);
      put_text(svd->svd_id, text);
      put_text(svd->li_state,
               zu_li_state_to_str(ru->li_state, ru->li_hshake_state, ru->li_synctype));
      put_text(svd->li_hshake_state, zu_li_hstate_to_str(ru->li_hshake_state));
      put_text(svd->li_conn_state, zu_li_cstate_to_str(ru->li_conn_state));
   }
}

void zu_print_cg_info(zu_cg_t *cg, const cim_cg_info_t *info)
{
   char vm[ZU_UUID_STR_LEN];
   int32_t key;
   uint64_t shm_sz;
   uint64_t last_seqno;
   {
      zu_cg_mutex_guard lock(cg);
      zu_uuid_to_string(&cg->vm_uuid, vm);
      key = cg->shm_key;
      shm_sz = cg->shm_sz;
      last_seqno = cg->last_io_seqno;
   }
   const cim_gw_info_t *gw = &info->gw_info;
   ZU_LOG_INFO("\nCG info:\n");
   ZU_LOG_INFO("CG PTR: %p", static_cast<void *>(cg));
   ZU_LOG_INFO("CG ID: %s", info->cg_id);
   ZU_LOG_INFO("VM UUID: %s", vm);
   ZU_LOG_INFO("VM file: %s", cg->vm_path);
   ZU_LOG_INFO("CG replication state: %s", info->cg_state);
   ZU_LOG_INFO("CG pause type: %s", info->cg_pausetype);
   ZU_LOG_INFO("CG handshake state: %s", info->cg_hshake_state);
   ZU_LOG_INFO("Gateway IP: %s", gw->gw_addr);
   ZU_LOG_INFO("Gateway port: %d", static_cast<int>(gw->gw_port));
   ZU_LOG_INFO("Gateway connection state: %s", gw->gw_conn_state);
   ZU_LOG_INFO("Gateway inactive time: %d", static_cast<int>(gw->gw_inactive_time));
   ZU_LOG_INFO("Shared Memory key %d (0x%x)", static_cast<int>(key), static_cast<unsigned>(key));
   // The size is logged in MB by a right shift of 20. For example, 67108864 bytes shows 64, and
   // anything under 1 MB shows 0.
   ZU_LOG_INFO("Shared Memory size: %lu (MB)", static_cast<unsigned long>(shm_sz >> 20));
   ZU_LOG_INFO("Last IO seqno: %llu", static_cast<unsigned long long>(last_seqno));
   ZU_LOG_INFO("No. of RUs: %d", static_cast<int>(info->num_svds));
   // The CIM_MAX_SVDS bound keeps the loop inside the array even if num_svds is larger.
   for (uint32_t i = 0; i < info->num_svds && i < CIM_MAX_SVDS; i++) {
      const cim_svd_info_t *svd = &info->svd_info[i];
      ZU_LOG_INFO("RU ID: %s", svd->svd_id);
      ZU_LOG_INFO("RU replication state: %s", svd->li_state);
      ZU_LOG_INFO("LI handshake state: %s", svd->li_hshake_state);
      ZU_LOG_INFO("LI connection state: %s", svd->li_conn_state);
   }
}

void zu_print_cg_list(void)
{
   // Too large for a timer thread's stack.  Not from the daemon heap: the log
   // timer runs before start creates that heap and while the stop work
   // destroys it.
   std::unique_ptr<cim_cg_info_t> info(new (std::nothrow) cim_cg_info_t());
   // A failed allocation only skips this log pass.
   if (info == nullptr) {
      ZU_LOG_ERR("failed to allocate memory for CG info");
      return;
   }
   // The list lock is held for the whole walk, as zu_cg_is_live and zu_copy_cg_info require. Each
   // CG's cg_mutex is taken inside it, which keeps the lock order.
   std::lock_guard<std::mutex> lock(zu_cg_list_lock);
   for (zu_cg_t *cg = zu_cg_list; cg != nullptr; cg = cg->next) {
      if (zu_cg_is_live(cg)) {
         // One record is reused for every CG. zu_copy_cg_info zeroes it each time, so no values
         // carry over from the previous CG.
         zu_copy_cg_info(cg, info.get());
         zu_print_cg_info(cg, info.get());
      }
   }
}
