// A disk's per-disk configuration file, read from the configuration folder
// as the daemon reads it for an LI's configuration request and as the filter
// imports it into a new sidecar header.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/config/cg_text.h"
#include "common/config/vmdk_files.h"
#include "filter/vmdk_conf_import.h"
#include "fuzz/support/fuzz_root.h"
#include "fuzz/support/ids.h"

namespace {

using zufuzz::kVm;
const std::string kVmdk = zufuzz::disk_id(0);

// The 16 raw bytes of an identity text, as the host gives them.
void raw_of(const char *text, uint8_t *raw)
{
   int n = 0;
   for (const char *p = text; *p != '\0' && n < 32; p++) {
      if (*p == '-') {
         continue;
      }
      const int v = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
      raw[n / 2] = static_cast<uint8_t>(n % 2 == 0 ? v << 4 : raw[n / 2] | v);
      n++;
   }
}

std::string file_path()
{
   return zufuzz::host_path(std::string("/tmp//KJMB/src_") + kVm + "_" + kVmdk + ".conf");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const std::string path = file_path();
   if (!zufuzz::put_file(path, data, size)) {
      abort();
   }

   zu_vmdk_conf conf;
   memset(&conf, 0, sizeof conf);
   uint8_t disk_type = ZU_DISK_TYPE_UNKNOWN;
   uint8_t feature = 0;
   zu_populate_vmdk_conf(&conf, &disk_type, kVmdk.c_str(), kVm, &feature);

   uint8_t vm[16];
   uint8_t vmdk[16];
   raw_of(kVm, vm);
   raw_of(kVmdk.c_str(), vmdk);
   memset(&conf, 0, sizeof conf);
   char found[ZU_IMPORT_PATH_MAX] = {};
   int8_t type = -1;
   uint8_t flags = 0;
   zu_fill_vmdk_conf(nullptr, &conf, vm, vmdk, found, &type, &flags);
   return 0;
}
