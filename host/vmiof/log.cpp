// VMIOF_Log: levelled lines to the host program's log file, optionally stderr.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <ctime>

#include "host/vmiof.h"
#include "host/vmiof_host.h"

namespace {

// Holds the one process-wide log setup, guarded by mu. file and to_stderr are first taken from the
// environment and can later be replaced by vmiofHostSetLogFile; the sink is set only by
// vmiofHostSetLogSink.
struct LogState {
   std::mutex mu;
   FILE *file = nullptr;
   bool to_stderr = false;
   vmiofHostLogSink sink = nullptr;
   void *sink_ctx = nullptr;

   LogState()
   {
      const char *path = getenv("VMIOF_LOG_FILE");
      if (path != nullptr && path[0] != '\0') {
         // The "e" mode flag opens the file close-on-exec. If the open fails, file stays null and
         // lines go only to stderr and the sink.
         file = fopen(path, "ae");
      }
      const char *err = getenv("VMIOF_LOG_STDERR");
      // Any non-empty value other than "0" turns stderr on: "1" or "yes" turn it on, while "0" or
      // "" leave it off.
      to_stderr = err != nullptr && err[0] != '\0' && strcmp(err, "0") != 0;
   }
};

LogState &state()
{
   // Built on the first call, so the environment is read once, however many threads log first.
   static LogState s;
   return s;
}

// The local time, to the microsecond, that starts every line of the log file
// and of stderr (the sink gets the line as logged), so that the lines of
// several programs can be laid side by side.
std::string stamped(const std::string &text)
{
   char stamp[48];
   vmiofHostLogStamp(stamp, sizeof stamp);
   std::string out;
   out.reserve(text.size() + 32);
   // Each line within text gets its own stamp, including lines after embedded newlines. For
   // example, "a\nb" becomes stamp+"a\n"+stamp+"b", and "a\n" gets one stamp, because the loop
   // ends at the final newline.
   for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      nl = nl == std::string::npos ? text.size() : nl + 1;
      out += stamp;
      out.append(text, at, nl - at);
      at = nl;
   }
   return out;
}

} // namespace

extern "C" size_t vmiofHostLogStamp(char *buf, size_t size)
{
   if (buf == nullptr || size == 0) {
      return 0;
   }
   struct timespec now;
   clock_gettime(CLOCK_REALTIME, &now);
   struct tm tm;
   localtime_r(&now.tv_sec, &tm);
   size_t n = strftime(buf, size, "%Y-%m-%d %H:%M:%S", &tm);
   const int more = snprintf(buf + n, size - n, ".%06ld ", now.tv_nsec / 1000);
   // snprintf returns the length it would have written, so n can exceed size. The clamp below
   // turns a cut-off stamp into size - 1, the characters actually in buf.
   n += more > 0 ? static_cast<size_t>(more) : 0;
   return n < size ? n : size - 1;
}

extern "C" void vmiofHostSetLogFile(const char *path, int alsoStderr)
{
   LogState &s = state();
   std::lock_guard<std::mutex> lock(s.mu);
   // The old file is closed first, so a null path turns file logging off. to_stderr is replaced on
   // every call.
   if (s.file != nullptr) {
      fclose(s.file);
      s.file = nullptr;
   }
   if (path != nullptr) {
      s.file = fopen(path, "ae");
   }
   s.to_stderr = alsoStderr != 0;
}

extern "C" void vmiofHostSetLogSink(vmiofHostLogSink sink, void *ctx)
{
   LogState &s = state();
   std::lock_guard<std::mutex> lock(s.mu);
   s.sink = sink;
   s.sink_ctx = ctx;
}

extern "C" void VMIOF_Log(int level, const char *fmt, ...)
{
   char stack_buf[1024];
   va_list ap;
   va_start(ap, fmt);
   int n = vsnprintf(stack_buf, sizeof stack_buf, fmt, ap);
   va_end(ap);
   if (n < 0) {
      return;
   }
   std::string line;
   // n is the full formatted length. A message of 1024 bytes or more is formatted a second time
   // into a heap string of n + 1 bytes, with a fresh va_start because the first pass used up ap.
   if (static_cast<size_t>(n) < sizeof stack_buf) {
      line.assign(stack_buf, static_cast<size_t>(n));
   } else {
      line.resize(static_cast<size_t>(n) + 1);
      va_start(ap, fmt);
      vsnprintf(line.data(), line.size(), fmt, ap);
      va_end(ap);
      line.resize(static_cast<size_t>(n));
   }

   LogState &s = state();
   std::lock_guard<std::mutex> lock(s.mu);
   // Only the file and stderr get stamped text, and neither looks at level. The sink gets the bare
   // line and the level, and it is called with s.mu held.
   if (s.file != nullptr || s.to_stderr) {
      const std::string out = stamped(line);
      if (s.file != nullptr) {
         fputs(out.c_str(), s.file);
         fflush(s.file);
      }
      if (s.to_stderr) {
         fputs(out.c_str(), stderr);
      }
   }
   if (s.sink != nullptr) {
      s.sink(s.sink_ctx, level, line.c_str());
   }
}
