// Log control: the debug switches and their configuration file, and the
// filter's tunables file.
#include "common/debug.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "common/errno_words.h"
#include "common/text.h"

int zu_log_enabled = 1;
unsigned char zu_msgctl[zu_nmsg];

char zu_li_log_conf_file[ZU_HOST_PATH_MAX];
char zu_daemon_log_conf_file[ZU_HOST_PATH_MAX];
char zu_tunable_file[ZU_HOST_PATH_MAX];

// One timestamp is shared by every path given to zu_parse_config_and_setmsg, so a parse of one
// conf file sets the bar for the others too.
time_t zu_last_modify_time;
time_t zu_tunables_mtime;

// These stay 0 until a tunables line sets them.
int zu_serial_sidecar;
int zu_quick_logreload;

namespace {

// Lines are taken at most this many characters at a time.
constexpr int kLineMax = 1024;

// Build the paths at load, from ZU_ROOT.
const bool g_paths_built = (zu_log_paths_init(), true);

// Read one token as a decimal debug id.  The value is read in 64 bits so that
// values like the smallest 32-bit integer are refused as out of range rather
// than overflowing; a token that is not a whole decimal number is refused.
bool parse_msgid(const char *token, long long *out)
{
   errno = 0;
   char *end = nullptr;
   long long v = strtoll(token, &end, 10);
   // This refuses an empty token, trailing characters ("12x") and out-of-range values, but accepts
   // a sign ("-7").
   if (end == token || *end != '\0' || errno == ERANGE) {
      return false;
   }
   *out = v;
   return true;
}

// A positive id enables that message, a negative one disables its magnitude, and 0 disables all.
// For example, "-5" calls zu_msg_set(5, false), and an id of zu_nmsg or more is only logged.
void apply_token(const char *token)
{
   ZU_LOG_DEBUG(53, "token: %s", token);
   long long v = 0;
   if (!parse_msgid(token, &v)) {
      ZU_LOG_ERR("invalid msgid %s, max valid msgid %d", token, zu_nmsg - 1);
      return;
   }
   ZU_LOG_DEBUG(54, "msgid: %lld", v);
   // The magnitude in unsigned arithmetic: negating the smallest long long
   // would overflow.
   unsigned long long id = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                 : static_cast<unsigned long long>(v);
   // zu_disable_all_msgs starts at id 1, so switch 0 itself is never cleared here.
   if (v == 0) {
      zu_disable_all_msgs();
   } else if (id <= static_cast<unsigned long long>(zu_nmsg - 1)) {
      zu_msg_set(static_cast<int>(id), v > 0);
   } else {
      ZU_LOG_ERR("invalid msgid %llu, max valid msgid %d", id, zu_nmsg - 1);
   }
}

// The line is changed in place: commas become terminators. For example, "3, -4,,7" enables 3,
// disables 4 and enables 7. The empty token between the commas is skipped.
void apply_line(char *line)
{
   zu_trim(line);
   ZU_LOG_DEBUG(52, "line: %s", line);
   if (line[0] == '\0' || line[0] == '#') {
      return;
   }
   char *token = line;
   for (;;) {
      char *comma = strchr(token, ',');
      if (comma != nullptr) {
         *comma = '\0';
      }
      zu_trim(token);
      if (token[0] != '\0') {
         apply_token(token);
      }
      if (comma == nullptr) {
         break;
      }
      token = comma + 1;
   }
}

} // namespace

// This runs once at load through g_paths_built and writes the three global path buffers from
// zu_host_path.
void zu_log_paths_init(void)
{
   (void)g_paths_built;
   zu_host_path(zu_li_log_conf_file, sizeof zu_li_log_conf_file, ZU_LI_LOG_CONF_FILE);
   zu_host_path(zu_daemon_log_conf_file, sizeof zu_daemon_log_conf_file, ZU_DAEMON_LOG_CONF_FILE);
   zu_host_path(zu_tunable_file, sizeof zu_tunable_file, ZU_TUNABLE_FILE);
}

void zu_disable_all_msgs(void)
{
   for (int id = 1; id < zu_nmsg; id++) {
      zu_msg_set(id, false);
   }
}

void zu_parse_config_and_setmsg(const char *path)
{
   ZU_LOG_DEBUG(47, "checking for the logging conf file %s", path);
   struct stat st;
   if (path == nullptr || stat(path, &st) != 0) {
      ZU_LOG_DEBUG(48, "conf file %s not present", path != nullptr ? path : "");
      return;
   }
   ZU_LOG_DEBUG(49, "last_mtime %lu, current_mtime %lu",
                static_cast<unsigned long>(zu_last_modify_time),
                static_cast<unsigned long>(st.st_mtime));
   // An equal or older mtime counts as no change. The new mtime is recorded before the open, so a
   // file that fails to open is not retried until it changes again.
   if (st.st_mtime <= zu_last_modify_time) {
      ZU_LOG_DEBUG(50, "no change in conf file %s", path);
      return;
   }
   zu_last_modify_time = st.st_mtime;
   ZU_LOG_DEBUG(51, "parsing conf file %s", path);

   // The "e" mode flag opens the file close-on-exec (glibc).
   FILE *f = fopen(path, "re");
   if (f == nullptr) {
      ZU_LOG_ERR("failed to open conf file %s, errno %d (%s)", path, errno,
                 zu_errno_words(errno).text);
      return;
   }
   char line[kLineMax];
   while (fgets(line, sizeof line, f) != nullptr) {
      apply_line(line);
   }
   ZU_LOG_DEBUG(55, "returning");
   fclose(f);
}

// This removes every whitespace character, not just those at the ends: "zu_serial_sidecar = 1"
// becomes "zu_serial_sidecar=1".
void zu_eat_space(char *line)
{
   if (line == nullptr) {
      return;
   }
   char *out = line;
   for (char *in = line; *in != '\0'; in++) {
      if (!isspace(static_cast<unsigned char>(*in))) {
         *out++ = *in;
      }
   }
   *out = '\0';
}

void zu_parse_tunables(void)
{
   struct stat st;
   if (stat(zu_tunable_file, &st) != 0) {
      ZU_LOG_DEBUG(157, "stat failed");
      return;
   }
   // Unlike the log conf, any mtime change triggers a re-read, including a file set back to an
   // older time.
   if (st.st_mtime == zu_tunables_mtime) {
      ZU_LOG_DEBUG(158, "mtime same");
      return;
   }
   zu_tunables_mtime = st.st_mtime;

   FILE *f = fopen(zu_tunable_file, "re");
   if (f == nullptr) {
      ZU_LOG_DEBUG(159, "open failed %d", errno);
      return;
   }
   char line[kLineMax];
   while (fgets(line, sizeof line, f) != nullptr) {
      zu_eat_space(line);
      if (line[0] == '\0' || line[0] == '#') {
         continue;
      }
      // This is a case-insensitive prefix test over the 19 characters of "zu_serial_sidecar=0".
      // Later lines override earlier ones.
      if (strncasecmp(line, "zu_serial_sidecar=0", 19) == 0) {
         zu_serial_sidecar = 0;
         ZU_LOG_INFO("setting zu_serial_sidecar");
      } else if (strncasecmp(line, "zu_serial_sidecar=1", 19) == 0) {
         zu_serial_sidecar = 1;
         ZU_LOG_INFO("resetting zu_serial_sidecar");
      }
      // These are separate checks from the sidecar ones: the 20 characters of
      // "zu_quick_logreload=1" are tested on every line.
      if (strncasecmp(line, "zu_quick_logreload=1", 20) == 0) {
         zu_quick_logreload = 1;
         ZU_LOG_INFO("setting zu_quick_logreload");
      } else if (strncasecmp(line, "zu_quick_logreload=0", 20) == 0) {
         zu_quick_logreload = 0;
         ZU_LOG_INFO("resetting zu_quick_logreload");
      }
   }
   fclose(f);
}
