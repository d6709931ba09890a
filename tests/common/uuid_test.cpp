// Identity forms: text parsing (strict), text writing, raw bytes.
#include "common/uuid.h"

#include <bit>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

// The text groups, read left to right, are exactly the 16 raw bytes in order, so the raw and text
// tests can check against each other.
const char kCanonical[] = "12345678-9abc-def0-0123-456789abcdef";
const uint8_t kRaw[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// EXPECT is used instead of ASSERT because gtest allows ASSERT only in functions that return void.
zu_uuid_t canonical_uuid()
{
   zu_uuid_t u;
   EXPECT_EQ(0, zu_string_to_uuid(kCanonical, &u));
   return u;
}

TEST(UuidText, AcceptedFormsGiveTheSameIdentity)
{
   // The first three groups are stored as host-order numbers; the last two groups are kept as
   // eight bytes in clock_seq_node.
   const zu_uuid_t want = canonical_uuid();
   EXPECT_EQ(0x12345678u, want.time_low);
   EXPECT_EQ(0x9abcu, want.time_mid);
   EXPECT_EQ(0xdef0u, want.time_hi_version);
   const uint8_t tail[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
   EXPECT_EQ(0, memcmp(tail, want.clock_seq_node, 8));

   // Braces around the text and any mix of letter case give the same identity.
   for (const char *text : {
           "12345678-9abc-def0-0123-456789abcdef",
           "{12345678-9abc-def0-0123-456789abcdef}",
           "12345678-9ABC-DEF0-0123-456789ABCDEF",
           "{12345678-9AbC-dEf0-0123-456789aBcDeF}",
        }) {
      SCOPED_TRACE(text);
      zu_uuid_t got;
      // The target is filled with 0xee first, so a field the parser leaves unwritten shows up in
      // the compare.
      memset(&got, 0xee, sizeof got);
      ASSERT_EQ(0, zu_string_to_uuid(text, &got));
      EXPECT_EQ(0, zu_uuid_cmp(&want, &got));
   }
}

TEST(UuidText, MalformedTextsAreRefusedAndLeaveTheTargetAlone)
{
   // 36 characters that a scanf-style reader would accept: identity texts
   // reach file names.
   const std::string traversal = "1-1-1-1-1 1 1/../../../../tmp/evil12";
   // At exactly 36 characters, the text is refused only by the per-character checks, not by its
   // length.
   ASSERT_EQ(36u, traversal.size());

   for (const std::string &text : {
           std::string(""),
           std::string("12345678-9abc-def0-0123-456789abcdef0"),   // 37
           std::string("12345678-9abc-def0-0123-456789abcde"),     // 35
           std::string("{12345678-9abc-def0-0123-456789abcdef0"),  // 38, no closing brace
           std::string("012345678-9abc-def0-0123-456789abcdef}"),  // 38, no opening brace
           std::string("}12345678-9abc-def0-0123-456789abcdef{"),  // braces swapped
           std::string("{12345678-9abc-def0-0123-456789abcdef}}"), // 39
           traversal,
           "{" + traversal + "}",
           std::string("12345678-9abc-def0-0123-456789abcdeg"),    // non-hex digit
           std::string("1234567z-9abc-def0-0123-456789abcdef"),
           std::string("123456789-abc-def0-0123-456789abcdef"),    // dash misplaced
           std::string("12345678-9abc-def00123--456789abcdef"),
           std::string("1234567809abc0def000123f456789abcdef"),    // no dashes
           std::string("12345678-9abc-def0-0123-4567-9abcdef"),    // extra dash
           std::string("+2345678-9abc-def0-0123-456789abcdef"),    // sign
           std::string(" 2345678-9abc-def0-0123-456789abcdef"),    // leading blank
           std::string("0x345678-9abc-def0-0123-456789abcdef"),    // 0x prefix
           std::string("12345678-9abc-def0-0123-456789abcde "),    // trailing blank
           std::string("12345678-9abc-def0-0123-4567\n9abcdef"),
        }) {
      SCOPED_TRACE(text);
      zu_uuid_t got;
      memset(&got, 0xee, sizeof got);
      zu_uuid_t untouched = got;
      EXPECT_EQ(-1, zu_string_to_uuid(text.c_str(), &got));
      // A refused text must leave every byte of the target as it was before the call.
      EXPECT_EQ(0, memcmp(&untouched, &got, sizeof got));
   }
}

TEST(UuidText, EmbeddedNulShortensTheText)
{
   char text[] = "12345678-9abc-def0-0123-456789abcdef";
   // A NUL at index 20 makes this a 20-character text, which is refused as too short.
   text[20] = '\0';
   zu_uuid_t got;
   EXPECT_EQ(-1, zu_string_to_uuid(text, &got));
}

TEST(UuidText, WritesLowerCaseAndRoundTrips)
{
   zu_uuid_t u;
   ASSERT_EQ(0, zu_string_to_uuid("{ABCDEF01-2345-6789-ABCD-EF0123456789}", &u));
   char text[ZU_UUID_STR_LEN];
   memset(text, 'x', sizeof text);
   // The output drops the braces and writes every hex letter in lower case.
   ASSERT_EQ(0, zu_uuid_to_string(&u, text));
   EXPECT_STREQ("abcdef01-2345-6789-abcd-ef0123456789", text);

   // Leading zeros of each group are kept.
   zu_uuid_t small{};
   // Each group is zero-padded to its full width, so the fields 1, 2 and 3 become "00000001",
   // "0002" and "0003", and clock_seq_node[7] gives the last two digits "04".
   small.time_low = 1;
   small.time_mid = 2;
   small.time_hi_version = 3;
   small.clock_seq_node[7] = 4;
   ASSERT_EQ(0, zu_uuid_to_string(&small, text));
   EXPECT_STREQ("00000001-0002-0003-0000-000000000004", text);
   zu_uuid_t back;
   ASSERT_EQ(0, zu_string_to_uuid(text, &back));
   EXPECT_EQ(0, zu_uuid_cmp(&small, &back));
}

TEST(UuidCompare, AnyDifferingByteMakesThemUnequal)
{
   const zu_uuid_t a = canonical_uuid();
   zu_uuid_t b = a;
   EXPECT_EQ(0, zu_uuid_cmp(&a, &b));
   for (size_t i = 0; i < sizeof b; i++) {
      SCOPED_TRACE(i);
      b = a;
      // Flipping the low bit of each byte in turn shows that every byte of the record takes part
      // in the compare.
      reinterpret_cast<uint8_t *>(&b)[i] ^= 0x01;
      // zu_uuid_cmp returns 1 for unequal in either argument order, not a signed ordering.
      EXPECT_EQ(1, zu_uuid_cmp(&a, &b));
      EXPECT_EQ(1, zu_uuid_cmp(&b, &a));
   }
}

TEST(UuidRaw, BytesGiveTextInOrder)
{
   char text[ZU_UUID_STR_LEN];
   memset(text, 'x', sizeof text);
   ASSERT_EQ(0, zu_byte_uuid_to_string(kRaw, text));
   EXPECT_STREQ(kCanonical, text);
}

TEST(UuidRaw, BytesGiveHostOrderFieldsInTheRecord)
{
   zutest::LogCapture log;
   zu_uuid_t u;
   // The raw bytes are read as big-endian groups and converted into host-order fields; the
   // conversion also logs the identity as text.
   ASSERT_EQ(0, zu_byte_uuid_to_uuid(kRaw, &u));
   const zu_uuid_t want = canonical_uuid();
   EXPECT_EQ(0, zu_uuid_cmp(&u, &want));
   EXPECT_TRUE(log.contains(std::string("ZU str_uuid ") + kCanonical));

   // On a little-endian host the record holds the first four bytes reversed, the next two pairs
   // each swapped, and the last eight unchanged, e.g. 12 34 56 78 is stored as 78 56 34 12.
   if constexpr (std::endian::native == std::endian::little) {
      const uint8_t *b = reinterpret_cast<const uint8_t *>(&u);
      const uint8_t want[16] = {kRaw[3], kRaw[2], kRaw[1], kRaw[0], kRaw[5], kRaw[4],
                                kRaw[7], kRaw[6], kRaw[8], kRaw[9], kRaw[10], kRaw[11],
                                kRaw[12], kRaw[13], kRaw[14], kRaw[15]};
      EXPECT_EQ(0, memcmp(want, b, 16));
   }
}

TEST(UuidArguments, NullArgumentsAreRefused)
{
   zu_uuid_t u = canonical_uuid();
   char text[ZU_UUID_STR_LEN];
   EXPECT_EQ(-1, zu_uuid_to_string(nullptr, text));
   EXPECT_EQ(-1, zu_uuid_to_string(&u, nullptr));
   EXPECT_EQ(-1, zu_string_to_uuid(nullptr, &u));
   EXPECT_EQ(-1, zu_string_to_uuid(kCanonical, nullptr));
   EXPECT_EQ(-1, zu_byte_uuid_to_string(nullptr, text));
   EXPECT_EQ(-1, zu_byte_uuid_to_string(kRaw, nullptr));
   EXPECT_EQ(-1, zu_byte_uuid_to_uuid(nullptr, &u));
   EXPECT_EQ(-1, zu_byte_uuid_to_uuid(kRaw, nullptr));
   // Comparing with null returns 1, meaning unequal, rather than -1.
   EXPECT_EQ(1, zu_uuid_cmp(&u, nullptr));
}

} // namespace
