#include "host/vmx/command_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace vmx {

namespace {

// A longer line is answered with an error and skipped.
constexpr size_t kMaxLine = 64 * 1024;

void answer(const std::string &line)
{
   fputs(line.c_str(), stdout);
   fputc('\n', stdout);
   fflush(stdout);
}

void run_line(Session &session, std::string line)
{
   if (!line.empty() && line.back() == '\r') {
      line.pop_back();
   }
   const std::string reply = run_command(session, line);
   if (!reply.empty()) {
      answer(reply);
   }
}

} // namespace

void command_loop(Session &session, int fd, int stop_fd)
{
   std::string pending;
   bool skipping = false;  // the rest of an overlong line
   char buf[4096];
   while (!session.quit) {
      struct pollfd pfds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (poll(pfds, 2, -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         return;
      }
      if (pfds[1].revents != 0) {
         return;
      }
      if (pfds[0].revents == 0) {
         continue;
      }
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
         continue;
      }
      if (n <= 0) {
         // The end of the input; a last line without a newline still counts.
         if (!pending.empty() && !skipping) {
            run_line(session, pending);
         }
         return;
      }
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while (!session.quit && (nl = pending.find('\n')) != std::string::npos) {
         std::string line = pending.substr(0, nl);
         pending.erase(0, nl + 1);
         if (skipping) {
            skipping = false;
            continue;
         }
         run_line(session, std::move(line));
         // A stop signal ends the session after the command it came during.
         struct pollfd stop = {stop_fd, POLLIN, 0};
         if (poll(&stop, 1, 0) > 0) {
            return;
         }
      }
      if (pending.size() > kMaxLine) {
         answer("error: the line is longer than " + std::to_string(kMaxLine) + " bytes");
         pending.clear();
         skipping = true;
      }
   }
}

} // namespace vmx
