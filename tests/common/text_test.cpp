// Trimming and the splitting of configuration key lines.
#include "common/text.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

// zu_trim works in place: it must return the very pointer it was given, so for " x" the text is
// moved to the front of the buffer rather than a pointer past the blanks being handed back.
TEST(Trim, Cases)
{
   struct Case {
      const char *in;
      const char *out;
   } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"a b", "a b"},
      {"\tCG_START\r\n", "CG_START"},
      {"x", "x"},
      {" x", "x"},
      {"x ", "x"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.in);
      std::string buf = c.in;
      char *s = buf.data();
      EXPECT_EQ(s, zu_trim(s));
      EXPECT_STREQ(c.out, s);
   }
   // A null line is passed straight back as null.
   EXPECT_EQ(nullptr, zu_trim(nullptr));
}

// rc is 0 when a value is found, 1 when the key has no value (including a zero-sized buffer) and 2
// when the value does not fit; err is the text expected in the error buffer.
struct ParamCase {
   const char *line;
   const char *key;     // null: the line has no key
   size_t value_size;
   int rc;
   const char *value;
   const char *err;
};

TEST(ParamValue, Cases)
{
   // 63 digits plus the NUL fill a 64-byte buffer exactly, so that value is accepted; 64 digits
   // need 65 bytes, so that value is refused with rc 2 and quoted whole in the error.
   const std::string ip63(63, '1');
   const std::string ip64(64, '1');
   const std::string line63 = "GATEWAY_IP = " + ip63;
   const std::string line64 = "GATEWAY_IP = " + ip64;
   const std::string err64 = "invalid GATEWAY_IP value " + ip64;
   const ParamCase cases[] = {
      {"RU_COUNT = 3", "RU_COUNT", 32, 0, "3", ""},
      {"RU_COUNT=3", "RU_COUNT", 32, 0, "3", ""},
      {"  VM_PATH_FILE  =  /vmfs/a b.vmx  ", "VM_PATH_FILE", 64, 0, "/vmfs/a b.vmx", ""},
      // A run of '=' is one separator, leading '=' is skipped.
      {"RU_COUNT === 7", "RU_COUNT", 32, 0, "7", ""},
      {"== RU_COUNT = 7", "RU_COUNT", 32, 0, "7", ""},
      // The value stops at the next '='.
      {"VMDK_PATH = /a/b=c.vmdk", "VMDK_PATH", 64, 0, "/a/b", ""},
      {"RU_COUNT", "RU_COUNT", 32, 1, "", "invalid configuration, no value for RU_COUNT"},
      {"RU_COUNT =", "RU_COUNT", 32, 1, "", "invalid configuration, no value for RU_COUNT"},
      {"RU_COUNT ===", "RU_COUNT", 32, 1, "", "invalid configuration, no value for RU_COUNT"},
      {"RU_COUNT =   ", "RU_COUNT", 32, 1, "", "invalid configuration, no value for RU_COUNT"},
      {"RU_COUNT =  = 4", "RU_COUNT", 32, 1, "", "invalid configuration, no value for RU_COUNT"},
      {"====", nullptr, 32, 1, "", "invalid configuration, no value for "},
      {"", nullptr, 32, 1, "", "invalid configuration, no value for "},
      // The value must fit with its NUL; a cut value is never handed out.
      {line63.c_str(), "GATEWAY_IP", 64, 0, ip63.c_str(), ""},
      {line64.c_str(), "GATEWAY_IP", 64, 2, "", err64.c_str()},
      {"RU_COUNT = 12", "RU_COUNT", 3, 0, "12", ""},
      {"RU_COUNT = 123", "RU_COUNT", 3, 2, "", "invalid RU_COUNT value 123"},
      {"RU_COUNT = 12", "RU_COUNT", 0, 1, "", "invalid configuration, no value for RU_COUNT"},
   };
   for (const ParamCase &c : cases) {
      SCOPED_TRACE(c.line);
      std::string line = c.line;
      zu_line_split_t split;
      // The split records where the key ended, so the value is parsed from the same split that
      // produced the key.
      char *key = zu_line_split_key(&split, line.data());
      if (c.key == nullptr) {
         EXPECT_EQ(nullptr, key);
      } else {
         ASSERT_NE(nullptr, key);
         EXPECT_STREQ(c.key, key);
      }
      // The buffer is one byte longer than the size passed and filled with 'x', so the extra byte
      // is a guard that a write past value_size would overwrite.
      std::vector<char> value(c.value_size + 1, 'x');
      char err[ZU_PARAM_ERR_MAX] = "";
      // A line with no key is parsed with an empty key name, which is why those error texts end in
      // "for ".
      EXPECT_EQ(c.rc, zu_get_param_value(&split, key != nullptr ? key : "", value.data(),
                                         c.value_size, err));
      // With a zero size nothing is read from the value buffer. On a refusal the expected value ""
      // means the function still puts a NUL in the first byte.
      if (c.value_size > 0) {
         EXPECT_STREQ(c.value, value.data());
      }
      EXPECT_EQ('x', value[c.value_size]) << "wrote past the value buffer";
      EXPECT_STREQ(c.err, err);
   }
}

// On success the error buffer may be null, and the found value is logged once at INFO as the key,
// a space and the value.
TEST(ParamValue, FoundValueIsLoggedWithItsKey)
{
   zutest::LogCapture log;
   std::string line = "GATEWAY_PORT = 4000";
   zu_line_split_t split;
   char *key = zu_line_split_key(&split, line.data());
   char value[16];
   ASSERT_EQ(0, zu_get_param_value(&split, key, value, sizeof value, nullptr));
   auto lines = log.matching("GATEWAY_PORT 4000\n");
   ASSERT_EQ(1u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].text.find(") INFO GATEWAY_PORT 4000"));
}

TEST(ParamValue, ErrorTextIsCutToItsBuffer)
{
   const std::string huge(4000, 'p');
   std::string line = "VMDK_PATH = " + huge;
   zu_line_split_t split;
   char *key = zu_line_split_key(&split, line.data());
   char value[64];
   // The text must stop inside its 256 bytes: the guard after it stays.
   char err[ZU_PARAM_ERR_MAX + 16];
   memset(err, 'g', sizeof err);
   // A 4000-byte value cannot fit in 64 bytes, so the call returns 2 and builds an error text far
   // longer than its buffer.
   EXPECT_EQ(2, zu_get_param_value(&split, key, value, sizeof value, err));
   // The length is exactly the buffer size minus one, which shows the text was cut to fit rather
   // than left out.
   EXPECT_EQ(ZU_PARAM_ERR_MAX - 1u, strlen(err));
   // 27 characters are "invalid VMDK_PATH value " (24) plus the first three bytes of the value.
   EXPECT_EQ(0, strncmp(err, "invalid VMDK_PATH value ppp", 27));
   for (size_t i = ZU_PARAM_ERR_MAX; i < sizeof err; i++) {
      EXPECT_EQ('g', err[i]);
   }
}

TEST(ParamValue, MissingValueWithoutErrorBuffer)
{
   std::string line = "RU_COUNT";
   zu_line_split_t split;
   char *key = zu_line_split_key(&split, line.data());
   char value[8];
   // A missing value with no error buffer still returns 1 and writes no text.
   EXPECT_EQ(1, zu_get_param_value(&split, key, value, sizeof value, nullptr));
   // A null split is treated as a key with no value.
   EXPECT_EQ(1, zu_get_param_value(nullptr, "RU_COUNT", value, sizeof value, nullptr));
   // Splitting a null line gives no key and resets the split, so the next parse finds no value for
   // any key name.
   EXPECT_EQ(nullptr, zu_line_split_key(&split, nullptr));
   EXPECT_EQ(1, zu_get_param_value(&split, "RU_COUNT", value, sizeof value, nullptr));
}

// The split position belongs to each parse: interleaved splits of two lines,
// and parses on several threads at once, each see their own line.
TEST(ParamValue, SplitsDoNotShareAPosition)
{
   std::string a = "RU_ID = aaaa";
   std::string b = "VMDK_ID = bbbb";
   zu_line_split_t sa;
   zu_line_split_t sb;
   char *ka = zu_line_split_key(&sa, a.data());
   char *kb = zu_line_split_key(&sb, b.data());
   char va[16];
   char vb[16];
   ASSERT_EQ(0, zu_get_param_value(&sa, ka, va, sizeof va, nullptr));
   ASSERT_EQ(0, zu_get_param_value(&sb, kb, vb, sizeof vb, nullptr));
   EXPECT_STREQ("aaaa", va);
   EXPECT_STREQ("bbbb", vb);

   std::vector<std::thread> threads;
   // Each thread counts into its own element, so no two threads write the same counter.
   std::vector<int> wrong(4, 0);
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([t, &wrong] {
         const std::string want = "value" + std::to_string(t);
         for (int i = 0; i < 2000; i++) {
            std::string line = "KEY" + std::to_string(t) + " = " + want;
            zu_line_split_t split;
            // Each split lives on its thread's stack; a result that came from another thread's
            // line would not equal want.
            char *key = zu_line_split_key(&split, line.data());
            char value[32];
            if (zu_get_param_value(&split, key, value, sizeof value, nullptr) != 0 ||
                want != value) {
               wrong[t]++;
            }
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   for (int t = 0; t < 4; t++) {
      EXPECT_EQ(0, wrong[t]) << "thread " << t;
   }
}

} // namespace
