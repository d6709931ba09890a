#include "tests/support/fake_cim_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "include/net_common.h"
#include "tests/support/cim_client.h"

namespace zutest {

namespace {

// Bounds every read of a request and the wait for the client to close.
constexpr int kWaitSeconds = 5;
// Payloads above this are not read (the daemon's own limit is far lower).
constexpr uint64_t kPayloadMax = 64u << 20;

bool read_exact(int fd, void *buf, size_t len)
{
   char *p = static_cast<char *>(buf);
   while (len > 0) {
      ssize_t n = recv(fd, p, len, 0);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      p += n;
      len -= static_cast<size_t>(n);
   }
   return true;
}

} // namespace

FakeCimDaemon::FakeCimDaemon(const std::string &path, Responder responder)
   : path_(path), responder_(std::move(responder))
{
   struct sockaddr_un addr;
   memset(&addr, 0, sizeof addr);
   addr.sun_family = AF_UNIX;
   if (path.size() >= sizeof addr.sun_path || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
      return;
   }
   memcpy(addr.sun_path, path.data(), path.size());
   unlink(path.c_str());
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return;
   }
   if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
       listen(fd, 16) != 0) {
      close(fd);
      return;
   }
   listen_fd_ = fd;
   thread_ = std::thread([this] { run(); });
}

FakeCimDaemon::~FakeCimDaemon()
{
   if (thread_.joinable()) {
      char c = 0;
      ssize_t n = write(stop_pipe_[1], &c, 1);
      (void)n;
      thread_.join();
   }
   if (listen_fd_ >= 0) {
      close(listen_fd_);
      unlink(path_.c_str());
   }
   for (int fd : stop_pipe_) {
      if (fd >= 0) {
         close(fd);
      }
   }
}

void FakeCimDaemon::set_responder(Responder responder)
{
   std::lock_guard<std::mutex> lock(mu_);
   responder_ = std::move(responder);
}

void FakeCimDaemon::set_close_at_once(bool on)
{
   std::lock_guard<std::mutex> lock(mu_);
   close_at_once_ = on;
}

int FakeCimDaemon::served() const
{
   std::lock_guard<std::mutex> lock(mu_);
   return served_;
}

std::vector<FakeCimDaemon::Request> FakeCimDaemon::requests() const
{
   std::lock_guard<std::mutex> lock(mu_);
   return requests_;
}

bool FakeCimDaemon::wait_served(int n, int timeout_ms) const
{
   std::unique_lock<std::mutex> lock(mu_);
   return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return served_ >= n; });
}

void FakeCimDaemon::run()
{
   for (;;) {
      struct pollfd pfds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(pfds, 2, -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         return;
      }
      if (pfds[1].revents != 0) {
         return;
      }
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
         continue;
      }
      serve(fd);
      close(fd);
      std::lock_guard<std::mutex> lock(mu_);
      served_++;
      cv_.notify_all();
   }
}

void FakeCimDaemon::serve(int fd)
{
   Responder responder;
   {
      std::lock_guard<std::mutex> lock(mu_);
      if (close_at_once_) {
         return;
      }
      responder = responder_;
   }
   struct timeval tv = {kWaitSeconds, 0};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
   Request req;
   bool whole = read_exact(fd, &req.hello, sizeof req.hello) &&
                read_exact(fd, &req.record, sizeof req.record) &&
                req.record.payload_length <= kPayloadMax;
   if (whole) {
      req.payload.resize(req.record.payload_length);
      whole = read_exact(fd, req.payload.data(), req.payload.size());
   }
   req.complete = whole;
   {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
   }
   if (!whole) {
      return;
   }
   std::string reply =
      responder ? responder(req) : response_bytes(CIM_OPERATION_SUCCESS, "");
   send_bytes(fd, reply.data(), reply.size());
   shutdown(fd, SHUT_WR);
   read_until_eof(fd, kWaitSeconds * 1000);
}

std::string response_bytes(uint32_t code, const std::string &message, uint64_t payload_length)
{
   cim_resp_msg_t resp = cim_response(code, message);
   resp.payload_length = payload_length;
   return std::string(reinterpret_cast<const char *>(&resp), sizeof resp);
}

std::string cg_info_bytes(const cim_cg_info_t &info)
{
   return response_bytes(CIM_CG_INFO, "", sizeof info) +
          std::string(reinterpret_cast<const char *>(&info), sizeof info);
}

} // namespace zutest
