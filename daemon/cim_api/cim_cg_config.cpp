// Creating and deleting a CG through management requests: the CG text is
// split into per-disk configuration files, which the filters import, and
// deleting removes them and the VM's task file.
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "common/config/conf_folder.h"
#include "common/config/todo_file.h"
#include "common/config/vmdk_files.h"
#include "common/debug.h"
#include "common/uuid.h"
#include "common/config/cg.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cg/cg_worker.h"
#include "daemon/cim_api/cim_api.h"
#include "daemon/cim_api/cim_ids.h"
#include "daemon/cim_api/cim_util.h"
#include "daemon/li/li_gw_ip.h"

namespace {

// True when a unit of the CG is connected with a healthy LI; under cg_mutex.
bool healthy_li_connected(const zu_cg_t *cg)
{
   uint32_t n = zu_cg_unit_slots(cg);
   for (uint32_t i = 0; i < n; i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru != nullptr && ru->li_conn_state == ZU_LI_CSTATE_CONNECTED &&
          ru->li_mode == LI_HEALTHY) {
         return true;
      }
   }
   return false;
}

// A create request for a VM whose CG runs: the parsed text must describe
// the running CG; its gateway address may differ, and then goes to the CG's
// LIs -- unless the CG's first LI is still joining (the request refuses
// rather than wait any longer).  The per-disk files are written into `stage`
// before the address goes out, so that a device that cannot take them
// refuses the request while the LIs keep the address they had; the caller
// puts them in place only once the LIs took it.
int settle_with_running_cg(zu_cg_t *cg, bool joining, const zu_cg_t *parsed,
                           const cim_handshake_msg_t *req, const char *vm_text, const char *host,
                           int is_target, zu_vmdk_files_stage *stage, bool *pushed, char *msg,
                           VMIOF_HeapHandle heap)
{
   ZU_LOG_INFO("Replication is already active for this VM UUID %s, CG %s", vm_text, req->cgid);
   ZU_LOG_INFO("Comparing new configuration with existing configuration");
   char new_ip[ZU_GW_IP_LEN];
   char old_ip[ZU_GW_IP_LEN];
   int cmp;
   {
      zu_cg_mutex_guard lock(cg);
      cmp = zu_compare_cg_config(cg, parsed);
      memcpy(new_ip, parsed->gw_config->gw_ip, sizeof new_ip);
      memcpy(old_ip, cg->gw_config->gw_ip, sizeof old_ip);
   }
   new_ip[ZU_GW_IP_LEN - 1] = '\0';
   old_ip[ZU_GW_IP_LEN - 1] = '\0';
   if (cmp != 0) {
      snprintf(msg, CIM_MSG_LEN,
               "Replication is already active for this VM UUID %s (CGID %s) on ESX %s and new "
               "configuration doesn't match with the existing configuration. Please ensure that "
               "dorvel policy is detached for this VM before re-configuring replication for "
               "it.\n",
               vm_text, req->cgid, host);
      return CIM_OPERATION_FAILURE;
   }
   if (stage->write(heap, parsed, is_target, msg) != 0) {
      return CIM_OPERATION_FAILURE;
   }
   if (strcmp(new_ip, old_ip) != 0) {
      ZU_LOG_INFO("Updating Gateway IP in sidecar for CG %s, old IP %s, new IP %s", req->cgid,
                  old_ip, new_ip);
      if (joining || zu_change_gw_ip_in_sidecar(cg, new_ip, strlen(new_ip)) != 0) {
         snprintf(msg, CIM_MSG_LEN,
                  "Failed to update Gateway IP address in KTQ configuration on ESX %s, please "
                  "retry this operation",
                  host);
         return CIM_OPERATION_FAILURE;
      }
      *pushed = true;
   }
   return CIM_OPERATION_SUCCESS;
}

// Each disk, and each unit, is named by one RU block: a text that names one
// twice could never be replicated, and would leave two files of one name.
int check_units_named_once(const zu_cg_t *parsed, char *msg)
{
   const uint32_t n = zu_cg_unit_slots(parsed);
   for (uint32_t i = 0; i < n; i++) {
      const zu_ru_t *a = parsed->svd_ctxt[i];
      for (uint32_t j = 0; a != nullptr && j < i; j++) {
         const zu_ru_t *b = parsed->svd_ctxt[j];
         if (b == nullptr) {
            continue;
         }
         const char *key = nullptr;
         const zu_uuid_t *id = nullptr;
         if (zu_uuid_cmp(&a->vmdk_uuid, &b->vmdk_uuid) == 0) {
            key = "VMDK_ID";
            id = &a->vmdk_uuid;
         } else if (zu_uuid_cmp(&a->ru_uuid, &b->ru_uuid) == 0) {
            key = "RU_ID";
            id = &a->ru_uuid;
         }
         if (key != nullptr) {
            char text[ZU_UUID_STR_LEN];
            zu_uuid_to_string(id, text);
            snprintf(msg, CIM_MSG_LEN, "%s %s is named by more than one RU block", key, text);
            return -1;
         }
      }
   }
   return 0;
}

// Frees a parsed CG on every return.
struct parsed_cg_free {
   VMIOF_HeapHandle heap;
   void operator()(zu_cg_t *cg) const { zu_free_cg_struct(heap, cg); }
};

} // namespace

// Everything that can refuse the request comes before the VM's per-disk
// files change: a refused request leaves what an earlier one stored.
int zu_cim_configure_cg(const cim_handshake_msg_t *req, const char *payload, char *msg,
                        VMIOF_HeapHandle heap)
{
   int is_target = req->skip_vmcheck != 0 ? 1 : 0;
   ZU_LOG_INFO("Configure CG request with CGID: %s, VM InstanceUUID: %s, VM file path: %s, "
               "Datastore: %s, is_target: %dPayload size: %lu, Strlen: %d, Payload:\n%s\n\n",
               req->cgid, req->vm_instance_uuid, req->vm_pathname, req->datastore, is_target,
               static_cast<unsigned long>(req->payload_length),
               static_cast<int>(strlen(payload)), payload);

   char host[ZU_CIM_HOST_NAME_LEN];
   zu_cim_host_name(host);

   char dir[ZU_CONF_PATH_MAX] = {};
   if (zu_cim_conf_dir_create(dir, host, msg) != 0) {
      return CIM_OPERATION_FAILURE;
   }

   zu_uuid_t vm_uuid;
   if (zu_string_to_uuid(req->vm_instance_uuid, &vm_uuid) != 0) {
      snprintf(msg, CIM_MSG_LEN, "invalid VM UUID %s for CG %s\n", req->vm_instance_uuid,
               req->cgid);
      return CIM_OPERATION_FAILURE;
   }
   // The per-disk files carry the lower-case text whatever form the request
   // used.
   char vm_text[ZU_UUID_STR_LEN];
   zu_uuid_to_string(&vm_uuid, vm_text);
   zu_uuid_t cg_uuid;
   if (zu_string_to_uuid(req->cgid, &cg_uuid) != 0) {
      snprintf(msg, CIM_MSG_LEN, "invalid %s value %s", "cgid", req->cgid);
      return CIM_OPERATION_FAILURE;
   }

   // Parsing resolves GATEWAY_IP, which may wait on the name service: it is
   // done before any lock is taken.
   std::unique_ptr<zu_cg_t, parsed_cg_free> parsed(zu_parse_cg_config_text(heap, payload, msg),
                                                   parsed_cg_free{heap});
   // The request names the CG and (but on the target side, where the text
   // names the protected VM, not the request's) the VM the text describes.
   if (!parsed ||
       zu_cim_check_text_ids(req, &parsed->cg_uuid, is_target != 0 ? nullptr : &parsed->vm_uuid,
                             msg) != 0 ||
       check_units_named_once(parsed.get(), msg) != 0) {
      return CIM_OPERATION_FAILURE;
   }
   zu_vmdk_files_stage stage;
   bool pushed = false;
   {
      bool joining = false;
      zu_cg_hold cg = zu_hold_joined_cg_in_list(&vm_uuid, zu_cim_settle_budget_us(), &joining);
      if (cg) {
         int code = settle_with_running_cg(cg.get(), joining, parsed.get(), req, vm_text, host,
                                           is_target, &stage, &pushed, msg, heap);
         if (code != CIM_OPERATION_SUCCESS) {
            return code;
         }
      } else {
         ZU_LOG_INFO("Replication is not active for this VM UUID %s, CG %s, creating new VMDK "
                     "configuration files at %s",
                     vm_text, req->cgid, dir);
         if (stage.write(heap, parsed.get(), is_target, msg) != 0) {
            return CIM_OPERATION_FAILURE;
         }
      }
   }
   if (stage.commit(vm_text, msg) != 0) {
      if (pushed) {
         // The running CG has the new address already: the client must not
         // take the failure for a change that did not happen.
         const size_t len = strnlen(msg, CIM_MSG_LEN);
         snprintf(msg + len, CIM_MSG_LEN - len,
                  "; gateway address %s is in effect for CG %s already, retry to store the "
                  "disks' configuration files",
                  parsed->gw_config->gw_ip, req->cgid);
      }
      return CIM_OPERATION_FAILURE;
   }

   memset(msg, 0, CIM_MSG_LEN);
   snprintf(msg, CIM_MSG_LEN, "Configuration for CG %s is successful", req->cgid);
   return CIM_OPERATION_SUCCESS;
}

int zu_cim_unconfigure_cg(const cim_handshake_msg_t *req, const char *payload, char *msg,
                          VMIOF_HeapHandle heap)
{
   (void)payload;
   (void)heap;
   ZU_LOG_INFO("Unconfigure CG request for CG %s with Datastore %s, VM InstanceUUID: %s",
               req->cgid, req->datastore, req->vm_instance_uuid);
   zu_uuid_t vm_uuid;
   if (zu_string_to_uuid(req->vm_instance_uuid, &vm_uuid) != 0) {
      snprintf(msg, CIM_MSG_LEN, "invalid VM UUID %s\n", req->vm_instance_uuid);
      ZU_LOG_ERR("%s", msg);
      return CIM_OPERATION_FAILURE;
   }
   char vm_text[ZU_UUID_STR_LEN];
   zu_uuid_to_string(&vm_uuid, vm_text);
   zu_uuid_t cg_uuid;
   if (zu_string_to_uuid(req->cgid, &cg_uuid) != 0) {
      snprintf(msg, CIM_MSG_LEN, "invalid %s value %s", "cgid", req->cgid);
      ZU_LOG_ERR("%s", msg);
      return CIM_OPERATION_FAILURE;
   }

   char host[ZU_CIM_HOST_NAME_LEN];
   zu_cim_host_name(host);

   // A delete whose two identities do not name one CG would remove the
   // VM's configuration for the wrong CG, or answer success for a CG that
   // goes on: refused, nothing changed.
   zu_cim_vm_known known{};
   if (zu_cim_check_ids(req, &known, msg) != 0) {
      return CIM_OPERATION_FAILURE;
   }
   bool had_cg = false;
   for (int check = 0;;) {
      bool joining = false;
      zu_cg_hold held = zu_hold_joined_cg_in_list(&vm_uuid, 0, &joining);
      zu_cg_t *cg = held.get();
      if (cg == nullptr) {
         ZU_LOG_INFO("Replication is not active for this CG %s", req->cgid);
         break;
      }
      // Listed since the check above: it must be the CG named, too.
      if (!zu_cim_cg_is_named(req, &cg->cg_uuid, msg)) {
         return CIM_OPERATION_FAILURE;
      }
      had_cg = true;
      pthread_mutex_lock(&cg->cg_mutex);
      uint32_t wg_state = cg->wg_state;
      // A healthy LI that is joining counts as connected: the CG runs once
      // its handshake ends.
      bool active = healthy_li_connected(cg) || joining;
      const bool worker_runs = cg->worker_runs != 0;
      uint32_t cg_state = cg->cg_current_state;
      uint32_t hshake = cg->cg_plat_ctxt.cg_hshake_state;
      pthread_mutex_unlock(&cg->cg_mutex);
      bool leaving = false;
      if (!joining && wg_state == ZU_WG_TOBE_DELETED) {
         if (!worker_runs) {
            zu_cim_end_cg(cg, false, 0);
            continue;
         }
         // Its LIs are gone; its worker sends what the ring still holds and
         // tears it down.  That is waited for within this request's checks,
         // never longer.
         leaving = true;
      }
      if (!active && !leaving) {
         ZU_LOG_INFO("LIs are in NOOP mode so continuing with unconfiguring of CG %s", req->cgid);
         break;
      }
      if (check % 25 == 0) {
         ZU_LOG_INFO("Unconfigure CG: Replication is still active for this CG %s, "
                     "cg_current_state=%d wg_state=%d cg_hshake_state=%d waitcount=%d",
                     req->cgid, static_cast<int>(cg_state), static_cast<int>(wg_state),
                     static_cast<int>(hshake), check);
      }
      if (check >= static_cast<int>(zu_cim_settle_waits)) {
         if (leaving) {
            // A delete that answers success leaves nothing of the CG behind:
            // the VM may get a new CG, and start again, at once.  What the
            // ring still holds is dropped (the disks' dirty-region logs keep
            // it marked for their next sync).
            ZU_LOG_INFO("Unconfigure CG: the last records of CG %s are still going to the "
                        "gateway, dropping them",
                        req->cgid);
            if (zu_cim_cut_drain(cg, zu_cim_settle_budget_us())) {
               held.release();
               continue;
            }
            snprintf(msg, CIM_MSG_LEN,
                     "Unconfigure CG failed for CG %s on ESX %s: the CG still hands its last "
                     "records to its gateway and is being torn down; retry in a few seconds.",
                     req->cgid, host);
            ZU_LOG_ERR("%s", msg);
            return CIM_OPERATION_FAILURE;
         }
         snprintf(msg, CIM_MSG_LEN,
                  "Unconfigure CG failed for CG %s because replication is still active on ESX "
                  "%s. Detach the KJMB filter from VMDKs if not done already and retry.",
                  req->cgid, host);
         ZU_LOG_ERR("%s", msg);
         return CIM_OPERATION_FAILURE;
      }
      held.release();
      usleep(zu_cim_settle_wait_us);
      check++;
   }

   if (zu_remove_vmdk_config_files(vm_text, msg) != 0) {
      ZU_LOG_ERR("%s", msg);
      return CIM_OPERATION_FAILURE;
   }
   const bool had_tasks = zu_todofile_exists(vm_text);
   zu_remove_todofile(vm_text);

   if (!known.listed && !known.stored && !had_cg && !had_tasks) {
      snprintf(msg, CIM_MSG_LEN,
               "Unconfigure CG is successful for CG %s on ESX %s. There was nothing to remove: "
               "no configuration is stored and no CG runs for VM %s or CG %s.",
               req->cgid, host, req->vm_instance_uuid, req->cgid);
      ZU_LOG_INFO("%s", msg);
      return CIM_OPERATION_SUCCESS;
   }
   snprintf(msg, CIM_MSG_LEN, "Unconfigure CG is successful for CG %s on ESX %s.", req->cgid,
            host);
   return CIM_OPERATION_SUCCESS;
}
