/*
 * Converts identities between zu_uuid_t, raw framework bytes and the 36-character text form.
 * Parsing checks every character strictly before any number is read, so a refused text leaves the
 * output untouched. Raw bytes reach a zu_uuid_t only through their text, which puts the first
 * eight bytes into host-order integer fields.
 */
#include "common/uuid.h"

#include <cstdio>
#include <cstring>

#include "common/debug.h"

namespace {

constexpr size_t kTextLen = 36;
constexpr size_t kBracedLen = 38;
// Positions of the dashes in the 36-character form.
constexpr size_t kDash[] = {8, 13, 18, 23};

int hex_value(char c)
{
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

bool is_dash_position(size_t i)
{
   for (size_t d : kDash) {
      if (i == d) {
         return true;
      }
   }
   return false;
}

// The 36-character form, checked strictly: every position is either a dash
// where a dash belongs or a hex digit.  A looser reader (scanf-style) would
// take signs, blanks and short groups, and let "1-1-1-1-1 1 1/../.." through
// into file names.
bool well_formed(const char *t)
{
   for (size_t i = 0; i < kTextLen; i++) {
      // Dash positions must hold '-' and all others a hex digit. Only 36 characters are read, as
      // the caller has already measured the length.
      if (is_dash_position(i) ? t[i] != '-' : hex_value(t[i]) < 0) {
         return false;
      }
   }
   return true;
}

// n hex digits at t, already checked.
uint64_t hex_number(const char *t, size_t n)
{
   uint64_t v = 0;
   for (size_t i = 0; i < n; i++) {
      v = (v << 4) | static_cast<uint64_t>(hex_value(t[i]));
   }
   return v;
}

} // namespace

int zu_uuid_cmp(const zu_uuid_t *a, const zu_uuid_t *b)
{
   if (a == nullptr || b == nullptr) {
      // Two nulls compare equal; a null against a value is unequal.
      return a == b ? 0 : 1;
   }
   return memcmp(a, b, sizeof(zu_uuid_t)) == 0 ? 0 : 1;
}

int zu_uuid_to_string(const zu_uuid_t *uuid, char *text)
{
   if (uuid == nullptr || text == nullptr) {
      return -1;
   }
   const uint8_t *b = uuid->clock_seq_node;
   // The fields print by value, so time_low's most significant digits come first on any host. A
   // limit of 37 bytes is exactly the 36 characters and the NUL.
   snprintf(text, ZU_UUID_STR_LEN, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
            static_cast<unsigned>(uuid->time_low), static_cast<unsigned>(uuid->time_mid),
            static_cast<unsigned>(uuid->time_hi_version), b[0], b[1], b[2], b[3], b[4], b[5],
            b[6], b[7]);
   return 0;
}

int zu_string_to_uuid(const char *text, zu_uuid_t *uuid)
{
   if (text == nullptr || uuid == nullptr) {
      return -1;
   }
   // strnlen stops at 39, which is enough to tell 36, 38 and longer texts apart without reading
   // more than 39 bytes.
   size_t len = strnlen(text, kBracedLen + 1);
   if (len == kBracedLen) {
      if (text[0] != '{' || text[kBracedLen - 1] != '}') {
         return -1;
      }
      // Skips '{'; the closing '}' then sits at text[36], just past the 36 checked characters.
      text++;
   } else if (len != kTextLen) {
      return -1;
   }
   if (!well_formed(text)) {
      return -1;
   }
   zu_uuid_t out;
   out.time_low = static_cast<uint32_t>(hex_number(text, 8));
   out.time_mid = static_cast<uint16_t>(hex_number(text + 9, 4));
   out.time_hi_version = static_cast<uint16_t>(hex_number(text + 14, 4));
   // Bytes 8 to 15 in text order: the fourth group, then the fifth.
   const char *digits[8] = {text + 19, text + 21, text + 24, text + 26,
                            text + 28, text + 30, text + 32, text + 34};
   // Each byte takes two digits. The fourth group's bytes start at 19 and 21; after the dash at
   // 23, the fifth group's start at 24, 26 and so on up to 34.
   for (size_t i = 0; i < 8; i++) {
      out.clock_seq_node[i] = static_cast<uint8_t>(hex_number(digits[i], 2));
   }
   *uuid = out;
   return 0;
}

int zu_byte_uuid_to_string(const uint8_t *raw, char *text)
{
   if (raw == nullptr || text == nullptr) {
      return -1;
   }
   static const char kHex[] = "0123456789abcdef";
   char *p = text;
   // Writes 32 digits plus a dash after bytes 3, 5, 7 and 9, which places the dashes at 8, 13, 18
   // and 23 and the NUL at 36.
   for (size_t i = 0; i < 16; i++) {
      *p++ = kHex[raw[i] >> 4];
      *p++ = kHex[raw[i] & 0xf];
      if (i == 3 || i == 5 || i == 7 || i == 9) {
         *p++ = '-';
      }
   }
   *p = '\0';
   return 0;
}

int zu_byte_uuid_to_uuid(const uint8_t *raw, zu_uuid_t *uuid)
{
   if (raw == nullptr || uuid == nullptr) {
      return -1;
   }
   char text[ZU_UUID_STR_LEN];
   zu_byte_uuid_to_string(raw, text);
   ZU_LOG_INFO("ZU str_uuid %s", text);
   // Parsing reads raw bytes 0 to 3 as one number for time_low, so a little-endian host stores
   // them reversed, while bytes 8 to 15 keep their raw order.
   return zu_string_to_uuid(text, uuid);
}
