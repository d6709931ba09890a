/*
 * The constructor truncates the file, saves stderr and points stderr at the file, then opens
 * syslog with LOG_PERROR so each line also goes to stderr. The destructor undoes all three steps.
 * text() and count() reread the file on each call.
 */
#include "tests/support/syslog_capture.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "tests/support/files.h"

namespace zutest {

SyslogCapture::SyslogCapture(const std::string &file) : file_(file)
{
   // Output already buffered for stderr goes to the old target, not the file.
   fflush(stderr);
   int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
   // On failure nothing is redirected, and saved_stderr_ stays -1, so the destructor restores
   // nothing.
   if (fd < 0) {
      return;
   }
   saved_stderr_ = dup(STDERR_FILENO);
   dup2(fd, STDERR_FILENO);
   close(fd);
   openlog("zutest", LOG_PERROR, LOG_USER);
}

SyslogCapture::~SyslogCapture()
{
   // Drop the copy to stderr for whatever the process logs later.
   openlog(nullptr, 0, LOG_USER);
   closelog();
   if (saved_stderr_ >= 0) {
      fflush(stderr);
      dup2(saved_stderr_, STDERR_FILENO);
      close(saved_stderr_);
   }
}

std::string SyslogCapture::text() const
{
   return read_file(file_);
}

int SyslogCapture::count(const std::string &needle) const
{
   std::istringstream lines(text());
   int n = 0;
   // Each line counts once, however often needle occurs in it.
   for (std::string line; std::getline(lines, line);) {
      n += line.find(needle) != std::string::npos ? 1 : 0;
   }
   return n;
}

} // namespace zutest
