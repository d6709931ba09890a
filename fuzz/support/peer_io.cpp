/*
 * Bounded socket helpers for acting as the system's peer. Each reading or sending helper makes fd
 * non-blocking and works against a steady-clock deadline fixed at entry, waiting in poll no longer
 * than left_ms reports; drain empties whatever is already readable. play alternates sending with
 * draining, so both ends are never stuck on full socket buffers. The other helpers create socket
 * pairs and loopback listeners whose ports no_network lets connect reach.
 */
#include "fuzz/support/peer_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "fuzz/support/no_network.h"

namespace zufuzz {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline, clamped to 0 once it has passed, so callers treat 0 as expired.
int left_ms(Clock::time_point deadline)
{
   const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
   return left > 0 ? static_cast<int>(left) : 0;
}

void nonblocking(int fd)
{
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there; false at end of stream or on an error.
bool drain(int fd, std::string *got)
{
   char buf[65536];
   for (;;) {
      // MSG_DONTWAIT makes each recv return at once. EAGAIN means nothing more is there for now
      // (true); 0 or any other error means the stream ended (false).
      const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
         if (got != nullptr) {
            got->append(buf, static_cast<size_t>(n));
         }
         continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
         return true;
      }
      return false;
   }
}

} // namespace

bool play(int fd, const void *data, size_t len, int timeout_ms, std::string *got)
{
   nonblocking(fd);
   const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
   const char *p = static_cast<const char *>(data);
   size_t done = 0;
   while (done < len) {
      struct pollfd pfd = {fd, POLLIN | POLLOUT, 0};
      const int left = left_ms(deadline);
      // When the deadline has passed or poll fails, the call returns false, unless errno is EINTR,
      // in which case it loops again.
      if (left == 0 || poll(&pfd, 1, left) < 0) {
         if (errno == EINTR) {
            continue;
         }
         return false;
      }
      // Incoming data, a hang-up or an error is drained first. A closed or failed read ends the
      // call with false, which is how a system that closed or stopped reading is reported.
      if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !drain(fd, got)) {
         return false;
      }
      if ((pfd.revents & POLLOUT) != 0) {
         // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. EAGAIN, EWOULDBLOCK
         // and EINTR just wait for the next poll.
         const ssize_t n = send(fd, p + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
         if (n > 0) {
            done += static_cast<size_t>(n);
         } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
         }
      }
   }
   return true;
}

bool read_to_end(int fd, int timeout_ms, std::string *got)
{
   nonblocking(fd);
   const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
   for (;;) {
      // drain returns false at end of stream, which is the success case here: the other end has
      // closed.
      if (!drain(fd, got)) {
         return true;
      }
      struct pollfd pfd = {fd, POLLIN, 0};
      const int left = left_ms(deadline);
      if (left == 0) {
         return false;
      }
      // poll's result is ignored; the next drain and the deadline check decide what happens.
      poll(&pfd, 1, left);
   }
}

bool read_exact(int fd, void *buf, size_t len, int timeout_ms)
{
   nonblocking(fd);
   const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
   char *p = static_cast<char *>(buf);
   size_t done = 0;
   while (done < len) {
      // Reads first and polls only when nothing is there, so data already queued costs no wait. A
      // return of 0 means end of stream.
      const ssize_t n = recv(fd, p + done, len - done, MSG_DONTWAIT);
      if (n > 0) {
         done += static_cast<size_t>(n);
         continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
         return false;
      }
      struct pollfd pfd = {fd, POLLIN, 0};
      const int left = left_ms(deadline);
      if (left == 0) {
         return false;
      }
      poll(&pfd, 1, left);
   }
   return true;
}

void stream_pair(int fds[2])
{
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      perror("socketpair");
      abort();
   }
}

int loopback_listener(uint16_t *port)
{
   const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in sa = {};
   sa.sin_family = AF_INET;
   sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof sa;
   // sa's port is 0, so the kernel picks an ephemeral port, and getsockname then reads it back
   // into sa.
   if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
       listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
      perror("loopback listener");
      abort();
   }
   *port = ntohs(sa.sin_port);
   // The port is registered with no_network so that connect calls to it are let through.
   allow_loopback_port(*port);
   return fd;
}

int accept_within(int listener, int timeout_ms, int cancel_fd)
{
   struct pollfd pfd[2] = {{listener, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
   // cancel_fd is polled only when it is non-negative. A timeout, a poll error, or a cancel with
   // no pending connection gives -1.
   const int n = poll(pfd, cancel_fd >= 0 ? 2 : 1, timeout_ms);
   if (n <= 0 || (pfd[0].revents & POLLIN) == 0) {
      return -1;
   }
   return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

void hang(const char *what)
{
   fprintf(stderr, "hang: %s\n", what);
   abort();
}

} // namespace zufuzz
