/*
 * Returns "" unless some SUMMARY line names a sanitizer. Otherwise it returns err from the start
 * of the line holding the earliest known report opening, cut to kShown bytes.
 * expect_no_sanitizer_report turns a non-empty result into a non-fatal gtest failure.
 */
#include "tests/support/sanitizer_report.h"

#include <gtest/gtest.h>

namespace zutest {

namespace {

// Every sanitizer ends a report with "SUMMARY: <Tool>Sanitizer: ...".
bool has_summary(const std::string &err)
{
   // Only the text of each "SUMMARY: " line up to its newline is searched, so a SUMMARY line
   // without "Sanitizer" is skipped.
   for (size_t at = err.find("SUMMARY: "); at != std::string::npos; at = err.find("SUMMARY: ", at + 1)) {
      const size_t eol = err.find('\n', at);
      if (err.substr(at, eol == std::string::npos ? std::string::npos : eol - at).find("Sanitizer") !=
          std::string::npos) {
         return true;
      }
   }
   return false;
}

// The start of the line holding the first report's opening.
size_t report_start(const std::string &err)
{
   size_t first = err.size();
   for (const char *opening : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "ERROR: ThreadSanitizer", "runtime error: ", "SUMMARY: "}) {
      const size_t at = err.find(opening);
      if (at < first) {
         first = at;
      }
   }
   // No opening found, or one at offset 0, returns the whole text.
   if (first == err.size() || first == 0) {
      return 0;
   }
   // Backs up to the line start, so "==5==ERROR: AddressSanitizer" keeps its "==5==" prefix.
   const size_t bol = err.rfind('\n', first - 1);
   return bol == std::string::npos ? 0 : bol + 1;
}

constexpr size_t kShown = 30000;

} // namespace

std::string sanitizer_report(const std::string &err)
{
   if (!has_summary(err)) {
      return "";
   }
   std::string report = err.substr(report_start(err));
   // The cut counts bytes; the marker is appended after it.
   if (report.size() > kShown) {
      report.resize(kShown);
      report += "\n[... cut]\n";
   }
   return report;
}

void expect_no_sanitizer_report(const std::string &program, const std::string &err)
{
   const std::string report = sanitizer_report(err);
   if (!report.empty()) {
      ADD_FAILURE() << program << " reported on its standard error:\n" << report;
   }
}

} // namespace zutest
