// The process kind and the count of a disk's sidecars.
#include "filter/open_queries.h"

#include <errno.h>
#include <libgen.h>

#include <atomic>
#include <cstring>

#include "common/debug.h"
#include "filter/dbdrl/drl_format.h"

namespace {

// Null until zu_set_open_proc_name stores a name; while null, program_invocation_name is used.
std::atomic<const char *> proc_name_override{nullptr};

} // namespace

// Only prefixes of the base name count, so "vmx-debug" is ZU_PROC_VMX; a null name becomes "",
// whose basename "." is ZU_PROC_OTHER.
int zu_proc_context_of(const char *invocation_name)
{
   const char *full = invocation_name != nullptr ? invocation_name : "";
   // POSIX basename may change its argument: work on a copy.
   char copy[4096];
   // A name of 4096 bytes or more is cut to 4095 before basename.
   strncpy(copy, full, sizeof copy - 1);
   copy[sizeof copy - 1] = '\0';
   const char *base = basename(copy);
   ZU_LOG_INFO("Called from %s, basename %s", full, base);
   if (strncmp(base, "iofilterd", 9) == 0) {
      return ZU_PROC_IOFILTERD;
   }
   if (strncmp(base, "vmx", 3) == 0) {
      return ZU_PROC_VMX;
   }
   return ZU_PROC_OTHER;
}

int zu_get_open_proc_context(void)
{
   const char *name = proc_name_override.load(std::memory_order_acquire);
   // The acquire load pairs with the release store in zu_set_open_proc_name.
   return zu_proc_context_of(name != nullptr ? name : program_invocation_name);
}

void zu_set_open_proc_name(const char *invocation_name)
{
   // Only the pointer is kept, so the string must outlive every later query.
   proc_name_override.store(invocation_name, std::memory_order_release);
}

int zu_nscars_present(VMIOF_DiskHandle disk)
{
   // Keys are tried in order, and the first that fails ends the count: if key 3 fails, 2 is
   // returned, whatever later keys exist.
   for (int key = 1; key <= ZU_N_SIDECARS; key++) {
      VMIOF_SidecarHandle sidecar = nullptr;
      const VMIOF_Status st = VMIOF_DiskSidecarOpen(disk, static_cast<VMIOF_SidecarKey>(key), &sidecar);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("handle %p: open sidecar %d failed with err %d", static_cast<void *>(disk), key, st);
         return key - 1;
      }
      VMIOF_DiskSidecarClose(sidecar);
   }
   ZU_LOG_INFO("handle %p: number of sidecars present is %d", static_cast<void *>(disk), ZU_N_SIDECARS);
   return ZU_N_SIDECARS;
}
