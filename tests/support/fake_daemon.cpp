/*
 * Holds the listen socket and at most one current connection, driven directly by the test's thread
 * with no thread of its own. accept moves the current connection to old_fds_, whose peers stay
 * connected until the destructor closes them. Each read waits against one deadline fixed at its
 * start. read_rec, read_word and read_msg are built on read, and read_msg gives the header and the
 * payload a timeout_ms each.
 */
#include "tests/support/fake_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/infra/root.h"
#include "common/network/li_proto.h"

namespace zutest {

namespace {

// Clamps to 0 once the deadline is past, so poll returns at once instead of taking a negative
// value as an unbounded wait.
int ms_until(std::chrono::steady_clock::time_point deadline)
{
   const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
   return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

FakeDaemon::FakeDaemon()
{
   char path[ZU_HOST_PATH_MAX];
   // Maps the LI socket path under the current root; on failure path_ stays empty and listening()
   // is false.
   if (zu_host_path(path, sizeof path, ZU_LI_SOCK_PATH) != 0) {
      return;
   }
   path_ = path;
   // A socket file left at the path would make bind fail.
   unlink(path);
   const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   // The path and its terminating zero must fit in sun_path, since the copy below includes the
   // zero.
   if (path_.size() >= sizeof addr.sun_path) {
      if (fd >= 0) {
         close(fd);
      }
      return;
   }
   memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
   if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
      if (fd >= 0) {
         close(fd);
      }
      return;
   }
   listen_fd_ = fd;
}

FakeDaemon::~FakeDaemon()
{
   close_conn();
   for (int fd : old_fds_) {
      close(fd);
   }
   if (listen_fd_ >= 0) {
      close(listen_fd_);
      unlink(path_.c_str());
   }
}

bool FakeDaemon::accept(int timeout_ms)
{
   // The previous connection stays open (its filter stays connected) until
   // the object goes.
   if (conn_fd_ >= 0) {
      old_fds_.push_back(conn_fd_);
      conn_fd_ = -1;
   }
   struct pollfd p = {listen_fd_, POLLIN, 0};
   // poll returning 1 means a connection is waiting; on timeout or error conn_fd_ stays -1.
   if (listen_fd_ < 0 || poll(&p, 1, timeout_ms) != 1) {
      return false;
   }
   conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
   return conn_fd_ >= 0;
}

void FakeDaemon::close_conn()
{
   if (conn_fd_ >= 0) {
      close(conn_fd_);
      conn_fd_ = -1;
   }
}

std::string FakeDaemon::read(size_t len, int timeout_ms)
{
   std::string out;
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
   while (conn_fd_ >= 0 && out.size() < len) {
      struct pollfd p = {conn_fd_, POLLIN, 0};
      // Each poll gets only what is left of the deadline; a timeout or error ends the read with
      // what has come so far.
      if (poll(&p, 1, ms_until(deadline)) != 1) {
         break;
      }
      char buf[8192];
      // Never asks for more than is still wanted, so bytes past len stay in the socket for the
      // next read.
      const size_t want = len - out.size() < sizeof buf ? len - out.size() : sizeof buf;
      const ssize_t n = recv(conn_fd_, buf, want, 0);
      if (n <= 0) {
         if (n < 0 && errno == EINTR) {
            continue;
         }
         break;
      }
      out.append(buf, static_cast<size_t>(n));
   }
   return out;
}

uint32_t FakeDaemon::read_word(int timeout_ms)
{
   uint32_t w = UINT32_MAX;
   // Any short read yields UINT32_MAX.
   return read_rec(&w, timeout_ms) ? w : UINT32_MAX;
}

bool FakeDaemon::send(const void *bytes, size_t len)
{
   return conn_fd_ >= 0 && ::send(conn_fd_, bytes, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

bool FakeDaemon::send_msg(uint32_t type, const void *payload, size_t len, uint64_t data_len)
{
   zu_li_msg_hdr_t hdr;
   hdr.msg_type = type;
   // UINT64_MAX selects the payload's own length. Any other value goes into the header while
   // exactly len bytes follow, so a test can announce more or fewer bytes than it sends.
   hdr.data_len = data_len == UINT64_MAX ? len : data_len;
   std::string buf(reinterpret_cast<const char *>(&hdr), sizeof hdr);
   if (len > 0) {
      buf.append(static_cast<const char *>(payload), len);
   }
   return send(buf.data(), buf.size());
}

bool FakeDaemon::read_msg(uint32_t *type, std::string *payload, int timeout_ms)
{
   zu_li_msg_hdr_t hdr;
   if (!read_rec(&hdr, timeout_ms)) {
      return false;
   }
   *type = hdr.msg_type;
   // A short payload returns false, but *type is already set and *payload still gets the bytes
   // that came.
   const std::string p = read(static_cast<size_t>(hdr.data_len), timeout_ms);
   if (payload != nullptr) {
      *payload = p;
   }
   return p.size() == hdr.data_len;
}

bool FakeDaemon::ends(int timeout_ms)
{
   struct pollfd p = {conn_fd_, POLLIN, 0};
   if (conn_fd_ < 0 || poll(&p, 1, timeout_ms) != 1) {
      return false;
   }
   char c;
   // A readable socket with a 0-byte recv is end of stream; a pending byte instead is consumed and
   // makes the result false.
   return recv(conn_fd_, &c, 1, MSG_DONTWAIT) == 0;
}

bool FakeDaemon::ends_after_unread(int timeout_ms)
{
   std::string unread;
   return read_to_end(&unread, timeout_ms);
}

bool FakeDaemon::read_to_end(std::string *got, int timeout_ms)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
   while (conn_fd_ >= 0) {
      struct pollfd p = {conn_fd_, POLLIN, 0};
      if (poll(&p, 1, ms_until(deadline)) != 1) {
         return false;
      }
      char buf[65536];
      // MSG_DONTWAIT guards against a wake with nothing to read; EAGAIN and EINTR just poll again
      // within the deadline.
      const ssize_t n = recv(conn_fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) {
         return true;
      }
      if (n > 0) {
         got->append(buf, static_cast<size_t>(n));
      } else if (errno != EINTR && errno != EAGAIN) {
         return false;
      }
   }
   // Reached only without a current connection.
   return false;
}

std::string FakeDaemon::read_slowly(size_t piece, int period_ms, const std::function<bool()> &stop)
{
   std::string out;
   std::vector<char> buf(piece);
   while (conn_fd_ >= 0 && !stop()) {
      // The sleep comes before each take, so the first bytes are read one period after the call;
      // stop is checked once per period.
      std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
      // Non-blocking: with nothing pending the loop simply sleeps again, and errors are ignored.
      const ssize_t n = recv(conn_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n == 0) {
         break;
      }
      if (n > 0) {
         out.append(buf.data(), static_cast<size_t>(n));
      }
   }
   return out;
}

} // namespace zutest
