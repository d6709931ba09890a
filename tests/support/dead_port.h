// A port on the loopback that nobody listens on while this lives: bound,
// never listened on, so that a connect to it is refused at once.  Close it
// to let a listener take the port.
#ifndef ZU_TEST_DEAD_PORT_H
#define ZU_TEST_DEAD_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zutest {

class DeadPort {
public:
   DeadPort()
   {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa = {};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) == 0) {
         port_ = ntohs(sa.sin_port);
      }
   }
   ~DeadPort() { close_port(); }
   DeadPort(const DeadPort &) = delete;
   DeadPort &operator=(const DeadPort &) = delete;

   unsigned port() const { return port_; }  // 0 when it could not be made
   void close_port()
   {
      if (fd_ >= 0) {
         close(fd_);
         fd_ = -1;
      }
   }

private:
   int fd_ = -1;
   unsigned port_ = 0;
};

} // namespace zutest

#endif
