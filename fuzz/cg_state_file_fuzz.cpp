// A CG state file: read into a CG of three units, and marked for a disk that
// stopped replicating (the file rewritten through its copy).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/config/cg.h"
#include "common/config/cg_state_file.h"
#include "common/config/cg_text.h"
#include "fuzz/support/fuzz_root.h"
#include "fuzz/support/texts.h"
#include "host/vmiof.h"

namespace {


VMIOF_HeapHandle g_heap;

zu_cg_t *the_cg()
{
   static zu_cg_t *cg = [] {
      char err[ZU_POLICY_ERR_MAX] = {};
      if (VMIOF_HeapCreate(16u << 20, &g_heap) != VMIOF_SUCCESS) {
         abort();
      }
      zu_cg_t *made = zu_parse_cg_config_text(g_heap, zufuzz::cg_text(3).c_str(), err);
      if (made == nullptr) {
         abort();
      }
      return made;
   }();
   return cg;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const std::string path = zufuzz::host_path("/scratch/log/cg.state");
   if (!zufuzz::put_file(path, data, size)) {
      abort();
   }
   char err[ZU_POLICY_ERR_MAX] = {};
   zu_parse_cg_state(path.c_str(), the_cg(), err);
   zu_update_ru_state(1, path.c_str());
   return 0;
}
