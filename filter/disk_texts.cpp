// Texts of the disk operations' log lines.
#include "filter/disk_texts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/debug.h"
#include "filter/sidecar_hdr.h"

// Set flags are appended in table order, each after ", " once text is present; Read Only with
// Shared gives "Read Only, Shared".
char *zu_disk_flags_to_string(uint8_t flags, char *buffer)
{
   static const struct {
      uint8_t bit;
      const char *name;
   } names[] = {{VMIOF_OPEN_NO_IO, "NO IO"},
                {VMIOF_OPEN_READ_ONLY, "Read Only"},
                {VMIOF_OPEN_CREATE, "Create"},
                {VMIOF_OPEN_SHARED, "Shared"}};
   size_t used = 0;
   buffer[0] = '\0';
   for (const auto &n : names) {
      // An unset flag is skipped, and so is every later flag once 79 characters are used, since no
      // room is left.
      if ((flags & n.bit) == 0 || used >= ZU_DISK_FLAGS_TEXT_LEN - 1) {
         continue;
      }
      const int w = snprintf(buffer + used, ZU_DISK_FLAGS_TEXT_LEN - used, "%s%s", used > 0 ? ", " : "", n.name);
      // snprintf returns the length it would have written, so used is clamped to 79 to stay inside
      // the buffer; a negative return leaves used as it was.
      used = w < 0 ? used : std::min(used + static_cast<size_t>(w), static_cast<size_t>(ZU_DISK_FLAGS_TEXT_LEN - 1));
   }
   return buffer;
}

uint64_t zu_get_disk_capacity(const VMIOF_DiskInfo *info)
{
   return info->capacity;
}

void zu_strcat(char *dst, const char *src, size_t size)
{
   const size_t have = strlen(dst);
   const size_t add = strlen(src);
   // The joined length plus the NUL must fit: "ab" plus "cd" needs 5 bytes, so size 5 fits and
   // size 4 is refused.
   if (have + add + 1 > size) {
      ZU_LOG_ASSERT("Buffer too small");
      return;
   }
   memcpy(dst + have, src, add + 1);
}

void zu_basename(const char *path, char *dst, size_t len)
{
   if (len == 0) {
      return;
   }
   // Trailing slashes are trimmed first, then start runs back to the previous slash: "/a/b//"
   // gives end 4, start 3, so "b".
   size_t end = strlen(path);
   while (end > 0 && path[end - 1] == '/') {
      end--;
   }
   size_t start = end;
   while (start > 0 && path[start - 1] != '/') {
      start--;
   }
   if (end == 0) {
      // Empty, or slashes alone: copied whole.
      start = 0;
      end = strlen(path);
   }
   // The copy is cut to len - 1 bytes so that the NUL always fits.
   const size_t n = std::min(end - start, len - 1);
   memcpy(dst, path + start, n);
   dst[n] = '\0';
}

const char *zu_vm_ops_to_str(uint32_t event)
{
   switch (event) {
   case SNAPSHOT:
      return "SNAPSHOT";
   case SNAPSHOT_COLLAPSE:
      return "SNAPSHOT_COLLAPSE";
   case MIGRATE:
      return "MIGRATE";
   default:
      return "UNKNOWN";
   }
}

bool zu_is_uuid_null(const uint8_t *uuid)
{
   for (int i = 0; i < 16; i++) {
      if (uuid[i] != 0) {
         return false;
      }
   }
   return true;
}
