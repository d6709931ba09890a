/*
 * A strict recursive-descent JSON parser that turns text into a JsonValue tree. json_parse runs
 * Parser::document, which reads one value and allows only whitespace after it; value dispatches on
 * the first character to object, array, string, word or number, each advancing pos_ over s_.
 * Objects keep keys and items as parallel vectors in input order and refuse a repeated key, which
 * JsonValue::get then finds by linear search. The first failure's byte offset and reason are kept
 * in error_ and handed back through json_parse.
 */
#include "tests/support/json_check.h"

#include <cstdint>

namespace zutest {

namespace {

// 65 nested arrays parse; a 66th would be a value at depth 65 and fails.
constexpr int kMaxDepth = 64;

class Parser {
public:
   // s_ is a reference, so the text must outlive the Parser, as it does inside json_parse.
   explicit Parser(const std::string &s) : s_(s) {}

   bool document(JsonValue *v)
   {
      if (!value(v, 0)) {
         return false;
      }
      space();
      // Trailing whitespace is allowed; "true x" fails at byte 5.
      return pos_ == s_.size() || fail("text after the value");
   }
   const std::string &error() const { return error_; }

private:
   bool fail(const std::string &why)
   {
      // Only the first message is kept, so the failure's real position and cause survive the
      // unwinding.
      if (error_.empty()) {
         error_ = "at byte " + std::to_string(pos_) + ": " + why;
      }
      return false;
   }
   bool more() const { return pos_ < s_.size(); }
   // Unsigned, so bytes from 0x80 up compare as 128 to 255; it is called only after more().
   unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }
   void space()
   {
      while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
         pos_++;
      }
   }
   bool expect(char c)
   {
      space();
      if (!more() || s_[pos_] != c) {
         return fail(std::string("expected '") + c + "'");
      }
      pos_++;
      return true;
   }

   bool value(JsonValue *v, int depth)
   {
      if (depth > kMaxDepth) {
         return fail("nested too deep");
      }
      space();
      if (!more()) {
         return fail("a value is missing");
      }
      // Anything that starts no other kind goes to number, which reports "not a value" for it.
      switch (s_[pos_]) {
      case '{':
         return object(v, depth);
      case '[':
         return array(v, depth);
      case '"':
         v->kind = JsonValue::Kind::String;
         return string(&v->text);
      case 't':
         v->kind = JsonValue::Kind::Bool;
         v->boolean = true;
         return word("true");
      case 'f':
         v->kind = JsonValue::Kind::Bool;
         return word("false");
      case 'n':
         v->kind = JsonValue::Kind::Null;
         return word("null");
      default:
         v->kind = JsonValue::Kind::Number;
         return number(&v->number);
      }
   }

   bool word(const std::string &w)
   {
      // A count past the end compares only what remains, so "tru" at the end of the text fails
      // without reading beyond it.
      if (s_.compare(pos_, w.size(), w) != 0) {
         return fail("not a value");
      }
      pos_ += w.size();
      return true;
   }

   bool digits()
   {
      size_t start = pos_;
      while (more() && peek() >= '0' && peek() <= '9') {
         pos_++;
      }
      // True after at least one digit; otherwise the failure is recorded.
      return pos_ > start || fail("digits expected");
   }

   // The number is kept as its text, never converted: "-0.5e+3" is stored as those 7 characters. A
   // leading 0 ends the integer part, so in "012" the number is "0" and the caller fails on "12".
   bool number(std::string *out)
   {
      size_t start = pos_;
      if (more() && peek() == '-') {
         pos_++;
      }
      if (more() && peek() == '0') {
         pos_++;
      } else if (!more() || peek() < '1' || peek() > '9') {
         return fail("not a value");
      } else if (!digits()) {
         return false;
      }
      // A fraction and an exponent each need at least one digit: "1." and "1e" fail.
      if (more() && peek() == '.') {
         pos_++;
         if (!digits()) {
            return false;
         }
      }
      if (more() && (peek() == 'e' || peek() == 'E')) {
         pos_++;
         if (more() && (peek() == '+' || peek() == '-')) {
            pos_++;
         }
         if (!digits()) {
            return false;
         }
      }
      *out = s_.substr(start, pos_ - start);
      return true;
   }

   // Writes 1 to 4 UTF-8 bytes by range; U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|0x29 =
   // 0xA9.
   static void put_utf8(std::string *out, uint32_t cp)
   {
      if (cp < 0x80) {
         out->push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
         out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
         out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      } else if (cp < 0x10000) {
         out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
         out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
         out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      } else {
         out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
         out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
         out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
         out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      }
   }

   bool hex4(uint32_t *cp)
   {
      *cp = 0;
      // Exactly four hex digits of either case, with pos_ left just past them; "00e9" gives 0xE9.
      for (int i = 0; i < 4; i++, pos_++) {
         if (!more()) {
            return fail("short \\u escape");
         }
         unsigned char c = peek();
         uint32_t d;
         if (c >= '0' && c <= '9') {
            d = c - '0';
         } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
         } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
         } else {
            return fail("bad \\u escape");
         }
         *cp = *cp * 16 + d;
      }
      return true;
   }

   bool escape(std::string *out)
   {
      pos_++;  // the backslash
      if (!more()) {
         return fail("unterminated escape");
      }
      char c = s_[pos_++];
      switch (c) {
      case '"':
      case '\\':
      case '/':
         out->push_back(c);
         return true;
      case 'b':
         out->push_back('\b');
         return true;
      case 'f':
         out->push_back('\f');
         return true;
      case 'n':
         out->push_back('\n');
         return true;
      case 'r':
         out->push_back('\r');
         return true;
      case 't':
         out->push_back('\t');
         return true;
      case 'u':
         break;
      default:
         // Steps back so the error's offset points at the unknown letter after the backslash.
         pos_--;
         return fail("unknown escape");
      }
      uint32_t cp;
      if (!hex4(&cp)) {
         return false;
      }
      if (cp >= 0xdc00 && cp <= 0xdfff) {
         return fail("lone low surrogate");
      }
      if (cp >= 0xd800 && cp <= 0xdbff) {
         uint32_t low;
         if (s_.compare(pos_, 2, "\\u") != 0) {
            return fail("high surrogate without its pair");
         }
         pos_ += 2;
         if (!hex4(&low)) {
            return false;
         }
         if (low < 0xdc00 || low > 0xdfff) {
            return fail("high surrogate without its pair");
         }
         cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
      }
      put_utf8(out, cp);
      return true;
   }

   // One raw multi-byte character, checked to be well-formed UTF-8.
   bool raw_utf8(std::string *out)
   {
      unsigned char c = peek();
      size_t len;
      uint32_t cp;
      // The lead byte gives the length and its payload bits; 0x80 to 0xBF and 0xF8 to 0xFF cannot
      // start a character.
      if (c >= 0xc0 && c <= 0xdf) {
         len = 2;
         cp = c & 0x1f;
      } else if (c >= 0xe0 && c <= 0xef) {
         len = 3;
         cp = c & 0x0f;
      } else if (c >= 0xf0 && c <= 0xf7) {
         len = 4;
         cp = c & 0x07;
      } else {
         return fail("invalid UTF-8");
      }
      if (pos_ + len > s_.size()) {
         return fail("invalid UTF-8");
      }
      for (size_t i = 1; i < len; i++) {
         unsigned char cc = static_cast<unsigned char>(s_[pos_ + i]);
         if ((cc & 0xc0) != 0x80) {
            return fail("invalid UTF-8");
         }
         cp = (cp << 6) | (cc & 0x3f);
      }
      // least[len] is the smallest code point that needs len bytes, so overlong forms fail: 0xC0
      // 0x80 decodes to 0, below 0x80. Values above 0x10FFFF and surrogates fail too; the accepted
      // bytes are copied as they stand.
      static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
         return fail("invalid UTF-8");
      }
      out->append(s_, pos_, len);
      pos_ += len;
      return true;
   }

   bool string(std::string *out)
   {
      pos_++;  // the opening quote
      out->clear();
      for (;;) {
         if (!more()) {
            return fail("unterminated string");
         }
         unsigned char c = peek();
         if (c == '"') {
            pos_++;
            return true;
         }
         // Raw bytes below 0x20 must be escaped, so a tab inside quotes fails.
         if (c < 0x20) {
            return fail("control character in a string");
         }
         if (c == '\\') {
            if (!escape(out)) {
               return false;
            }
         } else if (c >= 0x80) {
            if (!raw_utf8(out)) {
               return false;
            }
         } else {
            out->push_back(static_cast<char>(c));
            pos_++;
         }
      }
   }

   bool array(JsonValue *v, int depth)
   {
      v->kind = JsonValue::Kind::Array;
      pos_++;
      space();
      if (more() && peek() == ']') {
         pos_++;
         return true;
      }
      for (;;) {
         // The element is added before it is parsed; on failure the partial tree is dropped by
         // json_parse. After a comma a value is required, so "[1,]" fails in number with "not a
         // value".
         v->items.emplace_back();
         if (!value(&v->items.back(), depth + 1)) {
            return false;
         }
         space();
         if (more() && peek() == ',') {
            pos_++;
            continue;
         }
         return expect(']');
      }
   }

   bool object(JsonValue *v, int depth)
   {
      v->kind = JsonValue::Kind::Object;
      pos_++;
      space();
      if (more() && peek() == '}') {
         pos_++;
         return true;
      }
      for (;;) {
         space();
         if (!more() || peek() != '"') {
            return fail("a key is missing");
         }
         std::string key;
         if (!string(&key)) {
            return false;
         }
         // Each key is compared with every earlier one, so a repeat fails naming the key.
         for (const std::string &k : v->keys) {
            if (k == key) {
               return fail("key \"" + key + "\" given twice");
            }
         }
         if (!expect(':')) {
            return false;
         }
         v->keys.push_back(key);
         v->items.emplace_back();
         if (!value(&v->items.back(), depth + 1)) {
            return false;
         }
         space();
         if (more() && peek() == ',') {
            pos_++;
            continue;
         }
         return expect('}');
      }
   }

   const std::string &s_;
   size_t pos_ = 0;
   std::string error_;
};

} // namespace

// Linear search of the parallel keys; null when the key is absent, and for arrays and scalars,
// whose keys are empty.
const JsonValue *JsonValue::get(const std::string &key) const
{
   for (size_t i = 0; i < keys.size(); i++) {
      if (keys[i] == key) {
         return &items[i];
      }
   }
   return nullptr;
}

std::optional<JsonValue> json_parse(const std::string &text, std::string *error)
{
   Parser p(text);
   JsonValue v;
   // error may be null; on success it is left untouched.
   if (!p.document(&v)) {
      if (error != nullptr) {
         *error = p.error();
      }
      return std::nullopt;
   }
   return v;
}

} // namespace zutest
