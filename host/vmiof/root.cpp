// The standard host folders under the root prefix.  The rule is the system's
// own (ZU_ROOT, unset or empty meaning "/"), repeated here because the
// framework does not link the system's common library.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/vmiof.h"
#include "host/vmiof_host.h"

namespace {

int make_dirs(const std::string &path, mode_t mode)
{
   for (size_t i = 1; i <= path.size(); i++) {
      if (i != path.size() && path[i] != '/') {
         continue;
      }
      const std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), i == path.size() ? mode : 0755) != 0 && errno != EEXIST) {
         return errno;
      }
   }
   struct stat st;
   if (stat(path.c_str(), &st) != 0) {
      return errno;
   }
   return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

} // namespace

extern "C" VMIOF_Status vmiofHostRootPrepare(const char *root)
{
   if (root == nullptr) {
      root = getenv("ZU_ROOT");
   }
   std::string base = root != nullptr ? root : "";
   while (!base.empty() && base.back() == '/') {
      base.pop_back();
   }
   struct Dir {
      const char *fixed;
      mode_t mode;
   };
   // /tmp is shared by every user on a real host: sticky, as there.
   const Dir dirs[] = {{"/var/run", 0755},   {"/etc", 0755},       {"/tmp", 01777},
                       {"/scratch/log", 0755}, {"/etc/vmware/ssl", 0755}};
   for (const Dir &d : dirs) {
      const std::string path = base + d.fixed;
      struct stat st;
      const bool existed = stat(path.c_str(), &st) == 0;
      if (int err = make_dirs(path, d.mode); err != 0) {
         VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: cannot create %s: %s\n", path.c_str(), strerror(err));
         return err;
      }
      // mkdir's mode is cut by the umask; set a folder we made to its mode.
      if (!existed && chmod(path.c_str(), d.mode) != 0) {
         return errno;
      }
   }
   return VMIOF_SUCCESS;
}
