// Import of a disk's per-disk configuration file (common/config/vmdk_files.h)
// into its sidecar header when the sidecars are created.
//
// The file is looked up and opened only through the configuration folder's
// trust check (a real directory owned by us and writable by nobody else, the
// file opened without following a link): another local user must not be able
// to choose the gateway that receives the disk's writes.
#ifndef ZU_FILTER_VMDK_CONF_IMPORT_H
#define ZU_FILTER_VMDK_CONF_IMPORT_H

#include <atomic>
#include <cstdint>

#include "common/config/vmdk_conf.h"
#include "common/config/vmdk_files.h"
#include "host/vmiof.h"

// Room for the path of an imported file.
#define ZU_IMPORT_PATH_MAX ZU_VMDK_CONF_PATH_MAX

// The file imported, held open from the import until its removal: an inode
// is not given to another file while it is open, so a file a request puts
// under the name meanwhile (after a del_cg removed this one) never has its
// identity.  Closed when it goes; moved, never copied.
class zu_conf_file_id {
public:
   zu_conf_file_id() = default;
   ~zu_conf_file_id() { release(); }
   zu_conf_file_id(zu_conf_file_id &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
   zu_conf_file_id &operator=(zu_conf_file_id &&other) noexcept
   {
      if (this != &other) {
         release();
         fd_ = other.fd_;
         other.fd_ = -1;
      }
      return *this;
   }
   zu_conf_file_id(const zu_conf_file_id &) = delete;
   zu_conf_file_id &operator=(const zu_conf_file_id &) = delete;

   // Holds fd (-1: nothing), closing what it held.
   void hold(int fd)
   {
      release();
      fd_ = fd;
   }
   int fd() const { return fd_; }
   // Closes the file held.
   void release();

private:
   int fd_ = -1;
};

// Import the file of the pair (vm_uuid, disk_uuid), both 16 raw bytes as the
// host gives them, into conf (version 1), *disk_type and *feature_flags, the
// unit being the one whose VMDK_ID is the disk's uuid.  path
// (ZU_IMPORT_PATH_MAX bytes) receives the file's path once it is found.  0, or
// -1 when the file cannot be found, opened or parsed; after a parse error conf
// is all zero and *disk_type and *feature_flags are as they were.
// The file imported is held in *from when it is given (nothing after -1).
int zu_fill_vmdk_conf(VMIOF_DiskHandle disk, zu_vmdk_conf *conf, const uint8_t *vm_uuid,
                      const uint8_t *disk_uuid, char *path, int8_t *disk_type, uint8_t *feature_flags,
                      zu_conf_file_id *from = nullptr);

// Remove an imported file (nothing for an empty path); a failure is logged.
// The path is removed only while it still names the file `only` holds: a
// management request may have put a new configuration in its place since
// the import, and that one is left for its disk.
void zu_remove_vmdk_conf_file(VMIOF_DiskHandle disk, const char *path, const zu_conf_file_id &only);

// Remove the file a daemon read the configuration it sent from (nothing for
// an empty path): the path is removed only while the file it names holds
// that configuration of disk `vmdk` (its text), with that disk type and
// FEATURE_SUPPORT byte; a file a request put in its place since then with
// another configuration is left for the disk.
void zu_remove_vmdk_conf_file_holding(VMIOF_DiskHandle disk, const char *path, const char *vmdk,
                                      const zu_vmdk_conf &conf, int8_t disk_type, uint8_t feature);

// Tests only: called by both removals with the path, once the file under
// the path has passed its check and before it is taken away, then once the
// file taken has been checked and before it is removed or put back, so that
// a test can rename a new file over the path there as a request does.  Null
// in production.
extern std::atomic<void (*)(const char *path)> zu_conf_removal_hook;

// Rename a configuration file to its name with ".last" appended (nothing for
// an empty path); a failure is logged.
void zu_rename_vmdk_conf_file(VMIOF_DiskHandle disk, const char *path);

#endif
