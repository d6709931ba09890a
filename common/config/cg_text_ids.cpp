// The identities a CG text names, without a whole parse.
#include <cstring>

#include "common/config/cg_text.h"
#include "common/config/conf_lines.h"
#include "common/text.h"
#include "common/uuid.h"

zu_cg_text_ids zu_read_cg_text_ids(FILE *stream)
{
   zu_cg_text_ids ids;
   char line[ZU_CONF_LINE_MAX];
   bool started = false;
   bool in_block = false;
   while (zu_conf_next_line(stream, line)) {
      if (!started) {
         if (strcmp(line, "CG_END") == 0) {
            break;
         }
         started = strcmp(line, "CG_START") == 0;
         continue;
      }
      if (in_block) {
         in_block = strcmp(line, "RU_END") != 0;
         continue;
      }
      if (strcmp(line, "CG_END") == 0) {
         break;
      }
      if (strcmp(line, "RU_START") == 0) {
         in_block = true;
         continue;
      }
      zu_line_split_t split;
      const char *key = zu_line_split_key(&split, line);
      if (key == nullptr) {
         continue;
      }
      const bool is_cg = strcmp(key, "CG_ID") == 0;
      if (!is_cg && strcmp(key, "VM_UUID") != 0) {
         continue;
      }
      char value[ZU_CONF_LINE_MAX];
      zu_uuid_t read{};
      if (zu_get_param_value(&split, key, value, sizeof value, nullptr) == 0 &&
          zu_string_to_uuid(value, &read) == 0) {
         (is_cg ? ids.cg : ids.vm) = read;
         (is_cg ? ids.has_cg : ids.has_vm) = true;
      }
   }
   return ids;
}

zu_cg_text_ids zu_read_cg_text_ids_from_memory(const char *text)
{
   FILE *stream = text != nullptr ? fmemopen(const_cast<char *>(text), strlen(text), "r") : nullptr;
   if (stream == nullptr) {
      return zu_cg_text_ids{};
   }
   zu_cg_text_ids ids = zu_read_cg_text_ids(stream);
   fclose(stream);
   return ids;
}
