// What ended a child process, in words, for the failure lines of the tests
// that run host programs: an exit code alone cannot tell a child killed by
// a signal from one that was still running when the test gave up on it.
#ifndef ZU_TEST_CHILD_STATUS_H
#define ZU_TEST_CHILD_STATUS_H

#include <string>

namespace zutest {

// A waitpid status in words: "exited with 0", "ended by signal 11 (Segmentation
// fault), core dumped"; -1 (the helpers' "still running") as "still running".
std::string child_status_text(int status);

// Whether status is a death by a signal.
bool ended_by_signal(int status);

// Says on the test's output that program ended by a signal it was not sent
// by the test (its status and its standard error), so that the failure it
// leads to (a wrong exit code, a missing answer) shows its cause.
void report_signal_death(const std::string &program, int pid, int status, const std::string &err);

} // namespace zutest

#endif
