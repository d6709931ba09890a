// Plain TCP stream of a gateway connection.
#include "gateway/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zugw {

namespace {

// Owns the descriptor and closes it when destroyed.
class PlainStream : public Stream {
public:
   explicit PlainStream(int fd) : fd_(fd) {}
   ~PlainStream() override { close(fd_); }
   PlainStream(const PlainStream &) = delete;
   PlainStream &operator=(const PlainStream &) = delete;

   ssize_t read(void *buf, size_t len) override
   {
      for (;;) {
         // A return of 0 is passed on as end of stream; EINTR retries, and EAGAIN or EWOULDBLOCK
         // become kStreamAgain so the poll loop waits.
         ssize_t n = recv(fd_, buf, len, 0);
         if (n >= 0) {
            return n;
         }
         if (errno == EINTR) {
            continue;
         }
         return errno == EAGAIN || errno == EWOULDBLOCK ? kStreamAgain : kStreamError;
      }
   }

   ssize_t write(const void *buf, size_t len) override
   {
      for (;;) {
         // MSG_NOSIGNAL turns a write to a closed connection into EPIPE, and so kStreamError,
         // instead of SIGPIPE; a zero return is also reported as kStreamError.
         ssize_t n = send(fd_, buf, len, MSG_NOSIGNAL);
         if (n > 0) {
            return n;
         }
         if (n < 0 && errno == EINTR) {
            continue;
         }
         return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? kStreamAgain : kStreamError;
      }
   }

   int fd() const override { return fd_; }

private:
   int fd_;
};

} // namespace

std::unique_ptr<Stream> plain_stream(int fd)
{
   return std::make_unique<PlainStream>(fd);
}

} // namespace zugw
