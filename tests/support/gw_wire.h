// Gateway protocol over a real TCP socket for tests: a blocking client with
// time limits that sends messages built with the daemon's builders and reads
// whole messages back, and the zu-gateway peer run as a child process.
//
// Header-only: it uses the daemon's message code (daemon/gw_msg*.h), which
// the test support library, built for i386 too, does not link.  Tests that
// include it link zu_daemon_core.
#ifndef ZU_TEST_GW_WIRE_H
#define ZU_TEST_GW_WIRE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/uuid.h"
#include "daemon/gateway/gw_msg.h"
#include "daemon/gateway/gw_msg_codec.h"
#include "tests/support/host_process.h"

namespace zutest {

// A distinct identity per seed, for units, CGs and VMs of test messages.
inline zu_uuid_t seeded_uuid(uint8_t seed)
{
   zu_uuid_t u;
   uint8_t *p = reinterpret_cast<uint8_t *>(&u);
   for (int i = 0; i < 16; i++) {
      p[i] = static_cast<uint8_t>(seed * 17 + i);
   }
   return u;
}

// One received message: its header and the bytes of its elements.
struct GwMsg {
   zu_gw_msg_hdr hdr;
   std::vector<uint8_t> elems;
};

class GwClient {
public:
   // Connects to 127.0.0.1:port; check ok().
   explicit GwClient(int port)
   {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa = {};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
         close(fd_);
         fd_ = -1;
      }
      if (fd_ >= 0) {
         timeval tv = {10, 0};  // a send that cannot finish fails the test, never hangs it
         setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
         int one = 1;
         setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
   }
   // Takes over a connected socket (one a GwListener accepted).
   struct adopt_t {};
   GwClient(int fd, adopt_t) : fd_(fd)
   {
      timeval tv = {10, 0};
      setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
   }
   ~GwClient()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   GwClient(const GwClient &) = delete;
   GwClient &operator=(const GwClient &) = delete;

   bool ok() const { return fd_ >= 0; }
   int fd() const { return fd_; }

   // Exactly n bytes, or fewer when the peer closes or timeout_ms passes.
   std::string recv_bytes(size_t n, int timeout_ms = 5000)
   {
      std::string out(n, '\0');
      size_t got = 0;
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (got < n) {
         int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
         pollfd pf = {fd_, POLLIN, 0};
         if (left <= 0 || poll(&pf, 1, left) <= 0) {
            break;
         }
         ssize_t r = ::recv(fd_, &out[got], n - got, 0);
         if (r <= 0) {
            break;
         }
         got += static_cast<size_t>(r);
      }
      out.resize(got);
      return out;
   }

   // A message without elements: an acknowledgement, a US ack, a heartbeat.
   bool send_bare(uint32_t type, uint64_t seqno = 0)
   {
      uint8_t buf[ZU_GW_MSG_HDR_LEN];
      zu_gw_msg_ctx ctx;
      return zu_gw_build_bare(&ctx, buf, sizeof buf, type, seqno) == 0 && send(&ctx);
   }

   bool send_raw(const void *p, size_t n)
   {
      const char *c = static_cast<const char *>(p);
      while (n > 0) {
         ssize_t w = ::send(fd_, c, n, MSG_NOSIGNAL);
         if (w <= 0) {
            return false;
         }
         c += w;
         n -= static_cast<size_t>(w);
      }
      return true;
   }
   bool send_raw(const std::string &bytes) { return send_raw(bytes.data(), bytes.size()); }

   // Every piece of a built message.
   bool send(zu_gw_msg_ctx *ctx)
   {
      zu_init_msg_context(ctx);
      uint64_t len = 0;
      for (const uint8_t *p; (p = zu_get_msg_nw_stream(ctx, &len)) != nullptr;) {
         if (!send_raw(p, len)) {
            return false;
         }
      }
      return true;
   }

   // The next whole message, or nothing after timeout_ms or when the peer
   // closed the connection.
   std::optional<GwMsg> recv(int timeout_ms = 5000)
   {
      GwMsg m;
      if (!read_exact(&m.hdr, sizeof m.hdr, timeout_ms) || m.hdr.length > (64u << 20)) {
         return std::nullopt;
      }
      m.elems.resize(m.hdr.length);
      if (!read_exact(m.elems.data(), m.elems.size(), timeout_ms)) {
         return std::nullopt;
      }
      return m;
   }

   // The next message other than the heartbeats and US acks the peer sends
   // on its own.
   std::optional<GwMsg> recv_answer(int timeout_ms = 5000)
   {
      for (;;) {
         std::optional<GwMsg> m = recv(timeout_ms);
         if (!m || (m->hdr.messagetype != ZU_GW_MSG_HB && m->hdr.messagetype != ZU_GW_MSG_US_ACK)) {
            return m;
         }
      }
   }

   // True when the peer closes the connection within timeout_ms (whatever it
   // sends before is read and dropped).
   bool closed_by_peer(int timeout_ms = 5000)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      char buf[4096];
      for (;;) {
         int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
         if (left <= 0) {
            return false;
         }
         pollfd p = {fd_, POLLIN, 0};
         if (poll(&p, 1, left) <= 0) {
            continue;
         }
         ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
         if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
         }
      }
   }

private:
   bool read_exact(void *p, size_t n, int timeout_ms)
   {
      char *c = static_cast<char *>(p);
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (n > 0) {
         int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now())
                                        .count());
         pollfd pf = {fd_, POLLIN, 0};
         if (left <= 0 || poll(&pf, 1, left) <= 0) {
            return false;
         }
         ssize_t r = ::recv(fd_, c, n, 0);
         if (r <= 0) {
            return false;
         }
         c += r;
         n -= static_cast<size_t>(r);
      }
      return true;
   }

   int fd_ = -1;
};

// A scripted gateway's listening socket on a free loopback port; accept()
// hands out each connection as a GwClient.  rcvbuf > 0 gives the accepted
// sockets a small receive buffer, so that a daemon's sends fill the link soon.
class GwListener {
public:
   explicit GwListener(int rcvbuf = 0)
   {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (rcvbuf > 0) {
         setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      }
      sockaddr_in sa = {};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
          listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
         return;
      }
      port_ = ntohs(sa.sin_port);
   }
   ~GwListener()
   {
      if (fd_ >= 0) {
         close(fd_);
      }
   }
   GwListener(const GwListener &) = delete;
   GwListener &operator=(const GwListener &) = delete;

   int port() const { return port_; }  // 0 when it could not listen

   // The next connection, or null after timeout_ms.
   std::unique_ptr<GwClient> accept(int timeout_ms = 5000)
   {
      pollfd pf = {fd_, POLLIN, 0};
      if (poll(&pf, 1, timeout_ms) <= 0) {
         return nullptr;
      }
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      return fd < 0 ? nullptr : std::make_unique<GwClient>(fd, GwClient::adopt_t{});
   }

private:
   int fd_ = -1;
   int port_ = 0;
};

// bin/zu-gateway run for a test, listening on a free loopback port.
class GwPeer {
public:
   GwPeer(const std::string &replica_dir, const std::vector<std::string> &extra_args = {},
          const std::vector<std::string> &env = {})
   {
      std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--replica-dir", replica_dir};
      args.insert(args.end(), extra_args.begin(), extra_args.end());
      proc_ = std::make_unique<HostProcess>(std::string(ZU_BUILD_DIR) + "/bin/zu-gateway", args,
                                            env);
      const std::string prefix = "zu-gateway: listening on 127.0.0.1:";
      auto listening = [&](const std::string &out) {
         size_t at = out.find(prefix);
         return at != std::string::npos && out.find('\n', at) != std::string::npos;
      };
      if (wait_output(listening, 10000)) {
         const std::string &out = proc_->out();
         port_ = atoi(out.c_str() + out.find(prefix) + prefix.size());
      }
   }

   int port() const { return port_; }  // 0 when the peer did not start
   HostProcess &proc() { return *proc_; }

   // Reads the peer's output until pred holds for all of it, or timeout_ms
   // (a bound for a failing test only).
   bool wait_output(const std::function<bool(const std::string &)> &pred, int timeout_ms = 20000)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      while (!pred(proc_->out())) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         // A line that never comes: waits for output for at most 20 ms.
         proc_->wait_for_line("\x01", 20);
      }
      return true;
   }
   // Waits for a line holding `text`.
   bool wait_text(const std::string &text, int timeout_ms = 20000)
   {
      return wait_output([&](const std::string &out) { return out.find(text) != std::string::npos; },
                         timeout_ms);
   }

private:
   std::unique_ptr<HostProcess> proc_;
   int port_ = 0;
};

} // namespace zutest

#endif
