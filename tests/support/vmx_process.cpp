/*
 * Runs the vmx binary as a child through env(1). Command lines go to it over a socket on its
 * standard input, its standard output is collected from a pipe into out_, and its standard error
 * goes to a file of its own. pump is the only place output is read. next_line cuts out_ into lines
 * from consumed_ on, and wait_exit keeps pumping while it polls waitpid. reaped records the
 * status, and the destructor kills and reaps a child not yet reaped before checking its standard
 * error for a sanitizer report.
 */
#include "tests/support/vmx_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "tests/support/files.h"
#include "tests/support/child_status.h"
#include "tests/support/sanitizer_report.h"

// Passed unchanged to posix_spawn, so env(1) and vmx inherit the test's environment plus the added
// entries.
extern char **environ;

namespace zutest {

namespace {

// Numbers the instances of the test process, so that each has a standard
// error file of its own under its root.
std::atomic<unsigned> g_instances{0};

// Clamps a passed deadline to 0, which callers treat as timed out; any other value goes straight
// to poll.
int ms_until(std::chrono::steady_clock::time_point deadline)
{
   const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
   return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

VmxProcess::VmxProcess(const std::string &build_dir, const std::string &root,
                       const std::vector<std::string> &args, const std::vector<std::string> &env)
   : err_path_(root + "/vmx-" + std::to_string(++g_instances) + ".stderr")
{
   // env(1) sets the variables and execs vmx under its own name, which the
   // filter reads.
   std::vector<std::string> argv_s = {"/usr/bin/env", "ZU_ROOT=" + root};
   // The entries go before the program path, so env(1) takes them as assignments and not as the
   // command to run.
   argv_s.insert(argv_s.end(), env.begin(), env.end());
   argv_s.push_back(build_dir + "/bin/vmx");
   argv_s.insert(argv_s.end(), args.begin(), args.end());
   std::vector<char *> argv;
   for (std::string &a : argv_s) {
      // argv points into argv_s's strings, so argv_s must outlive the posix_spawn call below.
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);

   // Standard input is a socket, so that writing to a vmx that has gone
   // fails with EPIPE instead of killing the test.
   int in[2];
   int out[2];
   // Every end is close-on-exec: the child keeps only the copies the dup2 actions put on 0 and 1,
   // and other children spawned meanwhile inherit none, which would keep the output pipe open
   // after vmx ends.
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
      return;
   }
   if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
   }
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
   posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
   posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                    O_WRONLY | O_CREAT | O_TRUNC, 0600);
   posix_spawnattr_t attr;
   posix_spawnattr_init(&attr);
   // The child starts with no signals blocked, whatever the test thread blocks, so kill() and
   // signal() reach it.
   sigset_t none;
   sigemptyset(&none);
   posix_spawnattr_setsigmask(&attr, &none);
   posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
   pid_t pid = -1;
   const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
   posix_spawn_file_actions_destroy(&actions);
   posix_spawnattr_destroy(&attr);
   // The parent drops the child's ends; without this, reading out[0] would never see end of file
   // once vmx exits.
   close(in[1]);
   close(out[1]);
   if (rc != 0) {
      close(in[0]);
      close(out[0]);
      return;
   }
   pid_ = pid;
   in_fd_ = in[0];
   out_fd_ = out[0];
}

VmxProcess::~VmxProcess()
{
   if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      // Set before the reap so reaped() does not report the SIGKILL this sends.
      sent_kill_ = true;
      int status = -1;
      waitpid(pid_, &status, 0);
      reaped(status);
   }
   if (pid_ > 0) {
      expect_no_sanitizer_report("vmx", err());
   }
   if (in_fd_ >= 0) {
      close(in_fd_);
   }
   if (out_fd_ >= 0) {
      close(out_fd_);
   }
}

bool VmxProcess::pump(int timeout_ms)
{
   if (out_fd_ < 0) {
      return false;
   }
   struct pollfd pfd = {out_fd_, POLLIN, 0};
   // A timeout or failed poll returns true, so callers stop only at end of output or a read error.
   if (poll(&pfd, 1, timeout_ms) <= 0) {
      return true;
   }
   char buf[4096];
   const ssize_t n = read(out_fd_, buf, sizeof buf);
   if (n > 0) {
      out_.append(buf, static_cast<size_t>(n));
   } else if (n == 0 || errno != EINTR) {
      close(out_fd_);
      out_fd_ = -1;
   }
   return out_fd_ >= 0;
}

bool VmxProcess::next_line(std::string *line, int timeout_ms)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
   for (;;) {
      // Searching from consumed_ keeps returned lines in out_ for out() without returning them
      // twice: out_ "a\nb" gives "a" and consumed_ 2, then the next call pumps for more.
      const size_t nl = out_.find('\n', consumed_);
      if (nl != std::string::npos) {
         *line = out_.substr(consumed_, nl - consumed_);
         consumed_ = nl + 1;
         return true;
      }
      const int left = ms_until(deadline);
      // A last piece without a newline is never returned; at end of output this returns false.
      if (left == 0 || !pump(left)) {
         return false;
      }
   }
}

bool VmxProcess::send(const std::string &command)
{
   const std::string line = command + "\n";
   size_t sent = 0;
   while (sent < line.size()) {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE failure here, not a SIGPIPE; the loop
      // resends what a partial write left.
      const ssize_t n = ::send(in_fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      sent += static_cast<size_t>(n);
   }
   return true;
}

std::string VmxProcess::ask(const std::string &command, int timeout_ms)
{
   std::string answer;
   // A failed send, no line in time and an empty line all give "".
   return send(command) && next_line(&answer, timeout_ms) ? answer : "";
}

void VmxProcess::close_input()
{
   if (in_fd_ >= 0) {
      close(in_fd_);
      in_fd_ = -1;
   }
}

void VmxProcess::signal(int sig)
{
   if (pid_ > 0 && !reaped_) {
      // Only SIGKILL is remembered, so a death by SIGTERM sent here is still reported.
      sent_kill_ = sent_kill_ || sig == SIGKILL;
      kill(pid_, sig);
   }
}

void VmxProcess::reaped(int status)
{
   reaped_ = true;
   status_ = status;
   if (ended_by_signal(status) && !(sent_kill_ && WTERMSIG(status) == SIGKILL)) {
      report_signal_death("vmx", pid_, status, err());
   }
}

int VmxProcess::wait_exit(int timeout_ms)
{
   if (pid_ <= 0) {
      return -1;
   }
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
   while (!reaped_) {
      int status = -1;
      // Polls without blocking, then waits in slices of at most 10 ms while reading output, so a
      // vmx blocked on a full pipe can still finish.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
         reaped(status);
         break;
      }
      const int left = ms_until(deadline);
      if (left == 0) {
         return -1;
      }
      if (!pump(left < 10 ? left : 10)) {
         // Once the output has ended, pump returns at once; the sleep keeps this from spinning.
         usleep(1000);
      }
   }
   // The pipe ends with the process; bounded in case something else holds it.
   for (int i = 0; i < 100 && pump(10); i++) {
   }
   return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

std::string VmxProcess::err() const
{
   // Read anew on each call, so it holds what vmx has written so far.
   return read_file(err_path_);
}

} // namespace zutest
