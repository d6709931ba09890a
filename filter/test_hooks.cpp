// Marker-file test hooks.
#include "filter/test_hooks.h"

#include <unistd.h>

#include "common/infra/root.h"

// True only if the path builds under the root and the file exists.
bool zu_test_hook_present(const char *fixed)
{
   char path[ZU_HOST_PATH_MAX];
   return zu_host_path(path, sizeof path, fixed) == 0 && access(path, F_OK) == 0;
}
