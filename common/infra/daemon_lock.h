// The daemon's root lock: one daemon at a time serves a root.
//
// A daemon takes it first thing at its start and gives it up only at the
// end of its stop, once the requests it took have ended; a daemon that dies
// loses it with its process.  So while a daemon may still write under the
// root (stage a request's per-disk files, say), no other daemon starts there,
// and a daemon that holds it may treat what a writer left behind as a dead
// daemon's.  The sockets cannot give that: a stopping daemon closes them
// before its last requests end, and a socket file nobody listens on is taken
// for a dead daemon's.
//
// Header-only, as host programs that do not link the common library ask it
// too.
#ifndef ZU_INFRA_DAEMON_LOCK_H
#define ZU_INFRA_DAEMON_LOCK_H

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

// Rooted under the system root (common/infra/root.h), beside the daemon's
// sockets.  The file stays in place: removing it would let a second daemon
// lock a new file of the same name while the first holds the old one.
#define ZU_DAEMON_LOCK_PATH "/var/run/qorinsock.lock"

// Opens the lock file at path (made owner-only when absent; a link is not
// followed) and takes its lock without waiting.  The descriptor, which holds
// the lock until zu_daemon_lock_release; or -1 with errno: EWOULDBLOCK while
// another open of the file holds it, in another process or in this one (the
// lock belongs to the open, so each take opens the file anew).
inline int zu_daemon_lock_take(const char *path)
{
   const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
   if (fd < 0) {
      return -1;
   }
   if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return -1;
   }
   return fd;
}

// Gives the lock of a zu_daemon_lock_take up and closes fd.  Unlocked
// before the close: a child forked meanwhile shares the open until it execs,
// and would keep the lock that long.
inline void zu_daemon_lock_release(int fd)
{
   if (fd >= 0) {
      (void)flock(fd, LOCK_UN);
      close(fd);
   }
}

#endif
