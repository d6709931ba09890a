// Changing a CG's gateway address through a management request: pushed to
// the running LIs, or else kept in the VM's task file for the LIs to fetch
// when they reconnect.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/config/todo_file.h"
#include "common/debug.h"
#include "common/network/resolve.h"
#include "common/uuid.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cim_api/cim_api.h"
#include "daemon/cim_api/cim_ids.h"
#include "daemon/cim_api/cim_util.h"
#include "daemon/li/li_gw_ip.h"

namespace {

// The longest address an LI takes (with its NUL, 64 bytes).
constexpr uint64_t ZU_GW_IP_MAX = ZU_GW_IP_LEN - 1;

// Takes back the record the request appended, for a refusal; when it cannot
// (the record is no longer the file's last), the refusal says that it stays.
void take_back(const cim_handshake_msg_t *req, const char *address, char *msg)
{
   if (zu_take_back_task_todofile(req->vm_instance_uuid, req->cgid, address, TASK_UPDATE_GW_IP,
                                  static_cast<uint32_t>(-1)) != 0) {
      zu_cim_note_task_left(msg);
   }
}

// A VM with a CG in the list: push the address to its LIs with the worker
// stopped.  When that fails the change goes to the task file and the CG is
// ended, so that its LIs reconnect and fetch it.  The caller holds the CG
// (zu_cg_hold): the worker stop and the exchange with the LIs hold up no
// other request or LI handshake.  `recorded`: the request appended the
// change to the task file before it found the CG, and takes it back when it
// refuses.
int push_or_defer(zu_cg_t *cg, const cim_handshake_msg_t *req, const char *address,
                  const char *host, bool recorded, char *msg)
{
   char old_ip[ZU_GW_IP_LEN];
   {
      zu_cg_mutex_guard lock(cg);
      memcpy(old_ip, cg->gw_config->gw_ip, sizeof old_ip);
   }
   old_ip[sizeof old_ip - 1] = '\0';
   ZU_LOG_INFO("Updating Gateway IP in sidecar for CG %s, old IP %s, new IP %s", req->cgid,
               old_ip, address);

   const bool stopped = zu_stop_cg_worker(cg) == 0;
   int rc = 1;
   if (stopped) {
      rc = zu_push_gw_ip_to_lis(cg, address, strlen(address));
   } else {
      ZU_LOG_ERR("Couldn't stop worker thread for CG: %s", cg->cg_uuid_str);
   }
   if (rc == 0) {
      zu_set_cg_gw_ip(cg, address, strlen(address));
      zu_start_cg_worker(cg);
      snprintf(msg, CIM_MSG_LEN,
               "Successfully updated new Gateway IP address in KTQ configuration on ESX %s for "
               "VM %s",
               host, req->vm_name);
      return CIM_OPERATION_SUCCESS;
   }

   ZU_LOG_INFO("zu_change_gw_ip_in_sidecar failed. Adding entry in TODO file. CG %s", req->cgid);
   if (zu_add_task_todofile(req->vm_instance_uuid, req->cgid, address, TASK_UPDATE_GW_IP,
                            static_cast<uint32_t>(-1)) != 0) {
      ZU_LOG_ERR("Failed to add entry in TODO file. CG %s", req->cgid);
      if (stopped) {
         zu_start_cg_worker(cg);
      }
      snprintf(msg, CIM_MSG_LEN,
               "Failed to update new Gateway IP address in KTQ configuration on ESX %s for VM "
               "%s, please retry this operation",
               host, req->vm_name);
      if (recorded) {
         take_back(req, address, msg);
      }
      return CIM_OPERATION_FAILURE;
   }
   zu_cim_end_cg(cg, true, 1);
   ZU_LOG_INFO("Added entry in TODO file. CG %s", req->cgid);
   snprintf(msg, CIM_MSG_LEN,
            "Could not update new Gateway IP in KTQ configuration on ESX %s for VM %s. It will "
            "be updated later",
            host, req->vm_name);
   return CIM_OPERATION_SUCCESS;
}

// The VM's CG is still joining when the request's wait is over: nothing is
// changed, and the client is told to try again.
int still_joining(const cim_handshake_msg_t *req, const char *host, char *msg)
{
   ZU_LOG_ERR("CG %s is still joining, not updating its Gateway IP", req->cgid);
   snprintf(msg, CIM_MSG_LEN,
            "Failed to update new Gateway IP address in KTQ configuration on ESX %s for VM %s, "
            "please retry this operation",
            host, req->vm_name);
   return CIM_OPERATION_FAILURE;
}

// The request's record is in the VM's task file, and the VM's CG (held) is
// still joining when the request's wait is over.  Its first LI read its
// pending tasks before the CG was listed, and LI handshakes run one at a
// time: while the join lasts no other LI reads the task file.  The CG was
// built from that LI's connect request, so its address tells what the join
// takes.  The record's address (the LI read the record, or had the address
// already): the change goes with the join, or, should the join fail, stays
// in the file for the VM's next LI.  Another one: the LI looked at the task
// file again before the record came (and joins without it, and the record
// goes when the CG connects to its gateway) or after (and is sent away to
// fetch it); the record is taken back and the request refused, with the
// list lock held so that the join cannot end, nor another LI read the
// record, in between.  False when the join has ended by now.
bool answer_while_joining(zu_cg_t *cg, const cim_handshake_msg_t *req, const char *address,
                          const char *host, char *msg, int *code)
{
   std::lock_guard<std::mutex> list(zu_cg_list_lock);
   if (cg->joining == 0) {
      return false;
   }
   bool takes_it;
   {
      zu_cg_mutex_guard lock(cg);
      takes_it = strncmp(cg->gw_config->gw_ip, address, ZU_GW_IP_LEN) == 0;
   }
   if (takes_it) {
      ZU_LOG_INFO("CG %s is still joining with the new Gateway IP, keeping the task", req->cgid);
      snprintf(msg, CIM_MSG_LEN,
               "Could not update new Gateway IP in KTQ configuration on ESX %s for VM %s. It "
               "will be updated later",
               host, req->vm_name);
      *code = CIM_OPERATION_SUCCESS;
      return true;
   }
   *code = still_joining(req, host, msg);
   take_back(req, address, msg);
   return true;
}

} // namespace

int zu_cim_change_gw_ip(const cim_handshake_msg_t *req, const char *payload, char *msg,
                        VMIOF_HeapHandle heap)
{
   (void)heap;
   const size_t text_len = strlen(payload);
   ZU_LOG_INFO("Change GW IP request with CGID: %s, VM InstanceUUID: %s, VM file path: %s, "
               "Datastore: %s, VmName: %s ,Payload Len: %lu , Actual gw_ip_buf len: %d, "
               "Payload: %s\n\n",
               req->cgid, req->vm_instance_uuid, req->vm_pathname, req->datastore, req->vm_name,
               static_cast<unsigned long>(req->payload_length), static_cast<int>(text_len),
               payload);
   char host[ZU_CIM_HOST_NAME_LEN];
   zu_cim_host_name(host);

   if (req->payload_length > ZU_GW_IP_MAX || text_len > ZU_GW_IP_MAX) {
      snprintf(msg, CIM_MSG_LEN,
               "Failed to update new Gateway IP address in the KTQconfiguration on ESX %s for VM "
               "%s because new IP address len (%d, %d) is more than max supported len %d",
               host, req->vm_name, static_cast<int>(req->payload_length),
               static_cast<int>(text_len), static_cast<int>(ZU_GW_IP_MAX));
      ZU_LOG_ERR("%s", msg);
      return CIM_OPERATION_FAILURE;
   }
   zu_uuid_t vm_uuid;
   if (zu_string_to_uuid(req->vm_instance_uuid, &vm_uuid) != 0) {
      snprintf(msg, CIM_MSG_LEN,
               "Failed to update new Gateway IP address in the KTQconfiguration on ESX %s for VM "
               "%s due to invalid VM UUID %s",
               host, req->vm_name, req->vm_instance_uuid);
      ZU_LOG_ERR("Invalid VM UUID %s, vm_name %s", req->vm_instance_uuid, req->vm_name);
      return CIM_OPERATION_FAILURE;
   }
   // May wait on the name service: done before any lock is taken.
   if (is_valid_ip_address(payload) != 0) {
      snprintf(msg, CIM_MSG_LEN,
               "Failed to update new Gateway IP address in KTQ configuration on ESX %s for VM %s "
               "due to invalid IP %s, provide valid IP and retry this operation",
               host, req->vm_name, payload);
      ZU_LOG_ERR("Invalid %s value %s", "GATEWAY_IP", payload);
      return CIM_OPERATION_FAILURE;
   }
   // The change goes to the VM's CG, or into a task that only that CG's LIs
   // ask for: identities that name two CGs would have it reach neither.
   if (zu_cim_check_ids(req, nullptr, msg) != 0) {
      return CIM_OPERATION_FAILURE;
   }

   // A CG whose first LI is joining is waited for: that LI has read its
   // pending tasks already, so the change must go to the CG.
   bool joining = false;
   zu_cg_hold cg = zu_hold_joined_cg_in_list(&vm_uuid, zu_cim_settle_budget_us(), &joining);
   if (cg) {
      // Listed since the check: it must be the CG named, too.
      if (!zu_cim_cg_is_named(req, &cg.get()->cg_uuid, msg)) {
         return CIM_OPERATION_FAILURE;
      }
      return joining ? still_joining(req, host, msg)
                     : push_or_defer(cg.get(), req, payload, host, false, msg);
   }
   ZU_LOG_ERR("CG ID: %s not found in zu_cg_list. VM UUID: %s, ignore_failures %d", req->cgid,
              req->vm_instance_uuid, static_cast<int>(req->ignore_failures));
   if (zu_add_task_todofile(req->vm_instance_uuid, req->cgid, payload, TASK_UPDATE_GW_IP,
                            static_cast<uint32_t>(-1)) == 0) {
      zu_cim_step_reached(ZU_CIM_TASK_ADDED);
      // An LI that read its pending tasks before the record was appended may
      // be joining with the address it had: its CG is listed before its
      // handshake looks at the task file again, so either that look finds
      // the record (the LI is sent away to read it) or this one finds the
      // CG, and the change goes there -- or, when the join outlasts the
      // wait, is answered by what the join takes.
      uint64_t wait_us = zu_cim_settle_budget_us();
      while ((cg = zu_hold_joined_cg_in_list(&vm_uuid, wait_us, &joining))) {
         // Another CG's LI: the record is for a CG none of the VM's LIs
         // asks for, and goes with the refusal.
         if (!zu_cim_cg_is_named(req, &cg.get()->cg_uuid, msg)) {
            take_back(req, payload, msg);
            return CIM_OPERATION_FAILURE;
         }
         if (!joining) {
            return push_or_defer(cg.get(), req, payload, host, true, msg);
         }
         int code;
         if (answer_while_joining(cg.get(), req, payload, host, msg, &code)) {
            return code;
         }
         // The join has just ended: its CG, or none, is what counts.
         wait_us = 0;
      }
      snprintf(msg, CIM_MSG_LEN,
               "Could not update new Gateway IP in KTQ configuration on ESX %s for VM %s. It "
               "will be updated later",
               host, req->vm_name);
      return CIM_OPERATION_SUCCESS;
   }
   if (req->ignore_failures != 0) {
      snprintf(msg, CIM_MSG_LEN,
               "It seems dorvel policy is not attached to VM disks so skipped this update "
               "Gateway IP step on ESX %s for VM %s.",
               host, req->vm_name);
      return CIM_OPERATION_SUCCESS;
   }
   snprintf(msg, CIM_MSG_LEN,
            "Failed to update new Gateway IP address in the KTQ configuration on ESX %s for VM "
            "%s. Either VM is not UP or dorvel policy is not attached to VM disks.",
            host, req->vm_name);
   return CIM_OPERATION_FAILURE;
}
