// The plain socket loops.  Built into the common library and, as its own copy,
// into the provider: C library only, no logging (see include/net_common.h).
#include "include/net_common.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

void sleep_1ms(void)
{
   struct timespec ts = {0, 1000 * 1000};
   nanosleep(&ts, nullptr);
}

} // namespace

ssize_t zu_sock_write(int fd, const void *buf, size_t len)
{
   // write(2) on a socket whose peer has closed would kill the host process
   // with SIGPIPE; the callers expect an error they can act on instead.
   ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
   if (n < 0 && errno == ENOTSOCK) {
      n = write(fd, buf, len);
   }
   return n;
}

int zu_noblock_send_msg(int sockfd, const void *buf, int32_t len_to_send, int32_t *sent)
{
   int32_t done = 0;
   int result = ZU_XFER_OK;
   const char *p = static_cast<const char *>(buf);
   while (done < len_to_send) {
      ssize_t n = zu_sock_write(sockfd, p + done, static_cast<size_t>(len_to_send - done));
      if (n > 0) {
         done += static_cast<int32_t>(n);
         continue;
      }
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // A stream socket that takes nothing without an error has no room.
      result = (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) ? ZU_XFER_AGAIN : ZU_XFER_GONE;
      break;
   }
   if (sent != nullptr) {
      *sent = done;
   }
   return result;
}

int32_t write_all(int fd, const void *buf, int32_t len_to_write)
{
   int32_t done = 0;
   const char *p = static_cast<const char *>(buf);
   while (done < len_to_write) {
      ssize_t n = zu_sock_write(fd, p + done, static_cast<size_t>(len_to_write - done));
      if (n > 0) {
         done += static_cast<int32_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
         sleep_1ms();
      } else {
         break;
      }
   }
   return done;
}

int32_t read_all(int fd, void *buf, int32_t len_to_read)
{
   int32_t done = 0;
   char *p = static_cast<char *>(buf);
   while (done < len_to_read) {
      ssize_t n = read(fd, p + done, static_cast<size_t>(len_to_read - done));
      if (n > 0) {
         done += static_cast<int32_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
         sleep_1ms();
      } else {
         break;
      }
   }
   return done;
}

int zu_set_socket_nonblocking(int sock_fd)
{
   int flags = fcntl(sock_fd, F_GETFL, 0);
   if (flags < 0) {
      return flags;
   }
   int r = fcntl(sock_fd, F_SETFL, flags | O_NONBLOCK);
   if (r < 0) {
      return r;
   }
   return 0;
}
