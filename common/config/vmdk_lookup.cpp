// Finding, reading and removing per-disk configuration files.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/config/cg_text.h"
#include "common/config/conf_lines.h"
#include "common/config/datastore_files.h"
#include "common/config/vmdk_files.h"
#include "common/config/vmdk_stage_marks.h"
#include "common/debug.h"
#include "common/errno_words.h"
#include "common/uuid.h"

namespace {

constexpr size_t ID_LEN = ZU_UUID_STR_LEN - 1;
// "_<vm>_<vmdk>.conf": what follows the side in a per-disk file name.
constexpr size_t TAIL_LEN = ZU_VMDK_FILE_NAME_LEN - 3;
// "_<vmdk>.conf": how a target-side file is matched.
constexpr size_t DISK_TAIL_LEN = 1 + ID_LEN + 5;

bool ends_in_conf(const char *name, size_t len)
{
   return len >= 5 && strcmp(name + len - 5, ".conf") == 0;
}

// An entry of the VM whose identity text is vm: the per-disk names of either
// side (the side letters and the '_' after them are not examined) and the
// older names without a side.
bool names_vm(const char *name, const char *vm)
{
   size_t len = strlen(name);
   if (!ends_in_conf(name, len)) {
      return false;
   }
   if (len == ZU_VMDK_FILE_NAME_LEN) {
      return strncasecmp(name + 4, vm, ID_LEN) == 0;
   }
   if (len == ZU_VMDK_LEGACY_NAME_LEN) {
      return strncasecmp(name, vm, ID_LEN) == 0;
   }
   return false;
}

// The VM identity text that a per-disk file's name carries, lower case; empty
// for any other name.
std::string vm_of_name(const char *name)
{
   const size_t len = strlen(name);
   if (!ends_in_conf(name, len) ||
       (len != ZU_VMDK_FILE_NAME_LEN && len != ZU_VMDK_LEGACY_NAME_LEN)) {
      return std::string();
   }
   std::string vm(name + (len == ZU_VMDK_FILE_NAME_LEN ? 4 : 0), ID_LEN);
   zu_uuid_t uuid;
   if (zu_string_to_uuid(vm.c_str(), &uuid) != 0) {
      return std::string();
   }
   char text[ZU_UUID_STR_LEN];
   zu_uuid_to_string(&uuid, text);
   return text;
}

// Exactly the name a writer stages a per-disk file under: "src_" or "tgt_",
// the VM's and the disk's identities, ".conf_tmp".  The folder's other files
// (task files, the filter's) never match.
bool is_staged_name(const char *name)
{
   return zu_begins_as_vmdk_file_name(name) && strcmp(name + ZU_VMDK_FILE_NAME_LEN, "_tmp") == 0;
}

// The process of a file a filter took away to remove it
// ("<name>_taken_<pid>_<n>", name a per-disk file's); 0 for any other name.
pid_t taker_of(const char *name)
{
   static constexpr char kTaken[] = "_taken_";
   if (!zu_begins_as_vmdk_file_name(name) ||
       strncmp(name + ZU_VMDK_FILE_NAME_LEN, kTaken, sizeof kTaken - 1) != 0) {
      return 0;
   }
   const char *p = name + ZU_VMDK_FILE_NAME_LEN + sizeof kTaken - 1;
   if (*p < '0' || *p > '9') {
      return 0;
   }
   char *end = nullptr;
   errno = 0;
   const long pid = strtol(p, &end, 10);
   if (*end != '_' || errno != 0 || pid <= 0 || pid > INT32_MAX || end[1] == '\0') {
      return 0;
   }
   for (const char *q = end + 1; *q != '\0'; ++q) {
      if (*q < '0' || *q > '9') {
         return 0;
      }
   }
   return static_cast<pid_t>(pid);
}

// A taking whose process is gone: it died between taking and removing, and
// nothing else will.  A live process's taking is its own to finish.
bool is_taken_by_gone_process(const char *name)
{
   const pid_t pid = taker_of(name);
   return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

// Whether the entry is one of the VM's files that a removal of them takes
// (names_vm), or a taking of one: the filter that took it puts back a file
// that is not the one it meant to remove, which would bring back a
// configuration removed meanwhile.  *file receives the name of the file
// (the taking's without its suffix).
bool removes_with_vm(const char *name, const char *vm, std::string *file)
{
   if (names_vm(name, vm)) {
      *file = name;
      return true;
   }
   if (taker_of(name) > 0) {
      *file = std::string(name, ZU_VMDK_FILE_NAME_LEN);
      return names_vm(file->c_str(), vm);
   }
   return false;
}

// The CG_ID of the file `name` in the folder dfd; empty when it cannot be
// read or names none.  Never follows a link nor blocks on what is not a
// regular file.
std::string cg_of_file(int dfd, const char *name)
{
   const int fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      return std::string();
   }
   struct stat st;
   FILE *stream = nullptr;
   if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      stream = fdopen(fd, "r");
   }
   if (stream == nullptr) {
      close(fd);
      return std::string();
   }
   const zu_cg_text_ids ids = zu_read_cg_text_ids(stream);
   fclose(stream);
   if (!ids.has_cg) {
      return std::string();
   }
   char text[ZU_UUID_STR_LEN];
   zu_uuid_to_string(&ids.cg, text);
   return text;
}

// Opens the configuration folder for a walk.  Null with errno set when it
// cannot be opened or is refused (ENOENT: it does not exist); dir receives
// its path.
DIR *open_folder(char *dir)
{
   const int dfd = zu_conf_dir_open(dir, ZU_CONF_PATH_MAX);
   if (dfd < 0) {
      return nullptr;
   }
   DIR *d = fdopendir(dfd);
   if (d == nullptr) {
      const int e = errno;
      close(dfd);
      errno = e;
   }
   return d;
}

} // namespace

int zu_list_stored_vmdk_confs(std::vector<zu_stored_vmdk_conf> *out, char *err)
{
   out->clear();
   char dir[ZU_CONF_PATH_MAX];
   DIR *d = open_folder(dir);
   if (d == nullptr) {
      if (errno == ENOENT) {
         return 0;
      }
      const int e = errno;
      ZU_LOG_ERR("failed to open config folder %s, errno %d (%s)", dir, e, zu_errno_words(e).text);
      if (err != nullptr) {
         snprintf(err, ZU_POLICY_ERR_MAX, "failed to open config folder %s, errno %d", dir, e);
      }
      return -1;
   }
   while (struct dirent64 *entry = readdir64(d)) {
      std::string vm = vm_of_name(entry->d_name);
      if (!vm.empty()) {
         out->push_back({std::move(vm), cg_of_file(dirfd(d), entry->d_name)});
      }
   }
   closedir(d);
   return 0;
}

void zu_remove_staged_vmdk_config_files(void)
{
   char dir[ZU_CONF_PATH_MAX];
   DIR *d = open_folder(dir);
   if (d == nullptr) {
      if (errno != ENOENT) {
         ZU_LOG_ERR("failed to open config folder %s, errno %d (%s)", dir, errno, zu_errno_words(errno).text);
      }
      return;
   }
   zu_settle_dead_vmdk_stagings(dirfd(d), dir);
   while (struct dirent64 *entry = readdir64(d)) {
      const char *name = entry->d_name;
      if (!is_staged_name(name) && !is_taken_by_gone_process(name)) {
         continue;
      }
      ZU_LOG_INFO("Removing stale temporary VMDK config file %s/%s", dir, name);
      if (unlinkat(dirfd(d), name, 0) != 0 && errno != ENOENT) {
         ZU_LOG_ERR("failed to remove temporary VMDK config file %s/%s, errno %d (%s)", dir, name, errno,
                    zu_errno_words(errno).text);
      }
   }
   closedir(d);
}

std::atomic<void (*)(const char *name)> zu_vmdk_removal_hook{nullptr};

int zu_remove_vmdk_config_files(const char *vm, char *err)
{
   return zu_remove_vmdk_config_files_except(vm, {}, err);
}

int zu_remove_vmdk_config_files_except(const char *vm, const std::vector<std::string> &keep,
                                       char *err)
{
   if (vm == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   // A management request may name the VM in upper case or between braces;
   // the files carry the lower-case text.
   char canonical[ZU_UUID_STR_LEN];
   zu_uuid_t uuid;
   if (zu_string_to_uuid(vm, &uuid) == 0) {
      zu_uuid_to_string(&uuid, canonical);
      vm = canonical;
   }

   char dir[ZU_CONF_PATH_MAX];
   int dfd = zu_conf_dir_open(dir, sizeof dir);
   if (dfd < 0) {
      if (errno == ENOENT) {
         return 0;
      }
      int e = errno;
      ZU_LOG_ERR("failed to open config folder %s, errno %d (%s)", dir, e, zu_errno_words(e).text);
      if (err != nullptr) {
         snprintf(err, ZU_POLICY_ERR_MAX, "failed to open config folder %s, errno %d (%s)", dir, e,
                  zu_errno_words(e).text);
      }
      return -1;
   }
   DIR *d = fdopendir(dfd);
   if (d == nullptr) {
      int e = errno;
      close(dfd);
      ZU_LOG_ERR("failed to open config folder %s, errno %d (%s)", dir, e, zu_errno_words(e).text);
      if (err != nullptr) {
         snprintf(err, ZU_POLICY_ERR_MAX, "failed to open config folder %s, errno %d (%s)", dir, e,
                  zu_errno_words(e).text);
      }
      return -1;
   }
   int rc = 0;
   // A filter removing one of these files moves it meanwhile: it takes it
   // away, and may link it back and let the taking go.  A walk need not see
   // a name that comes in while it runs, so a move in the middle of a walk
   // can hide the file from it under both names; the take, or the link and
   // the letting go, do that to one walk each at most, and the third walk
   // finds the file where it stays.
   for (int walk = 0; walk < 3 && rc == 0; ++walk) {
      rewinddir(d);
      // The 64-bit walk: on i386 the plain one fails on file systems whose
      // directory offsets or inode numbers do not fit 32 bits.
      while (struct dirent64 *entry = readdir64(d)) {
         const char *name = entry->d_name;
         // A kept file's taking stays with it: its filter removes it or puts
         // it back, and the file written is renamed over the name after this.
         std::string file;
         if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || !removes_with_vm(name, vm, &file) ||
             std::find(keep.begin(), keep.end(), file) != keep.end()) {
            continue;
         }
         char path[ZU_CONF_PATH_MAX + 256];
         snprintf(path, sizeof path, "%s/%s", dir, name);
         if (auto hook = zu_vmdk_removal_hook.load()) {
            hook(name);
         }
         ZU_LOG_INFO("Removing vmdk config file %s", path);
         if (unlinkat(dirfd(d), name, 0) != 0) {
            if (errno == ENOENT) {
               ZU_LOG_INFO("Config file %s doesn't exist", path);
               continue;
            }
            ZU_LOG_ERR("failed to remove config file %s, errno %d (%s)", path, errno,
                       zu_errno_words(errno).text);
            if (err != nullptr) {
               snprintf(err, ZU_POLICY_ERR_MAX, "failed to remove config file %s", path);
            }
            rc = -1;
            break;
         }
      }
   }
   closedir(d);
   return rc;
}

namespace {

// Opens the configuration folder for a lookup.  Null with the errno value in
// *err when it cannot be opened or is refused (logged); dir receives its path.
DIR *open_conf_dir(char *dir, int *err)
{
   int dfd = zu_conf_dir_open(dir, ZU_CONF_PATH_MAX);
   DIR *d = dfd >= 0 ? fdopendir(dfd) : nullptr;
   if (d == nullptr) {
      *err = errno;
      if (dfd >= 0) {
         close(dfd);
      }
      ZU_LOG_ERR("failed to open config folder %s, errno %d (%s)", dir, *err,
                 zu_errno_words(*err).text);
   }
   return d;
}

// The per-disk file of disk vmdk of VM vm in the open folder d (path dir):
// found receives its name.  0 when exactly one file matches and may be read,
// -1 otherwise.
int find_in_conf_dir(DIR *d, const char *dir, const char *vm, const char *vmdk, char *found)
{
   char tail[2 * TAIL_LEN];
   snprintf(tail, sizeof tail, "_%s_%s.conf", vm, vmdk);
   const size_t tail_len = strlen(tail);

   found[0] = '\0';
   int matches = 0;
   while (struct dirent64 *entry = readdir64(d)) {
      const char *name = entry->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
         continue;
      }
      const size_t len = strlen(name);
      ZU_LOG_INFO("d_name_len=%d, conf_file_name_len=%d, d_name=%s, part_config_fname=%s",
                  static_cast<int>(len), ZU_VMDK_FILE_NAME_LEN, name, tail);
      if (len != ZU_VMDK_FILE_NAME_LEN) {
         continue;
      }
      bool match;
      if (name[0] == 't') {
         // A target-side file serves the disk whatever VM the caller names.
         match = tail_len >= DISK_TAIL_LEN &&
                 strncasecmp(name + len - DISK_TAIL_LEN, tail + tail_len - DISK_TAIL_LEN,
                             DISK_TAIL_LEN) == 0;
      } else {
         match = tail_len == TAIL_LEN && strncasecmp(name + 3, tail, TAIL_LEN) == 0;
      }
      if (!match) {
         continue;
      }
      ZU_LOG_INFO("Found conf file: %s", name);
      if (++matches > 1) {
         ZU_LOG_ERR("Found multiple conf files for VMDK %s", vmdk);
         found[0] = '\0';
         return -1;
      }
      memcpy(found, name, len + 1);
   }
   if (matches == 0) {
      ZU_LOG_ERR("Couldn't find conf file for VMDK %s in folder %s", vmdk, dir);
      return -1;
   }
   if (faccessat(dirfd(d), found, R_OK, 0) != 0) {
      ZU_LOG_ERR("conf file %s/%s doesn't have read permission", dir, found);
      found[0] = '\0';
      return -1;
   }
   return 0;
}

} // namespace

int zu_get_vmdk_config_file(const char *vm, const char *vmdk, char *path)
{
   if (path == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   path[0] = '\0';
   if (vm == nullptr || vmdk == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   char dir[ZU_CONF_PATH_MAX];
   int err = 0;
   DIR *d = open_conf_dir(dir, &err);
   if (d == nullptr) {
      return err;
   }
   char found[ZU_VMDK_FILE_NAME_LEN + 1];
   int rc = find_in_conf_dir(d, dir, vm, vmdk, found);
   closedir(d);
   if (rc != 0) {
      return -1;
   }
   int n = snprintf(path, ZU_VMDK_CONF_PATH_MAX, "%s/%s", dir, found);
   if (n < 0 || n >= ZU_VMDK_CONF_PATH_MAX) {
      // The folder path is bounded by the root prefix, so this cannot happen.
      ZU_LOG_ERR_ASSERT();
      path[0] = '\0';
      return -1;
   }
   return 0;
}

int zu_open_vmdk_config_file(const char *vm, const char *vmdk, char *path, int *fd)
{
   if (fd == nullptr || path == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   *fd = -1;
   path[0] = '\0';
   if (vm == nullptr || vmdk == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   char dir[ZU_CONF_PATH_MAX];
   int err = 0;
   DIR *d = open_conf_dir(dir, &err);
   if (d == nullptr) {
      return err;
   }
   char found[ZU_VMDK_FILE_NAME_LEN + 1] = "";
   int rc = find_in_conf_dir(d, dir, vm, vmdk, found);
   if (rc == 0) {
      const int n = snprintf(path, ZU_VMDK_CONF_PATH_MAX, "%s/%s", dir, found);
      if (n < 0 || n >= ZU_VMDK_CONF_PATH_MAX) {
         // The folder path is bounded by the root prefix, so this cannot happen.
         ZU_LOG_ERR_ASSERT();
         path[0] = '\0';
         rc = -1;
      } else {
         *fd = openat(dirfd(d), found, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      }
   }
   const int open_err = errno;
   closedir(d);
   errno = open_err;
   return rc;
}

int zu_populate_vmdk_conf(zu_vmdk_conf *conf, uint8_t *disk_type, const char *vmdk,
                          const char *vm, uint8_t *feature)
{
   if (conf == nullptr || vmdk == nullptr || vm == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   ZU_LOG_INFO("Checking configuration file in /tmp/KJMB for vm_uuid %s, vmdk_uuid %s", vm, vmdk);
   char path[ZU_VMDK_CONF_PATH_MAX];
   int fd = -1;
   int rc = zu_open_vmdk_config_file(vm, vmdk, path, &fd);
   if (rc != 0) {
      ZU_LOG_ERR("failed to find config file. err %d", rc);
      return -1;
   }
   ZU_LOG_INFO("parsing conf file %s", path);
   FILE *stream = fd >= 0 ? fdopen(fd, "r") : nullptr;
   if (stream == nullptr) {
      int e = errno;
      if (fd >= 0) {
         close(fd);
      }
      ZU_LOG_ERR("failed to open conf file %s, errno %d (%s)", path, e, zu_errno_words(e).text);
      return -1;
   }
   memset(conf, 0, sizeof *conf);
   char perr[ZU_CONF_ERR_MAX] = "";
   rc = zu_parse_vmdk_new_conf(stream, conf, vmdk, disk_type, feature, perr);
   if (rc == 0) {
      ZU_LOG_INFO("Successfully read the configuration");
      conf->version = ZU_VMDK_CONF_VERSION;
   } else {
      ZU_LOG_ERR("failed to parse config file %s, ret %d, err %s", path, rc, perr);
   }
   fclose(stream);
   return rc;
}

int zu_populate_vmdk_conf_from_cg_conf(zu_vmdk_conf *conf, uint8_t *disk_type, const char *vmdk,
                                       const char *vm, uint8_t *feature)
{
   (void)conf;
   (void)disk_type;
   (void)feature;
   ZU_LOG_INFO("Searching datatstores for configuration file for vm_uuid %s, vmdk_uuid %s",
               vm != nullptr ? vm : "(null)", vmdk != nullptr ? vmdk : "(null)");
   char path[ZU_HOST_PATH_MAX];
   int rc = zu_get_config_file(vm, vmdk, path, sizeof path);
   ZU_LOG_ERR("failed to find config file. err %d", rc);
   return -1;
}
