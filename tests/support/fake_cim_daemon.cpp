/*
 * Plays the daemon's end of the management socket on one background thread. The constructor binds
 * and listens, then run polls the listen socket and a self-pipe and accepts one connection at a
 * time. It hands each connection to serve, which reads the hello word, the handshake record and
 * its payload, records the request and answers with the responder's bytes. Every setting and
 * counter is kept under mu_, and cv_ signals both a rise in served_ and accept_paused_. serve
 * copies the settings once per connection, so a setter takes effect from the next connection on.
 */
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

// Loops over recv until len bytes are in buf, retrying on EINTR. It returns false on end of
// stream, on any other error, or when the SO_RCVTIMEO that serve sets expires.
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
   // A path that fills sun_path leaves no room for the terminating zero. Either failure leaves
   // listen_fd_ at -1 and starts no thread, so listening() is false.
   if (path.size() >= sizeof addr.sun_path || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
      return;
   }
   memcpy(addr.sun_path, path.data(), path.size());
   // Removes a socket file left at path, which would otherwise make bind fail.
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
   // Started last, so run finds listen_fd_ and both ends of stop_pipe_ already set.
   thread_ = std::thread([this] { run(); });
}

FakeCimDaemon::~FakeCimDaemon()
{
   if (thread_.joinable()) {
      {
         std::lock_guard<std::mutex> lock(mu_);
         // stopping_ is set under the lock before the byte is written, so the woken thread (in run
         // or in hold_silent) sees it at its next check.
         stopping_ = true;
      }
      char c = 0;
      ssize_t n = write(stop_pipe_[1], &c, 1);
      (void)n;
      // Joined before the fillers, the listen socket and the pipe are closed, so nothing the
      // thread polls is closed under it.
      thread_.join();
   }
   for (int fd : queue_fillers_) {
      close(fd);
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

void FakeCimDaemon::set_silent_after_reply(bool on)
{
   std::lock_guard<std::mutex> lock(mu_);
   silent_after_reply_ = on;
}

void FakeCimDaemon::set_reads_nothing(bool on)
{
   std::lock_guard<std::mutex> lock(mu_);
   reads_nothing_ = on;
}

bool FakeCimDaemon::stop_accepting()
{
   if (listen_fd_ < 0) {
      return false;
   }
   {
      // Both steps need the thread to cooperate: it must first drop the listen socket from its
      // poll set, and only then are connections queued that nobody will take.
      std::unique_lock<std::mutex> lock(mu_);
      accepting_ = false;
      char c = 0;
      ssize_t n = write(stop_pipe_[1], &c, 1);
      (void)n;
      // Once the thread has seen it, no connection of the filling below is
      // taken.
      if (!cv_.wait_for(lock, std::chrono::seconds(kWaitSeconds), [&] { return accept_paused_; })) {
         // False when the thread does not acknowledge within kWaitSeconds; in that case no filler
         // is made.
         return false;
      }
   }
   struct sockaddr_un addr;
   memset(&addr, 0, sizeof addr);
   addr.sun_family = AF_UNIX;
   memcpy(addr.sun_path, path_.data(), path_.size());
   // A connect that finds the queue full fails at once on a non-blocking
   // socket; the queue holds a little more than the backlog asked for.
   for (int i = 0; i < 4096; i++) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
         return false;
      }
      if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) {
         queue_fillers_.push_back(fd);
         continue;
      }
      const int err = errno;
      close(fd);
      // Success needs the refusal to be EAGAIN (queue full) and at least one filler queued; any
      // other connect error is a failure.
      return err == EAGAIN && !queue_fillers_.empty();
   }
   // All 4096 connects went through, so the queue never filled.
   return false;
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
   // The predicate is rechecked after each notify in run, so the wait ends as soon as the nth
   // connection is closed; false on timeout.
   return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [&] { return served_ >= n; });
}

void FakeCimDaemon::run()
{
   for (;;) {
      bool accepting;
      {
         std::lock_guard<std::mutex> lock(mu_);
         if (stopping_) {
            return;
         }
         accepting = accepting_;
         if (!accepting) {
            // Set on each pass while not accepting, so the wait in stop_accepting is woken by the
            // first pass after its pipe byte.
            accept_paused_ = true;
            cv_.notify_all();
         }
      }
      // poll ignores an entry with a negative fd, so while paused only the stop pipe can wake the
      // thread and new connections stay in the listen queue.
      struct pollfd pfds[2] = {{stop_pipe_[0], POLLIN, 0}, {accepting ? listen_fd_ : -1, POLLIN, 0}};
      if (poll(pfds, 2, -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         return;
      }
      // The byte is drained and the loop goes back to reread stopping_ and accepting_; no accept
      // is tried on this pass even if the listen socket is also ready.
      if (pfds[0].revents != 0) {
         char c;
         ssize_t n = read(stop_pipe_[0], &c, 1);
         (void)n;
         continue;
      }
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
         // A failed accept is skipped and the loop polls again.
         continue;
      }
      serve(fd);
      close(fd);
      // A connection is counted only after serve returns and its socket is closed, so a true
      // wait_served means the close has already happened.
      std::lock_guard<std::mutex> lock(mu_);
      served_++;
      cv_.notify_all();
   }
}

void FakeCimDaemon::hold_silent(int fd, bool read_nothing)
{
   for (;;) {
      // Without POLLIN a socket that is not read wakes poll only when the
      // client hangs up.
      struct pollfd pfds[2] = {{fd, static_cast<short>(read_nothing ? 0 : POLLIN), 0},
                               {stop_pipe_[0], POLLIN, 0}};
      if (poll(pfds, 2, -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         return;
      }
      // Returns on a stop byte, which is left in the pipe for run to drain, or when the client
      // hangs up or errs.
      if (pfds[1].revents != 0 || (pfds[0].revents & (POLLHUP | POLLERR)) != 0) {
         return;
      }
      char buf[4096];
      // MSG_DONTWAIT keeps a wake without data from blocking. What arrives is dropped; end of
      // stream or a real error ends the hold.
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
         return;
      }
   }
}

void FakeCimDaemon::serve(int fd)
{
   Responder responder;
   bool silent_after_reply;
   bool reads_nothing;
   {
      std::lock_guard<std::mutex> lock(mu_);
      // Returns before any read, so run closes the socket just accepted and no Request is
      // recorded.
      if (close_at_once_) {
         return;
      }
      responder = responder_;
      silent_after_reply = silent_after_reply_;
      reads_nothing = reads_nothing_;
   }
   if (reads_nothing) {
      hold_silent(fd, true);
      return;
   }
   struct timeval tv = {kWaitSeconds, 0};
   // Bounds each read_exact at kWaitSeconds, so a client that stalls mid-request cannot hold the
   // thread.
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
   Request req;
   // The announced length is checked before resize, so an oversized length only marks the request
   // incomplete.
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
      // Incomplete requests are recorded too, with whatever fields arrived, but they get no reply.
      requests_.push_back(req);
   }
   if (!whole) {
      return;
   }
   std::string reply =
      responder ? responder(req) : response_bytes(CIM_OPERATION_SUCCESS, "");
   send_bytes(fd, reply.data(), reply.size());
   if (silent_after_reply) {
      hold_silent(fd, false);
      return;
   }
   // Half-closes for writing, so the client sees end of stream after the reply. It then waits up
   // to kWaitSeconds for the client to close before run closes the socket.
   shutdown(fd, SHUT_WR);
   read_until_eof(fd, kWaitSeconds * 1000);
}

std::string response_bytes(uint32_t code, const std::string &message, uint64_t payload_length)
{
   cim_resp_msg_t resp = cim_response(code, message);
   // Lets a test announce a payload that it appends, or one that is never sent.
   resp.payload_length = payload_length;
   return std::string(reinterpret_cast<const char *>(&resp), sizeof resp);
}

std::string cg_info_bytes(const cim_cg_info_t &info)
{
   // The response announces sizeof info bytes, and the struct's raw bytes follow it directly.
   return response_bytes(CIM_CG_INFO, "", sizeof info) +
          std::string(reinterpret_cast<const char *>(&info), sizeof info);
}

} // namespace zutest
