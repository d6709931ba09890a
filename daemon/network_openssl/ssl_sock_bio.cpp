// The byte path under a gateway link's TLS session.  OpenSSL's own socket BIO
// writes with write(2), which raises SIGPIPE once the gateway has closed its
// end and would end the whole host process; this one sends with
// MSG_NOSIGNAL and otherwise behaves the same (retry flags for a socket that
// would block, end of stream remembered for BIO_eof).
#include "daemon/network_openssl/ssl_sock_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace {

int fd_of(BIO *b)
{
   return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
}

bool should_retry(int err)
{
   return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == EINPROGRESS;
}

int sock_write(BIO *b, const char *data, int len)
{
   BIO_clear_retry_flags(b);
   if (len <= 0) {
      return 0;
   }
   const ssize_t n = send(fd_of(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
   if (n < 0 && should_retry(errno)) {
      BIO_set_retry_write(b);
   }
   return static_cast<int>(n);
}

int sock_read(BIO *b, char *data, int len)
{
   BIO_clear_retry_flags(b);
   if (len <= 0) {
      return 0;
   }
   const ssize_t n = recv(fd_of(b), data, static_cast<size_t>(len), 0);
   if (n < 0 && should_retry(errno)) {
      BIO_set_retry_read(b);
   } else if (n == 0) {
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
   }
   return static_cast<int>(n);
}

long sock_ctrl(BIO *b, int cmd, long, void *ptr)
{
   switch (cmd) {
   case BIO_C_GET_FD:
      if (ptr != nullptr) {
         *static_cast<int *>(ptr) = fd_of(b);
      }
      return fd_of(b);
   case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
   case BIO_CTRL_FLUSH:
   case BIO_CTRL_DUP:
      return 1;
   default:
      return 0;
   }
}

int sock_create(BIO *b)
{
   BIO_set_init(b, 1);
   return 1;
}

// Made once, kept while the library is loaded: the host unloads the library
// (at its exit too), and a method left behind then would be lost, once for
// every load.  Every BIO of it has gone with the CGs by then.
struct Method {
   BIO_METHOD *m = nullptr;
   ~Method() { BIO_meth_free(m); }
};

BIO_METHOD *method()
{
   static Method held;
   static std::once_flag once;
   std::call_once(once, [] {
      BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK |
                                         BIO_TYPE_DESCRIPTOR,
                                      "zu gateway socket");
      if (made != nullptr &&
          (BIO_meth_set_write(made, sock_write) != 1 || BIO_meth_set_read(made, sock_read) != 1 ||
           BIO_meth_set_ctrl(made, sock_ctrl) != 1 || BIO_meth_set_create(made, sock_create) != 1)) {
         BIO_meth_free(made);
         made = nullptr;
      }
      held.m = made;
   });
   return held.m;
}

} // namespace

BIO *zu_ssl_sock_bio(int fd)
{
   BIO_METHOD *m = method();
   BIO *b = m != nullptr ? BIO_new(m) : nullptr;
   if (b != nullptr) {
      BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
   }
   return b;
}
