// Importing, removing and renaming a disk's per-disk configuration file.
#include "filter/vmdk_conf_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/config/cg_text.h"
#include "common/debug.h"
#include "common/errno_words.h"
#include "common/uuid.h"

int zu_fill_vmdk_conf(VMIOF_DiskHandle disk, zu_vmdk_conf *conf, const uint8_t *vm_uuid,
                      const uint8_t *disk_uuid, char *path, int8_t *disk_type, uint8_t *feature_flags,
                      zu_conf_file_id *from)
{
   void *h = static_cast<void *>(disk);
   char vm[ZU_UUID_STR_LEN];
   char vmdk[ZU_UUID_STR_LEN];
   zu_byte_uuid_to_string(vm_uuid, vm);
   zu_byte_uuid_to_string(disk_uuid, vmdk);
   if (from != nullptr) {
      from->release();
   }
   int fd = -1;
   const int rc = zu_open_vmdk_config_file(vm, vmdk, path, &fd);
   if (rc != 0) {
      ZU_LOG_ERR("handle %p: failed to fetch config file. err %d", h, rc);
      return -1;
   }
   ZU_LOG_INFO("handle %p: parsing conf file %s", h, path);
   FILE *stream = fd >= 0 ? fdopen(fd, "r") : nullptr;
   if (stream == nullptr) {
      if (fd >= 0) {
         close(fd);
      }
      ZU_LOG_ERR("handle %p: failed to open conf file %s", h, path);
      return -1;
   }
   if (from != nullptr) {
      // Without it the file is never taken for the one imported, and stays.
      const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (held < 0) {
         ZU_LOG_ERR("handle %p: failed to hold conf file %s, errno %d (%s)", h, path, errno,
                    zu_errno_words(errno).text);
      }
      from->hold(held);
   }
   const int8_t old_type = *disk_type;
   const uint8_t old_flags = *feature_flags;
   conf->version = ZU_VMDK_CONF_VERSION;
   char err[ZU_CONF_ERR_MAX] = "";
   uint8_t type = static_cast<uint8_t>(*disk_type);
   const int prc = zu_parse_vmdk_new_conf(stream, conf, vmdk, &type, feature_flags, err);
   fclose(stream);
   if (prc != 0) {
      if (from != nullptr) {
         from->release();
      }
      ZU_LOG_ERR("handle %p: failed to parse config file %s, ret %d, err %s\n", h, path, prc, err);
      memset(conf, 0, sizeof *conf);
      *disk_type = old_type;
      *feature_flags = old_flags;
      return -1;
   }
   *disk_type = static_cast<int8_t>(type);
   return 0;
}

void zu_conf_file_id::release()
{
   if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
   }
}

std::atomic<void (*)(const char *path)> zu_conf_removal_hook{nullptr};

namespace {

// Names of this process's takings, one per removal.
std::atomic<unsigned> g_taken_serial{0};

// A request that removes the VM's files (del_cg, or an add_cg's commit
// without the disk) removes the file taken too, which the filter then
// finds gone.
void deleted_meanwhile(void *h, const char *path)
{
   ZU_LOG_INFO("handle %p: conf file %s was deleted meanwhile", h, path);
}

// Puts a file taken by mistake back under path, unless a newer file took
// its place meanwhile (the one taken, older than that one, then goes) or a
// request removed it meanwhile.
void put_back(void *h, const char *taken, const char *path)
{
   if (link(taken, path) == 0 || errno == EEXIST) {
      unlink(taken);
      return;
   }
   // A folder without hard links: a rename may replace a file renamed in
   // just now, the best that is left.
   if (errno != ENOENT && rename(taken, path) == 0) {
      return;
   }
   if (errno == ENOENT) {
      deleted_meanwhile(h, path);
   } else {
      ZU_LOG_ERR("handle %p: failed to put config file %s back from %s, errno %d (%s)", h, path, taken, errno,
                 zu_errno_words(errno).text);
   }
}

void hook_point(const char *path)
{
   if (auto hook = zu_conf_removal_hook.load()) {
      hook(path);
   }
}

// Remove the file at path only when `is_it` (given the name it is checked
// under) accepts it.  A management request replaces the file by renaming a
// new one over its name at any moment, so a check of the name followed by a
// removal of the name may remove that new file.  The file is taken away
// first, by a rename to a name of this call's own in the same folder: what
// is checked and removed is then one file, and a new one renamed in
// meanwhile stays under the name.  A file taken that is not the one is put
// back, unless a request that removes the VM's files (which takes the
// takings too) removed it meanwhile; a file plainly not the one is not
// taken at all.
template <typename Check>
void remove_if(VMIOF_DiskHandle disk, const char *path, Check is_it)
{
   void *h = static_cast<void *>(disk);
   if (!is_it(path)) {
      ZU_LOG_INFO("handle %p: conf file %s is not the one imported any more, leaving it", h, path);
      return;
   }
   hook_point(path);
   char taken[ZU_IMPORT_PATH_MAX + 32];
   const int n = snprintf(taken, sizeof taken, "%s_taken_%ld_%u", path, static_cast<long>(getpid()),
                          g_taken_serial.fetch_add(1));
   if (n < 0 || static_cast<size_t>(n) >= sizeof taken) {
      ZU_LOG_ERR("handle %p: failed to remove config file %s, ret %d, errno %d (%s)", h, path, -1, ENAMETOOLONG,
                 zu_errno_words(ENAMETOOLONG).text);
      return;
   }
   if (rename(path, taken) != 0) {
      if (errno == ENOENT) {
         ZU_LOG_INFO("handle %p: conf file %s is gone already", h, path);
      } else {
         ZU_LOG_ERR("handle %p: failed to remove config file %s, ret %d, errno %d (%s)", h, path, -1, errno,
                    zu_errno_words(errno).text);
      }
      return;
   }
   const bool it = is_it(taken);
   hook_point(path);
   if (!it) {
      ZU_LOG_INFO("handle %p: conf file %s is not the one imported any more, leaving it", h, path);
      put_back(h, taken, path);
      return;
   }
   ZU_LOG_INFO("handle %p: removing conf file %s", h, path);
   const int ret = unlink(taken);
   if (ret != 0 && errno == ENOENT) {
      deleted_meanwhile(h, path);
   } else if (ret != 0) {
      ZU_LOG_ERR("handle %p: failed to remove config file %s, ret %d, errno %d (%s)", h, path, ret, errno,
                 zu_errno_words(errno).text);
   }
}

} // namespace

void zu_remove_vmdk_conf_file(VMIOF_DiskHandle disk, const char *path, const zu_conf_file_id &only)
{
   if (path == nullptr || path[0] == '\0') {
      return;
   }
   remove_if(disk, path, [&only](const char *name) {
      struct stat held;
      struct stat st;
      return only.fd() >= 0 && fstat(only.fd(), &held) == 0 && lstat(name, &st) == 0 &&
             st.st_dev == held.st_dev && st.st_ino == held.st_ino;
   });
}

void zu_remove_vmdk_conf_file_holding(VMIOF_DiskHandle disk, const char *path, const char *vmdk,
                                      const zu_vmdk_conf &conf, int8_t disk_type, uint8_t feature)
{
   if (path == nullptr || path[0] == '\0') {
      return;
   }
   remove_if(disk, path, [&](const char *name) {
      // Read as the daemon reads it for the configuration it sends.  A FIFO
      // under the name would hold the handshake, conn_mutex taken, until
      // something wrote to it: only a regular file is read, and the open
      // does not wait.
      const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat st;
      FILE *stream = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
      if (stream == nullptr) {
         if (fd >= 0) {
            close(fd);
         }
         return false;
      }
      zu_vmdk_conf held;
      memset(&held, 0, sizeof held);
      uint8_t held_type = ZU_DISK_TYPE_UNKNOWN;
      uint8_t held_feature = 0;
      char err[ZU_CONF_ERR_MAX] = "";
      const int rc = zu_parse_vmdk_new_conf(stream, &held, vmdk, &held_type, &held_feature, err);
      fclose(stream);
      if (rc != 0) {
         return false;
      }
      held.version = ZU_VMDK_CONF_VERSION;
      zu_vmdk_conf_end_texts(&held);
      return memcmp(&held, &conf, sizeof held) == 0 && static_cast<int8_t>(held_type) == disk_type &&
             held_feature == feature;
   });
}

void zu_rename_vmdk_conf_file(VMIOF_DiskHandle disk, const char *path)
{
   if (path == nullptr || path[0] == '\0') {
      return;
   }
   // A name that would not fit whole is not renamed rather than cut.
   char last[ZU_IMPORT_PATH_MAX + 8];
   const int n = snprintf(last, sizeof last, "%s.last", path);
   if (n < 0 || static_cast<size_t>(n) >= sizeof last) {
      ZU_LOG_ERR("handle %p: failed to rename config file %s, ret %d, errno %d (%s)",
                 static_cast<void *>(disk), path, -1, ENAMETOOLONG,
                 zu_errno_words(ENAMETOOLONG).text);
      return;
   }
   ZU_LOG_INFO("handle %p: renaming conf file %s to %s", static_cast<void *>(disk), path, last);
   const int ret = rename(path, last);
   if (ret != 0) {
      ZU_LOG_ERR("handle %p: failed to rename config file %s, ret %d, errno %d (%s)",
                 static_cast<void *>(disk), path, ret, errno, zu_errno_words(errno).text);
   }
}
