// Building, releasing and comparing CG records.
#include <cerrno>
#include <cstring>

#include "common/config/cg.h"
#include "common/config/cg_text.h"
#include "common/config/conf_lines.h"
#include "common/debug.h"
#include "common/errno_words.h"
#include "common/shmem/segment.h"

namespace {

// Allocates one T from heap and clears it, or returns null. Zeroing leaves every pointer null, so
// zu_free_cg_struct can run on a half-built CG.
template <typename T>
T *alloc_zeroed(VMIOF_HeapHandle heap)
{
   void *p = VMIOF_HeapAllocate(heap, sizeof(T));
   if (p != nullptr) {
      memset(p, 0, sizeof(T));
   }
   return static_cast<T *>(p);
}

// n_rus capped at the slot array's size, so loops over svd_ctxt never index past slot 255.
uint32_t slot_count(const zu_cg_t *cg)
{
   return cg->n_rus < ZU_MAX_RUS ? cg->n_rus : ZU_MAX_RUS;
}

// The unit of cg whose RU_ID is ru_uuid, or null.
const zu_ru_t *find_unit(const zu_cg_t *cg, const zu_uuid_t *ru_uuid)
{
   // The search is linear and the first match wins, so with a duplicated RU_ID the lower slot
   // answers.
   for (uint32_t i = 0; i < slot_count(cg); i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru != nullptr && zu_uuid_cmp(&ru->ru_uuid, ru_uuid) == 0) {
         return ru;
      }
   }
   return nullptr;
}

// Tests run in a fixed order, and the first difference found decides the code: CG id, VM id, port,
// unit count, units, then TLS.
int compare_code(const zu_cg_t *live, const zu_cg_t *parsed)
{
   if (zu_uuid_cmp(&live->cg_uuid, &parsed->cg_uuid) != 0) {
      return cg_uuid_mismatch;
   }
   if (zu_uuid_cmp(&live->vm_uuid, &parsed->vm_uuid) != 0) {
      return vm_uuid_mismatch;
   }
   // A CG without a gateway record counts as port 0.
   uint32_t live_port = live->gw_config != nullptr ? live->gw_config->gw_port : 0;
   uint32_t parsed_port = parsed->gw_config != nullptr ? parsed->gw_config->gw_port : 0;
   if (live_port != parsed_port) {
      return gw_port_mismatch;
   }
   if (live->n_rus != parsed->n_rus) {
      return num_svds_mismatch;
   }
   // Only units an LI has taken are known to the running CG; the others
   // (and units of the text no live unit names) say nothing yet.
   for (uint32_t i = 0; i < slot_count(live); i++) {
      const zu_ru_t *ru = live->svd_ctxt[i];
      // Slots no LI has taken yet are skipped.
      if (ru == nullptr || ru->in_use == 0) {
         continue;
      }
      // Units are matched by RU_ID, not by slot. A live unit A in slot 0 matches the text's third
      // unit if that one is A.
      const zu_ru_t *other = find_unit(parsed, &ru->ru_uuid);
      if (other == nullptr) {
         return svd_uuid_mismatch;
      }
      if (other->svd_size != ru->svd_size) {
         return svd_size_mismatch;
      }
      if (zu_uuid_cmp(&other->vmdk_uuid, &ru->vmdk_uuid) != 0) {
         return vmdk_uuid_mismatch;
      }
   }
   // Live TLS comes from the gateway record, while parsed TLS comes from the FEATURE_SUPPORT bit.
   const bool live_tls = live->gw_config != nullptr && live->gw_config->tls_enabled != 0;
   if (live_tls != ((parsed->feature_support & ZU_FEATURE_TLS) != 0)) {
      return tls_mismatch;
   }
   return config_matched;
}

} // namespace

zu_cg_t *zu_populate_cg_common_configuration(VMIOF_HeapHandle heap, const char *cg_id_text,
                                             const zu_uuid_t *cg_id, const zu_uuid_t *vm_uuid,
                                             const char *gw_ip, uint32_t gw_port,
                                             uint32_t ru_count, uint8_t tls)
{
   // The count comes from an LI's connect request; the slot array has 256 entries.
   if (ru_count == 0 || ru_count > ZU_MAX_RUS) {
      ZU_LOG_ERR("invalid RU count %u, expected 1 to %d", ru_count, ZU_MAX_RUS);
      return nullptr;
   }
   // Zeroed allocation keeps every slot null until filled, so each failure path below can free
   // whatever exists.
   auto *cg = alloc_zeroed<zu_cg_t>(heap);
   if (cg == nullptr) {
      ZU_LOG_ERR("failed to allocate memory for cg structure");
      return nullptr;
   }
   cg->gw_config = alloc_zeroed<zu_gw_config_t>(heap);
   if (cg->gw_config == nullptr) {
      ZU_LOG_ERR("failed to allocate memory for config structure");
      zu_free_cg_struct(heap, cg);
      return nullptr;
   }
   // Only ru_count slots are allocated; slots ru_count..255 stay null.
   for (uint32_t i = 0; i < ru_count; i++) {
      cg->svd_ctxt[i] = alloc_zeroed<zu_ru_t>(heap);
      if (cg->svd_ctxt[i] == nullptr) {
         ZU_LOG_ERR("failed to allocate memory for svd context, svd_ndx %d", static_cast<int>(i));
         zu_free_cg_struct(heap, cg);
         return nullptr;
      }
   }

   if (cg_id_text != nullptr) {
      strncpy(cg->cg_uuid_str, cg_id_text, ZU_CG_ID_STR_LEN - 1);
   }
   if (cg_id != nullptr) {
      cg->cg_uuid = *cg_id;
   }
   if (vm_uuid != nullptr) {
      cg->vm_uuid = *vm_uuid;
   }
   if (gw_ip != nullptr) {
      strncpy(cg->gw_config->gw_ip, gw_ip, ZU_GW_IP_LEN - 1);
   }
   cg->gw_config->gw_port = gw_port;
   cg->gw_config->tls_enabled = tls;
   // -1 marks a closed socket, because the zero left by clearing would be descriptor 0.
   cg->gw_config->gw_sock = -1;

   cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_SEND_TRACK_ON;
   cg->n_rus = ru_count;
   cg->wg_state = ZU_WG_INIT;
   cg->gw_conn_state = ZU_GW_CSTATE_READY2CONN;
   // The mutex is initialised before the key is taken, so the key failure path below destroys it.
   pthread_mutex_init(&cg->cg_mutex, nullptr);

   cg->shm_key = zu_get_shared_mem_key("/tmp/");
   if (cg->shm_key == -1) {
      ZU_LOG_ERR("shared memory key creation failure errno = %d (%s)", errno,
                 zu_errno_words(errno).text);
      // zu_free_cg_struct does not destroy cg_mutex, so it is destroyed here first.
      pthread_mutex_destroy(&cg->cg_mutex);
      zu_free_cg_struct(heap, cg);
      return nullptr;
   }

   // in_use stays 0, which is what lets zu_populate_ru_configuration hand out each slot. li_sock
   // -1 means no connection, and disk_type -1 means not given.
   for (uint32_t i = 0; i < ru_count; i++) {
      zu_ru_t *ru = cg->svd_ctxt[i];
      ru->svd_ndx = i;
      ru->cg = cg;
      ru->li_state = LI_STATE_PAUSED;
      ru->li_mode = LI_HEALTHY;
      ru->li_synctype = SYNCTYPE_NONE;
      ru->ru_synctype = SYNCTYPE_DRL;
      ru->li_hshake_state = ZU_LI_HSTATE_SEND_TRACK_ON;
      ru->li_conn_state = ZU_LI_CSTATE_READY2CONN;
      ru->li_sock = -1;
      ru->disk_type = -1;
   }

   // A new CG starts paused with its gateway marked disconnected, and CG_STATE is set to SYNC.
   cg->cg_current_state = ZU_CG_STATE_PAUSED;
   cg->cg_pause_flags = ZU_CG_PAUSE_GW_DISCONNECTED;
   cg->cg_synctype = SYNCTYPE_NONE;
   cg->cg_state = ZU_CG_STATE_SYNC;
   return cg;
}

int zu_populate_ru_configuration(zu_cg_t *cg, const zu_uuid_t *ru_id, const zu_uuid_t *vmdk_id,
                                 uint64_t size)
{
   if (cg == nullptr) {
      return -1;
   }
   // Takes the lowest slot with in_use 0. A null id leaves the zeroed identity in place.
   for (uint32_t i = 0; i < slot_count(cg); i++) {
      zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr || ru->in_use != 0) {
         continue;
      }
      if (ru_id != nullptr) {
         ru->ru_uuid = *ru_id;
      }
      if (vmdk_id != nullptr) {
         ru->vmdk_uuid = *vmdk_id;
      }
      ru->svd_size = size;
      ru->in_use = 1;
      return static_cast<int>(i);
   }
   return -1;
}

void zu_free_cg_struct(VMIOF_HeapHandle heap, zu_cg_t *cg)
{
   if (cg == nullptr) {
      return;
   }
   // Walks all 256 slots rather than n_rus, and clears each pointer after freeing it.
   for (zu_ru_t *&ru : cg->svd_ctxt) {
      if (ru != nullptr) {
         VMIOF_HeapFree(heap, ru);
         ru = nullptr;
      }
   }
   if (cg->gw_config != nullptr) {
      VMIOF_HeapFree(heap, cg->gw_config);
      cg->gw_config = nullptr;
   }
   VMIOF_HeapFree(heap, cg);
}

const char *zu_cg_compare_code_to_str(int code)
{
   // Table order follows the enum values 0..9, so a code is its own index.
   static const char *const names[] = {
      "config_matched",     "cg_uuid_mismatch",   "vm_uuid_mismatch",
      "gw_ip_mismatch",     "gw_port_mismatch",   "num_svds_mismatch",
      "svd_uuid_mismatch",  "svd_size_mismatch",  "vmdk_uuid_mismatch",
      "tls_mismatch",
   };
   if (code < 0 || code >= static_cast<int>(sizeof names / sizeof names[0])) {
      return "UNKNOWN";
   }
   return names[code];
}

int zu_compare_cg_config(const zu_cg_t *live, const zu_cg_t *parsed)
{
   // A null argument is logged as an assertion and reported as a difference.
   if (live == nullptr || parsed == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   int code = compare_code(live, parsed);
   if (code != config_matched) {
      ZU_LOG_WARN("CG config is different, result = %d (%s)", code,
                  zu_cg_compare_code_to_str(code));
      return -1;
   }
   ZU_LOG_INFO("CG config matched");
   return 0;
}

zu_cg_t *zu_parse_cg_config_text(VMIOF_HeapHandle heap, const char *text, char *err, int flags)
{
   auto *parsed = alloc_zeroed<zu_cg_t>(heap);
   if (parsed == nullptr) {
      zu_conf_set_err(err, "failed to allocate memory for cg structure");
      return nullptr;
   }
   // The gateway record must exist before parsing, because the parser fills the gateway fields
   // into it.
   parsed->gw_config = alloc_zeroed<zu_gw_config_t>(heap);
   if (parsed->gw_config == nullptr) {
      zu_conf_set_err(err, "failed to allocate memory for config structure");
      zu_free_cg_struct(heap, parsed);
      return nullptr;
   }
   // On failure the parser has put the reason in err, and the partial CG is freed.
   if (zu_parse_cg_configuration_from_memory(heap, text, parsed, flags, err) != 0) {
      zu_free_cg_struct(heap, parsed);
      return nullptr;
   }
   return parsed;
}

int zu_parse_and_compare_cg_config(VMIOF_HeapHandle heap, const zu_cg_t *live, const char *text,
                                   char *gw_ip, char *err)
{
   ZU_LOG_INFO("Comparing new configuration with existing configuration");
   // The default flags of 0 turn the count check on.
   zu_cg_t *parsed = zu_parse_cg_config_text(heap, text, err);
   if (parsed == nullptr) {
      return 2;
   }
   if (gw_ip != nullptr) {
      // snprintf keeps at most 63 characters and ends the text. It runs before the comparison, so
      // the caller gets the address whatever the outcome.
      snprintf(gw_ip, ZU_GW_IP_LEN, "%s", parsed->gw_config->gw_ip);
   }
   // Comparison -1 maps to 1 (different) and 0 stays 0; an earlier parse failure has already
   // returned 2.
   int result = zu_compare_cg_config(live, parsed) == -1 ? 1 : 0;
   zu_free_cg_struct(heap, parsed);
   return result;
}
