#include "common/config/datastore_files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/config/conf_folder.h"
#include "common/debug.h"

namespace {

// Moves one of the CG's files (suffix ".conf" or ".state"); what names it in
// the log lines.  -1 only when the destination folder cannot be created.
int move_one(const char *datastore1, const char *datastore2, const char *cg, const char *suffix,
             const char *what)
{
   const std::string src =
      std::string(datastore1) + "/" + ZU_DATASTORE_DIR_NAME + "/" + cg + suffix;
   ZU_LOG_INFO("%s file in datastore1: %s", what, src.c_str());
   struct stat64 st;
   if (stat64(src.c_str(), &st) != 0) {
      ZU_LOG_INFO("%s file %s not found, ignored", what, src.c_str());
      return 0;
   }
   const std::string folder = std::string(datastore2) + "/" + ZU_DATASTORE_DIR_NAME;
   if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      ZU_LOG_ERR("failed to create config folder %s, errno %d", folder.c_str(), errno);
      return -1;
   }
   zu_mv_file(src.c_str(), (folder + "/" + cg + suffix).c_str());
   return 0;
}

} // namespace

int zu_get_config_file(const char *vm, const char *vmdk, char *path, size_t size)
{
   (void)vm;
   (void)vmdk;
   if (path != nullptr && size > 0) {
      path[0] = '\0';
   }
   return -1;
}

int zu_mv_file(const char *src, const char *dst)
{
   int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (out < 0) {
      ZU_LOG_ERR("failed to create file %s, errno %d", dst, errno);
      return -1;
   }
   int in = open(src, O_RDONLY | O_CLOEXEC);
   if (in < 0) {
      ZU_LOG_ERR("failed to open file %s, errno %d", src, errno);
      close(out);
      return -1;
   }
   char buf[4096];
   int rc = 0;
   for (;;) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n == 0) {
         break;
      }
      if (n < 0 || zu_conf_write_all(out, buf, static_cast<size_t>(n)) != static_cast<size_t>(n)) {
         ZU_LOG_ERR("failed to write into file %s, errno %d", dst, errno);
         rc = -1;
         break;
      }
   }
   close(in);
   if (rc == 0) {
      fsync(out);
      unlink(src);
   }
   close(out);
   return rc;
}

int zu_move_cg_files(const char *datastore1, const char *datastore2, const char *cg)
{
   if (datastore1 == nullptr || datastore2 == nullptr || cg == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   ZU_LOG_INFO("datastore1: %s, datastore2: %s", datastore1, datastore2);
   if (move_one(datastore1, datastore2, cg, ".conf", "conf") != 0 ||
       move_one(datastore1, datastore2, cg, ".state", "state") != 0) {
      return -1;
   }
   return 0;
}
