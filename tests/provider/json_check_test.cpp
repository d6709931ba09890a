// The strict JSON reader the provider's tests judge its output with: it must
// refuse what is not JSON, or those tests prove nothing.
#include <gtest/gtest.h>

#include "tests/support/json_check.h"

namespace zutest {
namespace {

// Whitespace around the value is allowed and keys keep their order. Numbers stay in their source
// text, so "-0.5e+3" is not normalised. Escapes, including a surrogate pair, decode to UTF-8
// bytes.
TEST(JsonCheck, AcceptsJsonAndDecodesIt)
{
   std::string error;
   std::optional<JsonValue> v = json_parse(
      " {\"a\":[1, -0.5e+3, true, false, null], \"b\":\"q\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud834\\udd1e\xc3\xa9\"} ",
      &error);
   ASSERT_TRUE(v.has_value()) << error;
   EXPECT_EQ(v->keys, (std::vector<std::string>{"a", "b"}));
   ASSERT_EQ(v->get("a")->items.size(), 5u);
   EXPECT_EQ(v->get("a")->items[1].number, "-0.5e+3");
   EXPECT_EQ(v->get("b")->text, "q\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9d\x84\x9e\xc3\xa9");
}

// Each text must be refused with a nonempty error. The texts cover trailing commas or text,
// duplicate keys, raw control characters, bad escapes, lone surrogates, malformed UTF-8, leading
// zeros, bare signs, partial literals and single quotes.
TEST(JsonCheck, RefusesWhatIsNotJson)
{
   const std::string refused[] = {
      "",
      "{\"a\":1,}",
      "[1,]",
      "{\"a\":1} x",
      "{\"a\" 1}",
      "{a:1}",
      "{\"a\":1, \"a\":2}",
      "\"raw\ncontrol\"",
      "\"raw\x01\"",
      "\"bad \\x escape\"",
      "\"\\u12\"",
      "\"\\udd1e\"",
      "\"\\ud834x\"",
      "\"\xff\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xe2\x82\"",
      "\"unterminated",
      "01",
      "1.",
      "-",
      "+1",
      "tru",
      "'single'",
   };
   for (const std::string &text : refused) {
      std::string error;
      EXPECT_FALSE(json_parse(text, &error).has_value()) << text;
      EXPECT_FALSE(error.empty()) << text;
   }
}

} // namespace
} // namespace zutest
