/*
 * Runs a program as a child with its standard output and error on two pipes, and collects what it
 * writes into out_ and err_ whenever a wait method or the destructor calls pump. Every wait goes
 * through pump, which polls both pipes and closes each at its end, so a descriptor of -1 tells the
 * waits that no more output can come. A started child is reaped either by wait_exit or by the
 * destructor's SIGKILL, and reaped() records the status once. A death by a signal other than a
 * SIGKILL sent through this object is reported with its standard error.
 */
#include "tests/support/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/support/child_status.h"
#include "tests/support/sanitizer_report.h"

extern char **environ;

namespace zutest {

namespace {

// Milliseconds until deadline, negative once it has passed; every wait stops at 0 or below.
int64_t ms_left(std::chrono::steady_clock::time_point deadline)
{
   return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                std::chrono::steady_clock::now())
      .count();
}

} // namespace

HostProcess::HostProcess(const std::string &program, const std::vector<std::string> &args,
                         const std::vector<std::string> &env)
   : program_(program)
{
   // Everything the child needs is built before fork: after it, the child of
   // a threaded process may only call async-signal-safe functions.
   std::vector<std::string> envs;
   // Copies the test's environment, dropping each variable whose name one of env's entries also
   // has; the entries are appended after, so with NAME=a inherited and NAME=b given the child sees
   // only NAME=b.
   for (char **e = environ; *e != nullptr; e++) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string &given : env) {
         if (given.substr(0, given.find('=')) == name) {
            replaced = true;
         }
      }
      if (!replaced) {
         envs.push_back(entry);
      }
   }
   envs.insert(envs.end(), env.begin(), env.end());
   // envp and argv point into envs and argv_s, which must stay alive and unchanged until execve;
   // both end with the null pointer execve needs.
   std::vector<char *> envp;
   for (std::string &e : envs) {
      envp.push_back(e.data());
   }
   envp.push_back(nullptr);
   std::vector<std::string> argv_s;
   argv_s.push_back(program);
   argv_s.insert(argv_s.end(), args.begin(), args.end());
   std::vector<char *> argv;
   for (std::string &a : argv_s) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);

   // Both pipes are close-on-exec: dup2 in the child gives the write ends to stdout and stderr
   // without that flag, and the original descriptors close at exec.
   int out_pipe[2];
   int err_pipe[2];
   if (pipe2(out_pipe, O_CLOEXEC) != 0) {
      return;
   }
   if (pipe2(err_pipe, O_CLOEXEC) != 0) {
      close(out_pipe[0]);
      close(out_pipe[1]);
      return;
   }
   pid_t pid = fork();
   if (pid == 0) {
      dup2(out_pipe[1], STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
      // The test's own blocked signals must not carry over.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(argv[0], argv.data(), envp.data());
      // _exit rather than exit, so a failed execve runs none of the test's atexit handlers and
      // flushes no copied stdio buffers; 127 is the status the parent then sees.
      _exit(127);
   }
   // The parent drops its write ends so that each pipe reads end-of-file once the child has closed
   // its own; that end is what pump detects.
   close(out_pipe[1]);
   close(err_pipe[1]);
   // fork failed: the read ends close, pid_ stays -1 and started() reports false.
   if (pid < 0) {
      close(out_pipe[0]);
      close(err_pipe[0]);
      return;
   }
   pid_ = pid;
   out_fd_ = out_pipe[0];
   err_fd_ = err_pipe[0];
}

HostProcess::~HostProcess()
{
   // Stays -1 when the process was already reaped or never started.
   int status = -1;
   if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      sent_kill_ = true;
      waitpid(pid_, &status, 0);
   }
   // What it wrote last; bounded in case something else holds the pipes.
   for (int i = 0; i < 100 && pump(10); i++) {
   }
   // Reaped only after the pipes are drained, so a report of a signal death carries the last of
   // standard error.
   if (pid_ > 0 && !reaped_) {
      reaped(status);
   }
   // err_ is complete here, as the pipes were drained above.
   expect_no_sanitizer_report(program_, err_);
   if (out_fd_ >= 0) {
      close(out_fd_);
   }
   if (err_fd_ >= 0) {
      close(err_fd_);
   }
}

bool HostProcess::pump(int timeout_ms)
{
   // poll ignores entries with a negative descriptor, so one ended pipe leaves the other still
   // watched.
   struct pollfd pfds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
   if (out_fd_ < 0 && err_fd_ < 0) {
      return false;
   }
   // A negative timeout becomes 0 instead of poll's endless wait; nothing ready in time, or a
   // failed poll, still counts as pipes open.
   int r = poll(pfds, 2, timeout_ms < 0 ? 0 : timeout_ms);
   if (r <= 0) {
      return true;
   }
   char buf[4096];
   int *fds[2] = {&out_fd_, &err_fd_};
   std::string *bufs[2] = {&out_, &err_};
   for (int i = 0; i < 2; i++) {
      // POLLHUP and POLLERR are read too: a pipe whose writer closed reports POLLHUP, and the
      // 0-byte read that follows is what closes it here.
      if (*fds[i] < 0 || (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
         continue;
      }
      ssize_t n = read(*fds[i], buf, sizeof buf);
      if (n > 0) {
         bufs[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
         close(*fds[i]);
         *fds[i] = -1;
      }
   }
   return out_fd_ >= 0 || err_fd_ >= 0;
}

bool HostProcess::wait_for_line(const std::string &line, int timeout_ms)
{
   return wait_for_line_in(out_, out_fd_, line, timeout_ms);
}

bool HostProcess::wait_for_err_line(const std::string &line, int timeout_ms)
{
   return wait_for_line_in(err_, err_fd_, line, timeout_ms);
}

// Searches the whole output, a last line without its newline included, and gives up once standard
// output has ended even if standard error is still open.
bool HostProcess::wait_for_text(const std::string &part, int timeout_ms)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
   while (out_.find(part) == std::string::npos) {
      int64_t left = ms_left(deadline);
      if (left <= 0 || out_fd_ < 0) {
         return false;
      }
      pump(static_cast<int>(left));
   }
   return true;
}

// text and fd are out_ and out_fd_ or err_ and err_fd_, which pump changes.
bool HostProcess::wait_for_line_in(const std::string &text, const int &fd,
                                   const std::string &line, int timeout_ms)
{
   // Each round rescans every complete line from the start; for text "a\nready\n" and line
   // "ready", the second line runs from byte 2 to the newline at 7 and its 5 bytes match.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
   for (;;) {
      size_t start = 0;
      for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
         if (text.compare(start, nl - start, line) == 0) {
            return true;
         }
      }
      int64_t left = ms_left(deadline);
      // fd is read through a reference, so once pump closes the pipe the wait ends with false,
      // after one last scan of the text.
      if (left <= 0 || fd < 0) {
         return false;
      }
      pump(static_cast<int>(left));
   }
}

void HostProcess::signal(int sig)
{
   if (pid_ > 0 && !reaped_) {
      // sent_kill_ never clears: once a SIGKILL went out, a later death by SIGKILL counts as
      // expected.
      sent_kill_ = sent_kill_ || sig == SIGKILL;
      kill(pid_, sig);
   }
}

void HostProcess::reaped(int status)
{
   reaped_ = true;
   status_ = status;
   // Death by a signal is reported unless it was a SIGKILL sent through signal() or the
   // destructor.
   if (ended_by_signal(status) && !(sent_kill_ && WTERMSIG(status) == SIGKILL)) {
      report_signal_death(program_, pid_, status, err_);
   }
}

int HostProcess::wait_exit(int timeout_ms)
{
   // A child that never started gives -1; a reaped one returns its saved status at once, so
   // repeated calls are allowed.
   if (pid_ <= 0) {
      return -1;
   }
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
   if (reaped_) {
      return status_;
   }
   int status = -1;
   for (;;) {
      // Polling with WNOHANG and pumping in between keeps the pipes drained while waiting; a child
      // blocked writing to a full pipe could otherwise never exit.
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
         break;
      }
      int64_t left = ms_left(deadline);
      if (left <= 0) {
         return -1;
      }
      // pump waits at most 10 ms for output; once both pipes have ended it returns at once, and
      // the 1 ms sleep keeps the loop from spinning.
      if (!pump(left < 10 ? static_cast<int>(left) : 10)) {
         usleep(1000);
      }
   }
   // The pipes end with the process; bounded in case something else holds them.
   for (int i = 0; i < 100 && pump(10); i++) {
   }
   reaped(status);
   return status_;
}

} // namespace zutest
