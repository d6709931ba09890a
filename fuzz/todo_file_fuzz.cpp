// A VM's task file, read as the daemon reads it for an LI's pending-task
// request, before and after the daemon appends a task to it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/config/todo_file.h"
#include "fuzz/support/fuzz_root.h"
#include "fuzz/support/ids.h"

namespace {

using zufuzz::kCg;
using zufuzz::kVm;

void search()
{
   char gw_ip[ZU_TODO_GW_IP_LEN] = {};
   int32_t ru_count = -1;
   zu_search_task_in_todofile(kVm, kCg, gw_ip, &ru_count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const std::string path =
      zufuzz::host_path(std::string("/tmp//KJMB/todo_") + kVm + ".conf");
   if (!zufuzz::put_file(path, data, size)) {
      abort();
   }
   search();
   zu_add_task_todofile(kVm, kCg, "192.0.2.7", TASK_UPDATE_GW_IP, 0);
   search();
   return 0;
}
