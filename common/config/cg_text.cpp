// The CG parser and the unit-list parser, and the RU block reader they share.
#include "common/config/cg_text.h"

#include <cerrno>
#include <cstring>

#include "common/config/conf_lines.h"
#include "common/debug.h"
#include "common/errno_words.h"

namespace {

// Keys a parser has seen, as bits.
enum : uint32_t {
   SEEN_CG_ID = 1u << 0,
   SEEN_LOCAL_CG_ID = 1u << 1,
   SEEN_VM_UUID = 1u << 2,
   SEEN_VM_PATH_FILE = 1u << 3,
   SEEN_VM_VCPU = 1u << 4,
   SEEN_VM_MEMORY_MB = 1u << 5,
   SEEN_GATEWAY_IP = 1u << 6,
   SEEN_GATEWAY_PORT = 1u << 7,
   SEEN_RU_COUNT = 1u << 8,
};

constexpr uint32_t CG_REQUIRED = SEEN_CG_ID | SEEN_LOCAL_CG_ID | SEEN_VM_UUID | SEEN_VM_PATH_FILE |
                                 SEEN_VM_VCPU | SEEN_VM_MEMORY_MB | SEEN_GATEWAY_IP |
                                 SEEN_GATEWAY_PORT | SEEN_RU_COUNT;

enum : uint32_t {
   SEEN_RU_ID = 1u << 0,
   SEEN_VMDK_ID = 1u << 1,
   SEEN_VMDK_PATH = 1u << 2,
   SEEN_RU_SIZE = 1u << 3,
};

constexpr uint32_t RU_REQUIRED = SEEN_RU_ID | SEEN_VMDK_ID | SEEN_VMDK_PATH | SEEN_RU_SIZE;

// The required keys by name, in the order of the canonical layout.
struct key_name {
   uint32_t bit;
   const char *name;
};
constexpr key_name CG_KEY_NAMES[] = {
   {SEEN_CG_ID, "CG_ID"},
   {SEEN_VM_UUID, "VM_UUID"},
   {SEEN_VM_PATH_FILE, "VM_PATH_FILE"},
   {SEEN_VM_VCPU, "VM_VCPU"},
   {SEEN_VM_MEMORY_MB, "VM_MEMORY_MB"},
   {SEEN_LOCAL_CG_ID, "LOCAL_CG_ID"},
   {SEEN_GATEWAY_IP, "GATEWAY_IP"},
   {SEEN_GATEWAY_PORT, "GATEWAY_PORT"},
   {SEEN_RU_COUNT, "RU_COUNT"},
};
constexpr key_name RU_KEY_NAMES[] = {
   {SEEN_RU_ID, "RU_ID"},
   {SEEN_VMDK_ID, "VMDK_ID"},
   {SEEN_VMDK_PATH, "VMDK_PATH"},
   {SEEN_RU_SIZE, "RU_SIZE"},
};

// The missing-keys failure of a CG (`level` "CG") or an RU block ("RU"),
// naming every required key not seen: a client told only that something is
// missing has to guess which.
template <size_t N>
int missing_keys(const char *level, const key_name (&keys)[N], uint32_t seen, char *err)
{
   char names[ZU_CONF_ERR_MAX] = "";
   size_t len = 0;
   for (const key_name &k : keys) {
      if ((seen & k.bit) == 0 && len < sizeof names) {
         const int n = snprintf(names + len, sizeof names - len, "%s%s", len != 0 ? ", " : "",
                                k.name);
         len += n > 0 ? static_cast<size_t>(n) : 0;
      }
   }
   zu_conf_set_err(err, "invalid configuration, one or more %s params are missing: %s", level,
                   names);
   return -1;
}

constexpr int32_t MAX_RU_COUNT = ZU_MAX_RUS;

// One CG-level key line of the CG parser into cg: 0, or -1 with err filled.
// Unknown keys are ignored.
int cg_key(zu_cg_t *cg, char *line, uint32_t *seen, char *err)
{
   zu_line_split_t split;
   const char *key = zu_line_split_key(&split, line);
   if (key == nullptr) {
      return 0;
   }
   int rc = 0;
   uint32_t bit = 0;
   if (strcmp(key, "CG_ID") == 0) {
      bit = SEEN_CG_ID;
      rc = zu_conf_get_uuid(&split, key, &cg->cg_uuid, err);
   } else if (strcmp(key, "LOCAL_CG_ID") == 0) {
      bit = SEEN_LOCAL_CG_ID;
      rc = zu_conf_get_uuid(&split, key, &cg->local_cg_uuid, err);
   } else if (strcmp(key, "VM_UUID") == 0) {
      bit = SEEN_VM_UUID;
      rc = zu_conf_get_uuid(&split, key, &cg->vm_uuid, err);
   } else if (strcmp(key, "VM_PATH_FILE") == 0) {
      bit = SEEN_VM_PATH_FILE;
      rc = zu_conf_get_text(&split, key, cg->vm_path, sizeof cg->vm_path, err);
   } else if (strcmp(key, "VM_VCPU") == 0) {
      bit = SEEN_VM_VCPU;
      rc = zu_conf_get_int(&split, key, 0, INT32_MAX, &cg->vm_vcpu, err);
   } else if (strcmp(key, "VM_MEMORY_MB") == 0) {
      bit = SEEN_VM_MEMORY_MB;
      rc = zu_conf_get_int(&split, key, 0, INT32_MAX, &cg->vm_memory_mb, err);
   } else if (strcmp(key, "GATEWAY_IP") == 0) {
      bit = SEEN_GATEWAY_IP;
      rc = zu_conf_get_gw_ip(&split, key, cg->gw_config->gw_ip, err);
   } else if (strcmp(key, "GATEWAY_PORT") == 0) {
      bit = SEEN_GATEWAY_PORT;
      rc = zu_conf_get_port(&split, key, &cg->gw_config->gw_port, err);
   } else if (strcmp(key, "RU_COUNT") == 0) {
      bit = SEEN_RU_COUNT;
      rc = zu_conf_get_int(&split, key, 0, MAX_RU_COUNT, &cg->n_rus, err);
   } else if (strcmp(key, "FEATURE_SUPPORT") == 0) {
      rc = zu_conf_get_int(&split, key, 0, ZU_FEATURE_SUPPORT_MAX, &cg->feature_support, err);
   }
   if (rc != 0) {
      return -1;
   }
   *seen |= bit;
   return 0;
}

// Slot *slot gets a zeroed record from heap when it is empty.  Returns false
// when the heap is full.  *allocated tells whether this call filled it.
bool take_slot(VMIOF_HeapHandle heap, zu_ru_t **slot, bool *allocated)
{
   *allocated = false;
   if (*slot != nullptr) {
      return true;
   }
   auto *ru = static_cast<zu_ru_t *>(VMIOF_HeapAllocate(heap, sizeof(zu_ru_t)));
   if (ru == nullptr) {
      return false;
   }
   memset(ru, 0, sizeof *ru);
   *slot = ru;
   *allocated = true;
   return true;
}

int too_many_blocks(uint32_t limit, char *err)
{
   zu_conf_set_err(err, "invalid configuration, more than %u RU blocks", limit);
   return -1;
}

} // namespace

namespace {

// One RU block, as zu_parse_ru_details reads it.  With inexact, an RU_SIZE
// no disk can have is noted there (see parse_cg).  The per-disk files
// written from such a text, and the sidecars that take them, are read by
// the per-disk parser, which stays as lenient as the format.
int parse_ru_block(zu_ru_t *ru, FILE *stream, char *err, uint32_t features, char *inexact)
{
   uint32_t seen = 0;
   ru->disk_type = -1;
   auto on_key = [&](zu_line_split_t *split, const char *key) {
      if (strcmp(key, "RU_ID") == 0) {
         if (zu_conf_get_uuid(split, key, &ru->ru_uuid, err) != 0) {
            return -1;
         }
         seen |= SEEN_RU_ID;
      } else if (strcmp(key, "VMDK_ID") == 0) {
         if (zu_conf_get_uuid(split, key, &ru->vmdk_uuid, err) != 0) {
            return -1;
         }
         seen |= SEEN_VMDK_ID;
      } else if (strcmp(key, "VMDK_PATH") == 0) {
         if (zu_conf_get_text(split, key, ru->vmdk_path, sizeof ru->vmdk_path, err) != 0) {
            return -1;
         }
         if ((features & ZU_FEATURE_POLICY_CHECK) != 0 &&
             qorin_is_policy_attach_to_vmdk(ru->vmdk_path, err) != 0) {
            return -1;
         }
         seen |= SEEN_VMDK_PATH;
      } else if (strcmp(key, "RU_SIZE") == 0) {
         if ((inexact != nullptr ? zu_conf_get_disk_size(split, key, &ru->svd_size, inexact, err)
                                 : zu_conf_get_size(split, key, &ru->svd_size, err)) != 0) {
            return -1;
         }
         seen |= SEEN_RU_SIZE;
      } else if (strcmp(key, "DISK_TYPE") == 0) {
         ru->disk_type = zu_conf_get_disk_type(split, key);
      }
      return 0;
   };
   if (zu_conf_walk_ru(stream, err, on_key) != 0) {
      return -1;
   }
   if ((seen & RU_REQUIRED) != RU_REQUIRED) {
      return missing_keys("RU", RU_KEY_NAMES, seen, err);
   }
   return 0;
}

} // namespace

int zu_parse_ru_details(zu_ru_t *ru, FILE *stream, char *err, uint32_t features)
{
   return parse_ru_block(ru, stream, err, features, nullptr);
}

namespace {

int parse_cg(VMIOF_HeapHandle heap, FILE *stream, zu_cg_t *cg, int flags, char *err)
{
   uint32_t seen = 0;
   uint32_t n = 0;
   cg->feature_support = 0;
   char inexact[ZU_CONF_LINE_MAX] = {};
   auto block = [&] {
      if (n >= ZU_MAX_RUS) {
         return too_many_blocks(ZU_MAX_RUS, err);
      }
      bool allocated;
      if (!take_slot(heap, &cg->svd_ctxt[n], &allocated)) {
         zu_conf_set_err(err, "failed to allocate memory for RU structure");
         return -1;
      }
      // A failed block stays in its slot; the caller frees the CG whole.
      if (parse_ru_block(cg->svd_ctxt[n], stream, err, cg->feature_support, inexact) != 0) {
         return -1;
      }
      n++;
      return 0;
   };
   auto key = [&](char *line) { return cg_key(cg, line, &seen, err); };
   bool ended = false;
   if (zu_conf_walk_cg(stream, err, block, key, &ended) != 0) {
      return -1;
   }
   // A text cut short on its way may still end with whole RU blocks and pass
   // the count test (an add-unit text has none); only its last word tells.
   if (!ended) {
      zu_conf_set_err(err, "invalid configuration, %s not found", "CG_END");
      return -1;
   }
   // A text that makes a CG's disks' files: a size no disk has would make
   // that disk's LI give up at the VM's start and the whole CG would never
   // replicate -- unless the CG takes each disk's size as it finds it.
   if (inexact[0] != '\0' && (cg->feature_support & ZU_FEATURE_CONF_HANDOVER) == 0) {
      zu_conf_set_err(err, "invalid %s value %s", "RU_SIZE", inexact);
      return -1;
   }
   if (flags == 0 && cg->n_rus != n) {
      zu_conf_set_err(err, "%s %d doesn't match with actual no. of RUs %d", "RU_COUNT",
                      static_cast<int>(cg->n_rus), static_cast<int>(n));
      return -1;
   }
   if ((seen & CG_REQUIRED) != CG_REQUIRED) {
      return missing_keys("CG", CG_KEY_NAMES, seen, err);
   }
   ZU_LOG_INFO("Sucessfully read cg configuration");
   return 0;
}

} // namespace

int zu_parse_cg_configuration(VMIOF_HeapHandle heap, FILE *stream, zu_cg_t *cg, int flags,
                              char *err)
{
   if (stream == nullptr) {
      zu_conf_set_err(err, "NULL file ptr");
      return -1;
   }
   int rc = -1;
   if (cg == nullptr || cg->gw_config == nullptr) {
      ZU_LOG_ERR_ASSERT();
      zu_conf_set_err(err, "%s", "");
   } else {
      rc = parse_cg(heap, stream, cg, flags, err);
   }
   fclose(stream);
   return rc;
}

int zu_parse_cg_configuration_from_memory(VMIOF_HeapHandle heap, const char *text, zu_cg_t *cg,
                                          int flags, char *err)
{
   ZU_LOG_INFO("parsing cg conf from buffer");
   FILE *stream = nullptr;
   if (text != nullptr) {
      // Read-only: fmemopen does not write through a stream opened for reading.
      stream = fmemopen(const_cast<char *>(text), strlen(text), "r");
   } else {
      errno = EINVAL;
   }
   if (stream == nullptr) {
      zu_conf_set_err(err, "failed to open cg buffer as a file ptr, errno %d (%s)", errno,
                      zu_errno_words(errno).text);
      return -1;
   }
   return zu_parse_cg_configuration(heap, stream, cg, flags, err);
}

int zu_parse_cg_configuration_from_file(VMIOF_HeapHandle heap, const char *path, zu_cg_t *cg,
                                        int flags, char *err)
{
   ZU_LOG_INFO("parsing cg conf file %s", path != nullptr ? path : "(null)");
   FILE *stream = nullptr;
   if (path != nullptr) {
      stream = fopen(path, "re");
   } else {
      errno = EINVAL;
   }
   if (stream == nullptr) {
      zu_conf_set_err(err, "failed to open cg conf file %s, errno %d (%s)",
                      path != nullptr ? path : "(null)", errno, zu_errno_words(errno).text);
      return -1;
   }
   return zu_parse_cg_configuration(heap, stream, cg, flags, err);
}

namespace {

// One CG-level key line of the unit-list parser: only RU_COUNT and GATEWAY_IP
// are read, into the caller's places.
int list_key(char *line, int32_t *ru_count, char *gw_ip, char *err)
{
   zu_line_split_t split;
   const char *key = zu_line_split_key(&split, line);
   if (key == nullptr) {
      return 0;
   }
   if (strcmp(key, "RU_COUNT") == 0) {
      // A signed read would let -1 through as "no change"; the count is 0..256.
      uint32_t count;
      if (zu_conf_get_int(&split, key, 0, MAX_RU_COUNT, &count, err) != 0) {
         ZU_LOG_ERR("RU_COUNT get param failed %d", 1);
         return -1;
      }
      if (ru_count != nullptr) {
         *ru_count = static_cast<int32_t>(count);
      }
      ZU_LOG_INFO("found num_svds %d", static_cast<int>(count));
   } else if (strcmp(key, "GATEWAY_IP") == 0) {
      char ip[ZU_GW_IP_LEN] = {};
      if (zu_conf_get_gw_ip(&split, key, ip, err) != 0) {
         ZU_LOG_ERR("Gateway IP get param failed %d", 1);
         return -1;
      }
      if (gw_ip != nullptr) {
         memcpy(gw_ip, ip, sizeof ip);
      }
   }
   return 0;
}

// One RU block of a unit list into the next free slot of rus.
int parse_list_block(VMIOF_HeapHandle heap, FILE *stream, zu_ru_t **rus, uint32_t rus_cap,
                     uint32_t *n, char *err, uint32_t features)
{
   if (*n >= rus_cap) {
      return too_many_blocks(rus_cap, err);
   }
   bool allocated;
   if (!take_slot(heap, &rus[*n], &allocated)) {
      zu_conf_set_err(err, "failed to allocate memory for RU structure");
      return -1;
   }
   int rc = zu_parse_ru_details(rus[*n], stream, err, features);
   if (rc != 0) {
      ZU_LOG_ERR("Parse RU details failed %d", rc);
      // The caller frees only the blocks counted in n_rus.
      if (allocated) {
         VMIOF_HeapFree(heap, rus[*n]);
         rus[*n] = nullptr;
      }
      return -1;
   }
   (*n)++;
   return 0;
}

int parse_list(VMIOF_HeapHandle heap, FILE *stream, zu_ru_t **rus, uint32_t rus_cap,
               int32_t *ru_count, uint32_t *n, char *gw_ip, char *err, uint32_t features)
{
   auto block = [&] { return parse_list_block(heap, stream, rus, rus_cap, n, err, features); };
   auto key = [&](char *line) { return list_key(line, ru_count, gw_ip, err); };
   if (zu_conf_walk_cg(stream, err, block, key) != 0) {
      return -1;
   }
   ZU_LOG_INFO("Sucessfully parsed input ru buffer.");
   return 0;
}

} // namespace

int zu_parse_ru_configuration(VMIOF_HeapHandle heap, const char *text, zu_ru_t **rus,
                              uint32_t rus_cap, int32_t *ru_count, uint32_t *n_rus, char *gw_ip,
                              char *err, uint32_t features)
{
   uint32_t n = 0;
   if (n_rus != nullptr) {
      *n_rus = 0;
   }
   ZU_LOG_INFO("Parsing RU configuration buffer [%s]", text != nullptr ? text : "(null)");
   FILE *stream = nullptr;
   if (text != nullptr) {
      stream = fmemopen(const_cast<char *>(text), strlen(text), "r");
   }
   if (stream == nullptr) {
      zu_conf_set_err(err, "failed to open ru buffer as a file ptr.");
      return -1;
   }
   int rc = -1;
   if (rus == nullptr) {
      rus_cap = 0;
   }
   rc = parse_list(heap, stream, rus, rus_cap, ru_count, &n, gw_ip, err, features);
   fclose(stream);
   if (n_rus != nullptr) {
      *n_rus = n;
   }
   return rc;
}
