// The sanitizers' reports in a child program's standard error.  A child
// writes a report (a race, undefined behaviour, the leaks it finds as it
// exits) to its standard error and goes on or exits non-zero; a test that
// killed the child, or looked only at its answers, would never see it.  The
// process runners of the tests look for one whenever a child ends.
#ifndef ZU_TEST_SANITIZER_REPORT_H
#define ZU_TEST_SANITIZER_REPORT_H

#include <string>

namespace zutest {

// The reports in err, from the first one on ("" when it holds none).
std::string sanitizer_report(const std::string &err);

// A non-fatal test failure naming the program, with its reports, when err
// holds any.
void expect_no_sanitizer_report(const std::string &program, const std::string &err);

} // namespace zutest

#endif
