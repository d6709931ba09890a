// A host program (such as iofilterd) run as a child process for a test:
// its standard output and error captured, its environment given, and the
// process always killed and reaped by the end of the test.
#ifndef ZU_TEST_HOST_PROCESS_H
#define ZU_TEST_HOST_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace zutest {

class HostProcess {
public:
   // Starts program with args (argv[1]...) and the test's environment plus
   // env ("NAME=value" entries, which replace variables of the same name).
   HostProcess(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &env);
   // Kills the process if it still runs, and reaps it; a sanitizer report
   // on its standard error fails the test.  A process that ended by a
   // signal other than the SIGKILL it was sent has its status and standard
   // error printed on the test's output.
   ~HostProcess();
   HostProcess(const HostProcess &) = delete;
   HostProcess &operator=(const HostProcess &) = delete;

   bool started() const { return pid_ > 0; }
   pid_t pid() const { return pid_; }

   // Reads standard output until a line equal to `line` arrives; false at
   // the end of output or after timeout_ms.
   bool wait_for_line(const std::string &line, int timeout_ms);
   // The same for standard error.
   bool wait_for_err_line(const std::string &line, int timeout_ms);
   // Reads standard output until it holds `part` anywhere (a line whose
   // beginning carries a time, say); false as above.
   bool wait_for_text(const std::string &part, int timeout_ms);

   // Sends sig.
   void signal(int sig);
   // Waits for the process to end (reading its output meanwhile): the exit
   // status as waitpid gives it, or -1 when it still runs after timeout_ms.
   int wait_exit(int timeout_ms);
   // The waitpid status once reaped, -1 before.
   int status() const { return reaped_ ? status_ : -1; }

   // Everything read so far.
   const std::string &out() const { return out_; }
   const std::string &err() const { return err_; }

private:
   bool wait_for_line_in(const std::string &text, const int &fd, const std::string &line,
                         int timeout_ms);
   // Reads what is available on both pipes, waiting up to timeout_ms for
   // something; false when both have ended.
   bool pump(int timeout_ms);
   // Records the status of the reaped process; says so when a signal ended
   // it that it was not sent to end it.
   void reaped(int status);

   std::string program_;
   pid_t pid_ = -1;
   int out_fd_ = -1;
   int err_fd_ = -1;
   int status_ = -1;
   bool reaped_ = false;
   bool sent_kill_ = false;
   std::string out_;
   std::string err_;
};

} // namespace zutest

#endif
