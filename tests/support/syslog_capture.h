// The process's syslog lines (what the management provider logs) copied to a
// file while a capture lives: syslog is opened to write each line to stderr
// too, and stderr points at the file meanwhile.  One capture at a time.
#ifndef ZU_TEST_SYSLOG_CAPTURE_H
#define ZU_TEST_SYSLOG_CAPTURE_H

#include <string>

namespace zutest {

class SyslogCapture {
public:
   explicit SyslogCapture(const std::string &file);
   ~SyslogCapture();
   SyslogCapture(const SyslogCapture &) = delete;
   SyslogCapture &operator=(const SyslogCapture &) = delete;

   // Everything logged so far.
   std::string text() const;
   // The number of lines that contain needle.
   int count(const std::string &needle) const;

private:
   std::string file_;
   int saved_stderr_ = -1;
};

} // namespace zutest

#endif
