/*
 * Looks up and moves CG files in a datastore's folder. find_vmdk counts the VMDK_ID lines of an
 * open configuration file and serves both zu_get_vmdk_index, which logs every line, and
 * zu_is_vmdk_attached_to_vm, which does not; zu_get_vm_uuid_str walks the folder's "<id>.conf"
 * files and asks zu_is_vmdk_attached_to_vm about each. zu_move_cg_files calls move_one for the
 * ".conf" file and then the ".state" file, and each move goes through zu_mv_file, which copies,
 * syncs and only then removes the source. Paths are joined with std::string, so their length has
 * no fixed bound here.
 */
#include "common/config/datastore_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/config/conf_folder.h"
#include "common/config/conf_lines.h"
#include "common/debug.h"
#include "common/errno_words.h"
#include "common/uuid.h"

namespace {

// Moves one of the CG's files (suffix ".conf" or ".state"); what names it in
// the log lines.  -1 only when the destination folder cannot be created.
int move_one(const char *datastore1, const char *datastore2, const char *cg, const char *suffix,
             const char *what)
{
   // For datastore1 "/ds1", cg "abc" and ".conf" this is "/ds1/KJMB/abc.conf".
   const std::string src =
      std::string(datastore1) + "/" + ZU_DATASTORE_DIR_NAME + "/" + cg + suffix;
   ZU_LOG_INFO("%s file in datastore1: %s", what, src.c_str());
   struct stat64 st;
   // stat only tells whether the source is there; a missing one is logged and counts as success.
   if (stat64(src.c_str(), &st) != 0) {
      ZU_LOG_INFO("%s file %s not found, ignored", what, src.c_str());
      return 0;
   }
   const std::string folder = std::string(datastore2) + "/" + ZU_DATASTORE_DIR_NAME;
   // EEXIST is accepted, so the ".state" move reuses the folder that the ".conf" move created.
   if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      ZU_LOG_ERR("failed to create config folder %s, errno %d (%s)", folder.c_str(), errno,
                 zu_errno_words(errno).text);
      return -1;
   }
   zu_mv_file(src.c_str(), (folder + "/" + cg + suffix).c_str());
   return 0;
}

// Walks the VMDK_ID lines of the CG configuration file in stream, from
// position 0: the position of the first that names vmdk, or -1.  Every line
// and value is logged when `chatty`.
int find_vmdk(FILE *stream, const char *vmdk, bool chatty)
{
   char line[ZU_CONF_LINE_MAX];
   // pos counts only VMDK_ID lines: a disk on the third such line gets position 2 whatever lines
   // lie between.
   int pos = 0;
   while (zu_conf_next_line(stream, line)) {
      if (chatty) {
         ZU_LOG_INFO("string %s", line);
      }
      zu_line_split_t split;
      const char *key = zu_line_split_key(&split, line);
      if (key == nullptr || strcmp(key, "VMDK_ID") != 0) {
         continue;
      }
      char value[ZU_CONF_LINE_MAX];
      // A line without a value is compared as empty.
      if (zu_get_param_value(&split, key, value, sizeof value, nullptr) != 0) {
         value[0] = '\0';
      }
      if (chatty) {
         ZU_LOG_INFO("value_str %s vmdk_str %s", value, vmdk);
      }
      // strcasecmp ignores ASCII case.
      if (strcasecmp(value, vmdk) == 0) {
         return pos;
      }
      pos++;
   }
   return -1;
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
   // dst is created or truncated with mode 0600 before src is opened.
   int out = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (out < 0) {
      ZU_LOG_ERR("failed to create file %s, errno %d (%s)", dst, errno, zu_errno_words(errno).text);
      return -1;
   }
   int in = open(src, O_RDONLY | O_CLOEXEC);
   if (in < 0) {
      ZU_LOG_ERR("failed to open file %s, errno %d (%s)", src, errno, zu_errno_words(errno).text);
      close(out);
      return -1;
   }
   char buf[4096];
   int rc = 0;
   for (;;) {
      ssize_t n = read(in, buf, sizeof buf);
      // An interrupted read is retried; 0 is the end of src.
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n == 0) {
         break;
      }
      // A failed read and a short write both end the copy under one message naming dst, with errno
      // from whichever call failed.
      if (n < 0 || zu_conf_write_all(out, buf, static_cast<size_t>(n)) != static_cast<size_t>(n)) {
         ZU_LOG_ERR("failed to write into file %s, errno %d (%s)", dst, errno,
                    zu_errno_words(errno).text);
         rc = -1;
         break;
      }
   }
   close(in);
   // src is removed only after a complete copy, and dst is synced before that, so a failed copy
   // leaves the source where it was.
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
   // The ".state" move is tried only when the ".conf" one returned 0; both return -1 only when the
   // folder cannot be created.
   if (move_one(datastore1, datastore2, cg, ".conf", "conf") != 0 ||
       move_one(datastore1, datastore2, cg, ".state", "state") != 0) {
      return -1;
   }
   return 0;
}

int zu_get_vmdk_index(const char *vmdk, const char *path)
{
   if (vmdk == nullptr || path == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   ZU_LOG_INFO("cg_conf_file %s", path);
   // The "e" mode letter opens with close-on-exec in glibc.
   FILE *stream = fopen(path, "re");
   if (stream == nullptr) {
      ZU_LOG_ERR("could not open CG conf file. errno = %d (%s)", errno, zu_errno_words(errno).text);
      return -1;
   }
   int pos = find_vmdk(stream, vmdk, true);
   fclose(stream);
   return pos;
}

int zu_is_vmdk_attached_to_vm(const char *vmdk, const char *path)
{
   if (vmdk == nullptr || path == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return 0;
   }
   ZU_LOG_INFO("parsing cg conf file %s", path);
   FILE *stream = fopen(path, "re");
   if (stream == nullptr) {
      ZU_LOG_ERR("failed to open cg conf file %s", path);
      return 0;
   }
   int pos = find_vmdk(stream, vmdk, false);
   fclose(stream);
   return pos >= 0 ? 1 : 0;
}

void zu_get_vm_uuid_str(const char *datastore, const char *vmdk, char *name)
{
   // 36, the identity length without the NUL.
   constexpr size_t ID_LEN = ZU_UUID_STR_LEN - 1;
   if (name == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return;
   }
   name[0] = '\0';
   if (datastore == nullptr || vmdk == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return;
   }
   const std::string folder = std::string(datastore) + "/" + ZU_DATASTORE_DIR_NAME;
   DIR *d = opendir(folder.c_str());
   if (d == nullptr) {
      return;
   }
   // The 64-bit walk: the plain one fails on i386 for large directory offsets.
   while (struct dirent64 *entry = readdir64(d)) {
      const char *n = entry->d_name;
      // Only names of exactly 41 characters ending in ".conf" are looked at; the first 36
      // characters are not checked to be an identity.
      if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0 || strlen(n) != ID_LEN + 5 ||
          strcmp(n + ID_LEN, ".conf") != 0) {
         continue;
      }
      // The first match in directory order wins, and readdir64 gives no particular order.
      if (zu_is_vmdk_attached_to_vm(vmdk, (folder + "/" + n).c_str()) == 1) {
         // name must hold ZU_UUID_STR_LEN bytes: 36 characters and the NUL.
         memcpy(name, n, ID_LEN);
         name[ID_LEN] = '\0';
         break;
      }
   }
   closedir(d);
}

int zu_get_datastore(const char *name, const char *current, char *found, size_t size)
{
   (void)name;
   (void)current;
   if (found != nullptr && size > 0) {
      found[0] = '\0';
   }
   return -1;
}
