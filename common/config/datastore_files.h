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

#endif
