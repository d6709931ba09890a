// Collects the lines the system logs through VMIOF_Log while it is alive.
#ifndef ZU_TEST_LOG_CAPTURE_H
#define ZU_TEST_LOG_CAPTURE_H

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zutest {

struct LogLine {
   int level;
   std::string text;
   std::chrono::steady_clock::time_point at{};
};

// Installs itself as the framework's log sink (one at a time per process) and
// removes itself when destroyed.  Thread-safe.
class LogCapture {
public:
   LogCapture();
   ~LogCapture();
   LogCapture(const LogCapture &) = delete;
   LogCapture &operator=(const LogCapture &) = delete;

   std::vector<LogLine> lines() const;
   // Lines that contain needle.
   std::vector<LogLine> matching(const std::string &needle) const;
   bool contains(const std::string &needle) const { return !matching(needle).empty(); }
   // The same, only among lines logged at level.
   bool contains(const std::string &needle, int level) const;
   void clear();
   // Called on the logging thread for every line from now on, before the line
   // is stored (null: none).  The callback must not log.
   void on_line(std::function<void(const std::string &)> fn);
   // Every line so far, each after the milliseconds since the capture began:
   // what a failed test prints so that its run can be read afterwards.
   std::string timed_text() const;

private:
   static void sink(void *ctx, int level, const char *line);
   mutable std::mutex mu_;
   const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
   std::vector<LogLine> lines_;
   std::function<void(const std::string &)> on_line_;
};

// Whether text is exactly pattern, where each "<n>" in pattern stands for a
// run of one or more decimal digits (line numbers, thread ids):
//   line_matches(l, "qorin(f.cpp:fn:<n>:<n>) ERR ASSERT\n")
bool line_matches(const std::string &text, const std::string &pattern);

} // namespace zutest

#endif
