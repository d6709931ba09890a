// Whether a management request's VM and CG identities name one CG.
#include "daemon/cim_api/cim_ids.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/config/todo_file.h"
#include "common/config/vmdk_files.h"
#include "common/debug.h"
#include "common/uuid.h"
#include "daemon/cg/cg_list.h"

std::atomic<void (*)(zu_cim_step step)> zu_cim_step_hook{nullptr};

void zu_cim_step_reached(zu_cim_step step)
{
   if (auto hook = zu_cim_step_hook.load()) {
      hook(step);
   }
}

namespace {

std::string text_of(const zu_uuid_t &uuid)
{
   char text[ZU_UUID_STR_LEN];
   zu_uuid_to_string(&uuid, text);
   return text;
}

int cg_mismatch(const cim_handshake_msg_t *req, const std::string &its_cg, char *msg)
{
   snprintf(msg, CIM_MSG_LEN, "cgid %s doesn't match with CG_ID %s of vm_instance_uuid %s",
            req->cgid, its_cg.c_str(), req->vm_instance_uuid);
   ZU_LOG_ERR("%s", msg);
   return -1;
}

// What the daemon knows of the VM's CGs and of the request's CG.
struct known_ids {
   std::vector<std::string> listed;  // the VM's listed CGs
   std::vector<std::string> stored;  // the CGs its per-disk files name
   std::vector<std::string> tasks;   // the CGs its task records are for
   bool has_files = false;           // the VM has per-disk files
   std::string other_vm;             // a VM other than the request's with its CG
};

// The request names one of the VM's CGs (mine, not empty), or is refused.
int decide(const cim_handshake_msg_t *req, const std::vector<std::string> &mine,
           const std::string &cg_text, char *msg)
{
   if (std::find(mine.begin(), mine.end(), cg_text) != mine.end()) {
      return 0;
   }
   return cg_mismatch(req, mine.front(), msg);
}

// The CG list's part.  A CG torn down (ZU_WG_DELETE) is gone already.
void look_at_list(const zu_uuid_t &vm, const zu_uuid_t *cg, known_ids *k)
{
   std::lock_guard<std::mutex> lock(zu_cg_list_lock);
   for (zu_cg_t *c = zu_cg_list; c != nullptr; c = c->next) {
      {
         zu_cg_mutex_guard guard(c);
         if (c->wg_state == ZU_WG_DELETE) {
            continue;
         }
      }
      // Both identities are set before a CG is listed and never change.
      if (zu_uuid_cmp(&c->vm_uuid, &vm) == 0) {
         k->listed.push_back(text_of(c->cg_uuid));
      } else if (cg != nullptr && zu_uuid_cmp(&c->cg_uuid, cg) == 0 && k->other_vm.empty()) {
         k->other_vm = text_of(c->vm_uuid);
      }
   }
}

int check_ids(const cim_handshake_msg_t *req, zu_cim_vm_known *known, char *msg)
{
   zu_uuid_t vm;
   if (zu_string_to_uuid(req->vm_instance_uuid, &vm) != 0) {
      snprintf(msg, CIM_MSG_LEN, "invalid VM UUID %s\n", req->vm_instance_uuid);
      return -1;
   }
   zu_uuid_t cg_uuid;
   const zu_uuid_t *cg = zu_string_to_uuid(req->cgid, &cg_uuid) == 0 ? &cg_uuid : nullptr;
   const std::string vm_text = text_of(vm);
   const std::string cg_text = cg != nullptr ? text_of(*cg) : std::string();

   known_ids k;
   look_at_list(vm, cg, &k);
   // A listed CG is what runs, and decides alone: a request to a running
   // CG (a new address, the way off a hung gateway) does not wait on the
   // folder.
   if (!k.listed.empty()) {
      if (known != nullptr) {
         *known = {true, false};
      }
      return decide(req, k.listed, cg_text, msg);
   }
   std::vector<zu_stored_vmdk_conf> stored;
   std::vector<zu_stored_task> tasks;
   if (zu_list_stored_vmdk_confs(&stored, msg) != 0 || zu_list_stored_tasks(&tasks, msg) != 0) {
      return -1;
   }
   for (const zu_stored_vmdk_conf &s : stored) {
      if (s.vm == vm_text) {
         k.has_files = true;
         if (!s.cg.empty()) {
            k.stored.push_back(s.cg);
         }
      } else if (!cg_text.empty() && s.cg == cg_text && k.other_vm.empty()) {
         k.other_vm = s.vm;
      }
   }
   // A VM stopped after its disks took their configuration keeps no files;
   // its changes waiting for its LIs name its CG.
   for (const zu_stored_task &t : tasks) {
      if (t.vm == vm_text) {
         k.tasks.push_back(t.cg);
      } else if (!cg_text.empty() && t.cg == cg_text && k.other_vm.empty()) {
         k.other_vm = t.vm;
      }
   }
   if (known != nullptr) {
      *known = {false, k.has_files};
   }

   // The files name the VM's CG; where it has none, its task records do.
   const std::vector<std::string> &mine = !k.stored.empty() ? k.stored : k.tasks;
   if (!mine.empty()) {
      return decide(req, mine, cg_text, msg);
   }
   if (!k.other_vm.empty()) {
      snprintf(msg, CIM_MSG_LEN, "vm_instance_uuid %s doesn't match with VM_UUID %s of cgid %s",
               req->vm_instance_uuid, k.other_vm.c_str(), req->cgid);
      ZU_LOG_ERR("%s", msg);
      return -1;
   }
   return 0;
}

} // namespace

int zu_cim_check_ids(const cim_handshake_msg_t *req, zu_cim_vm_known *known, char *msg)
{
   if (check_ids(req, known, msg) != 0) {
      return -1;
   }
   zu_cim_step_reached(ZU_CIM_IDS_CHECKED);
   return 0;
}

bool zu_cim_cg_is_named(const cim_handshake_msg_t *req, const zu_uuid_t *cg_uuid, char *msg)
{
   zu_uuid_t named;
   if (zu_string_to_uuid(req->cgid, &named) == 0 && zu_uuid_cmp(&named, cg_uuid) == 0) {
      return true;
   }
   cg_mismatch(req, text_of(*cg_uuid), msg);
   return false;
}

int zu_cim_check_text_ids(const cim_handshake_msg_t *req, const zu_uuid_t *text_cg,
                          const zu_uuid_t *text_vm, char *msg)
{
   zu_uuid_t named;
   char text_id[ZU_UUID_STR_LEN];
   if (text_cg != nullptr &&
       (zu_string_to_uuid(req->cgid, &named) != 0 || zu_uuid_cmp(&named, text_cg) != 0)) {
      zu_uuid_to_string(text_cg, text_id);
      snprintf(msg, CIM_MSG_LEN, "cgid %s doesn't match with CG_ID %s", req->cgid, text_id);
      ZU_LOG_ERR("%s", msg);
      return -1;
   }
   if (text_vm != nullptr && (zu_string_to_uuid(req->vm_instance_uuid, &named) != 0 ||
                              zu_uuid_cmp(&named, text_vm) != 0)) {
      zu_uuid_to_string(text_vm, text_id);
      snprintf(msg, CIM_MSG_LEN, "vm_instance_uuid %s doesn't match with VM_UUID %s",
               req->vm_instance_uuid, text_id);
      ZU_LOG_ERR("%s", msg);
      return -1;
   }
   return 0;
}

void zu_cim_note_task_left(char *msg)
{
   const size_t len = strnlen(msg, CIM_MSG_LEN);
   snprintf(msg + len, CIM_MSG_LEN - len,
            "; the task recorded for the request's CG stays in the VM's task file");
}
