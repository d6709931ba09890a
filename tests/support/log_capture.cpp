/*
 * Registers the static sink with this object as its context and unregisters it with a null sink on
 * destruction. The sink appends each line, with its steady_clock time, under mu_. Every query
 * copies or scans lines_ under the same lock, so readers get a consistent snapshot.
 */
#include "tests/support/log_capture.h"

#include "host/vmiof_host.h"

namespace zutest {

LogCapture::LogCapture()
{
   vmiofHostSetLogSink(&LogCapture::sink, this);
}

LogCapture::~LogCapture()
{
   vmiofHostSetLogSink(nullptr, nullptr);
}

void LogCapture::sink(void *ctx, int level, const char *line)
{
   auto *self = static_cast<LogCapture *>(ctx);
   // on_line_ runs while mu_ is held, so the callback must not call this capture's members, since
   // std::mutex is not recursive.
   std::lock_guard<std::mutex> lock(self->mu_);
   if (self->on_line_) {
      self->on_line_(line);
   }
   self->lines_.push_back({level, line, std::chrono::steady_clock::now()});
}

void LogCapture::on_line(std::function<void(const std::string &)> fn)
{
   std::lock_guard<std::mutex> lock(mu_);
   on_line_ = std::move(fn);
}

std::vector<LogLine> LogCapture::lines() const
{
   std::lock_guard<std::mutex> lock(mu_);
   return lines_;
}

std::string LogCapture::timed_text() const
{
   std::lock_guard<std::mutex> lock(mu_);
   std::string out;
   for (const LogLine &l : lines_) {
      // Times are measured from began_, which is set when the capture is constructed.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(l.at - began_);
      out += std::to_string(ms.count()) + " ms: " + l.text;
      // out always holds at least " ms: ", so back() is valid. A line that already ends in a
      // newline gets no second one.
      if (out.back() != '\n') {
         out += '\n';
      }
   }
   return out;
}

std::vector<LogLine> LogCapture::matching(const std::string &needle) const
{
   std::lock_guard<std::mutex> lock(mu_);
   std::vector<LogLine> out;
   for (const LogLine &l : lines_) {
      if (l.text.find(needle) != std::string::npos) {
         out.push_back(l);
      }
   }
   return out;
}

bool LogCapture::contains(const std::string &needle, int level) const
{
   for (const LogLine &l : matching(needle)) {
      if (l.level == level) {
         return true;
      }
   }
   return false;
}

// Example: "f.cpp:12:7" against "f.cpp:<n>:<n>" has the first <n> take "12" and the second take
// "7", so it matches; "f.cpp::7" fails because a run of digits must not be empty.
bool line_matches(const std::string &text, const std::string &pattern)
{
   size_t t = 0;
   size_t p = 0;
   while (p < pattern.size()) {
      // With fewer than three pattern characters left, compare sees a shorter string, so it does
      // not match and the character is compared literally.
      if (pattern.compare(p, 3, "<n>") == 0) {
         size_t start = t;
         while (t < text.size() && text[t] >= '0' && text[t] <= '9') {
            t++;
         }
         if (t == start) {
            return false;
         }
         p += 3;
      } else {
         if (t >= text.size() || text[t] != pattern[p]) {
            return false;
         }
         t++;
         p++;
      }
   }
   // Any text left after the pattern is used up means no match.
   return t == text.size();
}

void LogCapture::clear()
{
   std::lock_guard<std::mutex> lock(mu_);
   lines_.clear();
}

} // namespace zutest
