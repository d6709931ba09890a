// The configuration folder under "/tmp/" that the daemon and the filters share
// (per-disk configuration files and task files), and the file writes into it.
//
// The folder keeps its fixed name in a world-writable place, so whoever
// creates it first owns it.  It is trusted only when it is a real directory
// (not a link) owned by our effective user and writable by nobody else;
// every operation on its files opens the folder once with these checks and
// then works relative to that descriptor, so a folder swapped after the check
// is never followed.
#ifndef ZU_CONFIG_CONF_FOLDER_H
#define ZU_CONFIG_CONF_FOLDER_H

#include <cstddef>
#include <sys/types.h>

#include "common/infra/root.h"

// The folder is "/tmp/" and "KJMB" joined by "%s/%s": its path reads
// "/tmp//KJMB" under the root prefix, and paths built in it keep the double
// slash.
#define ZU_CONF_DIR_BASE "/tmp/"
#define ZU_CONF_DIR_NAME "KJMB"

// Room for the rooted folder path with a file name of up to 116 characters
// (the per-disk files have 82, task files 46).
#define ZU_CONF_PATH_MAX (ZU_ROOT_MAX + 128)

// out := the rooted folder path.  0, or -1 when it does not fit in size bytes
// (out is then empty).
int zu_conf_dir_path(char *out, size_t size);

// Opens the directory `dir` for work inside it and returns its descriptor
// (O_DIRECTORY, close-on-exec), or -1 with errno set:
//   ENOENT         it does not exist (nothing logged: callers decide);
//   ELOOP, ENOTDIR it is a link or not a directory;
//   EPERM          it is owned by another user or writable by group or others;
//   another value  it could not be opened.
// The refusals (ELOOP, ENOTDIR, EPERM) are logged as error lines; a folder
// that is missing or cannot be opened is the caller's to report.
int zu_trusted_dir_open(const char *dir);

// The same for the configuration folder; dir (at least ZU_CONF_PATH_MAX
// bytes, may be null) receives its path.
int zu_conf_dir_open(char *dir, size_t size);

// Creates the configuration folder with mode 0700 when it is missing and
// checks that it can be trusted.  dir (may be null) receives its path and
// *existed (may be null) whether it was already there.  Returns 0, or the
// errno value of the failure (mkdir's, or that of zu_trusted_dir_open).
// mkdir's own failure is not logged: the management handlers word it.
int zu_conf_dir_create(char *dir, size_t size, int *existed);

// The write call behind zu_conf_write_all: write(2), or a stand-in that a test
// installs to play a full device.  Not synchronised: set it only while no
// configuration file is being written.
typedef ssize_t (*zu_conf_write_fn_t)(int fd, const void *buf, size_t len);
extern zu_conf_write_fn_t zu_conf_write_fn;

// The sync call the per-disk file writer makes before it renames its
// temporary file into place: fsync(2), or a stand-in that a test installs to
// play a device that cannot sync.  Not synchronised, as above.
typedef int (*zu_conf_fsync_fn_t)(int fd);
extern zu_conf_fsync_fn_t zu_conf_fsync_fn;

// Writes len bytes of buf to fd, continuing after short writes and EINTR.
// Returns the bytes written: len, or less with errno set by the failing call
// (a call that took nothing without an error gives ENOSPC).
size_t zu_conf_write_all(int fd, const void *buf, size_t len);

#endif
