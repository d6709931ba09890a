// Whether a disk descriptor carries the filter's storage-policy line.
//
// The path comes from a management request, and the check runs on the
// daemon's single management worker: a FIFO, a device or a huge file there
// must not stall it.  So the file is opened without blocking, must be a
// regular file, and only its head is read (a descriptor is a small text, and
// one embedded in a disk sits near its start).
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "common/config/cg_text.h"
#include "common/debug.h"
#include "common/errno_words.h"

namespace {

constexpr char POLICY_LINE[] = "ddb.iofilters = \"dorvel\"";

// Reads up to ZU_POLICY_READ_MAX bytes of the regular file at path and
// reports whether the policy line is among them.  Returns 0 and sets *found,
// or an errno value.
int scan_descriptor(const char *path, bool *found)
{
   *found = false;
   int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
   if (fd < 0) {
      return errno;
   }
   struct stat st;
   if (fstat(fd, &st) != 0) {
      int e = errno;
      close(fd);
      return e;
   }
   if (!S_ISREG(st.st_mode)) {
      close(fd);
      return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
   }
   size_t want = st.st_size < ZU_POLICY_READ_MAX ? static_cast<size_t>(st.st_size)
                                                 : static_cast<size_t>(ZU_POLICY_READ_MAX);
   std::unique_ptr<char[]> buf(new char[want + 1]);
   size_t got = 0;
   while (got < want) {
      ssize_t n = read(fd, buf.get() + got, want - got);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         int e = errno;
         close(fd);
         return e;
      }
      if (n == 0) {
         break;
      }
      got += static_cast<size_t>(n);
   }
   close(fd);
   // The line holds no newline, so a match anywhere lies within one line.
   *found = memmem(buf.get(), got, POLICY_LINE, sizeof POLICY_LINE - 1) != nullptr;
   return 0;
}

} // namespace

int qorin_is_policy_attach_to_vmdk(const char *path, char *err)
{
   if (path == nullptr) {
      path = "";
   }
   ZU_LOG_INFO("Checking Storage policy for VMDK (%s)", path);
   bool found = false;
   int e = scan_descriptor(path, &found);
   if (e == 0 && found) {
      ZU_LOG_INFO("Policy \"dorvel\" is attached to VMDK (%s), ret = %d", path, 0);
      return 0;
   }
   int ret = e == 0 ? 1 : -1;
   if (err != nullptr) {
      // errno 0 says only that the file was read: name what it lacked.
      const zu_errno_words_t words = zu_errno_words(e);
      snprintf(err, ZU_POLICY_ERR_MAX,
               "Policy \"dorvel\" is not attached to VMDK (%s), ret = %d, errno=%d (%s%s)", path,
               ret, e, e == 0 ? "the descriptor has no line " : "",
               e == 0 ? POLICY_LINE : words.text);
   }
   return 1;
}
