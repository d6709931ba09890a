// The log configuration file and the tunables file, each read as its timer
// reads it when the file has changed.
#include <cstdint>
#include <cstdlib>

#include "common/debug.h"
#include "fuzz/support/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   zufuzz::root();
   if (!zufuzz::put_file(zu_daemon_log_conf_file, data, size) ||
       !zufuzz::put_file(zu_tunable_file, data, size)) {
      abort();
   }
   // Both files count as changed.
   zu_last_modify_time = 0;
   zu_tunables_mtime = 0;
   zu_parse_config_and_setmsg(zu_daemon_log_conf_file);
   zu_parse_tunables();
   return 0;
}
