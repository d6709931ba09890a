/*
 * Runs one host program as a child process with its standard input, output and error redirected,
 * and collects its output. The constructor builds argv and envp, forks, and starts a reader thread
 * that splits the output pipe into lines, each with its arrival time, under mu_. wait_line, lines,
 * line_count and line_time read those vectors under the same mutex, and cv_ wakes waiters when
 * lines or the end of output arrive. A process-wide abort flag, given through set_abort_flag, cuts
 * every wait_line short. The destructor kills and reaps the process before it joins the reader.
 */
#include "host/demo/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/vmiof_host.h"

extern char **environ;

namespace zudemo {

namespace {

constexpr auto kAbortCheck = std::chrono::milliseconds(100);

// Atomic because every waiting thread reads it while set_abort_flag may store it at any time; a
// null pointer means no abort flag.
std::atomic<const std::atomic<bool> *> g_abort{nullptr};

bool aborted()
{
   const std::atomic<bool> *flag = g_abort.load();
   return flag != nullptr && flag->load();
}

} // namespace

void Child::set_abort_flag(const std::atomic<bool> *flag)
{
   g_abort.store(flag);
}

Child::Child(const std::string &name, const std::string &program,
             const std::vector<std::string> &args, const std::string &err_file,
             const std::vector<std::string> &env, const std::string &out_log)
   : name_(name)
{
   if (!out_log.empty()) {
      // The "e" mode opens the log close-on-exec, so the program does not inherit it; if it cannot
      // be opened, out_log_ stays null and nothing is logged.
      out_log_ = fopen(out_log.c_str(), "ae");
   }
   // Built before fork: the child of a threaded process may only call
   // async-signal-safe functions.
   std::vector<std::string> envs;
   for (char **e = environ; *e != nullptr; e++) {
      const std::string entry(*e);
      // var is the name with its '=', such as "PATH=", so a given "PATH=/x" replaces the inherited
      // PATH while "PATHX=1" does not.
      const std::string var = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const std::string &given : env) {
         replaced = replaced || given.compare(0, var.size(), var) == 0;
      }
      if (!replaced) {
         envs.push_back(entry);
      }
   }
   // The given entries come last, after every inherited entry that they did not replace.
   envs.insert(envs.end(), env.begin(), env.end());
   std::vector<char *> envp;
   for (std::string &e : envs) {
      // These pointers point into envs and argv_s, which stay alive until the constructor returns,
      // past the fork and the child's execve.
      envp.push_back(e.data());
   }
   envp.push_back(nullptr);
   std::vector<std::string> argv_s = {program};
   argv_s.insert(argv_s.end(), args.begin(), args.end());
   std::vector<char *> argv;
   for (std::string &a : argv_s) {
      argv.push_back(a.data());
   }
   argv.push_back(nullptr);

   int in_pipe[2], out_pipe[2];
   // On any failure before the fork the constructor returns with pid_ still -1, so started() is
   // false and the destructor has nothing to kill.
   if (pipe2(in_pipe, O_CLOEXEC) != 0) {
      return;
   }
   if (pipe2(out_pipe, O_CLOEXEC) != 0) {
      close(in_pipe[0]);
      close(in_pipe[1]);
      return;
   }
   // If the error file cannot be opened, err_fd is negative and the program keeps the demo's
   // standard error.
   const int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
   const pid_t parent = getpid();
   const pid_t pid = fork();
   if (pid == 0) {
      // Its own process group keeps a Ctrl-C at the terminal from reaching it directly;
      // PR_SET_PDEATHSIG asks the kernel for SIGTERM when the parent dies.
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) {
         _exit(127);  // the demo died before the line above
      }
      // dup2 gives the new descriptors without close-on-exec, so standard input, output and error
      // survive execve while the O_CLOEXEC originals close.
      dup2(in_pipe[0], STDIN_FILENO);
      dup2(out_pipe[1], STDOUT_FILENO);
      if (err_fd >= 0) {
         dup2(err_fd, STDERR_FILENO);
      }
      sigset_t none;
      sigemptyset(&none);
      // execve keeps the signal mask, so clearing it lets the program receive signals that the
      // forking thread had blocked.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
   }
   // The parent closes the ends the child uses; the reader only sees end of file once every write
   // end of the output pipe is closed.
   close(in_pipe[0]);
   close(out_pipe[1]);
   if (err_fd >= 0) {
      close(err_fd);
   }
   if (pid < 0) {
      close(in_pipe[1]);
      close(out_pipe[0]);
      return;
   }
   // Set only after a successful fork, so pid_ > 0 means there is a process to signal, wait for
   // and reap.
   pid_ = pid;
   in_fd_ = in_pipe[1];
   const int out_fd = out_pipe[0];
   // The thread uses this Child until the destructor joins it.
   reader_ = std::thread([this, out_fd] { read_output(out_fd); });
}

Child::~Child()
{
   // SIGKILL cannot be caught, so the blocking waitpid returns; reaped_ then keeps signal and
   // wait_exit away from a pid that may be reused.
   if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
   }
   if (in_fd_ >= 0) {
      close(in_fd_);
   }
   // Joined only once the process is gone, so its pipe can reach end of file; out_log_ is closed
   // after the join because the reader writes to it.
   if (reader_.joinable()) {
      reader_.join();
   }
   if (out_log_ != nullptr) {
      fclose(out_log_);
   }
}

void Child::read_output(int fd)
{
   std::string partial;
   char buf[4096];
   for (;;) {
      // EINTR retries; any other error or end of file ends the loop.
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      partial.append(buf, static_cast<size_t>(n));
      std::lock_guard<std::mutex> lock(mu_);
      // Every line split out of one read gets the same arrival time and, when logged, the same
      // stamp.
      const auto now = std::chrono::steady_clock::now();
      char stamp[48] = "";
      if (out_log_ != nullptr) {
         vmiofHostLogStamp(stamp, sizeof stamp);
      }
      // A line is pushed only at its newline; the rest stays in partial until the next read.
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
         lines_.push_back(partial.substr(0, nl));
         times_.push_back(now);
         if (out_log_ != nullptr) {
            fprintf(out_log_, "%s%s\n", stamp, lines_.back().c_str());
         }
         partial.erase(0, nl + 1);
      }
      if (out_log_ != nullptr) {
         fflush(out_log_);
      }
      cv_.notify_all();
   }
   close(fd);
   std::lock_guard<std::mutex> lock(mu_);
   // Output that ended without a newline still becomes a last line.
   if (!partial.empty()) {
      lines_.push_back(partial);
      times_.push_back(std::chrono::steady_clock::now());
      if (out_log_ != nullptr) {
         char stamp[48];
         vmiofHostLogStamp(stamp, sizeof stamp);
         fprintf(out_log_, "%s%s\n", stamp, partial.c_str());
         fflush(out_log_);
      }
   }
   // eof_ is set under the lock after the last line, so a waiter that sees eof_ also sees every
   // line.
   eof_ = true;
   cv_.notify_all();
}

std::string Child::wait_line(const std::function<bool(const std::string &)> &match,
                             std::chrono::milliseconds timeout, size_t from, size_t *next,
                             bool *found)
{
   const auto deadline = std::chrono::steady_clock::now() + timeout;
   std::unique_lock<std::mutex> lock(mu_);
   // i is kept across wakeups, so each line is tested against match once; when nothing is found,
   // *next receives the line count at that moment, from which a later call can resume.
   size_t i = from;
   for (;;) {
      for (; i < lines_.size(); i++) {
         if (match(lines_[i])) {
            if (next != nullptr) {
               *next = i + 1;
            }
            if (found != nullptr) {
               *found = true;
            }
            return lines_[i];
         }
      }
      // In slices, so that a stop signal (which cannot notify) is seen soon.
      const auto until = std::min(deadline, std::chrono::steady_clock::now() + kAbortCheck);
      // Only the real deadline ends the wait: a slice that times out earlier loops back to check
      // the abort flag again, and a notification loops back to scan the new lines.
      if (eof_ || aborted() ||
          (cv_.wait_until(lock, until) == std::cv_status::timeout && until == deadline)) {
         // Even after eof_, lines that arrived with it are scanned before giving up.
         if (i < lines_.size()) {
            continue;  // a line came with the timeout
         }
         if (next != nullptr) {
            *next = i;
         }
         if (found != nullptr) {
            *found = false;
         }
         return "";
      }
   }
}

size_t Child::line_count()
{
   std::lock_guard<std::mutex> lock(mu_);
   return lines_.size();
}

std::vector<std::string> Child::lines(size_t from)
{
   std::lock_guard<std::mutex> lock(mu_);
   return from < lines_.size() ? std::vector<std::string>(lines_.begin() + from, lines_.end())
                               : std::vector<std::string>{};
}

std::chrono::steady_clock::time_point Child::line_time(size_t i)
{
   std::lock_guard<std::mutex> lock(mu_);
   return i < times_.size() ? times_[i] : std::chrono::steady_clock::time_point{};
}

bool Child::send(const std::string &line)
{
   const std::string text = line + "\n";
   size_t off = 0;
   // Loops over partial writes; false when the process never started or a write fails.
   while (in_fd_ >= 0 && off < text.size()) {
      const ssize_t n = write(in_fd_, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      off += static_cast<size_t>(n);
   }
   return in_fd_ >= 0;
}

void Child::signal(int sig)
{
   if (pid_ > 0 && !reaped_) {
      kill(pid_, sig);
   }
}

int Child::wait_exit(std::chrono::milliseconds timeout)
{
   const auto deadline = std::chrono::steady_clock::now() + timeout;
   // Polls waitpid every 10 ms instead of blocking, so a 0 ms timeout checks once and returns -1
   // when it still runs; a waitpid error also keeps polling until the deadline.
   while (pid_ > 0 && !reaped_) {
      const pid_t r = waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
         reaped_ = true;
         break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
         return -1;
      }
      usleep(10000);
   }
   if (!reaped_) {
      return -1;
   }
   // Its last lines may still be in the pipe, or come from a process it left
   // behind: whoever looks at its lines after this wait finds them all.
   {
      std::unique_lock<std::mutex> lock(mu_);
      // Shares the deadline with the exit wait, so the whole call stays within timeout; with 0 ms
      // it does not wait for the end of output.
      cv_.wait_until(lock, deadline, [this] { return eof_; });
   }
   // For example, a program ended by SIGKILL (9) gives 137.
   return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

} // namespace zudemo
