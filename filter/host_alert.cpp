// Building and raising a host alert.
#include "filter/host_alert.h"

#include <cstdio>
#include <cstring>

#include "common/debug.h"

// The build stops if the alert record's size changes from 548 bytes, the size the header
// describes.
static_assert(sizeof(zu_alert_rec_t) == 548);
// sizeof of the tag counts its NUL, hence the -1. With the tag's 10 characters this gives 119 + 10
// + ZU_UUID_STR_LEN = 166, so ZU_UUID_STR_LEN is 37: the uuid's 36 characters plus the message's
// single NUL.
static_assert(ZU_ALERT_TEXT_MAX + sizeof ZU_ALERT_VM_UUID_TAG - 1 + ZU_UUID_STR_LEN == ZU_ALERT_MSG_LEN);

void zu_raise_alert(const char *text, const zu_uuid_t *vm_uuid, int kind, VMIOF_DiskHandle disk)
{
   zu_alert_rec_t rec;
   // Zeroing leaves the code at 0 for any kind outside 0 to 2.
   memset(&rec, 0, sizeof rec);
   // Kind 0, 1 or 2 becomes code 1, 2 or 3; ZU_ALERT_KIND (2) gives code 3.
   if (kind >= 0 && kind <= 2) {
      rec.code = static_cast<uint32_t>(kind) + 1;
   }
   snprintf(rec.component, sizeof rec.component, "%s", ZU_ALERT_COMPONENT);
   snprintf(rec.link, sizeof rec.link, "%s", ZU_ALERT_LINK);

   char uuid[ZU_UUID_STR_LEN];
   zu_uuid_to_string(vm_uuid, uuid);
   // The text is cut so that the uuid always fits whole.
   char message[ZU_ALERT_MSG_LEN];
   snprintf(message, sizeof message, "%.*s%s%s", ZU_ALERT_TEXT_MAX, text, ZU_ALERT_VM_UUID_TAG, uuid);

   ZU_LOG_INFO("handle %p: about to raise the alert %s", static_cast<void *>(disk), message);
   // A nonzero answer is only logged: the alert is neither retried nor reported to the caller.
   if (VmkuserVob_Notify(&rec, message) == 0) {
      ZU_LOG_INFO("handle %p: raised alert '%s'", static_cast<void *>(disk), text);
   } else {
      ZU_LOG_ERR("handle %p: raising alert '%s' failed", static_cast<void *>(disk), text);
   }
}

VMIOF_Status zu_host_vm_uuid(zu_uuid_t *vm_uuid)
{
   VMIOF_UUID raw;
   const VMIOF_Status st = VMIOF_VmUuidGet(&raw);
   if (st != VMIOF_SUCCESS) {
      return st;
   }
   // A conversion failure becomes VMIOF_FAILURE, because the converter's result is not a VMIOF
   // status.
   return zu_byte_uuid_to_uuid(raw.bytes, vm_uuid) == 0 ? VMIOF_SUCCESS : VMIOF_FAILURE;
}

VMIOF_Status zu_alert_vm_uuid(zu_instance_id_t *p_id, zu_uuid_t *vm_uuid)
{
   const zu_uuid_t none = {};
   // The host is asked whenever there is no instance, no CG context, or the context's uuid still
   // equals the value-initialised one.
   if (p_id != nullptr && p_id->p_cg_ctxt != nullptr && zu_uuid_cmp(&p_id->p_cg_ctxt->vm_uuid, &none) != 0) {
      *vm_uuid = p_id->p_cg_ctxt->vm_uuid;
      return VMIOF_SUCCESS;
   }
   return zu_host_vm_uuid(vm_uuid);
}
