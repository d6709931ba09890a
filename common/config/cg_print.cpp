// Information lines that describe a parsed CG, its units and its states.
#include "common/config/cg_text.h"
#include "common/debug.h"

// Logs the first n slots of rus, with unit fields under their configuration keys. It does nothing
// when logging is off or rus is null.
void print_ru_configuration(zu_ru_t *const *rus, uint32_t n)
{
   if (!zu_log_enabled || rus == nullptr) {
      return;
   }
   ZU_LOG_INFO("\nRU Configuration:\n");
   for (uint32_t i = 0; i < n; i++) {
      ZU_LOG_INFO("\nRU index=%d\n", static_cast<int>(i));
      const zu_ru_t *ru = rus[i];
      if (ru == nullptr) {
         // An empty slot gets this line in place of its fields, and the loop goes on with the next
         // index.
         ZU_LOG_INFO("\nNULL SVD object found at index = %d\n\n", static_cast<int>(i));
         continue;
      }
      // The buffer is reused for both identities, and each ZU_LOG_INFO call prints it before it is
      // overwritten.
      char text[ZU_UUID_STR_LEN];
      zu_uuid_to_string(&ru->ru_uuid, text);
      ZU_LOG_INFO("%s %s", "RU_ID", text);
      zu_uuid_to_string(&ru->vmdk_uuid, text);
      ZU_LOG_INFO("%s %s", "VMDK_ID", text);
      ZU_LOG_INFO("%s %s", "VMDK_PATH", ru->vmdk_path);
      ZU_LOG_INFO("%s %llu", "RU_SIZE", static_cast<unsigned long long>(ru->svd_size));
   }
}

// Logs the CG's configuration fields under the key names of the CG text. The gateway lines appear
// only when gw_config is set.
void print_cg_configuration(const zu_cg_t *cg)
{
   if (!zu_log_enabled || cg == nullptr) {
      return;
   }
   char text[ZU_UUID_STR_LEN];
   ZU_LOG_INFO("\nCG Configuration:\n");
   zu_uuid_to_string(&cg->cg_uuid, text);
   ZU_LOG_INFO("%s %s", "CG_ID", text);
   zu_uuid_to_string(&cg->vm_uuid, text);
   ZU_LOG_INFO("%s %s", "VM_UUID", text);
   ZU_LOG_INFO("%s %s", "VM_PATH_FILE", cg->vm_path);
   ZU_LOG_INFO("%s %d", "VM_VCPU", static_cast<int>(cg->vm_vcpu));
   ZU_LOG_INFO("%s %d", "VM_MEMORY_MB", static_cast<int>(cg->vm_memory_mb));
   zu_uuid_to_string(&cg->local_cg_uuid, text);
   ZU_LOG_INFO("%s %s", "LOCAL_CG_ID", text);
   if (cg->gw_config != nullptr) {
      ZU_LOG_INFO("%s %s", "GATEWAY_IP", cg->gw_config->gw_ip);
      ZU_LOG_INFO("%s %d", "GATEWAY_PORT", static_cast<int>(cg->gw_config->gw_port));
   }
   ZU_LOG_INFO("%s %d", "RU_COUNT", static_cast<int>(cg->n_rus));
   // The count is capped at ZU_MAX_RUS, so a count of 300 reads only slots 0..255 of svd_ctxt.
   print_ru_configuration(cg->svd_ctxt, cg->n_rus < ZU_MAX_RUS ? cg->n_rus : ZU_MAX_RUS);
}

// Logs the handshake state and CG_STATE, then RU_SYNCTYPE for each non-empty slot among the capped
// count. The lines carry no index, so empty slots leave no gap in the log.
void print_cg_state_info(const zu_cg_t *cg)
{
   if (!zu_log_enabled || cg == nullptr) {
      return;
   }
   ZU_LOG_INFO("\nCG state info:\n");
   ZU_LOG_INFO("CG HSTATE %d", static_cast<int>(cg->cg_plat_ctxt.cg_hshake_state));
   ZU_LOG_INFO("%s %d", "CG_STATE", static_cast<int>(cg->cg_state));
   uint32_t n = cg->n_rus < ZU_MAX_RUS ? cg->n_rus : ZU_MAX_RUS;
   for (uint32_t i = 0; i < n; i++) {
      if (cg->svd_ctxt[i] != nullptr) {
         ZU_LOG_INFO("%s %d", "RU_SYNCTYPE", static_cast<int>(cg->svd_ctxt[i]->ru_synctype));
      }
   }
}
