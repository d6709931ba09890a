// The input arguments of a method, read by name into the request.
#include <cstring>

#include "provider/provider.h"

namespace {

// text, cut to the field's size less one and terminated (the field is zero).
void copy_cut(char *field, size_t size, const char *text)
{
   // Reads at most size - 1 bytes, so the text need not end inside the field: with size 8 and
   // "abcdefghij", "abcdefg" is kept and the NUL goes at index 7.
   size_t n = strnlen(text, size - 1);
   memcpy(field, text, n);
   field[n] = '\0';
}

// The argument's text, or null when it has none: another type, or a string
// given without a value.  Such an argument still counts where only its
// presence matters.
const char *arg_text(const CMPIData &data)
{
   if (data.state != CMPI_goodValue) {
      return nullptr;
   }
   if (data.type == CMPI_string && data.value.string != nullptr &&
       data.value.string->ft != nullptr) {
      return data.value.string->ft->getCharPtr(data.value.string, nullptr);
   }
   return nullptr;
}

// Applies one argument by its name and ignores names not listed here; a later argument with the
// same name overwrites the field an earlier one set.
void apply_arg(const char *name, const char *value, cim_handshake_msg_t *req,
               cim_payload_t *payload)
{
   // Only the presence of ignore_failures counts, so it is checked before the null-value return
   // and takes effect even with no text.
   if (strcmp(name, "ignore_failures") == 0) {
      req->ignore_failures = 1;
      return;
   }
   if (value == nullptr) {
      return;
   }
   if (strcmp(name, "payload") == 0) {
      // Keeps the argument's pointer, not a copy of the text, and gives the request the length
      // without the NUL.
      payload->payload_in = value;
      payload->payload_in_length = strlen(value);
      req->payload_length = payload->payload_in_length;
   } else if (strcmp(name, "datastore") == 0) {
      copy_cut(req->datastore, sizeof req->datastore, value);
   } else if (strcmp(name, "vm_path_name") == 0) {
      copy_cut(req->vm_pathname, sizeof req->vm_pathname, value);
   } else if (strcmp(name, "vm_instance_uuid") == 0) {
      copy_cut(req->vm_instance_uuid, sizeof req->vm_instance_uuid, value);
   } else if (strcmp(name, "cgid") == 0) {
      copy_cut(req->cgid, sizeof req->cgid, value);
   } else if (strcmp(name, "sync_option") == 0) {
      // sync_option retypes only start requests; all four start types are accepted, so a later
      // sync_option can change an earlier choice, and any text but FullSync or DiffSync selects
      // NOSYNC.
      if (req->msg_type == CIM_START_CG || req->msg_type == CIM_START_CG_NOSYNC ||
          req->msg_type == CIM_START_CG_FULLSYNC || req->msg_type == CIM_START_CG_DIFFSYNC) {
         req->msg_type = strcmp(value, "FullSync") == 0   ? CIM_START_CG_FULLSYNC
                         : strcmp(value, "DiffSync") == 0 ? CIM_START_CG_DIFFSYNC
                                                          : CIM_START_CG_NOSYNC;
      }
   } else if (strcmp(name, "role") == 0) {
      // Only the exact text "target" sets skip_vmcheck; any other role leaves it unchanged.
      if (strcmp(value, "target") == 0) {
         req->skip_vmcheck = 1;
      }
   } else if (strcmp(name, "vm_name") == 0) {
      copy_cut(req->vm_name, sizeof req->vm_name, value);
   }
}

} // namespace

void qorin_read_args(const CMPIArgs *in, cim_handshake_msg_t *req, cim_payload_t *payload)
{
   // With no argument table, the request stays as the caller prepared it.
   if (in == nullptr || in->ft == nullptr) {
      return;
   }
   CMPICount count = in->ft->getArgCount(in, nullptr);
   for (CMPICount i = 0; i < count; i++) {
      CMPIString *name_str = nullptr;
      CMPIStatus st;
      CMPIData data = in->ft->getArgAt(in, i, &name_str, &st);
      // An argument whose name can't be read is skipped, and the loop goes on with the next index.
      if (st.rc != CMPI_RC_OK || name_str == nullptr || name_str->ft == nullptr) {
         continue;
      }
      const char *name = name_str->ft->getCharPtr(name_str, nullptr);
      if (name == nullptr) {
         continue;
      }
      const char *value = arg_text(data);
      if (value != nullptr) {
         // Each argument's full text is logged at critical priority.
         syslog(LOG_CRIT, "%s====>%s with size %zu", name, value, strlen(value));
      } else {
         syslog(LOG_CRIT, "%s====>(no text: type %u, %s)", name, static_cast<unsigned>(data.type),
                data.state == CMPI_goodValue ? "a value" : "no value");
      }
      apply_arg(name, value, req, payload);
   }
}
