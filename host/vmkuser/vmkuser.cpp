// Stand-in host user library: alerts become lines of the alerts file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "host/vmiof.h"
#include "host/vmiof/internal.h"
#include "host/vmkuser.h"

namespace {

// g_mu guards g_path and g_loaded. VmkuserVob_Notify holds it while it appends, so within one
// process alert lines are written one at a time.
std::mutex g_mu;
std::string g_path;
// Set once the environment has been read or a path has been set directly. After
// vmkuserSetAlertsFile, VMKUSER_ALERTS_FILE is never read again.
bool g_loaded = false;

// The caller must hold g_mu. The variable is read at most once, so a later change to it is not
// seen.
void load_env_locked()
{
   if (!g_loaded) {
      g_loaded = true;
      const char *p = getenv("VMKUSER_ALERTS_FILE");
      if (p != nullptr) {
         g_path = p;
      }
   }
}

// A 32-byte component holding 32 non-NUL characters fails this check.
bool terminated(const char *field, size_t size)
{
   return memchr(field, '\0', size) != nullptr;
}

bool all_zero(const uint8_t *p, size_t n)
{
   for (size_t i = 0; i < n; i++) {
      if (p[i] != 0) {
         return false;
      }
   }
   return true;
}

// The backslash itself is escaped too, so the reader can undo every escape without ambiguity. For
// example, a|b followed by a newline becomes a\|b\n.
void escape_into(std::string &out, const char *text)
{
   for (const char *p = text; *p != '\0'; p++) {
      switch (*p) {
      case '\\': out += "\\\\"; break;
      case '|': out += "\\|"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += *p; break;
      }
   }
}

// Reads one escaped field from *p up to the next unescaped '|' (or the end of
// the line when last), into out of size bytes (cut to fit).  False for a
// field that is cut short or holds a bad escape.
bool unescape_field(const char **p, char *out, size_t size, bool last)
{
   size_t n = 0;
   const char *s = *p;
   for (;;) {
      char c = *s;
      // A field that is not last but reaches the end of the line means the line has too few
      // fields.
      if (c == '\0' || c == '\n') {
         if (!last) {
            return false;
         }
         break;
      }
      if (c == '|') {
         if (last) {
            return false;
         }
         s++;
         break;
      }
      if (c == '\\') {
         s++;
         switch (*s) {
         case '\\': c = '\\'; break;
         case '|': c = '|'; break;
         case 'n': c = '\n'; break;
         case 'r': c = '\r'; break;
         default: return false;
         }
      }
      // One byte is kept for the NUL. Characters past that are still consumed but dropped, so the
      // next field starts at the right place.
      if (n + 1 < size) {
         out[n++] = c;
      }
      s++;
   }
   out[n] = '\0';
   *p = s;
   return true;
}

int append_line(const std::string &path, const std::string &line)
{
   // O_APPEND with one write per line keeps each line whole. The file is created with mode 0600 if
   // it does not exist.
   const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
   if (fd < 0) {
      return errno;
   }
   int err = 0;
   const ssize_t n = write(fd, line.data(), line.size());
   if (n < 0) {
      err = errno;
   } else if (static_cast<size_t>(n) != line.size()) {
      // A short write is reported as EIO.
      err = EIO;
   }
   close(fd);
   return err;
}

} // namespace

extern "C" void vmkuserSetAlertsFile(const char *path)
{
   std::lock_guard<std::mutex> lock(g_mu);
   g_loaded = true;
   // A null path becomes an empty path, which Notify treats as recording off.
   g_path = path != nullptr ? path : "";
}

extern "C" int VmkuserVob_Notify(const VmkuserVobRecord *record, const char *message)
{
   VMIOF_Status st;
   if (record == nullptr || message == nullptr) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmkuser: VmkuserVob_Notify: no record or no message\n");
      return VMIOF_BAD_PARAM;
   }
   if (!terminated(record->component, sizeof record->component) ||
       !terminated(record->link, sizeof record->link) ||
       !all_zero(record->reserved, sizeof record->reserved)) {
      VMIOF_Log(VMIOF_LOG_ERROR,
                "vmkuser: VmkuserVob_Notify: bad alert record (an unterminated text or a "
                "reserved byte not zero)\n");
      return VMIOF_BAD_PARAM;
   }
   // The fault point is checked only after the record passes validation, so a bad record is
   // refused even while a fault is armed.
   if (vmiofi::fault_hit("VmkuserVob_Notify", &st)) {
      return st;
   }
   // The line is built before the lock is taken, so escaping does not hold up other callers.
   std::string line = std::to_string(record->code) + "|";
   escape_into(line, record->component);
   line += '|';
   escape_into(line, record->link);
   line += '|';
   escape_into(line, message);
   line += '\n';

   std::lock_guard<std::mutex> lock(g_mu);
   load_env_locked();
   if (g_path.empty()) {
      return 0;
   }
   return append_line(g_path, line);
}

extern "C" int vmkuserAlertParse(const char *line, vmkuserAlert *alert)
{
   if (line == nullptr || alert == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   // The line is parsed into a local copy, so *alert is left untouched when parsing fails.
   vmkuserAlert a = {};
   const char *p = line;
   char *end = nullptr;
   errno = 0;
   const unsigned long code = strtoul(p, &end, 10);
   // "7|" is accepted. "x|", "7x|" and codes above UINT32_MAX are refused.
   if (end == p || *end != '|' || errno != 0 || code > UINT32_MAX) {
      return VMIOF_BAD_PARAM;
   }
   a.code = static_cast<uint32_t>(code);
   p = end + 1;
   if (!unescape_field(&p, a.component, sizeof a.component, false) ||
       !unescape_field(&p, a.link, sizeof a.link, false) ||
       !unescape_field(&p, a.message, sizeof a.message, true)) {
      return VMIOF_BAD_PARAM;
   }
   // One trailing newline is allowed and nothing may follow it, so a line ending in two newlines
   // is refused.
   if (*p == '\n') {
      p++;
   }
   if (*p != '\0') {
      return VMIOF_BAD_PARAM;
   }
   *alert = a;
   return 0;
}
