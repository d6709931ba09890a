/*
 * Each call reopens the file and reads from the saved offset to its end, appending to a buffer of
 * unfinished text. Only newline-terminated lines are returned; the text after the last newline
 * waits for the next call.
 */
#include "host/demo/tail_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace zudemo {

std::vector<std::string> TailFile::new_lines()
{
   std::vector<std::string> out;
   const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      return out;
   }
   char buf[1 << 16];
   for (;;) {
      const ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(offset_));
      if (n <= 0) {
         break;
      }
      offset_ += static_cast<uint64_t>(n);
      partial_.append(buf, static_cast<size_t>(n));
   }
   close(fd);
   size_t start = 0;
   for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(partial_.substr(start, nl - start));
   }
   partial_.erase(0, start);
   return out;
}

} // namespace zudemo
