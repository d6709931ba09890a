// The per-disk parser: a CG text into the zu_vmdk_conf of one disk.
#include <cstring>
#include <strings.h>

#include "common/config/cg_text.h"
#include "common/config/conf_lines.h"
#include "common/debug.h"

namespace {

// Each CG-level key sets its bit only after its value parses. The text is refused at the end
// unless every bit in CG_REQUIRED is set. FEATURE_SUPPORT has no bit, so it may be absent.
enum : uint32_t {
   SEEN_CG_ID = 1u << 0,
   SEEN_LOCAL_CG_ID = 1u << 1,
   SEEN_VM_UUID = 1u << 2,
   SEEN_VM_VCPU = 1u << 3,
   SEEN_VM_MEMORY_MB = 1u << 4,
   SEEN_GATEWAY_IP = 1u << 5,
   SEEN_GATEWAY_PORT = 1u << 6,
   SEEN_RU_COUNT = 1u << 7,
};

constexpr uint32_t CG_REQUIRED = SEEN_CG_ID | SEEN_LOCAL_CG_ID | SEEN_VM_UUID | SEEN_VM_VCPU |
                                 SEEN_VM_MEMORY_MB | SEEN_GATEWAY_IP | SEEN_GATEWAY_PORT |
                                 SEEN_RU_COUNT;

// RU-level bits are kept in their own `seen` inside zu_parse_ru_new_conf, so reusing the low bit
// positions of the CG set never mixes with it.
enum : uint32_t {
   SEEN_RU_ID = 1u << 0,
   SEEN_VMDK_ID = 1u << 1,
   SEEN_RU_SIZE = 1u << 2,
};

// DISK_TYPE has no bit here, so a block without it still passes and reports ZU_DISK_TYPE_UNKNOWN.
constexpr uint32_t RU_REQUIRED = SEEN_RU_ID | SEEN_VMDK_ID | SEEN_RU_SIZE;

// The sidecar header's disk type byte for a DISK_TYPE value (-1..2).
uint8_t disk_type_byte(int32_t disk_type)
{
   // For example, DISK_TYPE 1 gives ZU_DISK_TYPE_THIN, while -1 or any value outside 0..2 falls to
   // ZU_DISK_TYPE_UNKNOWN.
   switch (disk_type) {
   case 0:
      return ZU_DISK_TYPE_THICK_EAGER;
   case 1:
      return ZU_DISK_TYPE_THIN;
   case 2:
      return ZU_DISK_TYPE_THICK_LAZY;
   default:
      return ZU_DISK_TYPE_UNKNOWN;
   }
}

// Handles one CG-level line. It returns 0 for a line with no key, for an unknown key, or for a
// value that parsed. It returns -1 only when a known key's getter fails.
int vmdk_cg_key(zu_vmdk_conf *conf, uint8_t *feature, char *line, uint32_t *seen, char *err)
{
   zu_line_split_t split;
   const char *key = zu_line_split_key(&split, line);
   if (key == nullptr) {
      return 0;
   }
   int rc = 0;
   // bit stays 0 for unknown keys and for FEATURE_SUPPORT, so the final `*seen |= bit` leaves seen
   // unchanged for them.
   uint32_t bit = 0;
   uint32_t n = 0;
   if (strcmp(key, "CG_ID") == 0) {
      bit = SEEN_CG_ID;
      rc = zu_conf_get_id_text(&split, key, conf->cg_uuid, err);
   } else if (strcmp(key, "LOCAL_CG_ID") == 0) {
      bit = SEEN_LOCAL_CG_ID;
      rc = zu_conf_get_id_text(&split, key, conf->local_cg_uuid, err);
   } else if (strcmp(key, "VM_UUID") == 0) {
      bit = SEEN_VM_UUID;
      rc = zu_conf_get_id_text(&split, key, conf->vm_uuid, err);
   } else if (strcmp(key, "VM_VCPU") == 0) {
      bit = SEEN_VM_VCPU;
      rc = zu_conf_get_int(&split, key, 0, INT32_MAX, &n, err);
      conf->ncpus = n;
   } else if (strcmp(key, "VM_MEMORY_MB") == 0) {
      bit = SEEN_VM_MEMORY_MB;
      rc = zu_conf_get_int(&split, key, 0, INT32_MAX, &n, err);
      conf->memory = n;
   } else if (strcmp(key, "GATEWAY_IP") == 0) {
      bit = SEEN_GATEWAY_IP;
      rc = zu_conf_get_gw_ip(&split, key, conf->gw_ip, err);
   } else if (strcmp(key, "GATEWAY_PORT") == 0) {
      bit = SEEN_GATEWAY_PORT;
      // GATEWAY_PORT is held to 0..65535, the range of a 16-bit port number.
      rc = zu_conf_get_int(&split, key, 0, 65535, &n, err);
      conf->gw_port = n;
   } else if (strcmp(key, "RU_COUNT") == 0) {
      bit = SEEN_RU_COUNT;
      rc = zu_conf_get_int(&split, key, 0, ZU_MAX_RUS, &n, err);
      conf->n_rus = n;
   } else if (strcmp(key, "FEATURE_SUPPORT") == 0) {
      rc = zu_conf_get_int(&split, key, 0, ZU_FEATURE_SUPPORT_MAX, &n, err);
      // The value is parsed and range-checked even when the caller passes a null feature, so a bad
      // FEATURE_SUPPORT still fails the parse.
      if (feature != nullptr) {
         *feature = static_cast<uint8_t>(n);
      }
   }
   // Any getter failure aborts the whole parse, before the key's bit is recorded.
   if (rc != 0) {
      return -1;
   }
   *seen |= bit;
   return 0;
}

// Skips an RU block that is not wanted: up to the first line that begins with
// RU_END, or the end of the text.
void skip_block(FILE *stream)
{
   // The match is a prefix test, so any line starting with RU_END, whatever follows it, ends the
   // block.
   char line[ZU_CONF_LINE_MAX];
   while (zu_conf_next_line(stream, line)) {
      if (strncmp(line, "RU_END", strlen("RU_END")) == 0) {
         return;
      }
   }
}

} // namespace

// zu_conf_walk_ru calls on_key for each key of one RU block and writes the RU fields straight into
// conf. disk_type is reset first, so a block without DISK_TYPE reports UNKNOWN rather than an
// earlier block's type.
int zu_parse_ru_new_conf(FILE *stream, zu_vmdk_conf *conf, uint8_t *disk_type, char *err)
{
   uint32_t seen = 0;
   if (disk_type != nullptr) {
      *disk_type = ZU_DISK_TYPE_UNKNOWN;
   }
   // Keys other than the four below return 0 and are ignored.
   auto on_key = [&](zu_line_split_t *split, const char *key) {
      if (strcmp(key, "RU_ID") == 0) {
         if (zu_conf_get_id_text(split, key, conf->ru_uuid, err) != 0) {
            return -1;
         }
         seen |= SEEN_RU_ID;
      } else if (strcmp(key, "VMDK_ID") == 0) {
         if (zu_conf_get_id_text(split, key, conf->vmdk_uuid, err) != 0) {
            return -1;
         }
         seen |= SEEN_VMDK_ID;
      } else if (strcmp(key, "RU_SIZE") == 0) {
         uint64_t size;
         if (zu_conf_get_size(split, key, &size, err) != 0) {
            return -1;
         }
         conf->vmdk_size = size;
         seen |= SEEN_RU_SIZE;
      } else if (strcmp(key, "DISK_TYPE") == 0) {
         uint8_t type = disk_type_byte(zu_conf_get_disk_type(split, key));
         if (disk_type != nullptr) {
            *disk_type = type;
         }
      }
      return 0;
   };
   if (zu_conf_walk_ru(stream, err, on_key) != 0) {
      return -1;
   }
   // This is checked only after the block's walk ends, so required keys may come in any order
   // within the block.
   if ((seen & RU_REQUIRED) != RU_REQUIRED) {
      zu_conf_set_err(err, "invalid configuration, one or more RU params are missing");
      return -1;
   }
   return 0;
}

// zu_conf_walk_cg calls `block` for each RU block and `key` for each CG-level line. Blocks are
// parsed into conf one after another until one matches. After that, the rest are skipped unparsed,
// so conf's RU fields are those of the matching block.
int zu_parse_vmdk_new_conf(FILE *stream, zu_vmdk_conf *conf, const char *vmdk_id,
                           uint8_t *disk_type, uint8_t *feature, char *err)
{
   if (vmdk_id != nullptr) {
      ZU_LOG_INFO("parsing conf file for vmdk_uuid %s", vmdk_id);
   }
   if (stream == nullptr) {
      zu_conf_set_err(err, "NULL file ptr");
      return -1;
   }
   // feature is reset so that a text without FEATURE_SUPPORT reports 0.
   if (feature != nullptr) {
      *feature = 0;
   }
   bool matched = false;
   uint32_t seen = 0;
   auto block = [&] {
      // After the match, later blocks are skipped without checks, so their contents cannot fail
      // the parse.
      if (matched) {
         skip_block(stream);
         return 0;
      }
      // A malformed block met before the match still fails the whole parse, even though it is not
      // the one wanted.
      if (zu_parse_ru_new_conf(stream, conf, disk_type, err) != 0) {
         return -1;
      }
      // A null vmdk_id takes the first block. The comparison ignores case, so a block's VMDK_ID in
      // lowercase matches the same id given in uppercase.
      matched = vmdk_id == nullptr || strcasecmp(vmdk_id, conf->vmdk_uuid) == 0;
      return 0;
   };
   auto key = [&](char *line) { return vmdk_cg_key(conf, feature, line, &seen, err); };
   if (zu_conf_walk_cg(stream, err, block, key) != 0) {
      return -1;
   }
   // This covers both a text with no RU block at all and one where no block's VMDK_ID matched.
   if (!matched) {
      zu_conf_set_err(err, "invalid configuration, RU info of UUID %s not found",
                      vmdk_id != nullptr ? vmdk_id : "(null)");
      return -1;
   }
   if ((seen & CG_REQUIRED) != CG_REQUIRED) {
      zu_conf_set_err(err, "invalid configuration, one or more CG params are missing");
      return -1;
   }
   ZU_LOG_INFO("Sucessfully read vmdk configuration");
   return 0;
}
