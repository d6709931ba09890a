// CG files kept in a datastore's "KJMB" folder: the CG configuration file
// "<datastore>/KJMB/<cg>.conf" and the CG state file "<cg>.state"
// (common/config/cg_state_file.h).
//
// The system keeps a CG's configuration in the per-disk files and takes the
// replication state from the gateway, so nothing writes these files; the
// searches over the host's datastores therefore find nothing.  Datastore
// paths are the caller's (never under the root prefix).
#ifndef ZU_CONFIG_DATASTORE_FILES_H
#define ZU_CONFIG_DATASTORE_FILES_H

#include <cstddef>

// The folder inside a datastore.
#define ZU_DATASTORE_DIR_NAME "KJMB"

// A CG configuration file of the VM vm (listing disk vmdk, which may be null)
// in the host's datastores.  path (size bytes, may be null) is emptied; none
// is ever found, so the result is always -1.
int zu_get_config_file(const char *vm, const char *vmdk, char *path, size_t size);

// Moves a file by copying: dst is created or truncated (mode 0600), src is
// copied in 4096-byte pieces, dst synced and src removed.  0 or -1.
int zu_mv_file(const char *src, const char *dst);

// Moves the CG's configuration and state files from datastore1's folder to
// datastore2's (created with mode 0700 when missing).  A missing file is
// skipped; the moves' own results are not examined.  0, or -1 when the
// folder cannot be created.
int zu_move_cg_files(const char *datastore1, const char *datastore2, const char *cg);

// The position, from 0, of disk vmdk among the VMDK_ID lines of the CG
// configuration file at path (compared ignoring case); -1 when absent or the
// file cannot be read.
int zu_get_vmdk_index(const char *vmdk, const char *path);

// 1 when a VMDK_ID line of the CG configuration file at path names disk vmdk
// (ignoring case), 0 otherwise (also when the file cannot be read).
int zu_is_vmdk_attached_to_vm(const char *vmdk, const char *path);

// name (ZU_UUID_STR_LEN bytes) := the 36-character name of the first CG
// configuration file "<name>.conf" in datastore's folder that lists disk
// vmdk; empty when none does or the folder cannot be read.
void zu_get_vm_uuid_str(const char *datastore, const char *vmdk, char *name);

// Another datastore of the host whose folder holds the CG named name (current
// excluded).  found (size bytes, may be null) is emptied; none is ever found,
// so the result is always -1.
int zu_get_datastore(const char *name, const char *current, char *found, size_t size);

#endif
