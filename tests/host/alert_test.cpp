// Host alerts: the 548-byte record as the filter lays it out, one escaped line
// per alert in the alerts file, refused records and the fault point.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/vmiof_host.h"
#include "host/vmkuser.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace {

// The record built byte by byte, as the filter builds it: code at 0, the
// component text at 4, the link text at 36, zeros up to 548.
std::vector<unsigned char> raw_record(uint32_t code, const char *component, const char *link)
{
   // The copies leave out each text's terminator, so the zero fill ends it: a 31-byte component
   // still has a zero at byte 35, just before the link field at 36.
   std::vector<unsigned char> r(548, 0);
   memcpy(r.data(), &code, 4);
   memcpy(r.data() + 4, component, strlen(component));
   memcpy(r.data() + 36, link, strlen(link));
   return r;
}

// The pointer aliases the vector's bytes, so the vector must outlive every use; at the Notify
// calls below the temporary lives until the end of the full expression.
const VmkuserVobRecord *as_record(const std::vector<unsigned char> &raw)
{
   return reinterpret_cast<const VmkuserVobRecord *>(raw.data());
}

class Alerts : public ::testing::Test {
protected:
   void SetUp() override
   {
      path_ = root_.path() + "/alerts.txt";
      // Each test writes to its own file under the temp root, set before any alert is sent.
      vmkuserSetAlertsFile(path_.c_str());
   }
   void TearDown() override
   {
      // Clearing both here keeps a test that fails midway from leaving a file or a pending fault
      // to the next test.
      vmkuserSetAlertsFile(nullptr);
      vmiofHostFaultClear();
   }
   std::vector<vmkuserAlert> read_back()
   {
      std::vector<vmkuserAlert> out;
      std::istringstream in(zutest::read_file(path_));
      std::string line;
      // A missing or empty file gives an empty vector; a line that does not parse still goes in,
      // with a failed expectation naming it.
      while (std::getline(in, line)) {
         vmkuserAlert a;
         EXPECT_EQ(vmkuserAlertParse(line.c_str(), &a), 0) << line;
         out.push_back(a);
      }
      return out;
   }

   zutest::TempRoot root_;
   std::string path_;
};

TEST_F(Alerts, EachAlertIsOneLineThatReadsBackWhole)
{
   struct Case {
      uint32_t code;
      const char *component;
      const char *link;
      std::string message;
   };
   // 31 and 27 bytes are the longest texts accepted: the next test shows 32 and 28 are refused.
   const std::string c31(31, 'c');
   const std::string l27(27, 'l');
   const Case cases[] = {
      {3, "io filter", "",
       "iofilter-qorin is in noop mode, vm_uuid:564d1a2b-3c4d-5e6f-7081-92a3b4c5d6e7"},
      {1, "io filter", "https://kb.example/1", "Not enough sidecars to start replication"},
      // Texts that would break a line or a field if written as they are.
      {2, "a|b", "c\\d", "first line\nsecond | third\r\\n not a newline|"},
      {3, c31.c_str(), l27.c_str(), std::string(3000, 'm')},
      {3, "io filter", "", ""},
   };
   for (const Case &c : cases) {
      ASSERT_EQ(VmkuserVob_Notify(as_record(raw_record(c.code, c.component, c.link)),
                                  c.message.c_str()),
                0);
   }
   // One line is appended per call, in call order, so got[i] matches cases[i].
   const std::vector<vmkuserAlert> got = read_back();
   ASSERT_EQ(got.size(), std::size(cases));
   for (size_t i = 0; i < got.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].code, cases[i].code);
      EXPECT_STREQ(got[i].component, cases[i].component);
      EXPECT_STREQ(got[i].link, cases[i].link);
      EXPECT_EQ(std::string(got[i].message), cases[i].message);
   }
}

TEST_F(Alerts, BadRecordsAreRefusedAndRecordNothing)
{
   zutest::LogCapture logs;
   auto reserved = raw_record(3, "io filter", "");
   // Only the record's last byte differs from a good record, and that alone makes it refused.
   reserved[547] = 1;
   auto long_component = raw_record(3, "io filter", "");
   // 32 bytes of component run right up to the link field at 36, leaving no terminator.
   memset(long_component.data() + 4, 'c', 32);
   auto long_link = raw_record(3, "io filter", "");
   memset(long_link.data() + 36, 'l', 28);
   for (const auto *r : {&reserved, &long_component, &long_link}) {
      EXPECT_EQ(VmkuserVob_Notify(as_record(*r), "m"), VMIOF_BAD_PARAM);
   }
   EXPECT_EQ(VmkuserVob_Notify(nullptr, "m"), VMIOF_BAD_PARAM);
   EXPECT_EQ(VmkuserVob_Notify(as_record(raw_record(3, "io filter", "")), nullptr),
             VMIOF_BAD_PARAM);
   // None of the five refused calls wrote a line.
   EXPECT_TRUE(read_back().empty());
   EXPECT_TRUE(logs.contains("bad alert record", VMIOF_LOG_ERROR));
}

TEST_F(Alerts, FaultPointFailsTheCallThenAlertsGoThroughAgain)
{
   const auto rec = raw_record(3, "io filter", "");
   ASSERT_EQ(vmiofHostFaultSet("VmkuserVob_Notify", 0, 1, 5), VMIOF_SUCCESS);
   // The armed fault makes this call return the status it was given, 5, and write nothing; the
   // next call writes as usual.
   EXPECT_EQ(VmkuserVob_Notify(as_record(rec), "lost"), 5);
   EXPECT_EQ(VmkuserVob_Notify(as_record(rec), "kept"), 0);
   const std::vector<vmkuserAlert> got = read_back();
   ASSERT_EQ(got.size(), 1u);
   EXPECT_STREQ(got[0].message, "kept");
}

TEST_F(Alerts, WithoutAnAlertsFileTheAlertIsDroppedAndSucceeds)
{
   // Without a file, Notify still reports success, and the path set in SetUp is never written.
   vmkuserSetAlertsFile(nullptr);
   EXPECT_EQ(VmkuserVob_Notify(as_record(raw_record(3, "io filter", "")), "m"), 0);
   EXPECT_TRUE(zutest::read_file(path_).empty());
}

TEST(AlertLine, MalformedLinesAreNotAlerts)
{
   vmkuserAlert a;
   // Refused, in order: empty, too few fields, a code that is not a number, an unknown escape, a
   // fifth field, a raw newline inside the message, and a code above 4294967295.
   for (const char *line : {"", "3", "3|io filter|", "x|a|b|c", "3|a|b|c\\q", "3|a|b|c|d",
                            "3|a|b|c\nmore", "99999999999|a|b|c"}) {
      SCOPED_TRACE(line);
      EXPECT_EQ(vmkuserAlertParse(line, &a), VMIOF_BAD_PARAM);
   }
   // The escaped pipe stays inside the component, the \n escape becomes a newline, and one
   // trailing raw newline ends the line.
   ASSERT_EQ(vmkuserAlertParse("2|a\\|b|l|m\\n\n", &a), 0);
   EXPECT_EQ(a.code, 2u);
   EXPECT_STREQ(a.component, "a|b");
   EXPECT_STREQ(a.link, "l");
   EXPECT_STREQ(a.message, "m\n");
}

} // namespace
