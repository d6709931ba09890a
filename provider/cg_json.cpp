// The JSON text of one CG record, as the management client gets it.
//
// Texts come from the daemon's record and are escaped, so the text is always
// valid JSON: quotes, backslashes and control characters get their escapes,
// and a byte that does not belong to a valid UTF-8 sequence becomes U+FFFD.
#include <stdio.h>
#include <string.h>

#include "provider/provider.h"

namespace {

// Length of the valid UTF-8 sequence starting at s (at most n bytes), or 0.
size_t utf8_sequence(const unsigned char *s, size_t n)
{
   unsigned char c = s[0];
   size_t len;
   unsigned char lo = 0x80;
   unsigned char hi = 0xbf;
   if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
   } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      lo = c == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
      hi = c == 0xed ? 0x9f : 0xbf;  // no surrogates
   } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      lo = c == 0xf0 ? 0x90 : 0x80;
      hi = c == 0xf4 ? 0x8f : 0xbf;  // nothing past U+10FFFF
   } else {
      return 0;
   }
   if (n < len || s[1] < lo || s[1] > hi) {
      return 0;
   }
   for (size_t i = 2; i < len; i++) {
      if (s[i] < 0x80 || s[i] > 0xbf) {
         return 0;
      }
   }
   return len;
}

// A text field of the record (NUL-terminated within `size` bytes, or
// filling them) as a JSON string.
void append_text(std::string *json, const char *field, size_t size)
{
   const unsigned char *s = reinterpret_cast<const unsigned char *>(field);
   size_t n = strnlen(field, size);
   json->push_back('"');
   for (size_t i = 0; i < n;) {
      unsigned char c = s[i];
      if (c == '"' || c == '\\') {
         json->push_back('\\');
         json->push_back(static_cast<char>(c));
      } else if (c == '\n') {
         json->append("\\n");
      } else if (c == '\r') {
         json->append("\\r");
      } else if (c == '\t') {
         json->append("\\t");
      } else if (c < 0x20) {
         char esc[8];
         snprintf(esc, sizeof esc, "\\u%04x", c);
         json->append(esc);
      } else if (c < 0x80) {
         json->push_back(static_cast<char>(c));
      } else {
         size_t len = utf8_sequence(s + i, n - i);
         if (len == 0) {
            json->append("\\ufffd");
            i++;
            continue;
         }
         json->append(field + i, len);
         i += len;
         continue;
      }
      i++;
   }
   json->push_back('"');
}

// `, "key":` (no comma before the first member of an object).
void append_key(std::string *json, const char *key, bool first = false)
{
   if (!first) {
      json->append(", ");
   }
   json->push_back('"');
   json->append(key);
   json->append("\":");
}

template <size_t N>
void text_member(std::string *json, const char *key, const char (&field)[N], bool first = false)
{
   append_key(json, key, first);
   append_text(json, field, N);
}

void number_member(std::string *json, const char *key, long long value)
{
   char text[24];
   snprintf(text, sizeof text, "%lld", value);
   append_key(json, key);
   json->append(text);
}

} // namespace

void zu_convert_cg_info_to_json(const cim_cg_info_t *info, std::string *json)
{
   json->clear();
   json->push_back('{');
   text_member(json, "cgid", info->cg_id, true);
   text_member(json, "cg_repl_state", info->cg_state);
   text_member(json, "cg_pause_type", info->cg_pausetype);
   text_member(json, "cg_hshake_state", info->cg_hshake_state);
   text_member(json, "gw_ip", info->gw_info.gw_addr);
   number_member(json, "gw_port", info->gw_info.gw_port);
   text_member(json, "gw_conn_state", info->gw_info.gw_conn_state);
   number_member(json, "gw_inactive_time", info->gw_info.gw_inactive_time);
   number_member(json, "num_rus", info->num_svds);
   append_key(json, "ru_list");
   json->push_back('[');
   uint32_t units = info->num_svds < CIM_MAX_SVDS ? info->num_svds : CIM_MAX_SVDS;
   for (uint32_t i = 0; i < units; i++) {
      const cim_svd_info_t *svd = &info->svd_info[i];
      json->append(i != 0 ? ", {" : "{");
      text_member(json, "svd_id", svd->svd_id, true);
      text_member(json, "ru_repl_state", svd->li_state);
      text_member(json, "li_hshake_state", svd->li_hshake_state);
      text_member(json, "li_conn_state", svd->li_conn_state);
      json->push_back('}');
   }
   json->append("]}");
}
