/*
 * Turns a child's wait status into readable text and reports a child that died by a signal,
 * treating -1 as a child that is still running. child_status_text builds the text, ended_by_signal
 * decides whether a status is a signal death, and report_signal_death prints the program, pid,
 * that text and the child's captured standard error to std::cerr.
 */
#include "tests/support/child_status.h"

#include <sys/wait.h>

#include <cstring>
#include <iostream>

namespace zutest {

std::string child_status_text(int status)
{
   if (status == -1) {
      return "still running";
   }
   if (WIFEXITED(status)) {
      return "exited with " + std::to_string(WEXITSTATUS(status));
   }
   if (WIFSIGNALED(status)) {
      const int sig = WTERMSIG(status);
      const char *name = strsignal(sig);
      // strsignal may give null, shown as "?".
      return "ended by signal " + std::to_string(sig) + " (" + (name != nullptr ? name : "?") +
             ")" + (WCOREDUMP(status) ? ", core dumped" : "");
   }
   // Any other status, such as a stopped child, is shown as its raw number.
   return "status " + std::to_string(status);
}

bool ended_by_signal(int status)
{
   // The -1 check comes first because -1 marks a running child, not a status to decode.
   return status != -1 && WIFSIGNALED(status);
}

void report_signal_death(const std::string &program, int pid, int status, const std::string &err)
{
   // An empty err prints "(empty)", and a newline is added only when err lacks one at its end.
   std::cerr << "[ child    ] " << program << " (pid " << pid << ") " << child_status_text(status)
             << "; its standard error:\n"
             << (err.empty() ? "(empty)\n" : err) << (err.empty() || err.back() == '\n' ? "" : "\n")
             << std::flush;
}

} // namespace zutest
