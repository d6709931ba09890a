// A gateway address that never answers a connect, while this lives: a
// listening socket whose accept queue one connection fills, so that the
// SYNs of every later one are dropped.
#ifndef ZU_TEST_SILENT_ADDRESS_H
#define ZU_TEST_SILENT_ADDRESS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zutest {

class SilentAddress {
public:
   SilentAddress()
   {
      listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa = {};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
          listen(listen_fd_, 0) != 0 ||
          getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
         return;
      }
      filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
         port_ = ntohs(sa.sin_port);
      }
   }
   ~SilentAddress()
   {
      for (int fd : {filler_, listen_fd_}) {
         if (fd >= 0) {
            close(fd);
         }
      }
   }
   SilentAddress(const SilentAddress &) = delete;
   SilentAddress &operator=(const SilentAddress &) = delete;
   unsigned port() const { return port_; }  // 0 when it could not be made

private:
   int listen_fd_ = -1;
   int filler_ = -1;
   unsigned port_ = 0;
};

} // namespace zutest

#endif
