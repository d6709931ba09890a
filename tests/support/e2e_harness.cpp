/*
 * Runs the daemon, vmx and gateway binaries as children whose output goes to one file per start,
 * and reads those files back for ready lines, command answers and logs. spawn records each start
 * in procs_: its pid, its file paths, how much output has been consumed and vmx's input socket.
 * wait_output and vmx scan the output file from the consumed offset and move it forward, so a line
 * is matched once. Reaping goes through reap or running, which clear the pid and close the input
 * socket. The destructor kills every child, removes the shared-memory segments created by any
 * recorded child, then checks each start's standard error for sanitizer reports.
 */
#include "tests/support/e2e_harness.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_status.h"
#include "tests/support/files.h"
#include "tests/support/sanitizer_report.h"

// The test's own environment, read by child_env as the base for every child's environment.
extern char **environ;

namespace zutest {

namespace {

using Clock = std::chrono::steady_clock;

// Each program's name in the files of its starts, and its binary.
const char *const kNames[] = {"iofilterd", "vmx", "zu-gateway", "zu-gateway2"};
// Indexed by Program: Gateway2 runs the same binary as Gateway but has its own file names in
// kNames, so the two programs' starts never overwrite each other's output.
const char *const kBinaries[] = {"iofilterd", "vmx", "zu-gateway", "zu-gateway"};
// Only iofilterd and vmx have log files; a null entry makes log() join the standard output of
// every start instead.
const char *const kLogs[] = {"/scratch/log/iofilterd.log", "/scratch/log/vmx.log", nullptr,
                             nullptr};

constexpr auto kStep = std::chrono::milliseconds(5);

int exit_code_of(int status)
{
   // -1 means no status (a child that timed out or was never reaped); it and a death by a signal
   // both give -1.
   return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Counts matching lines, not matches: a line holding needle twice counts once.
size_t count_lines(const std::string &text, const std::string &needle)
{
   size_t n = 0;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      n += line.find(needle) != std::string::npos ? 1 : 0;
   }
   return n;
}

// The ids of the System V segments whose creator is one of pids.
std::vector<int> segments_of(const std::vector<pid_t> &pids)
{
   std::vector<int> ids;
   // The first line holds column names; each row starts with key, shmid, perms, size and the
   // creator's pid, and a row that does not parse is skipped.
   std::ifstream in("/proc/sysvipc/shm");
   std::string line;
   std::getline(in, line);  // the column names
   while (std::getline(in, line)) {
      std::istringstream f(line);
      long long key, shmid, perms, size, cpid;
      if (f >> key >> shmid >> perms >> size >> cpid &&
          std::find(pids.begin(), pids.end(), static_cast<pid_t>(cpid)) != pids.end()) {
         ids.push_back(static_cast<int>(shmid));
      }
   }
   return ids;
}

// A program's argument and environment arrays for execve, built before a
// fork (the child then only makes system calls).  Built in place: the arrays
// point into the strings.
struct ExecArgs {
   // args_s starts with the program path, so argv[0] is the file execve runs; the pointers are
   // taken only after both vectors are complete, since a later insert could move the strings and a
   // short string's characters move with it.
   ExecArgs(const std::string &program, const std::vector<std::string> &args, std::vector<std::string> env)
      : args_s(1, program), env_s(std::move(env))
   {
      args_s.insert(args_s.end(), args.begin(), args.end());
      for (std::string &a : args_s) {
         argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      for (std::string &e : env_s) {
         envp.push_back(e.data());
      }
      envp.push_back(nullptr);
   }
   // Not copyable: argv and envp point into this object's own strings, so a copy would point at
   // the original's.
   ExecArgs(const ExecArgs &) = delete;
   ExecArgs &operator=(const ExecArgs &) = delete;

   std::vector<std::string> args_s;
   std::vector<std::string> env_s;
   std::vector<char *> argv;
   std::vector<char *> envp;
};

} // namespace

E2eHarness::E2eHarness(std::vector<std::string> env, std::string build_dir)
   : env_(std::move(env)), build_dir_(std::move(build_dir))
{
   // spawn opens its output files under e2e and make_disk writes under vm, so both folders must
   // exist before either runs.
   std::filesystem::create_directories(root() + "/e2e");
   std::filesystem::create_directories(root() + "/vm");
}

E2eHarness::~E2eHarness()
{
   // kill skips a program with no pid; a SIGKILL reaps with its own 60 s bound.
   for (int p : {Vmx, Daemon, Gateway, Gateway2}) {
      kill(static_cast<Program>(p), SIGKILL);
   }
   // Done after every child is reaped, so no child can create a segment after the list is read.
   remove_segments();
   // Before the root and every start's standard error go.
   for (int p : {Daemon, Vmx, Gateway, Gateway2}) {
      // Starts run from 1 to starts, the same numbers spawn gave the files, including starts that
      // have already ended.
      for (int n = 1; n <= procs_[p].starts; n++) {
         const std::string start = std::string(kNames[p]) + "." + std::to_string(n);
         expect_no_sanitizer_report(start, read_file(root() + "/e2e/" + start + ".err"));
      }
   }
}

std::string E2eHarness::make_disk(const std::string &name, uint64_t capacity, const std::string &uuid)
{
   const std::string descriptor = root() + "/vm/" + name + ".vmdk";
   const std::string flat = root() + "/vm/" + name + "-flat.vmdk";
   std::ostringstream text;
   // The extent is given in 512-byte sectors: 64 MiB gives 131072; a capacity that is not a
   // multiple of 512 is rounded down in the descriptor while the flat file keeps the exact size.
   text << "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
        << "createType=\"monolithicFlat\"\n\n# Extent description\n"
        << "RW " << capacity / 512 << " FLAT \"" << name << "-flat.vmdk\" 0"
        << "\n\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"lsilogic\"\n"
        << "ddb.iofilters = \"dorvel\"\nddb.uuid = \"" << uuid << "\"\n";
   write_file(descriptor, text.str());
   write_file(flat, "");
   // truncate grows the empty flat file to capacity bytes without writing data, so it is sparse.
   if (truncate(flat.c_str(), static_cast<off_t>(capacity)) != 0) {
      return "";
   }
   return descriptor;
}

std::vector<std::string> E2eHarness::child_env() const
{
   std::vector<std::string> env_s;
   // Drops the test's own ZU_ROOT, VMIOF_LOG_FILE and any name the harness sets, so each name
   // appears once with the harness's value: the test's VMIOF_TIMER_SCALE=1 and env_'s
   // VMIOF_TIMER_SCALE=10 leave only 10.
   for (char **e = environ; *e != nullptr; e++) {
      const std::string var = *e;
      const std::string name = var.substr(0, var.find('='));
      const bool replaced =
         name == "ZU_ROOT" || name == "VMIOF_LOG_FILE" ||
         std::any_of(env_.begin(), env_.end(), [&](const std::string &x) { return x.substr(0, x.find('=')) == name; });
      if (!replaced) {
         env_s.push_back(var);
      }
   }
   env_s.push_back("ZU_ROOT=" + root());
   env_s.insert(env_s.end(), env_.begin(), env_.end());
   return env_s;
}

bool E2eHarness::spawn(Program p, const std::vector<std::string> &args, bool with_input)
{
   Proc &pr = procs_[p];
   // One instance of each program at a time; pid is cleared only by reap or running.
   if (pr.pid > 0) {
      return false;  // still running: kill or stop it first
   }
   // Counted before the files are named, so the first start writes ".1", which the destructor and
   // log() loops expect.
   pr.starts++;
   const std::string base = root() + "/e2e/" + kNames[p] + "." + std::to_string(pr.starts);
   pr.out_path = base + ".out";
   pr.err_path = base + ".err";
   // The new output file starts empty, so the offset from the previous start no longer applies.
   pr.consumed = 0;

   // Everything the child needs is made before the fork: after it, the child
   // only makes system calls.
   const ExecArgs exec(build_dir_ + "/bin/" + kBinaries[p], args, child_env());

   // Standard input is a socket, so that writing to a vmx that has gone
   // fails with EPIPE instead of killing the test.
   int in[2] = {-1, -1};
   if (with_input && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
      return false;
   }
   const int out_fd = open(pr.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   const int err_fd = open(pr.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
   const pid_t parent = getpid();
   // Forks only when all three files opened; otherwise pid is -1 and the loop below closes those
   // that did open.
   const pid_t pid = out_fd < 0 || err_fd < 0 || null_fd < 0 ? -1 : fork();
   if (pid == 0) {
      // If the parent died between fork and prctl, the death signal would never come, so the child
      // checks its parent and exits itself.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) {
         _exit(127);
      }
      sigset_t none;
      sigemptyset(&none);
      // A blocked signal mask survives execve, so the one inherited from the test is cleared to
      // let the program receive SIGTERM and others.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // The dup2 copies lose O_CLOEXEC while the originals close at exec, so only descriptors 0, 1
      // and 2 reach the program.
      dup2(with_input ? in[1] : null_fd, STDIN_FILENO);
      dup2(out_fd, STDOUT_FILENO);
      dup2(err_fd, STDERR_FILENO);
      execve(exec.argv[0], exec.argv.data(), exec.envp.data());
      _exit(127);
   }
   // The parent closes the child's end of the socket pair too: were in[1] kept open here, writes
   // to in[0] would not fail once vmx has exited.
   for (int fd : {out_fd, err_fd, null_fd, in[1]}) {
      if (fd >= 0) {
         close(fd);
      }
   }
   if (pid < 0) {
      if (in[0] >= 0) {
         close(in[0]);
      }
      return false;
   }
   pr.pid = pid;
   pr.in_fd = in[0];
   all_pids_.push_back(pid);
   return true;
}

std::string E2eHarness::wait_output(Program p, const std::string &prefix, int timeout_ms)
{
   Proc &pr = procs_[p];
   const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
   for (;;) {
      const std::string text = read_file(pr.out_path);
      size_t start = pr.consumed;
      // Only complete lines from the consumed offset are scanned, so a line still being written
      // waits for the next round; lines that do not match are passed over but not consumed.
      for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
         if (text.compare(start, prefix.size(), prefix) == 0) {
            pr.consumed = nl + 1;
            return text.substr(start, nl - start);
         }
      }
      // Checked after the scan, so a ready line written just before the program exited is still
      // found; running also reaps a child that has ended.
      if (!running(p) || Clock::now() > deadline) {
         return "";
      }
      std::this_thread::sleep_for(kStep);
   }
}

bool E2eHarness::start_daemon(const std::vector<std::string> &args, int timeout_ms)
{
   // On failure the daemon may still be running, as when the ready line is late.
   return spawn(Daemon, args, false) && !wait_output(Daemon, "iofilterd: ready", timeout_ms).empty();
}

bool E2eHarness::start_gateway(const std::vector<std::string> &args, int timeout_ms,
                               Program which)
{
   std::vector<std::string> all = {"--listen", "127.0.0.1:0", "--replica-dir",
                                   replica_dir(which)};
   all.insert(all.end(), args.begin(), args.end());
   if (!spawn(which, all, false)) {
      return false;
   }
   const std::string line = wait_output(which, "zu-gateway: listening on ", timeout_ms);
   const size_t colon = line.rfind(':');
   gateway_ports_[which] = colon == std::string::npos ? 0 : atoi(line.c_str() + colon + 1);
   return gateway_ports_[which] > 0;
}

bool E2eHarness::start_vmx(const std::string &vm_uuid, const std::vector<std::string> &disks,
                           const std::vector<std::string> &args, int timeout_ms)
{
   std::vector<std::string> all = {"--vm-uuid", vm_uuid, "--commands", "-"};
   all.insert(all.end(), args.begin(), args.end());
   all.insert(all.end(), disks.begin(), disks.end());
   return spawn(Vmx, all, true) && !wait_output(Vmx, "vmx: ready", timeout_ms).empty();
}

std::string E2eHarness::vmx(const std::string &command, int timeout_ms)
{
   Proc &pr = procs_[Vmx];
   if (pr.pid <= 0 || pr.in_fd < 0) {
      return "";
   }
   const std::string line = command + "\n";
   // A short write counts as failure, and MSG_NOSIGNAL turns a write to a vmx that has gone into
   // an error instead of SIGPIPE.
   if (send(pr.in_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return "";
   }
   const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
   for (;;) {
      const std::string text = read_file(pr.out_path);
      size_t start = pr.consumed;
      for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
         // Unlike wait_output, every complete line read here is consumed, answer or not, so later
         // calls never see it again.
         pr.consumed = nl + 1;
         const std::string answer = text.substr(start, nl - start);
         // rfind from position 0 is a prefix test: "ok" and "error:" open the answer lines.
         if (answer.rfind("ok", 0) == 0 || answer.rfind("error:", 0) == 0) {
            return answer;
         }
      }
      if (!running(Vmx) || Clock::now() > deadline) {
         return "";
      }
      std::this_thread::sleep_for(kStep);
   }
}

void E2eHarness::reap(Program p, int *status, int timeout_ms, int sent)
{
   Proc &pr = procs_[p];
   *status = -1;
   const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
   for (;;) {
      const pid_t r = waitpid(pr.pid, status, WNOHANG);
      if (r == pr.pid) {
         // A death by a signal the test did not send to end it: its cause.
         if (ended_by_signal(*status) && !(sent == SIGKILL && WTERMSIG(*status) == SIGKILL)) {
            report_signal_death(kNames[p], pr.pid, *status, err(p));
         }
         break;
      }
      // A waitpid error other than EINTR ends the wait with status -1 and no report.
      if (r < 0 && errno != EINTR) {
         break;
      }
      if (Clock::now() > deadline) {
         // Status -1 is reported as still running, then the child is killed.
         report_signal_death(kNames[p], pr.pid, -1, err(p));
         ::kill(pr.pid, SIGKILL);
         // The blocking wait reaps the killed child so no zombie is left; it is retried when
         // interrupted.
         while (waitpid(pr.pid, nullptr, 0) < 0 && errno == EINTR) {
         }
         *status = -1;
         break;
      }
      std::this_thread::sleep_for(kStep);
   }
   // Cleared in every case, so a later spawn may start the program again.
   pr.pid = -1;
   if (pr.in_fd >= 0) {
      close(pr.in_fd);
      pr.in_fd = -1;
   }
}

int E2eHarness::kill(Program p, int sig, int timeout_ms)
{
   Proc &pr = procs_[p];
   if (pr.pid <= 0) {
      return -1;
   }
   ::kill(pr.pid, sig);
   int status = -1;
   // A SIGKILL gets a fixed 60 s bound whatever timeout_ms is.
   reap(p, &status, sig == SIGKILL ? 60000 : timeout_ms, sig);
   // Cleared for any program, so gateway_port reads 0 until the gateway is started again.
   gateway_ports_[p] = 0;
   return exit_code_of(status);
}

int E2eHarness::stop(Program p, int timeout_ms)
{
   Proc &pr = procs_[p];
   // Any program but a running vmx goes to kill, which returns -1 when there is no pid.
   if (p != Vmx || pr.pid <= 0) {
      return kill(p, SIGTERM, timeout_ms);
   }
   const std::string quit = "quit\n";
   send(pr.in_fd, quit.data(), quit.size(), MSG_NOSIGNAL);
   // After the quit line, shutdown gives vmx the end of its command stream; sent is 0, so any
   // death by a signal is reported.
   shutdown(pr.in_fd, SHUT_WR);
   int status = -1;
   reap(p, &status, timeout_ms, 0);
   return exit_code_of(status);
}

bool E2eHarness::running(Program p)
{
   Proc &pr = procs_[p];
   if (pr.pid <= 0) {
      return false;
   }
   int status = 0;
   const pid_t r = waitpid(pr.pid, &status, WNOHANG);
   if (r == pr.pid) {
      // Every death by a signal is reported here, SIGKILL included, since no signal is named as
      // sent.
      if (ended_by_signal(status)) {
         report_signal_death(kNames[p], pr.pid, status, err(p));
      }
      pr.pid = -1;
      if (pr.in_fd >= 0) {
         close(pr.in_fd);
         pr.in_fd = -1;
      }
      return false;
   }
   return true;
}

std::string E2eHarness::log(Program p) const
{
   if (kLogs[p] != nullptr) {
      // host_path places the fixed log path under the root.
      return read_file(host_path(kLogs[p]));
   }
   std::string all;
   for (int n = 1; n <= procs_[p].starts; n++) {
      all += read_file(root() + "/e2e/" + kNames[p] + "." + std::to_string(n) + ".out");
   }
   return all;
}

size_t E2eHarness::log_count(Program p, const std::string &needle) const
{
   return count_lines(log(p), needle);
}

bool E2eHarness::wait_log(Program p, const std::string &needle, size_t count, int timeout_ms) const
{
   const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
   // Re-reads and re-counts the whole log every 10 ms until the count is reached or the deadline
   // passes.
   while (log_count(p, needle) < count) {
      if (Clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return true;
}

std::string E2eHarness::out(Program p) const
{
   // "" before the program's first start, since no path is set yet.
   return procs_[p].out_path.empty() ? "" : read_file(procs_[p].out_path);
}

std::string E2eHarness::err(Program p) const
{
   return procs_[p].err_path.empty() ? "" : read_file(procs_[p].err_path);
}

E2eHarness::CimResult E2eHarness::cim(const std::vector<std::string> &args)
{
   CimResult r;
   const std::string out_path = root() + "/e2e/cim-invoke.out";
   const ExecArgs exec(build_dir_ + "/bin/cim-invoke", args, child_env());
   // Standard output and error share this file, so out holds both in the order written; each call
   // truncates it.
   const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (out_fd < 0) {
      return r;
   }
   const pid_t pid = fork();
   if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out_fd, STDOUT_FILENO);
      dup2(out_fd, STDERR_FILENO);
      execve(exec.argv[0], exec.argv.data(), exec.envp.data());
      _exit(127);
   }
   close(out_fd);
   if (pid < 0) {
      return r;
   }
   int status = -1;
   const auto deadline = Clock::now() + std::chrono::seconds(30);
   for (;;) {
      const pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
         break;
      }
      if (Clock::now() > deadline) {
         ::kill(pid, SIGKILL);
         // A blocking wait after the kill, so the child is reaped before its output is read.
         waitpid(pid, nullptr, 0);
         status = -1;
         break;
      }
      std::this_thread::sleep_for(kStep);
   }
   r.code = exit_code_of(status);
   r.out = read_file(out_path);
   return r;
}

void E2eHarness::remove_segments()
{
   for (int id : segments_of(all_pids_)) {
      // IPC_RMID marks each segment for removal; the result is not checked.
      shmctl(id, IPC_RMID, nullptr);
   }
}

} // namespace zutest
