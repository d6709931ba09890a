// A connected AF_UNIX socket pair for transfer tests, closed when destroyed.
#ifndef ZU_TEST_SOCKET_PAIR_H
#define ZU_TEST_SOCKET_PAIR_H

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace zutest {

struct SocketPair {
   int a = -1;  // the side under test
   int b = -1;  // the peer

   // type SOCK_STREAM, or SOCK_SEQPACKET to see where each write ends.  A small
   // send buffer makes "the socket is full" quick to reach.
   explicit SocketPair(int type = SOCK_STREAM, bool nonblocking = true, int sndbuf = 0)
   {
      int fds[2];
      if (socketpair(AF_UNIX, type, 0, fds) != 0) {
         return;
      }
      a = fds[0];
      b = fds[1];
      if (sndbuf > 0) {
         setsockopt(a, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      }
      if (nonblocking) {
         fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
      }
      fcntl(b, F_SETFL, fcntl(b, F_GETFL) | O_NONBLOCK);
   }
   ~SocketPair()
   {
      close_a();
      close_b();
   }
   SocketPair(const SocketPair &) = delete;
   SocketPair &operator=(const SocketPair &) = delete;

   bool ok() const { return a >= 0 && b >= 0; }
   void close_a()
   {
      if (a >= 0) {
         close(a);
         a = -1;
      }
   }
   void close_b()
   {
      if (b >= 0) {
         close(b);
         b = -1;
      }
   }

   // Writes from a until it would block; the number of bytes written.
   size_t fill_a()
   {
      std::vector<char> chunk(4096, 'f');
      size_t total = 0;
      for (;;) {
         ssize_t n = send(a, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
         if (n <= 0) {
            // A nearly full stream socket may still take a small write.
            n = send(a, chunk.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) {
               return total;
            }
         }
         total += static_cast<size_t>(n);
      }
   }

   // Everything readable on b right now.
   std::string drain_b()
   {
      std::string out;
      char buf[65536];
      for (;;) {
         ssize_t n = recv(b, buf, sizeof buf, MSG_DONTWAIT);
         if (n <= 0) {
            return out;
         }
         out.append(buf, static_cast<size_t>(n));
      }
   }
};

// Up to len bytes from fd: fewer when the peer closes or timeout_ms passes.
inline std::string read_exactly(int fd, size_t len, int timeout_ms)
{
   std::string out;
   char buf[4096];
   while (out.size() < len) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) {
         break;
      }
      ssize_t n = recv(fd, buf, std::min(sizeof buf, len - out.size()), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
         break;
      }
      if (n > 0) {
         out.append(buf, static_cast<size_t>(n));
      }
   }
   return out;
}

} // namespace zutest

#endif
