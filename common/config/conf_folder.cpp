/*
 * Builds the rooted path of the configuration folder, opens or creates that folder under ownership
 * and mode checks, and writes whole buffers into its files. zu_conf_dir_open and
 * zu_conf_dir_create both get the path from zu_conf_dir_path and hand it to zu_trusted_dir_open,
 * which returns a descriptor only for a real directory owned by the effective user with no group
 * or other write bit. zu_conf_write_all sends its writes through the process-wide hook
 * zu_conf_write_fn, which, like zu_conf_fsync_fn, starts out as the plain system call and is
 * shared by every writer.
 */
#include "common/config/conf_folder.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/debug.h"
#include "common/errno_words.h"

zu_conf_write_fn_t zu_conf_write_fn = ::write;
zu_conf_fsync_fn_t zu_conf_fsync_fn = ::fsync;

int zu_conf_dir_path(char *out, size_t size)
{
   char base[ZU_CONF_PATH_MAX];
   // zu_host_path puts ZU_CONF_DIR_BASE under the root prefix; when it fails, out is emptied so a
   // caller that ignores the result still gets a terminated string.
   if (zu_host_path(base, sizeof base, ZU_CONF_DIR_BASE) != 0) {
      if (size > 0) {
         out[0] = '\0';
      }
      return -1;
   }
   // snprintf returns the length it would have written, so n >= size means the path was cut: with
   // size 10 and a 12-character path, n is 12 and the result is -1.
   int n = snprintf(out, size, "%s/%s", base, ZU_CONF_DIR_NAME);
   if (n < 0 || static_cast<size_t>(n) >= size) {
      if (size > 0) {
         out[0] = '\0';
      }
      return -1;
   }
   return 0;
}

int zu_trusted_dir_open(const char *dir)
{
   // O_NOFOLLOW makes a link in the last component fail with ELOOP, and O_DIRECTORY makes anything
   // but a directory fail with ENOTDIR; these are the two codes logged below.
   int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) {
      // errno is saved because the logging call may change it, and callers read it after -1.
      int e = errno;
      if (e == ELOOP || e == ENOTDIR) {
         ZU_LOG_ERR("config folder %s is a link or not a directory, refusing it", dir);
      }
      errno = e;
      return -1;
   }
   // The 64-bit call: on i386 the plain one fails for large inode numbers.
   struct stat64 st;
   if (fstat64(fd, &st) != 0) {
      int e = errno;
      ZU_LOG_ERR("failed to stat config folder %s, errno %d (%s)", dir, e, zu_errno_words(e).text);
      close(fd);
      errno = e;
      return -1;
   }
   // Another user who can write here could plant a configuration whose
   // gateway receives the guest's data.
   if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      ZU_LOG_ERR("config folder %s is not trusted: owner %u, mode %o, refusing it", dir,
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
      close(fd);
      errno = EPERM;
      return -1;
   }
   return fd;
}

int zu_conf_dir_open(char *dir, size_t size)
{
   char path[ZU_CONF_PATH_MAX];
   if (zu_conf_dir_path(path, sizeof path) != 0) {
      errno = ENAMETOOLONG;
      return -1;
   }
   // The path is copied out before the open, so the caller has it for its own message even when
   // the open fails.
   if (dir != nullptr && snprintf(dir, size, "%s", path) >= static_cast<int>(size)) {
      errno = ENAMETOOLONG;
      return -1;
   }
   return zu_trusted_dir_open(path);
}

int zu_conf_dir_create(char *dir, size_t size, int *existed)
{
   char path[ZU_CONF_PATH_MAX];
   if (existed != nullptr) {
      *existed = 0;
   }
   if (zu_conf_dir_path(path, sizeof path) != 0 ||
       (dir != nullptr && snprintf(dir, size, "%s", path) >= static_cast<int>(size))) {
      return ENAMETOOLONG;
   }
   // mkdir's mode is further narrowed by the umask. EEXIST is not a failure: the existing folder
   // still goes through the owner and mode checks below, so one made earlier by another user fails
   // with EPERM.
   if (mkdir(path, 0700) != 0) {
      if (errno != EEXIST) {
         return errno;
      }
      if (existed != nullptr) {
         *existed = 1;
      }
   }
   int fd = zu_trusted_dir_open(path);
   if (fd < 0) {
      // zu_trusted_dir_open leaves its reason in errno; that value becomes the result.
      return errno;
   }
   // The descriptor was only needed for the checks.
   close(fd);
   return 0;
}

size_t zu_conf_write_all(int fd, const void *buf, size_t len)
{
   const char *p = static_cast<const char *>(buf);
   size_t done = 0;
   while (done < len) {
      // Each call writes the rest from p + done: with len 100 and a first call taking 60, the
      // second is asked for the remaining 40 from offset 60.
      ssize_t n = zu_conf_write_fn(fd, p + done, len - done);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         break;
      }
      // A call that wrote nothing without an error would make the loop spin, so it ends the loop
      // with ENOSPC.
      if (n == 0) {
         errno = ENOSPC;
         break;
      }
      done += static_cast<size_t>(n);
   }
   return done;
}
