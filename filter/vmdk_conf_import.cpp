// Importing, removing and renaming a disk's per-disk configuration file.
#include "filter/vmdk_conf_import.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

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
   int fd = -1;
   const int rc = zu_open_vmdk_config_file(vm, vmdk, path, &fd);
   if (rc != 0) {
      ZU_LOG_ERR("handle %p: failed to fetch config file. err %d", h, rc);
      return -1;
   }
   ZU_LOG_INFO("handle %p: parsing conf file %s", h, path);
   struct stat st;
   if (from != nullptr) {
      *from = fstat(fd, &st) == 0 ? zu_conf_file_id{static_cast<uint64_t>(st.st_dev),
                                                     static_cast<uint64_t>(st.st_ino)}
                                  : zu_conf_file_id{0, 0};
   }
   FILE *stream = fd >= 0 ? fdopen(fd, "r") : nullptr;
   if (stream == nullptr) {
      if (fd >= 0) {
         close(fd);
      }
      ZU_LOG_ERR("handle %p: failed to open conf file %s", h, path);
      return -1;
   }
   const int8_t old_type = *disk_type;
   const uint8_t old_flags = *feature_flags;
   conf->version = ZU_VMDK_CONF_VERSION;
   char err[ZU_CONF_ERR_MAX] = "";
   uint8_t type = static_cast<uint8_t>(*disk_type);
   const int prc = zu_parse_vmdk_new_conf(stream, conf, vmdk, &type, feature_flags, err);
   fclose(stream);
   if (prc != 0) {
      ZU_LOG_ERR("handle %p: failed to parse config file %s, ret %d, err %s\n", h, path, prc, err);
      memset(conf, 0, sizeof *conf);
      *disk_type = old_type;
      *feature_flags = old_flags;
      return -1;
   }
   *disk_type = static_cast<int8_t>(type);
   return 0;
}

void zu_remove_vmdk_conf_file(VMIOF_DiskHandle disk, const char *path, const zu_conf_file_id *only)
{
   if (path == nullptr || path[0] == '\0') {
      return;
   }
   struct stat st;
   if (only != nullptr &&
       (lstat(path, &st) != 0 || static_cast<uint64_t>(st.st_dev) != only->dev ||
        static_cast<uint64_t>(st.st_ino) != only->ino)) {
      ZU_LOG_INFO("handle %p: conf file %s is not the one imported any more, leaving it",
                  static_cast<void *>(disk), path);
      return;
   }
   ZU_LOG_INFO("handle %p: removing conf file %s", static_cast<void *>(disk), path);
   const int ret = unlink(path);
   if (ret != 0) {
      ZU_LOG_ERR("handle %p: failed to remove config file %s, ret %d, errno %d (%s)",
                 static_cast<void *>(disk), path, ret, errno, zu_errno_words(errno).text);
   }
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
