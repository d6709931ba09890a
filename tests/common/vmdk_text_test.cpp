// The per-disk parser: one disk's zu_vmdk_conf out of a CG text.
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/config/cg_text.h"
#include "tests/common/cg_fixture.h"

namespace {

using zutest::cg_keys;
using zutest::cg_text;
using zutest::ru_block;
using zutest::with_line;

// Runs zu_parse_vmdk_new_conf over a CG text held in memory and keeps the return code, the record,
// the disk-type and feature bytes, and the error text, so each test reads them as plain members.
struct VmdkParse {
   VmdkParse(const std::string &text, const char *vmdk_id)
   {
      // The record is zeroed before parsing, so a field the parser does not set reads 0;
      // SecondOfThreeDisksAtItsOffsets relies on this for the version word at offset 0.
      memset(&conf, 0, sizeof conf);
      memset(err, 0, sizeof err);
      // fmemopen reads the string's own bytes up to text.size(), so no trailing NUL is needed; the
      // const_cast only meets fmemopen's signature, and mode "r" does not write.
      FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
      rc = zu_parse_vmdk_new_conf(f, &conf, vmdk_id, &disk_type, &feature, err);
      fclose(f);
   }

   // The record as the bytes that go into the sidecar and onto the socket.
   std::string text_at(size_t offset) const
   {
      // Reads up to the first NUL from the offset, so a text field must end inside the record or
      // this runs into the next field.
      return reinterpret_cast<const char *>(&conf) + offset;
   }
   template <typename T>
   T value_at(size_t offset) const
   {
      T v;
      // memcpy is used because offsets such as 179 or 269 are not aligned for uint32_t or
      // uint64_t, and a cast-and-load there would be a misaligned read.
      memcpy(&v, reinterpret_cast<const char *>(&conf) + offset, sizeof v);
      return v;
   }

   zu_vmdk_conf conf;
   // 0x55 is a sentinel: a test that expects 0 or 0xFF here shows that the parser wrote the byte.
   uint8_t disk_type = 0x55;
   uint8_t feature = 0x55;
   char err[ZU_CONF_ERR_MAX];
   int rc = -1;
};

// Offsets follow from the field widths: 4 bytes of version, then 37-byte identity fields at 4, 41
// and 78 (4+37=41, 41+37=78), so the 64-byte gateway text starts at 115 and ends at 178. Four
// uint32 values follow at 179, 183, 187 and 191, then two identities at 195 and 232, and the
// uint64 size at 269 (232+37).
TEST(VmdkParser, SecondOfThreeDisksAtItsOffsets)
{
   const std::string text = cg_text(3, "\tFEATURE_SUPPORT = 5\n");
   const std::string wanted = zutest::vmdk_id(1);
   VmdkParse p(text, wanted.c_str());
   ASSERT_EQ(0, p.rc) << p.err;
   EXPECT_EQ(0u, p.value_at<uint32_t>(0));  // version is the caller's
   EXPECT_EQ(zutest::cg_id(), p.text_at(4));
   EXPECT_EQ(zutest::vm_id(), p.text_at(41));
   EXPECT_EQ(zutest::local_cg_id(), p.text_at(78));
   EXPECT_EQ("127.0.0.1", p.text_at(115));
   EXPECT_EQ(4000u, p.value_at<uint32_t>(179));
   EXPECT_EQ(3u, p.value_at<uint32_t>(183));
   EXPECT_EQ(2u, p.value_at<uint32_t>(187));
   EXPECT_EQ(4096u, p.value_at<uint32_t>(191));
   EXPECT_EQ(zutest::ru_id(1), p.text_at(195));
   EXPECT_EQ(wanted, p.text_at(232));
   EXPECT_EQ(2 * 1073741824ull, p.value_at<uint64_t>(269));
   EXPECT_EQ(5, p.feature);
   EXPECT_EQ(ZU_DISK_TYPE_UNKNOWN, p.disk_type);
   // Text fields are NUL-padded to their end.
   for (size_t i = 115 + strlen("127.0.0.1"); i < 179; i++) {
      EXPECT_EQ(0, p.value_at<char>(i)) << i;
   }
}

// Checks that the disk is matched regardless of case, that a null id takes the first block, and
// that an id with no block fails with its own text.
TEST(VmdkParser, WhichBlockIsTaken)
{
   // The third block lacks RU_END: once the second has matched, the rest is
   // skipped and never read as a block.
   const std::string text =
      "CG_START\n" + cg_keys(3) + ru_block(0) + ru_block(1) +
      with_line(ru_block(2, "\t\tRU_SIZE = -1\n"), "RU_END", "") + "CG_END\n";
   const std::string upper = zutest::upper(zutest::vmdk_id(1));
   VmdkParse second(text, upper.c_str());
   ASSERT_EQ(0, second.rc) << second.err;
   EXPECT_EQ(zutest::ru_id(1), second.text_at(195));

   VmdkParse first(cg_text(3), nullptr);
   ASSERT_EQ(0, first.rc) << first.err;
   EXPECT_EQ(zutest::ru_id(0), first.text_at(195));

   VmdkParse none(cg_text(2), zutest::vmdk_id(7).c_str());
   EXPECT_EQ(-1, none.rc);
   EXPECT_EQ("invalid configuration, RU info of UUID " + zutest::vmdk_id(7) + " not found",
             std::string(none.err));
}

// The parser does not copy DISK_TYPE through: 0 becomes 3, while 1 and 2 stay as they are. An
// out-of-range value, a key with no value, or no key at all each give 0xFF.
TEST(VmdkParser, DiskTypeByte)
{
   struct Case {
      const char *line;
      uint8_t byte;
   } cases[] = {
      {"DISK_TYPE = 0", 3},     {"DISK_TYPE = 1", 1},    {"DISK_TYPE = 2", 2},
      {"DISK_TYPE = -1", 0xFF}, {"DISK_TYPE = 5", 0xFF}, {"DISK_TYPE", 0xFF},
      {"", 0xFF},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      // An empty line adds nothing, so that case has no DISK_TYPE key at all.
      const std::string extra = c.line[0] != '\0' ? std::string("\t\t") + c.line + "\n" : "";
      VmdkParse p("CG_START\n" + cg_keys(1) + ru_block(0, extra) + "CG_END\n", nullptr);
      ASSERT_EQ(0, p.rc) << p.err;
      EXPECT_EQ(c.byte, p.disk_type);
      EXPECT_EQ(0, p.feature);  // cleared first, FEATURE_SUPPORT absent
   }
}

// Each refusal returns -1 with its own text. The limits tested are RU_COUNT up to 256,
// FEATURE_SUPPORT up to 7 (placed before the first RU_START), and a 70-character GATEWAY_IP that
// exceeds the 64-byte field.
TEST(VmdkParser, ErrorTexts)
{
   const std::string one = cg_text(1);
   struct Case {
      const char *name;
      std::string text;
      std::string err;
   } cases[] = {
      {"no CG_START", cg_keys(1) + ru_block(0), "invalid configuration, CG_START not found"},
      {"no block", "CG_START\n" + cg_keys(1) + "CG_END\n",
       "invalid configuration, RU_START not found"},
      {"CG key missing", with_line(one, "GATEWAY_PORT", ""),
       "invalid configuration, one or more CG params are missing"},
      {"RU key missing", with_line(one, "RU_ID", ""),
       "invalid configuration, one or more RU params are missing"},
      {"RU_END missing", "CG_START\n" + cg_keys(1) + with_line(ru_block(0), "RU_END", ""),
       "invalid configuration, RU_END not found"},
      {"RU_COUNT above 256", with_line(one, "RU_COUNT", "RU_COUNT = 300"),
       "invalid RU_COUNT value 300"},
      {"GATEWAY_IP too long", with_line(one, "GATEWAY_IP", "GATEWAY_IP = " + std::string(70, 'a')),
       "invalid GATEWAY_IP value " + std::string(70, 'a')},
      {"FEATURE_SUPPORT above 7", one.substr(0, one.find("\tRU_START")) +
                                     "\tFEATURE_SUPPORT = 9\n" + ru_block(0) + "CG_END\n",
       "invalid FEATURE_SUPPORT value 9"},
      {"RU_SIZE negative", with_line(one, "RU_SIZE", "RU_SIZE = -1"), "invalid RU_SIZE value -1"},
      {"CG_ID without value", with_line(one, "CG_ID", "CG_ID ="),
       "invalid configuration, no value for CG_ID"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      VmdkParse p(c.text, nullptr);
      EXPECT_EQ(-1, p.rc);
      EXPECT_EQ(c.err, std::string(p.err));
   }

   zu_vmdk_conf conf{};
   char err[ZU_CONF_ERR_MAX];
   // The null stream is refused before any output pointer is used, so null outputs are accepted in
   // this call.
   EXPECT_EQ(-1, zu_parse_vmdk_new_conf(nullptr, &conf, nullptr, nullptr, nullptr, err));
   EXPECT_STREQ("NULL file ptr", err);
}

// Identities are kept as text as written: only their first 36 characters.
TEST(VmdkParser, IdentitiesKeptAsText)
{
   // Identities get no format check: a longer one is cut to its first 36 characters, and a short
   // one such as "abc" is stored unchanged.
   const std::string longer = zutest::cg_id() + "-extra";
   VmdkParse p(with_line(with_line(cg_text(1), "CG_ID", "CG_ID = " + longer), "LOCAL_CG_ID",
                         "LOCAL_CG_ID = abc"),
               nullptr);
   ASSERT_EQ(0, p.rc) << p.err;
   EXPECT_EQ(zutest::cg_id(), p.text_at(4));
   EXPECT_EQ("abc", p.text_at(78));
}

} // namespace
