/*
 * Starts iofilterd with ZU_ROOT set to the test's root and waits for its ready line; on
 * destruction sends SIGTERM and expects exit code 0, printing the daemon's standard error
 * otherwise, while the log helpers read its log file under that root.
 */
#include "tests/support/iofilterd_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/child_status.h"
#include "tests/support/files.h"

namespace zutest {

namespace {

constexpr int kReadyMs = 10000;
constexpr int kStopMs = 10000;

} // namespace

int exit_code(int status)
{
   // A status of -1 (a process not reaped in time) gives -1 without being decoded, as does an end
   // by a signal.
   return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

IofilterdProcess::IofilterdProcess(const std::string &build_dir, const std::string &root,
                                   const std::vector<std::string> &args)
   : root_(root),
     proc_(std::make_unique<HostProcess>(build_dir + "/bin/iofilterd", args,
                                         std::vector<std::string>{"ZU_ROOT=" + root}))
{
   // False when the start failed or no line exactly "iofilterd: ready" came within kReadyMs;
   // EXPECT marks the test failed but lets it go on.
   ready_ = proc_->started() && proc_->wait_for_line("iofilterd: ready", kReadyMs);
   EXPECT_TRUE(ready_) << proc_->err();
}

IofilterdProcess::~IofilterdProcess()
{
   if (proc_->started()) {
      proc_->signal(SIGTERM);
      // -1 means it still ran after kStopMs; the HostProcess destructor then kills it.
      const int status = proc_->wait_exit(kStopMs);
      EXPECT_EQ(exit_code(status), 0)
         << "iofilterd, sent SIGTERM: "
         << (status == -1 ? "still running after " + std::to_string(kStopMs) + " ms"
                          : child_status_text(status))
         << "; its standard error:\n"
         << proc_->err();
   }
}

std::string IofilterdProcess::log() const
{
   // Read anew on each call, so it holds whatever the daemon has written by then; empty when the
   // file cannot be opened.
   return read_file(root_ + "/scratch/log/iofilterd.log");
}

size_t IofilterdProcess::log_count(const std::string &needle) const
{
   std::istringstream in(log());
   size_t n = 0;
   // Counts lines, not occurrences: a line holding needle twice adds 1.
   for (std::string line; std::getline(in, line);) {
      n += line.find(needle) != std::string::npos ? 1 : 0;
   }
   return n;
}

} // namespace zutest
