// Adding, removing and growing units through management requests.  A new
// unit count never reaches a running LI directly: it is kept in the VM's
// task file, and a CG that is running but neither active nor synchronising
// is ended so that its LIs reconnect and fetch it.  Growing is refused.
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "common/config/cg_text.h"
#include "common/config/conf_folder.h"
#include "common/config/todo_file.h"
#include "common/config/vmdk_files.h"
#include "common/debug.h"
#include "common/uuid.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cim_api/cim_api.h"
#include "daemon/cim_api/cim_ids.h"
#include "daemon/cim_api/cim_util.h"

namespace {

// Unit blocks a unit list may carry.
constexpr uint32_t ZU_CIM_RU_SLOTS = 255;

const char *operation_word(uint32_t type)
{
   switch (type) {
   case CIM_ADD_RU:
      return "Add ru";
   case CIM_DEL_RU:
      return "Del ru";
   default:
      return "Grow ru";
   }
}

// The parsed unit list; its records go back to the heap with it.
struct unit_list {
   VMIOF_HeapHandle heap;
   zu_ru_t *rus[ZU_CIM_RU_SLOTS] = {};
   uint32_t n = 0;
   int32_t ru_count = -1;
   char gw_ip[ZU_GW_IP_LEN] = {};

   explicit unit_list(VMIOF_HeapHandle h) : heap(h) {}
   ~unit_list()
   {
      for (uint32_t i = 0; i < n; i++) {
         if (rus[i] != nullptr) {
            VMIOF_HeapFree(heap, rus[i]);
         }
      }
   }
   unit_list(const unit_list &) = delete;
   unit_list &operator=(const unit_list &) = delete;
};

struct ru_request {
   const cim_handshake_msg_t *req;
   const char *op;
   bool removing;
   const unit_list *units;
   zu_vmdk_files_stage *files;  // the added units' files, written under their temporary names
   char *msg;
};

// Records the change for the VM's LIs to fetch when they next connect: the
// added units' files first (their LIs read them when they attach; removed
// units keep theirs), then the new unit count and the list's gateway
// address in the task file.  A failure takes back the files put in place:
// a disk attached later would take a unit the answer says was not added.
bool add_task(const ru_request &r)
{
   if (r.files != nullptr && r.files->commit_beside(r.msg) != 0) {
      r.files->withdraw();
      return false;
   }
   if (zu_add_task_todofile(r.req->vm_instance_uuid, r.req->cgid, r.units->gw_ip,
                            TASK_UPDATE_RU_COUNT,
                            static_cast<uint32_t>(r.units->ru_count)) == 0) {
      return true;
   }
   snprintf(r.msg, CIM_MSG_LEN, "Failed to add entry for CG %s in todofile", r.req->cgid);
   if (r.files != nullptr) {
      r.files->withdraw();
   }
   return false;
}

// Takes back what add_task recorded, for a request that found the VM's LIs
// joining another CG after all.
void take_back_task(const ru_request &r)
{
   if (zu_take_back_task_todofile(r.req->vm_instance_uuid, r.req->cgid, r.units->gw_ip,
                                  TASK_UPDATE_RU_COUNT,
                                  static_cast<uint32_t>(r.units->ru_count)) != 0) {
      zu_cim_note_task_left(r.msg);
   }
   if (r.files != nullptr) {
      r.files->withdraw();
   }
}

// No running CG for the VM: the change waits in the task file.
int defer(const ru_request &r, const char *host)
{
   ZU_LOG_INFO("CG is not found or marked as delete on ESX: %s, Adding entry to TODO file for "
               "RU count and GW IP update.",
               host);
   return add_task(r) ? CIM_OPERATION_SUCCESS : CIM_OPERATION_FAILURE;
}

// Frees a parsed CG on every return.
struct parsed_cg_free {
   VMIOF_HeapHandle heap;
   void operator()(zu_cg_t *cg) const { zu_free_cg_struct(heap, cg); }
};

// A CG that is configured but not replicating: its LIs are sent away to
// fetch the new count, or, when its last units go, it is simply ended.
// The caller holds the CG and has stopped the worker.  deferred: the change
// was recorded already, before the CG was listed, and is taken back with
// a failure.
int apply_to_idle_cg(zu_cg_t *cg, const ru_request &r, bool deferred)
{
   if (r.removing && r.units->ru_count == 0) {
      zu_cim_end_cg(cg, false, 0);
      snprintf(r.msg, CIM_MSG_LEN, "%s for CG %s is successful.", r.op, r.req->cgid);
      return CIM_OPERATION_SUCCESS;
   }
   ZU_LOG_INFO("Adding entry to TODO file for RU count and GW IP update.");
   if (!add_task(r)) {
      if (deferred) {
         take_back_task(r);
      }
      zu_start_cg_worker(cg);
      return CIM_OPERATION_FAILURE;
   }
   snprintf(r.msg, CIM_MSG_LEN, "%s for CG %s is successful.", r.op, r.req->cgid);
   zu_cim_end_cg(cg, true, 1);
   return CIM_OPERATION_SUCCESS;
}

// Whether a CG listed after the change was recorded came up with it: its
// LIs read the record (and the added units' files) as they joined.  Its
// unit count is the request's, and no unit an LI brought is an added
// unit's disk with another unit (a disk that took its file before this
// request replaced it).  A removal names no disk that leaves: its count
// alone tells.
bool came_up_with_change(zu_cg_t *cg, const ru_request &r)
{
   zu_cg_mutex_guard guard(cg);
   if (cg->n_rus != static_cast<uint32_t>(r.units->ru_count)) {
      return false;
   }
   for (uint32_t i = 0; !r.removing && i < cg->n_rus && i < ZU_MAX_RUS; i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr || ru->in_use == 0) {
         continue;
      }
      for (uint32_t j = 0; j < r.units->n; j++) {
         const zu_ru_t *added = r.units->rus[j];
         if (added != nullptr && zu_uuid_cmp(&added->vmdk_uuid, &ru->vmdk_uuid) == 0 &&
             zu_uuid_cmp(&added->ru_uuid, &ru->ru_uuid) != 0) {
            return false;
         }
      }
   }
   return true;
}

// Waits for the VM's CG to be idle (or gone), then applies the change.
int settle_and_apply(const zu_uuid_t *vm_uuid, const ru_request &r, const char *host)
{
   bool deferred = false;
   for (uint32_t check = 0;; check++) {
      bool joining = false;
      zu_cg_hold held = zu_hold_joined_cg_in_list(vm_uuid, 0, &joining);
      zu_cg_t *cg = held.get();
      if (cg == nullptr) {
         if (deferred) {
            return CIM_OPERATION_SUCCESS;
         }
         const int code = defer(r, host);
         if (code != CIM_OPERATION_SUCCESS) {
            return code;
         }
         // An LI that read its pending tasks before the record was appended
         // may be joining with the count it had: its CG is listed before its
         // handshake looks at the task file again, so either that look finds
         // the record or the next look here finds the CG.
         deferred = true;
         zu_cim_step_reached(ZU_CIM_TASK_ADDED);
         continue;
      }
      // Listed since the check, or since the change was recorded: the CG
      // acted on must be the one named.
      if (!zu_cim_cg_is_named(r.req, &cg->cg_uuid, r.msg)) {
         if (deferred) {
            take_back_task(r);
         }
         return CIM_OPERATION_FAILURE;
      }
      uint32_t wg_state;
      uint32_t state;
      uint32_t hshake;
      {
         zu_cg_mutex_guard guard(cg);
         wg_state = cg->wg_state;
         state = cg->cg_current_state;
         hshake = cg->cg_plat_ctxt.cg_hshake_state;
      }
      if (wg_state == ZU_WG_TOBE_DELETED || wg_state == ZU_WG_DELETE) {
         return deferred ? CIM_OPERATION_SUCCESS : defer(r, host);
      }
      // Listed since the change was recorded, and with it (joined, or its
      // first LI joining with the count it read after the record): nothing
      // is left to do, whatever it does now.
      if (deferred && came_up_with_change(cg, r)) {
         ZU_LOG_INFO("CG %s was listed with the change: RU count %d", r.req->cgid,
                     static_cast<int>(r.units->ru_count));
         return CIM_OPERATION_SUCCESS;
      }
      // A CG whose first LI is joining is waited for like a running one.
      if (!joining && (state == ZU_CG_STATE_UNCONFIGURED || state == ZU_CG_STATE_PAUSED ||
                       state == ZU_CG_STATE_STOPPED)) {
         if (zu_stop_cg_worker(cg) != 0) {
            // Its last LI went meanwhile: the CG is on its way out, and the
            // change waits for the LIs like any other.
            ZU_LOG_ERR("Couldn't stop worker thread for CG: %s", cg->cg_uuid_str);
            zu_cim_end_cg(cg, false, 0);
            return deferred ? CIM_OPERATION_SUCCESS : defer(r, host);
         }
         return apply_to_idle_cg(cg, r, deferred);
      }
      if (check % 25 == 0) {
         ZU_LOG_INFO("CG replication is still running.cg_current_state=%d cg_hshake_state=%d "
                     "waitcount=%d",
                     static_cast<int>(state), static_cast<int>(hshake), static_cast<int>(check));
      }
      if (check >= zu_cim_settle_waits) {
         snprintf(r.msg, CIM_MSG_LEN, "%s failed because CG [%s] replication running.", r.op,
                  r.req->cgid);
         ZU_LOG_ERR("%s", r.msg);
         // Listed since the change was recorded, without it: the answer
         // says it was not made, so no disk may take it later.
         if (deferred) {
            take_back_task(r);
         }
         return CIM_OPERATION_FAILURE;
      }
      held.release();
      usleep(zu_cim_settle_wait_us);
   }
}

} // namespace

int zu_cim_process_ru_opr(const cim_handshake_msg_t *req, const char *payload,
                          uint64_t payload_length, char *msg, VMIOF_HeapHandle heap,
                          uint32_t type)
{
   const char *op = operation_word(type);
   if (type == CIM_GROW_RU) {
      snprintf(msg, CIM_MSG_LEN, "%s is not supported.", op);
      return CIM_OPERATION_SUCCESS;
   }
   char host[ZU_CIM_HOST_NAME_LEN];
   zu_cim_host_name(host);

   char dir[ZU_CONF_PATH_MAX] = {};
   if (zu_cim_conf_dir_create(dir, host, msg) != 0) {
      return CIM_OPERATION_FAILURE;
   }
   ZU_LOG_INFO("%s request with CGID :%s, Datastore %s, Vm file path %s, VM InstanceUUID :%s, "
               "Config File path :%s, Payload size %lu, Strlen : %d, Payload:\n%s\n\n",
               op, req->cgid, req->datastore, req->vm_pathname, req->vm_instance_uuid, dir,
               static_cast<unsigned long>(payload_length), static_cast<int>(strlen(payload)),
               payload);

   zu_uuid_t vm_uuid;
   if (zu_string_to_uuid(req->vm_instance_uuid, &vm_uuid) != 0) {
      snprintf(msg, CIM_MSG_LEN, "invalid VM UUID %s\n", req->vm_instance_uuid);
      return CIM_OPERATION_FAILURE;
   }
   // The list names the CG and VM its units' files are written for; the
   // task is for the request's: they must be one.  An added unit's list is
   // a CG text (its files are made from it); a removed unit's list need
   // not name them.
   std::unique_ptr<zu_cg_t, parsed_cg_free> added(nullptr, parsed_cg_free{heap});
   if (type == CIM_ADD_RU) {
      added.reset(zu_parse_cg_config_text(heap, payload, msg, 1));
      if (!added ||
          zu_cim_check_text_ids(req, &added->cg_uuid, &added->vm_uuid, msg) != 0) {
         return CIM_OPERATION_FAILURE;
      }
   } else {
      const zu_cg_text_ids ids = zu_read_cg_text_ids_from_memory(payload);
      if (zu_cim_check_text_ids(req, ids.has_cg ? &ids.cg : nullptr,
                                ids.has_vm ? &ids.vm : nullptr, msg) != 0) {
         return CIM_OPERATION_FAILURE;
      }
   }
   // The change goes into a task that only the CG's LIs ask for, and its
   // units' files: identities that name two CGs would leave them for none.
   if (zu_cim_check_ids(req, nullptr, msg) != 0) {
      return CIM_OPERATION_FAILURE;
   }
   // Written now, put in place only with the task: a request refused on
   // its way leaves none of them.
   zu_vmdk_files_stage files;
   if (added && files.write(heap, added.get(), 0, msg) != 0) {
      return CIM_OPERATION_FAILURE;
   }

   unit_list units(heap);
   if (zu_parse_ru_configuration(heap, payload, units.rus, ZU_CIM_RU_SLOTS, &units.ru_count,
                                 &units.n, units.gw_ip, msg, 0) != 0) {
      ZU_LOG_ERR("Parsing RU configuration from buffer [%s] failed for %s operation", payload,
                 op);
      return CIM_OPERATION_FAILURE;
   }
   if (units.ru_count < 0) {
      // Without it the task would hand the LIs a count that means nothing.
      snprintf(msg, CIM_MSG_LEN, "RU_COUNT is missing in the RU configuration for %s operation",
               op);
      ZU_LOG_ERR("%s", msg);
      return CIM_OPERATION_FAILURE;
   }
   ZU_LOG_INFO("Input RUs- ");
   print_ru_configuration(units.rus, units.n);

   const ru_request r = {req, op, type == CIM_DEL_RU, &units, added ? &files : nullptr, msg};
   return settle_and_apply(&vm_uuid, r, host);
}
