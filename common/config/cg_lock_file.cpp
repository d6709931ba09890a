// The per-CG lock file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/config/cg_state_file.h"
#include "common/debug.h"
#include "common/errno_words.h"

namespace {

// Locking and unlocking each make this many tries before giving up, and each failed try is logged
// with its count (0..4).
constexpr int LOCK_TRIES = 5;

// The rooted lock file path of the CG named name into out; false when it
// does not fit.
bool lock_path(const char *name, char *out, size_t size)
{
   char fixed[ZU_HOST_PATH_MAX];
   // snprintf returns the length the full text would need, so a result equal to or larger than the
   // buffer means the name was cut; that counts as not fitting, like a failed zu_host_path.
   int n = snprintf(fixed, sizeof fixed, ZU_CG_LOCK_FILE, name);
   return n >= 0 && static_cast<size_t>(n) < sizeof fixed && zu_host_path(out, size, fixed) == 0;
}

int whole_file_lock(int fd, short type, int cmd)
{
   struct flock fl;
   memset(&fl, 0, sizeof fl);
   fl.l_type = type;
   fl.l_whence = SEEK_SET;
   fl.l_start = 0;
   // Type F_WRLCK or F_UNLCK over the whole file; with F_SETLKW the call waits for a conflicting
   // lock to go, while with F_SETLK it returns at once.
   fl.l_len = 0;  // to the end, however the file grows
   return fcntl(fd, cmd, &fl);
}

} // namespace

// Returns the descriptor that holds the write lock, for a later zu_unlock_cg_config. It returns -1
// for a null name, a path that does not fit, a failed open, or five failed lock tries.
int zu_lock_cg_config(const char *name)
{
   if (name == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   char path[ZU_HOST_PATH_MAX];
   if (!lock_path(name, path, sizeof path)) {
      // lock_path sets no errno, so the overlong name is reported as ENAMETOOLONG.
      ZU_LOG_ERR("unable to create/open lock file %s, errno %d (%s)", name, ENAMETOOLONG,
                 strerror(ENAMETOOLONG));
      return -1;
   }
   ZU_LOG_INFO("lock file: %s", path);
   int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
   if (fd < 0) {
      int e = errno;
      ZU_LOG_ERR("unable to create/open lock file %s, errno %d (%s)", path, e, strerror(e));
      return -1;
   }
   for (int i = 0; i < LOCK_TRIES; i++) {
      if (whole_file_lock(fd, F_WRLCK, F_SETLKW) == 0) {
         return fd;
      }
      ZU_LOG_WARN("unable to acquire file lock, errno %d (%s), retry count %d", errno,
                  zu_errno_words(errno).text, i);
   }
   // Each try failed, so the descriptor is not handed out.
   close(fd);
   return -1;
}

int zu_unlock_cg_config(const char *name, int fd)
{
   // A negative descriptor means no lock was taken, so there is nothing to release.
   if (fd < 0) {
      return 0;
   }
   char path[ZU_HOST_PATH_MAX];
   // The name serves only the log line; without it the path logged is empty.
   if (name == nullptr || !lock_path(name, path, sizeof path)) {
      path[0] = '\0';
   }
   ZU_LOG_INFO("unlock file: %s, lockfd %d", path, fd);
   int rc = -1;
   for (int i = 0; i < LOCK_TRIES; i++) {
      if (whole_file_lock(fd, F_UNLCK, F_SETLK) == 0) {
         rc = 0;
         break;
      }
      ZU_LOG_ERR("failed to unlock file, fd %d, errno %d (%s), retry count %d", fd, errno,
                 zu_errno_words(errno).text, i);
   }
   // The descriptor is closed whatever the unlock result. Closing it also drops any fcntl lock
   // this process holds on the file.
   close(fd);
   return rc;
}
