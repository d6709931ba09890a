// The real vmx host program run for a test under the test's root: commands
// sent on its standard input, its answers and other lines read from its
// standard output one at a time, its standard error kept in a file of its
// own under the root ("vmx-N.stderr").  The process is always killed and
// reaped by the end of the test.
#ifndef ZU_TEST_VMX_PROCESS_H
#define ZU_TEST_VMX_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace zutest {

class VmxProcess {
public:
   // Starts build_dir/bin/vmx with args and ZU_ROOT=root (plus env,
   // "NAME=value" entries).
   VmxProcess(const std::string &build_dir, const std::string &root,
              const std::vector<std::string> &args, const std::vector<std::string> &env = {});
   // Kills and reaps it; a sanitizer report on its standard error fails the
   // test.  A death by a signal other than the SIGKILL it was sent is printed
   // with its standard error on the test's output.
   ~VmxProcess();
   VmxProcess(const VmxProcess &) = delete;
   VmxProcess &operator=(const VmxProcess &) = delete;

   bool started() const { return pid_ > 0; }
   pid_t pid() const { return pid_; }

   // The next line of standard output (no newline): false at the end of the
   // output or after timeout_ms.
   bool next_line(std::string *line, int timeout_ms = 10000);
   // Sends one command line and returns its answer ("" when none came).
   std::string ask(const std::string &command, int timeout_ms = 30000);
   // Sends one command line without waiting for its answer (next_line reads
   // it); false when it could not be sent.
   bool send(const std::string &command);
   // Ends standard input (vmx reads the end of its commands).
   void close_input();

   void signal(int sig);
   // The exit code once it has exited (reading its output meanwhile); -1 when
   // it still runs after timeout_ms or did not exit normally.
   int wait_exit(int timeout_ms = 20000);

   // Standard output so far, and standard error.
   const std::string &out() const { return out_; }
   std::string err() const;

private:
   // Reads what standard output has, waiting up to timeout_ms; false at its end.
   bool pump(int timeout_ms);
   // Records the status of the reaped process; says so on the test's output
   // when a signal ended it that it was not sent to end it.
   void reaped(int status);

   pid_t pid_ = -1;
   int in_fd_ = -1;
   int out_fd_ = -1;
   std::string err_path_;
   std::string out_;
   size_t consumed_ = 0;  // of out_, by next_line
   bool reaped_ = false;
   bool sent_kill_ = false;
   int status_ = -1;
};

} // namespace zutest

#endif
