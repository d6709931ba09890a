// The CG configuration text, through each of its parsers: the whole CG as the
// daemon takes it with a create request (RU_COUNT checked) and as an add-unit
// request's text (not checked), the unit list of the unit requests, and the
// per-disk view that a disk's configuration is read with (the first unit, and
// the unit named by its VMDK_ID).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/config/cg.h"
#include "common/config/cg_text.h"
#include "fuzz/support/ids.h"
#include "host/vmiof.h"

namespace {

constexpr uint32_t kRuSlots = 255;

VMIOF_HeapHandle heap()
{
   static VMIOF_HeapHandle h = [] {
      VMIOF_HeapHandle made = nullptr;
      VMIOF_HeapCreate(64u << 20, &made);
      return made;
   }();
   return h;
}

// An add-unit text: the CG parser with the count check off, over a CG laid
// out as the daemon lays it out for its parse.
void parse_unchecked(const char *text)
{
   auto *cg = static_cast<zu_cg_t *>(VMIOF_HeapAllocate(heap(), sizeof(zu_cg_t)));
   auto *gw = static_cast<zu_gw_config_t *>(VMIOF_HeapAllocate(heap(), sizeof(zu_gw_config_t)));
   if (cg == nullptr || gw == nullptr) {
      abort();
   }
   memset(static_cast<void *>(cg), 0, sizeof *cg);
   memset(static_cast<void *>(gw), 0, sizeof *gw);
   cg->gw_config = gw;
   char err[ZU_POLICY_ERR_MAX] = {};
   zu_parse_cg_configuration_from_memory(heap(), text, cg, 1, err);
   zu_free_cg_struct(heap(), cg);
}

void parse_units(const char *text)
{
   zu_ru_t *rus[kRuSlots] = {};
   int32_t ru_count = -1;
   uint32_t n = 0;
   char gw_ip[ZU_GW_IP_LEN] = {};
   char err[ZU_POLICY_ERR_MAX] = {};
   zu_parse_ru_configuration(heap(), text, rus, kRuSlots, &ru_count, &n, gw_ip, err, 0);
   for (uint32_t i = 0; i < n; i++) {
      if (rus[i] != nullptr) {
         VMIOF_HeapFree(heap(), rus[i]);
      }
   }
}

void parse_disk_view(const std::string &text, const char *vmdk_id)
{
   FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
   if (stream == nullptr) {
      return;
   }
   zu_vmdk_conf conf;
   memset(&conf, 0, sizeof conf);
   uint8_t disk_type = ZU_DISK_TYPE_UNKNOWN;
   uint8_t feature = 0;
   char err[ZU_POLICY_ERR_MAX] = {};
   zu_parse_vmdk_new_conf(stream, &conf, vmdk_id, &disk_type, &feature, err);
   fclose(stream);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // The daemon hands the parsers a NUL-terminated payload.
   const std::string text(reinterpret_cast<const char *>(data), size);
   char err[ZU_POLICY_ERR_MAX] = {};
   zu_cg_t *cg = zu_parse_cg_config_text(heap(), text.c_str(), err);
   zu_free_cg_struct(heap(), cg);
   parse_unchecked(text.c_str());
   parse_units(text.c_str());
   if (!text.empty()) {
      parse_disk_view(text, nullptr);
      parse_disk_view(text, zufuzz::disk_id(1).c_str());
   }
   return 0;
}
