// The simple management handlers: CG operations without effect, the version
// and the restart of a ring's fill-time measurement.
#include <cstdio>

#include "common/debug.h"
#include "common/shmem/ring.h"
#include "common/uuid.h"
#include "common/version.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cim_api/cim_api.h"
#include "daemon/cim_api/cim_util.h"

// Changes no CG: every operation type is only logged and answered with success naming that type,
// and payload and heap are ignored.
int zu_cim_process_cg_opr(const cim_handshake_msg_t *req, const char *payload, char *msg,
                          VMIOF_HeapHandle heap)
{
   (void)payload;
   (void)heap;
   int type = static_cast<int>(req->msg_type);
   ZU_LOG_INFO("CG operation %d", type);
   ZU_LOG_WARN("CG operations are now disabled on ESX, no CG state file on ESX, CG state "
               "(full/diff sync) returned by GW will be used");
   snprintf(msg, CIM_MSG_LEN, "CIM operation %d is successful", type);
   return CIM_OPERATION_SUCCESS;
}

// The version text is copied into msg, cut to CIM_MSG_LEN bytes; the request cannot fail.
int zu_cim_get_version(char *msg)
{
   snprintf(msg, CIM_MSG_LEN, "%s", ZU_VERSION_TEXT);
   return CIM_OPERATION_SUCCESS;
}

int zu_cim_start_shm_stats(const cim_handshake_msg_t *req, const char *payload, char *msg,
                           VMIOF_HeapHandle heap)
{
   (void)payload;
   (void)heap;
   zu_uuid_t vm_uuid;
   // The VM identity must parse before the CG list is searched by it; a bad one is refused with no
   // lock taken.
   if (zu_string_to_uuid(req->vm_instance_uuid, &vm_uuid) != 0) {
      snprintf(msg, CIM_MSG_LEN, "Failed to execute SH_STATS_START command for VM %s. Invalid VM",
               req->vm_name);
      ZU_LOG_ERR("Invalid VM UUID %s, vm_name %s", req->vm_instance_uuid, req->vm_name);
      return CIM_OPERATION_FAILURE;
   }

   // The hold keeps the CG alive, and cg_mutex its segment attached, while
   // the measurement restarts.  A CG whose first LI is still joining has no
   // segment yet: it is waited for.
   bool joining = false;
   zu_cg_hold held = zu_hold_joined_cg_in_list(&vm_uuid, zu_cim_settle_budget_us(), &joining);
   // A CG still joining when the wait ends counts as not found, like no CG at all. `held` stays in
   // scope, so the hold lasts until the function returns.
   zu_cg_t *cg = joining ? nullptr : held.get();
   if (cg == nullptr) {
      ZU_LOG_ERR("CG ID: %s not found in zu_cg_list. VM UUID: %s", req->cgid,
                 req->vm_instance_uuid);
      snprintf(msg, CIM_MSG_LEN, "Failed to execute SH_STATS_START command for VM %s.CG not found",
               req->vm_name);
      return CIM_OPERATION_FAILURE;
   }
   // The mutex is taken by hand, so each return path must unlock it itself, before its logging.
   pthread_mutex_lock(&cg->cg_mutex);
   if (cg->shm_meta == nullptr) {
      pthread_mutex_unlock(&cg->cg_mutex);
      ZU_LOG_ERR("CG %s has no shared memory attached", req->cgid);
      snprintf(msg, CIM_MSG_LEN,
               "Failed to execute SH_STATS_START command for VM %s. CG has no shared memory",
               req->vm_name);
      return CIM_OPERATION_FAILURE;
   }
   ZU_LOG_INFO("Executing SH_STATS_START command for CG %s", req->cgid);
   // The flag is written before the unlock, so shm_meta cannot be detached between the null check
   // and this write.
   zu_shmem_set_flag(cg->shm_meta, 1);
   pthread_mutex_unlock(&cg->cg_mutex);
   snprintf(msg, CIM_MSG_LEN, "Successfully executed SH_STATS_START command  VM %s",
            req->vm_name);
   return CIM_OPERATION_SUCCESS;
}
