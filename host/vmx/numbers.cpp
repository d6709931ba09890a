/*
 * Parses the unsigned decimal numbers, sizes, size ranges and seconds of vmx's options and
 * commands, and each returns false on text it does not take. parse_size, parse_size_range and
 * parse_seconds all build on parse_u64, so none of them accepts a sign, blanks or an empty number.
 */
#include "host/vmx/numbers.h"

namespace vmx {

bool parse_u64(std::string_view text, uint64_t *value)
{
   if (text.empty()) {
      return false;
   }
   uint64_t v = 0;
   for (const char c : text) {
      if (c < '0' || c > '9') {
         return false;
      }
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests for overflow before multiplying: v*10+digit fits exactly when v <=
      // (UINT64_MAX-digit)/10, so "18446744073709551615" passes and "18446744073709551616" fails.
      if (v > (UINT64_MAX - digit) / 10) {
         return false;
      }
      v = v * 10 + digit;
   }
   *value = v;
   return true;
}

bool parse_size(std::string_view text, uint64_t *value)
{
   unsigned shift = 0;
   if (!text.empty()) {
      // Only the last character can be a suffix: "4k" is 4<<10 = 4096, and "k" alone leaves an
      // empty number that parse_u64 refuses.
      switch (text.back()) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      case 't': case 'T': shift = 40; break;
      default: break;
      }
   }
   if (shift != 0) {
      text.remove_suffix(1);
   }
   uint64_t v = 0;
   // v must still fit after the shift: with 't' (shift 40) the largest accepted is 16777215t.
   if (!parse_u64(text, &v) || v > (UINT64_MAX >> shift)) {
      return false;
   }
   *value = v << shift;
   return true;
}

bool parse_size_range(std::string_view text, uint64_t *min, uint64_t *max)
{
   // Splits at the first dash: "4k-256k" gives 4096 and 262144, a lone size sets both ends, and
   // "256k-4k" fails the order test.
   const size_t dash = text.find('-');
   if (dash == std::string_view::npos) {
      if (!parse_size(text, min)) {
         return false;
      }
      *max = *min;
      return true;
   }
   return parse_size(text.substr(0, dash), min) && parse_size(text.substr(dash + 1), max) &&
          *min <= *max;
}

bool parse_seconds(std::string_view text, double *seconds)
{
   // A whole part is required ("0.5", not ".5") and is at most 1000000; with a dot, the fraction
   // must be 1 to 9 digits, so "2.25" is 2 + 25/100.
   const size_t dot = text.find('.');
   uint64_t whole = 0;
   if (!parse_u64(text.substr(0, dot), &whole) || whole > 1000000) {
      return false;
   }
   double v = static_cast<double>(whole);
   if (dot != std::string_view::npos) {
      const std::string_view frac = text.substr(dot + 1);
      uint64_t digits = 0;
      if (frac.empty() || frac.size() > 9 || !parse_u64(frac, &digits)) {
         return false;
      }
      double scale = 1;
      for (size_t i = 0; i < frac.size(); i++) {
         scale *= 10;
      }
      v += static_cast<double>(digits) / scale;
   }
   // Refuses zero ("0", "0.000") and, once the fraction is added, anything over a million, such as
   // "1000000.5".
   if (v <= 0 || v > 1000000) {
      return false;
   }
   *seconds = v;
   return true;
}

} // namespace vmx
