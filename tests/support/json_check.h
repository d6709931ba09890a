// A strict JSON reader for tests (RFC 8259): one value, nothing around it but
// white space; strings hold no raw control characters, only the standard
// escapes and valid UTF-8; numbers follow the grammar; object keys are
// unique.  Anything else is refused, so a text it accepts is valid JSON.
#ifndef ZU_TEST_JSON_CHECK_H
#define ZU_TEST_JSON_CHECK_H

#include <optional>
#include <string>
#include <vector>

namespace zutest {

struct JsonValue {
   enum class Kind { Null, Bool, Number, String, Array, Object };
   Kind kind = Kind::Null;
   bool boolean = false;
   std::string number;               // the number's text as written
   std::string text;                 // a string, decoded to UTF-8
   std::vector<JsonValue> items;     // an array's items, or an object's values
   std::vector<std::string> keys;    // an object's keys, in order (items[i] is keys[i]'s)

   // The member of an object, or null.
   const JsonValue *get(const std::string &key) const;
};

// Parses text as one JSON value; nothing, with *error (may be null) saying
// where and why, when it is not valid JSON.
std::optional<JsonValue> json_parse(const std::string &text, std::string *error = nullptr);

} // namespace zutest

#endif
