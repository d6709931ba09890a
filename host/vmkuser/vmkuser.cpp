// Stand-in host user library: alerts become lines of the alerts file.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "host/vmkuser.h"

namespace {

std::mutex g_mu;
std::string g_path;
bool g_loaded = false;

void load_env_locked()
{
   if (!g_loaded) {
      g_loaded = true;
      const char *p = getenv("VMKUSER_ALERTS_FILE");
      if (p != nullptr) {
         g_path = p;
      }
   }
}

} // namespace

extern "C" void vmkuserSetAlertsFile(const char *path)
{
   std::lock_guard<std::mutex> lock(g_mu);
   g_loaded = true;
   g_path = path != nullptr ? path : "";
}

extern "C" int VmkuserVob_Notify(const VmkuserVobRecord *record, const char *message)
{
   if (record == nullptr || message == nullptr) {
      return 1;
   }
   std::lock_guard<std::mutex> lock(g_mu);
   load_env_locked();
   if (g_path.empty()) {
      return 0;
   }
   FILE *f = fopen(g_path.c_str(), "ae");
   if (f == nullptr) {
      return 1;
   }
   fprintf(f, "%u|%.*s|%.*s|%s\n", record->code, static_cast<int>(sizeof record->component),
           record->component, static_cast<int>(sizeof record->link), record->link, message);
   fclose(f);
   return 0;
}
