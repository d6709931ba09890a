// Whether a listener answers on an AF_UNIX socket file, asked without
// waiting: header-only, as host programs that do not link the common library
// ask it too.
#ifndef ZU_COMMON_NETWORK_UNIX_PROBE_H
#define ZU_COMMON_NETWORK_UNIX_PROBE_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

// 0 when a listener answers at addr, else the errno of the attempt:
// ECONNREFUSED for a socket file nobody listens on.  Non-blocking, so a live
// listener with a full backlog answers (EAGAIN) rather than holding the
// caller.
inline int zu_unix_probe(const struct sockaddr_un &addr)
{
   const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return errno;
   }
   const int rc = connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr);
   const int err = rc == 0 ? 0 : errno;
   close(fd);
   return err == EAGAIN || err == EINPROGRESS ? 0 : err;
}

#endif
