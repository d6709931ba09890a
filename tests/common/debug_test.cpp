// Log line formats, the debug switches and their configuration file, and the
// filter's tunables file with their reload-by-modification-time rules.
#include "common/debug.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace {

// A fixed point in time for the files' modification times.
constexpr time_t kT0 = 1700000000;

// Writes the content, then sets both the access and modification times to mtime, so each test
// picks the time that the parsers compare. The inner scope closes the stream first, so the write
// cannot move the time after utimensat has set it. A failed ASSERT_EQ here returns only from this
// helper, not from the calling test.
void write_file(const std::string &path, const std::string &content, time_t mtime)
{
   {
      std::ofstream out(path, std::ios::trunc);
      out << content;
   }
   struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
   ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// Changes the times and leaves the content as it is, so a test can touch a file without rewriting
// it.
void set_mtime(const std::string &path, time_t mtime)
{
   struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
   ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

// Copies the zu_nmsg switch bytes into a vector, so that one EXPECT_EQ compares the whole table
// and a mismatch prints every entry.
std::vector<unsigned char> switches()
{
   return std::vector<unsigned char>(zu_msgctl, zu_msgctl + zu_nmsg);
}

// Every test starts from the state at load: all switches off, no file read.
class LogControl : public ::testing::Test {
protected:
   // Resetting both before and after the test means a failed test cannot leave switches, stored
   // times or a disabled log for the next test.
   void SetUp() override { reset(); }
   void TearDown() override { reset(); }
   // Zeroed stored times make any file written at kT0 count as new, so the first parse in a test
   // always reads it. Setting zu_log_enabled back to 1 undoes the logging switch-off in
   // LineFormatsAndLevels.
   static void reset()
   {
      // sizeof of the array clears every switch, including id 0.
      memset(zu_msgctl, 0, sizeof zu_msgctl);
      zu_last_modify_time = 0;
      zu_tunables_mtime = 0;
      zu_serial_sidecar = 0;
      zu_quick_logreload = 0;
      zu_log_enabled = 1;
   }
   std::string conf() const { return zu_li_log_conf_file; }

   zutest::TempRoot root;
};

// ------------------------------------------------------------ line formats

TEST_F(LogControl, LineFormatsAndLevels)
{
   // Id 77 must be on for the debug case to print anything. DebugLineOnlyWhileItsIdIsOn shows that
   // an id that is off prints nothing.
   zu_msg_set(77, true);
   // Each macro is wrapped in a capture-less lambda so that it converts to a plain function
   // pointer. That is also why the expected function name is operator(). Only the error-level
   // patterns carry the source file path; the <n> placeholders are left to zutest::line_matches.
   struct Case {
      const char *what;
      void (*log)();
      int level;
      const char *pattern;
   } cases[] = {
      {"info", [] { ZU_LOG_INFO("hello %d", 1); }, VMIOF_LOG_INFO,
       "qorin(operator():<n>:<n>) INFO hello 1\n"},
      {"warn", [] { ZU_LOG_WARN("careful %s", "x"); }, VMIOF_LOG_WARNING,
       "qorin(operator():<n>:<n>) WARN careful x\n"},
      {"debug", [] { ZU_LOG_DEBUG(77, "dbg %d", 5); }, VMIOF_LOG_INFO,
       "qorin(operator():<n>:<n>) DEBUG-77 dbg 5\n"},
      {"error", [] { ZU_LOG_ERR("bad %d", 2); }, VMIOF_LOG_ERROR,
       "qorin(tests/common/debug_test.cpp:operator():<n>:<n>) ERR bad 2\n"},
      {"assert", [] { ZU_LOG_ASSERT("x > %d", 3); }, VMIOF_LOG_ERROR,
       "qorin(tests/common/debug_test.cpp:operator():<n>:<n>) ASSERT x > 3\n"},
      {"invariant", [] { ZU_LOG_ERR_ASSERT(); }, VMIOF_LOG_ERROR,
       "qorin(tests/common/debug_test.cpp:operator():<n>:<n>) ERR ASSERT\n"},
   };
   // Each case runs twice: first with logging on, where it must give exactly one line at the
   // expected level, and then with zu_log_enabled at 0, where it must give none.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // A new capture for each case, so that only this case's lines are counted.
      zutest::LogCapture log;
      c.log();
      auto lines = log.lines();
      ASSERT_EQ(1u, lines.size());
      EXPECT_EQ(c.level, lines[0].level);
      EXPECT_TRUE(zutest::line_matches(lines[0].text, c.pattern)) << lines[0].text;

      // Nothing at all while logging is off.
      log.clear();
      // Logging is turned back on before the check, so a failed check does not silence the cases
      // that follow.
      zu_log_enabled = 0;
      c.log();
      zu_log_enabled = 1;
      EXPECT_TRUE(log.lines().empty());
   }
}

// Only the id that is on gets through. While 78 is on, 79 stays silent, and turning 78 off
// silences it again, so the one captured line is "loud".
TEST_F(LogControl, DebugLineOnlyWhileItsIdIsOn)
{
   zutest::LogCapture log;
   ZU_LOG_DEBUG(78, "quiet");
   EXPECT_TRUE(log.lines().empty());
   zu_msg_set(78, true);
   ZU_LOG_DEBUG(78, "loud");
   ZU_LOG_DEBUG(79, "still quiet");
   zu_msg_set(78, false);
   ZU_LOG_DEBUG(78, "quiet again");
   auto lines = log.lines();
   ASSERT_EQ(1u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].text.find("DEBUG-78 loud\n"));
}

// ------------------------------------------------- configuration file lines

struct ConfCase {
   // Shown by SCOPED_TRACE when a case fails.
   const char *name;
   std::vector<int> on_before;  // ids switched on before the parse
   std::string text;            // the file's content
   std::vector<int> on_after;   // exactly these ids are on afterwards
   std::vector<std::string> errors;  // error texts, in order
};

// Worked examples: with 3 already on, "4,0,9" turns 4 on, the 0 turns everything off, and 9 turns
// on, leaving only 9. In "6x,7" the token 6x is refused whole and 7 is still taken. "-204" is
// reported as 204, without its sign. 4294967301 is refused rather than wrapping around to 5.
TEST_F(LogControl, ConfigurationLines)
{
   const ConfCase cases[] = {
      {"later token wins", {}, "5,-5,7\n", {7}, {}},
      {"comment line", {}, "# 12,13\n   #14\n", {}, {}},
      {"blanks and an empty token", {}, "  12 , ,\t13  \n", {12, 13}, {}},
      {"tabs and CRLF", {}, "\t8\t,\t9\r\n", {8, 9}, {}},
      {"empty lines", {}, "\n\n   \n4\n", {4}, {}},
      {"lines in order", {}, "5\n-5\n6\n", {6}, {}},
      {"0 switches off what came before", {3}, "4,0,9\n", {9}, {}},
      {"0 on a later line", {3}, "4\n0\n", {}, {}},
      {"negative switches off", {20, 21}, "-20\n", {21}, {}},
      {"bounds", {}, "1,203\n", {1, 203}, {}},
      {"204", {5}, "204\n", {5}, {"invalid msgid 204, max valid msgid 203"}},
      {"-204", {5}, "-204\n", {5}, {"invalid msgid 204, max valid msgid 203"}},
      {"smallest 32-bit integer", {5}, "-2147483648\n", {5},
       {"invalid msgid 2147483648, max valid msgid 203"}},
      {"2^32 + 5 is not 5", {}, "4294967301\n", {},
       {"invalid msgid 4294967301, max valid msgid 203"}},
      {"smallest 64-bit integer", {5}, "-9223372036854775808\n", {5},
       {"invalid msgid 9223372036854775808, max valid msgid 203"}},
      {"beyond 64 bits", {5}, "99999999999999999999\n", {5},
       {"invalid msgid 99999999999999999999, max valid msgid 203"}},
      {"non-numeric is not 0", {5}, "abc\n", {5}, {"invalid msgid abc, max valid msgid 203"}},
      {"hex is not 0", {5}, "0x10\n", {5}, {"invalid msgid 0x10, max valid msgid 203"}},
      {"trailing junk", {5}, "6x,7\n", {5, 7}, {"invalid msgid 6x, max valid msgid 203"}},
      {"bad tokens skipped, good ones kept", {}, "300,8,-1000,9\n", {8, 9},
       {"invalid msgid 300, max valid msgid 203", "invalid msgid 1000, max valid msgid 203"}},
   };
   for (const ConfCase &c : cases) {
      SCOPED_TRACE(c.name);
      // Cases share the fixture. Without a reset, the kT0 stored by the previous case would equal
      // the new file's time, and the file would be skipped unread.
      reset();
      for (int id : c.on_before) {
         zu_msg_set(id, true);
      }
      // kT0 is later than the 0 that reset stores, so this write is always parsed.
      write_file(conf(), c.text, kT0);
      zutest::LogCapture log;
      zu_parse_config_and_setmsg(conf().c_str());

      // Every id not listed in on_after is expected to be 0.
      std::vector<unsigned char> want(zu_nmsg, 0);
      for (int id : c.on_after) {
         want[id] = 1;
      }
      EXPECT_EQ(want, switches());

      // Only error lines count. Each one must end with " ERR " and the expected text, in the order
      // the tokens were met.
      auto errs = log.matching(") ERR ");
      ASSERT_EQ(c.errors.size(), errs.size());
      for (size_t i = 0; i < errs.size(); i++) {
         EXPECT_EQ(VMIOF_LOG_ERROR, errs[i].level);
         const std::string tail = " ERR " + c.errors[i] + "\n";
         EXPECT_TRUE(errs[i].text.ends_with(tail)) << errs[i].text;
      }
   }
}

// Every id, including 0, is switched on first, so the result shows that id 0 is the only switch
// that zu_disable_all_msgs leaves on.
TEST_F(LogControl, DisableAllLeavesIdZeroAlone)
{
   for (int id = 0; id < zu_nmsg; id++) {
      zu_msg_set(id, true);
   }
   zu_disable_all_msgs();
   std::vector<unsigned char> want(zu_nmsg, 0);
   want[0] = 1;
   EXPECT_EQ(want, switches());
}

// The conf file is read only when its time is later than zu_last_modify_time. An equal time is
// skipped even with new content. A later time is read even with the same content. An earlier time
// is skipped, and the stored time stays at kT0 + 10.
TEST_F(LogControl, ParsesOnlyWhenTheFileMovesForward)
{
   write_file(conf(), "5\n", kT0);
   zu_parse_config_and_setmsg(conf().c_str());
   EXPECT_TRUE(zu_msg_on(5));
   EXPECT_EQ(kT0, zu_last_modify_time);

   // Same time: not read again, even with new content.
   write_file(conf(), "6\n", kT0);
   zu_parse_config_and_setmsg(conf().c_str());
   EXPECT_FALSE(zu_msg_on(6));

   // Touched without a change of content: read again.
   write_file(conf(), "5\n", kT0);
   // Switched off by hand, so that only a real re-read can turn 5 back on.
   zu_msg_set(5, false);
   set_mtime(conf(), kT0 + 10);
   zu_parse_config_and_setmsg(conf().c_str());
   EXPECT_TRUE(zu_msg_on(5));
   EXPECT_EQ(kT0 + 10, zu_last_modify_time);

   // Replaced by a file with an older time: not read.
   write_file(conf(), "7\n", kT0 - 100);
   zu_parse_config_and_setmsg(conf().c_str());
   EXPECT_FALSE(zu_msg_on(7));
   EXPECT_EQ(kT0 + 10, zu_last_modify_time);
}

// No file was written at conf(). Neither that path nor a null path changes the switches or the
// stored time, and neither logs an error.
TEST_F(LogControl, MissingFileChangesNothing)
{
   zu_msg_set(5, true);
   zutest::LogCapture log;
   zu_parse_config_and_setmsg(conf().c_str());
   zu_parse_config_and_setmsg(nullptr);
   EXPECT_TRUE(zu_msg_on(5));
   EXPECT_EQ(0, zu_last_modify_time);
   EXPECT_TRUE(log.matching(") ERR ").empty());
}

// Ids 47, 48 and 50 to 55 trace the parse itself. With no file, only the checking and not-present
// lines appear.
TEST_F(LogControl, DebugLinesOfTheParse)
{
   zu_msg_set(47, true);
   zu_msg_set(48, true);
   zu_msg_set(50, true);
   zu_msg_set(51, true);
   zu_msg_set(52, true);
   zu_msg_set(53, true);
   zu_msg_set(54, true);
   zu_msg_set(55, true);
   zutest::LogCapture log;
   zu_parse_config_and_setmsg(conf().c_str());
   EXPECT_TRUE(log.contains("DEBUG-47 checking for the logging conf file " + conf() + "\n"));
   EXPECT_TRUE(log.contains("DEBUG-48 conf file " + conf() + " not present\n"));

   // The file lists the same ids that are already on, so tracing stays on while the parse runs.
   // The logged line (52) has lost its leading blank, its trailing blank and its newline. A third
   // parse of the unchanged file gives the no-change line (50).
   write_file(conf(), " 47 , 48,50,51,52,53,54,55 \n", kT0);
   log.clear();
   zu_parse_config_and_setmsg(conf().c_str());
   EXPECT_TRUE(log.contains("DEBUG-51 parsing conf file " + conf() + "\n"));
   EXPECT_TRUE(log.contains("DEBUG-52 line: 47 , 48,50,51,52,53,54,55\n"));
   EXPECT_TRUE(log.contains("DEBUG-53 token: 48\n"));
   EXPECT_TRUE(log.contains("DEBUG-54 msgid: 48\n"));
   EXPECT_TRUE(log.contains("DEBUG-55 returning\n"));

   log.clear();
   zu_parse_config_and_setmsg(conf().c_str());
   EXPECT_TRUE(log.contains("DEBUG-50 no change in conf file " + conf() + "\n"));
}

// A path that exists but cannot be opened (a socket: even root cannot open
// it) is an error, and its time is kept so that it is not retried until it
// changes again.
TEST_F(LogControl, FileThatCannotBeOpened)
{
   // Binding a Unix socket to the conf path makes a file that has a time but cannot be opened. The
   // first parse logs one open error and stores kT0. The second parse sees the same time and logs
   // nothing.
   int fd = socket(AF_UNIX, SOCK_STREAM, 0);
   ASSERT_GE(fd, 0);
   struct sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   // sun_path is a fixed array, so the path plus its NUL must fit before strcpy.
   ASSERT_LT(conf().size(), sizeof addr.sun_path);
   strcpy(addr.sun_path, conf().c_str());
   ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
   set_mtime(conf(), kT0);

   zutest::LogCapture log;
   zu_parse_config_and_setmsg(conf().c_str());
   auto errs = log.matching(" ERR failed to open conf file " + conf() + ", errno ");
   EXPECT_EQ(1u, errs.size());
   EXPECT_EQ(kT0, zu_last_modify_time);

   log.clear();
   zu_parse_config_and_setmsg(conf().c_str());
   EXPECT_TRUE(log.matching(" ERR ").empty());
   close(fd);
}

// --------------------------------------------------------------- tunables

TEST_F(LogControl, EatSpace)
{
   // Every white-space character is removed, wherever it is in the string, including \v and \f. An
   // all-blank string becomes empty.
   struct Case {
      const char *in;
      const char *out;
   } cases[] = {
      {"", ""},
      {"  \t\r\n", ""},
      {" zu_quick_logreload = 1 \n", "zu_quick_logreload=1"},
      {"a b\tc\vd\fe", "abcde"},
   };
   for (const Case &c : cases) {
      std::string s = c.in;
      zu_eat_space(s.data());
      EXPECT_STREQ(c.out, s.c_str());
   }
   // Called with nullptr only to show that it returns without crashing.
   zu_eat_space(nullptr);
}

// Each line is stripped of white space and compared without regard to case, by its start only.
// Lines that match no setting leave both values as they were; the last two cases start both values
// at 1 to show this. These lines include a bad value, an empty value, a missing "=", an unknown
// name, a comment and an empty line. The information line is checked only when a case gives one.
TEST_F(LogControl, TunablesLines)
{
   struct Case {
      const char *text;
      int serial_before, quick_before;
      int serial_after, quick_after;
      const char *info;  // an information line the read must log, or ""
   } cases[] = {
      {"zu_serial_sidecar=1\n", 0, 0, 1, 0, "INFO resetting zu_serial_sidecar\n"},
      {"zu_serial_sidecar=0\n", 1, 0, 0, 0, "INFO setting zu_serial_sidecar\n"},
      {"zu_quick_logreload=1\n", 0, 0, 0, 1, "INFO setting zu_quick_logreload\n"},
      {"zu_quick_logreload=0\n", 0, 1, 0, 0, "INFO resetting zu_quick_logreload\n"},
      // White space removed, case ignored.
      {"  ZU_Quick_LogReload   =\t1  \n", 0, 0, 0, 1, "INFO setting zu_quick_logreload\n"},
      {"Zu_Serial_Sidecar = 1\r\n", 0, 0, 1, 0, ""},
      // Only the start of the line is compared: 10 counts as 1.
      {"zu_serial_sidecar=10\n", 0, 0, 1, 0, ""},
      {"zu_serial_sidecar=1\nzu_quick_logreload=1\n", 0, 0, 1, 1, ""},
      {"#zu_quick_logreload=1\n", 0, 0, 0, 0, ""},
      {"zu_quick_logreload=2\nzu_serial_sidecar=\nzu_serial_sidecar\n", 1, 1, 1, 1, ""},
      {"other=1\n\n", 1, 1, 1, 1, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      reset();
      zu_serial_sidecar = c.serial_before;
      zu_quick_logreload = c.quick_before;
      // kT0 differs from the 0 that reset stores, so the file is read.
      write_file(zu_tunable_file, c.text, kT0);
      zutest::LogCapture log;
      zu_parse_tunables();
      EXPECT_EQ(c.serial_after, zu_serial_sidecar);
      EXPECT_EQ(c.quick_after, zu_quick_logreload);
      if (c.info[0] != '\0') {
         EXPECT_TRUE(log.contains(c.info));
      }
   }
}

// Unlike the conf file, the tunables file is read again whenever its time differs from
// zu_tunables_mtime, even when the new time is older. A missing file changes neither the values
// nor the stored time.
TEST_F(LogControl, TunablesReadWheneverTheTimeDiffers)
{
   const std::string path = zu_tunable_file;
   write_file(path, "zu_quick_logreload=1\n", kT0);
   zu_parse_tunables();
   EXPECT_EQ(1, zu_quick_logreload);
   EXPECT_EQ(kT0, zu_tunables_mtime);

   // Same time: not read again.
   write_file(path, "zu_quick_logreload=0\n", kT0);
   zu_parse_tunables();
   EXPECT_EQ(1, zu_quick_logreload);

   // An older version restored: read again.
   write_file(path, "zu_quick_logreload=0\n", kT0 - 3600);
   zu_parse_tunables();
   EXPECT_EQ(0, zu_quick_logreload);
   EXPECT_EQ(kT0 - 3600, zu_tunables_mtime);

   // Gone: everything stays.
   ASSERT_EQ(0, unlink(path.c_str()));
   // Set by hand, so the check shows that a read with no file leaves the value alone.
   zu_serial_sidecar = 1;
   zu_parse_tunables();
   EXPECT_EQ(0, zu_quick_logreload);
   EXPECT_EQ(1, zu_serial_sidecar);
   EXPECT_EQ(kT0 - 3600, zu_tunables_mtime);
}

} // namespace
