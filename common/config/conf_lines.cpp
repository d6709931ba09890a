/*
 * Shared helpers for reading CG configuration text: zu_conf_next_line yields the lines worth
 * looking at, and each zu_conf_get_* reads the value of the key line being split through
 * read_value, checks it, and on refusal writes "invalid <key> value <value>" through refuse. Error
 * texts all go through zu_conf_set_err, bounded by ZU_CONF_ERR_MAX; zu_conf_fail also logs the
 * same text. Two number readings are used: the lenient zu_conf_number64/32, which stop at the
 * first non-digit, and the strict strtoll checks in the port and disk-size getters.
 */
#include "common/config/conf_lines.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common/debug.h"
#include "common/network/resolve.h"

bool zu_conf_next_line(FILE *stream, char *line)
{
   // fgets stops after 1023 characters, so the rest of a longer line comes back on the next call;
   // blank and comment lines are read past in the loop.
   while (fgets(line, ZU_CONF_LINE_MAX, stream) != nullptr) {
      zu_trim(line);
      if (line[0] != '\0' && line[0] != '#') {
         return true;
      }
   }
   return false;
}

void zu_conf_set_err(char *err, const char *fmt, ...)
{
   if (err == nullptr) {
      return;
   }
   va_list ap;
   va_start(ap, fmt);
   // err must hold ZU_CONF_ERR_MAX bytes; vsnprintf cuts the text there and always terminates it.
   vsnprintf(err, ZU_CONF_ERR_MAX, fmt, ap);
   va_end(ap);
}

int zu_conf_fail(char *err, const char *fmt, ...)
{
   char text[ZU_CONF_ERR_MAX];
   va_list ap;
   va_start(ap, fmt);
   // Formatted once, so the log line and err carry the same text; passing it on through "%s" keeps
   // any '%' in it literal.
   vsnprintf(text, sizeof text, fmt, ap);
   va_end(ap);
   ZU_LOG_ERR("%s", text);
   zu_conf_set_err(err, "%s", text);
   return -1;
}

int64_t zu_conf_number64(const char *value)
{
   // No end pointer is asked for, so trailing text is ignored: "12abc" reads 12 and "abc" reads 0;
   // out-of-range text clamps to the int64 limits as strtoll does.
   return strtoll(value, nullptr, 10);
}

int32_t zu_conf_number32(const char *value)
{
   // Only the low 32 bits survive: "4294967297" reads 1 and "4294967295" reads -1.
   uint64_t n = static_cast<uint64_t>(zu_conf_number64(value));
   return static_cast<int32_t>(static_cast<uint32_t>(n));
}

namespace {

// The value of the key line into value (ZU_CONF_LINE_MAX bytes): 0, or -1
// with the missing-value text in err.  A value comes from one line, so it
// always fits.
int read_value(zu_line_split_t *split, const char *key, char *value, char *err)
{
   char text[ZU_PARAM_ERR_MAX];
   // A missing value gets zu_get_param_value's own text, copied into err.
   if (zu_get_param_value(split, key, value, ZU_CONF_LINE_MAX, text) != 0) {
      zu_conf_set_err(err, "%s", text);
      return -1;
   }
   return 0;
}

// out := value cut to size - 1 characters, NUL-padded to size bytes.
void copy_padded(char *out, size_t size, const char *value)
{
   // strnlen bounds the copy to size - 1 so a NUL always remains: size 37 with a 40-character
   // value copies 36 and leaves byte 36 zero.
   size_t len = strnlen(value, size - 1);
   memset(out, 0, size);
   memcpy(out, value, len);
}

int refuse(const char *key, const char *value, char *err)
{
   zu_conf_set_err(err, "invalid %s value %s", key, value);
   return -1;
}

} // namespace

int zu_conf_get_int(zu_line_split_t *split, const char *key, int64_t min, int64_t max,
                    uint32_t *out, char *err)
{
   char value[ZU_CONF_LINE_MAX];
   if (read_value(split, key, value, err) != 0) {
      return -1;
   }
   // The bounds are checked after the 32-bit cut, so "4294967295" reads -1 and a min of 0 refuses
   // it rather than seeing a large number.
   int32_t n = zu_conf_number32(value);
   if (n < min || n > max) {
      return refuse(key, value, err);
   }
   *out = static_cast<uint32_t>(n);
   return 0;
}

int zu_conf_get_port(zu_line_split_t *split, const char *key, uint32_t *out, char *err)
{
   char value[ZU_CONF_LINE_MAX];
   if (read_value(split, key, value, err) != 0) {
      return -1;
   }
   // Not the lenient number reading of the other keys: "abc" would read as
   // port 0, which no gateway can be reached at.
   errno = 0;
   char *end = nullptr;
   long long n = strtoll(value, &end, 10);
   // end == value catches no digits, *end catches trailing text such as "80x", errno catches
   // ERANGE; "0" and "65536" fail the range.
   if (end == value || *end != '\0' || errno != 0 || n < 1 || n > 65535) {
      return refuse(key, value, err);
   }
   *out = static_cast<uint32_t>(n);
   return 0;
}

int zu_conf_get_size(zu_line_split_t *split, const char *key, uint64_t *out, char *err)
{
   char value[ZU_CONF_LINE_MAX];
   if (read_value(split, key, value, err) != 0) {
      return -1;
   }
   int64_t n = zu_conf_number64(value);
   // Only a sign is refused: "abc" reads 0 and "64M" reads 64, and both pass.
   if (n < 0) {
      return refuse(key, value, err);
   }
   *out = static_cast<uint64_t>(n);
   return 0;
}

int zu_conf_get_disk_size(zu_line_split_t *split, const char *key, uint64_t *out, char *inexact,
                          char *err)
{
   char value[ZU_CONF_LINE_MAX];
   if (read_value(split, key, value, err) != 0) {
      return -1;
   }
   // *out gets the lenient number before the strict check, so the caller has 64 even for "64M".
   const int64_t lenient = zu_conf_number64(value);
   if (lenient < 0) {
      return refuse(key, value, err);
   }
   *out = static_cast<uint64_t>(lenient);
   // Compared exactly with the disk's byte count at the VM's start: "64M"
   // reads as 64 and "abc" as 0, sizes no disk has.
   errno = 0;
   char *end = nullptr;
   const long long n = strtoll(value, &end, 10);
   // Only the first inexact value is kept; later ones leave it alone. The whole 1024-byte value
   // buffer is copied, so inexact must be ZU_CONF_LINE_MAX bytes.
   if ((end == value || *end != '\0' || errno != 0 || n <= 0) && inexact[0] == '\0') {
      memcpy(inexact, value, sizeof value);
   }
   return 0;
}

int zu_conf_get_uuid(zu_line_split_t *split, const char *key, zu_uuid_t *out, char *err)
{
   char value[ZU_CONF_LINE_MAX];
   if (read_value(split, key, value, err) != 0) {
      return -1;
   }
   // The refusal shows the value as written.
   if (zu_string_to_uuid(value, out) != 0) {
      return refuse(key, value, err);
   }
   return 0;
}

int zu_conf_get_id_text(zu_line_split_t *split, const char *key, char *out, char *err)
{
   char value[ZU_CONF_LINE_MAX];
   if (read_value(split, key, value, err) != 0) {
      return -1;
   }
   // The identity's format is not checked here; a longer value is cut to 36 characters.
   copy_padded(out, ZU_UUID_STR_LEN, value);
   return 0;
}

int zu_conf_get_text(zu_line_split_t *split, const char *key, char *out, size_t outsz, char *err)
{
   char value[ZU_CONF_LINE_MAX];
   if (read_value(split, key, value, err) != 0) {
      return -1;
   }
   // snprintf cuts the value to outsz - 1 characters and terminates it.
   snprintf(out, outsz, "%s", value);
   return 0;
}

int zu_conf_get_gw_ip(zu_line_split_t *split, const char *key, char *out, char *err)
{
   // Room for 63 characters and the NUL, as in every record that carries it.
   constexpr size_t gw_ip_len = 64;
   char value[ZU_CONF_LINE_MAX];
   if (read_value(split, key, value, err) != 0) {
      return -1;
   }
   // The length is checked first, so a value of 64 or more characters is refused without being
   // resolved; is_valid_ip_address returns 0 on acceptance.
   if (strlen(value) >= gw_ip_len || is_valid_ip_address(value) != 0) {
      return refuse(key, value, err);
   }
   copy_padded(out, gw_ip_len, value);
   return 0;
}

int32_t zu_conf_get_disk_type(zu_line_split_t *split, const char *key)
{
   char value[ZU_CONF_LINE_MAX];
   // Null err: a missing value is not reported, only turned into -1.
   if (zu_get_param_value(split, key, value, sizeof value, nullptr) != 0) {
      return -1;
   }
   int32_t n = zu_conf_number32(value);
   // "3" reads -1, and "-1" fails n >= 0 and reads -1 as well.
   return n >= 0 && n <= 2 ? n : -1;
}
