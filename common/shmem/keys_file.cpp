/*
 * Maintains the keys file under the shared-segment file mutex, which is taken here or already held
 * by the caller. Adding a key first scans for it, then appends it. Removing a key copies every
 * other line to the temporary file and renames that copy over the original. The timer sweep
 * rewrites the file the same way, keeping the pending key and every key whose segment
 * zu_mark_shared_mem_for_del_by_key does not answer with 0 or 2.
 */
#include "common/shmem/keys_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "common/debug.h"
#include "common/errno_words.h"
#include "common/infra/root.h"
#include "common/shmem/segment.h"

VMIOF_TimerHandle zu_shm_timer_handlep;

namespace {

// Lines are read this many bytes at a time (a key takes at most 12).
constexpr int kLineMax = 20;

// A line is a key only when it is a whole decimal number in range, blanks
// aside.  0 is IPC_PRIVATE, which names no shared segment: deleting "by key
// 0" would make a new private segment instead.
bool parse_key(const char *line, key_t *out)
{
   // strtol skips leading blanks itself, and errno is cleared first because strtol only ever sets
   // it. Examples: " 42\n" gives 42, while "42x\n", "\n" and "0\n" are refused.
   errno = 0;
   char *end = nullptr;
   long v = strtol(line, &end, 10);
   // The int bounds also refuse a value such as 3000000000, which a long wider than int holds
   // without ERANGE.
   if (end == line || errno == ERANGE || v < INT_MIN || v > INT_MAX || v == 0) {
      return false;
   }
   while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') {
      end++;
   }
   if (*end != '\0') {
      return false;
   }
   *out = static_cast<key_t>(v);
   return true;
}

} // namespace

int zu_put_key_in_file(key_t key, int locked)
{
   char path[ZU_HOST_PATH_MAX];
   zu_host_path(path, sizeof path, ZU_SHM_KEYS_FILE);
   std::unique_lock<std::mutex> lock = zu_shm_file_lock(locked);

   FILE *in = fopen(path, "re");
   if (in == nullptr) {
      if (errno != ENOENT) {
         ZU_LOG_ERR("open failed errno %d (%s)", errno, zu_errno_words(errno).text);
      }
   } else {
      char line[kLineMax];
      key_t listed = 0;
      // A missing file is no error here, since the append below creates it. fgets reads at most 19
      // bytes, so a longer line is judged in pieces.
      while (fgets(line, sizeof line, in) != nullptr) {
         // The comparison is on the parsed value, so a copy listed with blanks around it also
         // counts as a duplicate.
         if (parse_key(line, &listed) && listed == key) {
            ZU_LOG_INFO("key exists!!!");
            fclose(in);
            return 17;
         }
      }
      fclose(in);
   }

   // Append mode creates a missing file, and the line goes in as "%d\n", the exact form
   // zu_del_key_from_file matches.
   FILE *out = fopen(path, "ae");
   if (out == nullptr) {
      int err = errno;
      ZU_LOG_ERR("could not create the file errno = %d (%s)", err, zu_errno_words(err).text);
      return err;
   }
   char line[kLineMax];
   snprintf(line, sizeof line, "%d", key);
   fprintf(out, "%s\n", line);
   fflush(out);
   ZU_LOG_INFO("added %s", line);
   fclose(out);
   return 0;
}

int zu_del_key_from_file(key_t key, int locked)
{
   char path[ZU_HOST_PATH_MAX];
   char tmp_path[ZU_HOST_PATH_MAX];
   zu_host_path(path, sizeof path, ZU_SHM_KEYS_FILE);
   zu_host_path(tmp_path, sizeof tmp_path, ZU_SHM_KEYS_TMP_FILE);
   char wanted[kLineMax];
   // The match is on the text, not the parsed value: only lines that are exactly "%d\n" go, so "
   // 42\n" or "42\r\n" stays. A key that is not listed still gives 0.
   snprintf(wanted, sizeof wanted, "%d\n", key);
   std::unique_lock<std::mutex> lock = zu_shm_file_lock(locked);

   FILE *in = fopen(path, "re");
   if (in == nullptr) {
      int err = errno;
      ZU_LOG_ERR("open failed errno %d (%s)", err, zu_errno_words(err).text);
      return err;
   }
   FILE *out = fopen(tmp_path, "we");
   if (out == nullptr) {
      int err = errno;
      ZU_LOG_ERR("open failed errno %d (%s)", err, zu_errno_words(err).text);
      fclose(in);
      return err;
   }
   char line[kLineMax];
   while (fgets(line, sizeof line, in) != nullptr) {
      if (strcmp(line, wanted) == 0) {
         ZU_LOG_INFO("Key found !!!. removed %d", key);
      } else {
         fputs(line, out);
      }
   }
   fclose(in);
   // Closed (and so written out) before it replaces the keys file.
   fclose(out);
   rename(tmp_path, path);
   return 0;
}

zu_keys_file_pending zu_keys_pending = {false, 0};

void zu_refresh_keys_file(void *unused)
{
   (void)unused;
   char path[ZU_HOST_PATH_MAX];
   char tmp_path[ZU_HOST_PATH_MAX];
   zu_host_path(path, sizeof path, ZU_SHM_KEYS_FILE);
   zu_host_path(tmp_path, sizeof tmp_path, ZU_SHM_KEYS_TMP_FILE);
   std::lock_guard<std::mutex> lock(zu_shm_file_mut);

   FILE *in = fopen(path, "re");
   if (in == nullptr) {
      if (errno != ENOENT) {
         ZU_LOG_ERR("open failed errno %d (%s)", errno, zu_errno_words(errno).text);
      }
      return;
   }
   FILE *out = fopen(tmp_path, "we");
   if (out == nullptr) {
      ZU_LOG_ERR("open failed errno %d (%s)", errno, zu_errno_words(errno).text);
      fclose(in);
      return;
   }
   int dropped = 0;
   char line[kLineMax];
   while (fgets(line, sizeof line, in) != nullptr) {
      key_t key = 0;
      if (!parse_key(line, &key)) {
         line[strcspn(line, "\n")] = '\0';
         ZU_LOG_WARN("dropping keys file line that is no key: \"%s\"", line);
         dropped++;
         continue;
      }
      if (zu_keys_pending.set && zu_keys_pending.key == key) {
         fprintf(out, "%d\n", key);  // its LI is still making the segment
         continue;
      }
      // Results 0 and 2 drop the line, and any other result keeps it for the next sweep. Kept
      // lines are rewritten as "%d\n", so " 42 \n" comes back as "42\n" when this pass renames.
      int ret = zu_mark_shared_mem_for_del_by_key(key, 1);
      if (ret == 0 || ret == 2) {
         dropped++;
      } else {
         fprintf(out, "%d\n", key);
      }
   }
   fclose(in);
   fclose(out);
   // When nothing was dropped the keys file is left untouched and the copy is removed.
   if (dropped > 0) {
      rename(tmp_path, path);
   } else {
      unlink(tmp_path);
   }
}
