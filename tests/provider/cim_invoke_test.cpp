// The management client program: cim-invoke loads the provider the way the
// broker does and prints what a method answers, one "name: value" line per
// output argument.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/version.h"
#include "host/cimbroker_host.h"
#include "include/daemon_cim.h"
#include "tests/provider/provider_fixture.h"
#include "tests/support/cg_texts.h"
#include "tests/support/cim_invoke_run.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_cim_daemon.h"
#include "tests/support/files.h"
#include "tests/support/host_process.h"
#include "tests/support/iofilterd_process.h"
#include "tests/support/json_check.h"
#include "tests/support/temp_root.h"

namespace zutest {
namespace {

// The help must start with the usage text and must name every method and argument the host library
// declares, so a method or argument added there without a help entry fails this test.
TEST(CimInvokeCommandLine, HelpListsEveryMethodWithItsArguments)
{
   TempRoot root;
   Invocation r = cim_invoke(root.path(), {"--help"});
   EXPECT_EQ(r.code, 0);
   // rfind with position 0 returns 0 only when the usage text starts stdout exactly, so any line
   // printed before it fails the check.
   EXPECT_EQ(r.out.rfind("usage: cim-invoke [--provider PATH] [--verbose] [--answer-budget-ms MS]\n"
                         "                  METHOD [NAME=VALUE ...]\n",
                         0),
             0u)
      << r.out;
   // Methods are looked for only after the methods heading, so a name that also appears in the
   // usage text cannot pass. If the heading is missing, find gives npos and substr throws
   // std::out_of_range, which fails the test.
   std::string methods = r.out.substr(r.out.find("Methods and the arguments they use:"));
   for (const cimHostMethodDesc &m : cimHostManagementMethods()) {
      EXPECT_NE(methods.find("\n  " + std::string(m.name) + " "), std::string::npos) << m.name;
   }
   // Each argument must begin a line indented by two spaces and be followed by a space; the whole
   // help text is searched here.
   for (const cimHostArgDesc &a : cimHostManagementArgs()) {
      EXPECT_NE(r.out.find("\n  " + std::string(a.name) + " "), std::string::npos) << a.name;
   }
   // The test fixes the order of the arguments in this line.
   EXPECT_NE(r.out.find("args: payload vm_instance_uuid cgid role vm_name"), std::string::npos);
}

// The help entry of a method: from its line to the next line that is not
// indented further.
std::string help_entry(const std::string &help, const std::string &method)
{
   // An entry starts at "\n  NAME ". Its folded lines are indented by at least three spaces, so
   // the loop below extends the entry while the next line starts with "\n   ". For example, in "\n
   // del_cg waits\n     up to 15 s\n  add_ru", the entry stops before "\n  add_ru".
   const size_t at = help.find("\n  " + method + " ");
   if (at == std::string::npos) {
      // An unknown method gives an empty entry, so the caller's find fails and the failure message
      // names the method.
      return "";
   }
   size_t end = help.find('\n', at + 1);
   // Near the end of the text, compare checks a shorter tail and returns nonzero, which ends the
   // loop.
   while (end != std::string::npos && help.compare(end, 4, "\n   ") == 0) {
      end = help.find('\n', end + 1);
   }
   // When the entry is the last one, end is npos and substr takes the rest of the help.
   std::string entry = help.substr(at, end == std::string::npos ? std::string::npos : end - at);
   // Folded lines read as one text.
   std::string flat;
   // Splitting on whitespace and joining with single spaces makes the search ignore where the help
   // wraps. For example, "waits up\n      to 15 s" becomes "waits up to 15 s".
   std::istringstream words(entry);
   for (std::string w; words >> w;) {
      flat += flat.empty() ? w : " " + w;
   }
   return flat;
}

// Each case looks for one phrase in one method's flattened entry. get_cg_info is listed twice so
// that two of its phrases are checked.
TEST(CimInvokeCommandLine, HelpSaysWhatEachMethodChangesAndNeeds)
{
   TempRoot root;
   const std::string help = cim_invoke(root.path(), {"--help"}).out;
   struct Case {
      std::string method;
      std::string says;
   };
   const Case cases[] = {
      {"start_cg", "the daemon answers success and changes nothing"},
      {"stop_cg", "the daemon answers success and changes nothing"},
      {"pause_cg", "the daemon answers success and changes nothing"},
      {"resume_cg", "the daemon answers success and changes nothing"},
      {"flush_cg", "the provider answers success and changes nothing"},
      {"del_cg", "waits up to 15 s"},
      {"add_ru", "waits up to 15 s"},
      {"del_ru", "waits up to 15 s"},
      {"add_cg", "needs: vm_instance_uuid cgid"},
      {"get_cg_info", "the state of one running CG"},
      {"get_cg_info", "needs: cgid"},
      {"get_cg_list", "the state of every running CG"},
   };
   // help_entry is called again in the failure message so that a mismatch prints the entry that
   // was searched.
   for (const Case &c : cases) {
      EXPECT_NE(help_entry(help, c.method).find(c.says), std::string::npos)
         << c.method << ": " << help_entry(help, c.method);
   }
}

// Every bad command line must exit with 2, print one stderr line that begins with the reason, and
// leave stdout empty.
TEST(CimInvokeCommandLine, BadCommandLinesExitWithTwoAndSayWhy)
{
   TempRoot root;
   // The explicit length 3 keeps the embedded NUL, which a C string would stop at.
   write_file(root.host_path("/nul"), std::string("a\0b", 3));
   struct Case {
      std::vector<std::string> args;
      std::string err;
   };
   // The cases show the order of the checks. Options and the budget range come first: only whole
   // milliseconds from 1 to 150000 are accepted, so "-1" and "5s" fail. NAME=VALUE shape,
   // duplicates and @file reads follow. Required arguments come next, and an empty value such as
   // "cgid=" counts as missing. All of these are checked before the provider library is loaded.
   const Case cases[] = {
      {{}, "cim-invoke: no method given; see --help\n"},
      {{"--bogus", "get_version"}, "cim-invoke: unknown or incomplete option: --bogus; see --help\n"},
      {{"--provider"}, "cim-invoke: unknown or incomplete option: --provider; see --help\n"},
      {{"--answer-budget-ms"},
       "cim-invoke: unknown or incomplete option: --answer-budget-ms; see --help\n"},
      {{"--answer-budget-ms", "0", "get_version"},
       "cim-invoke: --answer-budget-ms takes milliseconds from 1 to 150000, not 0; see --help\n"},
      {{"--answer-budget-ms", "150001", "get_version"},
       "cim-invoke: --answer-budget-ms takes milliseconds from 1 to 150000, not 150001; see "
       "--help\n"},
      {{"--answer-budget-ms", "-1", "get_version"},
       "cim-invoke: --answer-budget-ms takes milliseconds from 1 to 150000, not -1; see --help\n"},
      {{"--answer-budget-ms", "5s", "get_version"},
       "cim-invoke: --answer-budget-ms takes milliseconds from 1 to 150000, not 5s; see --help\n"},
      {{"get_version", "cgid"}, "cim-invoke: argument \"cgid\" is not NAME=VALUE\n"},
      {{"get_version", "=x"}, "cim-invoke: argument \"=x\" is not NAME=VALUE\n"},
      {{"add_cg", "cgid=a", "cgid=b"}, "cim-invoke: argument cgid is given twice\n"},
      {{"add_cg", "payload=@" + root.host_path("/missing")},
       "cim-invoke: argument payload: cannot read " + root.host_path("/missing") +
          ": No such file or directory\n"},
      {{"add_cg", "payload=@" + root.host_path("/nul")},
       "cim-invoke: argument payload: " + root.host_path("/nul") +
          " holds a NUL byte; values are text\n"},
      {{"--provider", root.host_path("/none.so"), "get_version"},
       "cim-invoke: cannot load the provider library " + root.host_path("/none.so") + ": "},
      // What a method cannot do without is refused before any provider is loaded.
      {{"add_cg", "payload=x", "cgid=c"},
       "cim-invoke: add_cg needs the argument vm_instance_uuid; see --help\n"},
      {{"add_cg", "payload=x", "vm_instance_uuid=v"},
       "cim-invoke: add_cg needs the argument cgid; see --help\n"},
      {{"add_cg", "vm_instance_uuid=v", "cgid="},
       "cim-invoke: add_cg needs the argument cgid; see --help\n"},
      {{"--provider", root.host_path("/none.so"), "add_cg"},
       "cim-invoke: add_cg needs the argument vm_instance_uuid; see --help\n"},
      {{"get_cg_info"}, "cim-invoke: get_cg_info needs the argument cgid; see --help\n"},
   };
   // The expected message is used as the trace, so a failure shows which case it was.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.err);
      Invocation r = cim_invoke(root.path(), c.args);
      EXPECT_EQ(r.code, 2);
      // This is a prefix match, because the load failure goes on with the loader's own reason,
      // which varies.
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      // The reason alone, not buried under the help.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      EXPECT_EQ(r.out, "");
   }
}

// cim-invoke against a fake daemon under a fresh root.
class CimInvokeFake : public ::testing::Test {
protected:
   // Each call starts a new cim-invoke process against root_, where daemon_ listens on the CIM
   // socket path.
   Invocation run(const std::vector<std::string> &args) { return cim_invoke(root_.path(), args); }
   // root_ must be declared before daemon_. Members are built in declaration order, and daemon_'s
   // initializer uses root_.host_path.
   TempRoot root_;
   FakeCimDaemon daemon_{root_.host_path(ZU_CIM_SOCK_PATH)};
};

// The records differ by n. Record 2 is paused with two pause flags joined by '|'. Record 3 puts a
// newline, quotes and a backslash into gw_ip, so escaping is checked.
cim_cg_info_t numbered_cg(unsigned n)
{
   // Texts that need escapes too: the value must stay on its line.
   return cg_record(uuid_text(0xc2, n), n == 2 ? "Paused" : "Active",
                    n == 2 ? "GW_Disconnected|GW_Flow_Control" : "None",
                    "ZU_CG_HSTATE_HANDSHAKE_DONE", n == 3 ? "gw\n\"3\"\\" : "10.0.0." + std::to_string(n),
                    4000 + static_cast<int>(n), "Connected", n,
                    {{uuid_text(0xb2, n), "Active", "ZU_LI_HSTATE_HANDSHAKE_DONE", "Connected"}});
}

std::string numbered_json(unsigned n)
{
   // This must match the provider's output byte for byte, including member order and the ", "
   // separators. For n=2, gw_port is 4002. For n=3, gw_ip appears in its escaped JSON form.
   return "{\"cgid\":\"" + uuid_text(0xc2, n) + "\", \"cg_repl_state\":\"" +
          (n == 2 ? "Paused" : "Active") + "\", \"cg_pause_type\":\"" +
          (n == 2 ? "GW_Disconnected|GW_Flow_Control" : "None") +
          "\", \"cg_hshake_state\":\"ZU_CG_HSTATE_HANDSHAKE_DONE\", \"gw_ip\":\"" +
          (n == 3 ? "gw\\n\\\"3\\\"\\\\" : "10.0.0." + std::to_string(n)) +
          "\", \"gw_port\":" + std::to_string(4000 + n) +
          ", \"gw_conn_state\":\"Connected\", \"gw_inactive_time\":" + std::to_string(n) +
          ", \"num_rus\":1, \"ru_list\":[{\"svd_id\":\"" + uuid_text(0xb2, n) +
          "\", \"ru_repl_state\":\"Active\", \"li_hshake_state\":\"ZU_LI_HSTATE_HANDSHAKE_DONE\", "
          "\"li_conn_state\":\"Connected\"}]}";
}

TEST_F(CimInvokeFake, CgStatePrintsOneLinePerCgHoldingJson)
{
   // get_cg_list gets all three records, and get_cg_info gets only the record whose cgid matches
   // the request. Either answer ends with a status-0 response.
   daemon_.set_responder([](const FakeCimDaemon::Request &req) {
      std::string bytes;
      for (unsigned n = 1; n <= 3; n++) {
         if (req.record.msg_type == CIM_GET_CG_LIST || uuid_text(0xc2, n) == req.record.cgid) {
            bytes += cg_info_bytes(numbered_cg(n));
         }
      }
      return bytes + response_bytes(0, "Operation successful");
   });
   Invocation list = run({"get_cg_list"});
   EXPECT_EQ(list.code, 0) << list.err;
   std::vector<std::string> expected;
   std::vector<std::string> texts;
   for (unsigned n = 1; n <= 3; n++) {
      texts.push_back(numbered_json(n));
      // Each stdout line is the CG id, ": ", and the CG's JSON.
      expected.push_back(uuid_text(0xc2, n) + ": " + texts.back());
   }
   EXPECT_EQ(lines_of(list.out), expected);

   for (unsigned n = 1; n <= 3; n++) {
      SCOPED_TRACE(n);
      Invocation info = run({"get_cg_info", "cgid=" + uuid_text(0xc2, n)});
      EXPECT_EQ(info.code, 0) << info.err;
      // get_cg_info prints the same line that get_cg_list gives for that CG.
      EXPECT_EQ(info.out, expected[n - 1] + "\n");
      std::string error;
      std::optional<JsonValue> v = json_parse(texts[n - 1], &error);
      ASSERT_TRUE(v.has_value()) << error;
      // The pause flags decode back to their raw text.
      EXPECT_EQ(v->get("cg_pause_type")->text,
                n == 2 ? "GW_Disconnected|GW_Flow_Control" : "None");
   }
   // The escaped gw_ip of record 3 decodes back to the raw newline, quotes and backslash.
   EXPECT_EQ(json_parse(texts[2])->get("gw_ip")->text, "gw\n\"3\"\\");

   // A standard JSON reader takes each text, and writes its members out
   // again as the same text.
   expect_python_reads_back(texts);
}

// A nonzero daemon status makes the call exit with 1. Control characters are escaped as \n, \t and
// \x01, so the value stays on one line. The daemon text's final newline is dropped instead of
// escaped.
TEST_F(CimInvokeFake, ErrorStringFailsTheCallAndValuesStayOnOneLine)
{
   daemon_.set_responder([](const FakeCimDaemon::Request &) {
      return response_bytes(1, "first\nsecond\tthird\x01\n");
   });
   Invocation r = run({"add_cg", "vm_instance_uuid=v", "cgid=c"});
   EXPECT_EQ(r.code, 1);
   // The same escaped text appears as the ErrorString output on stdout and in the failure line on
   // stderr.
   EXPECT_EQ(r.out, "ErrorString: first\\nsecond\\tthird\\x01\n");
   EXPECT_EQ(r.err, "cim-invoke: add_cg failed: first\\nsecond\\tthird\\x01\n");
}

TEST_F(CimInvokeFake, ValuesComeFromTheCommandLineOrFromFiles)
{
   // The file's tabs and newlines must reach the daemon unchanged.
   const std::string text = "CG_START\n\tCG_ID = x\n\tVM_NAME = a=b\nCG_END\n";
   write_file(root_.host_path("/cg.conf"), text);
   // A value is split at its first '=', so "vm_name=a=b c" carries "a=b c". colour is unknown to
   // add_cg, so it draws a warning but is still sent.
   Invocation r = run({"add_cg", "payload=@" + root_.host_path("/cg.conf"), "vm_name=a=b c",
                       "vm_instance_uuid=v", "cgid=x", "colour=red"});
   // The warning does not fail the call, so the exit code stays 0.
   EXPECT_EQ(r.code, 0) << r.err;
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, "cim-invoke: warning: add_cg does not use the argument colour (passed on "
                    "anyway)\n");
   // Exactly one request reaches the daemon for the one call.
   ASSERT_EQ(daemon_.requests().size(), 1u);
   const FakeCimDaemon::Request req = daemon_.requests()[0];
   EXPECT_EQ(req.payload, text);
   EXPECT_STREQ(req.record.vm_name, "a=b c");
   EXPECT_EQ(req.record.msg_type, static_cast<uint32_t>(CIM_ADD_CG));
}

// flush_cg and test_provider are answered by the provider itself with exit 0. A method the
// provider does not know returns status 17, which cim-invoke maps to exit 2.
TEST_F(CimInvokeFake, MethodsAnsweredByTheProvider)
{
   struct Case {
      std::string method;
      int code;
      std::string err;
   };
   const Case cases[] = {
      {"flush_cg", 0, ""},
      {"test_provider", 0, ""},
      // A method the provider does not know is a bad command line.
      {"start_replication", 2,
       "cim-invoke: start_replication: status 17 (no such method; cim-invoke --help lists the "
       "methods)\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.method);
      Invocation r = run({c.method});
      EXPECT_EQ(r.code, c.code);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.err);
   }
   // No request at all across the three cases shows that none of them contacted the daemon.
   EXPECT_EQ(daemon_.requests().size(), 0u);
}

TEST_F(CimInvokeFake, GetCgInfoOfAnIdNoRunningCgHasSaysSoOnStderr)
{
   // The daemon's answer for an id it does not know: no CG record, code 0.
   Invocation r = run({"get_cg_info", "cgid=" + uuid_text(0xc2, 9)});
   // Without a CG record in the answer, cim-invoke exits with 1 and prints nothing on stdout.
   EXPECT_EQ(r.code, 1);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, "cim-invoke: get_cg_info: no running CG has the id " + uuid_text(0xc2, 9) +
                       " (get_cg_list lists the running CGs)\n");
   ASSERT_EQ(daemon_.requests().size(), 1u);
   EXPECT_EQ(daemon_.requests()[0].record.msg_type, static_cast<uint32_t>(CIM_GET_CG_INFO));
}

// The responder blocks until the test releases it. While it blocks, cim-invoke must announce its
// wait on stderr. Each of the three methods runs in turn, and release is reset before each one so
// every call blocks.
TEST_F(CimInvokeFake, AnswerTheDaemonMayHoldFor15SecondsIsWaitedForAloud)
{
   std::mutex mu;
   std::condition_variable cv;
   bool release = false;
   daemon_.set_responder([&](const FakeCimDaemon::Request &) {
      std::unique_lock<std::mutex> lock(mu);
      // The 60 s bound frees the responder thread if the test fails before it sets release.
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
      return response_bytes(0, "done");
   });
   for (const std::string method : {"del_cg", "add_ru", "del_ru"}) {
      SCOPED_TRACE(method);
      {
         // The reset happens before the process starts, so the previous round's true cannot let
         // this call be answered at once.
         std::lock_guard<std::mutex> lock(mu);
         release = false;
      }
      std::unique_ptr<HostProcess> p =
         start_cim_invoke(root_.path(), {method, "vm_instance_uuid=v", "cgid=c"});
      // Both this wait and the exit wait are bounded at 30 s, so a hung process fails the test
      // instead of stalling it.
      EXPECT_TRUE(p->wait_for_err_line("cim-invoke: " + method +
                                         ": waiting for the daemon, which holds its answer up "
                                         "to 15 s while the CG's disks still replicate",
                                       30000))
         << p->err();
      {
         // release is set under mu, so the responder cannot miss it between checking the predicate
         // and waiting.
         std::lock_guard<std::mutex> lock(mu);
         release = true;
      }
      cv.notify_all();
      EXPECT_EQ(exit_code(p->wait_exit(30000)), 0) << p->err();
      EXPECT_EQ(p->out(), "");
   }
   // The responder is cleared because its lambda refers to mu, cv and release, which are locals of
   // this test body and end with it, while daemon_ lives until teardown.
   daemon_.set_responder(nullptr);
}

TEST_F(CimInvokeFake, VerboseCopiesTheProviderLog)
{
   // --verbose copies the provider's log onto stderr. The fake daemon gives an empty version here.
   Invocation r = run({"--verbose", "get_version"});
   EXPECT_EQ(r.code, 0);
   EXPECT_EQ(r.out, "VIB Version:: \n");
   EXPECT_NE(r.err.find("QorinCIM(qorin_operation_cg): Received CIM operation get_version (15)"),
             std::string::npos)
      << r.err;
}

// cim-invoke against the real daemon under iofilterd.
class CimInvokeDaemon : public ::testing::Test {
protected:
   // The real daemon is started under root_, and each test requires it to be ready.
   void SetUp() override
   {
#ifdef __i386__
      // Skipping in SetUp means the test body never runs, so daemon_ stays null unused.
      GTEST_SKIP() << "the daemon is built for x86-64 only";
#endif
      daemon_ = std::make_unique<IofilterdProcess>(ZU_BUILD_DIR, root_.path());
      ASSERT_TRUE(daemon_->ready());
   }
   Invocation run(const std::vector<std::string> &args) { return cim_invoke(root_.path(), args); }
   size_t log_count(const std::string &needle) const { return daemon_->log_count(needle); }
   // Every file under the root but the daemon's own sockets and log.
   std::vector<std::string> files() const
   {
      // Only regular files are listed, which leaves out sockets. The daemon's log is also left out
      // because it grows with every call, so two listings differ only when a file was created or
      // removed.
      std::vector<std::string> out;
      for (const auto &e : std::filesystem::recursive_directory_iterator(root_.path())) {
         if (e.is_regular_file() && e.path().filename() != "iofilterd.log") {
            out.push_back(e.path().string());
         }
      }
      return out;
   }

   // root_ is declared first, so it is destroyed last. The daemon is stopped before its root goes
   // away.
   TempRoot root_;
   std::unique_ptr<IofilterdProcess> daemon_;
};

std::string vm_id() { return uuid_text(0xa2, 1); }
std::string cg_id() { return uuid_text(0xc2, 1); }

// The configuration holds one CG with a single unit, numbered 0, whose disk file the tests below
// look for.
std::string cg_text()
{
   return "CG_START\n" +
          cg_key_lines(cg_id(), vm_id(), uuid_text(0x12, 1), "127.0.0.1", 4000, 1) +
          "\tFEATURE_SUPPORT = 0\n" +
          ru_block_text(uuid_text(0xb2, 0), uuid_text(0xd2, 0), 0, unit_size(0)) + "CG_END\n";
}

TEST_F(CimInvokeDaemon, GetVersion)
{
   Invocation r = run({"get_version"});
   EXPECT_EQ(r.code, 0) << r.err;
   // The version printed is the build's own ZU_VERSION_TEXT.
   EXPECT_EQ(r.out, std::string("VIB Version:: ") + ZU_VERSION_TEXT + "\n");
   EXPECT_EQ(r.err, "");
}

TEST_F(CimInvokeDaemon, AddThenDeleteACg)
{
   write_file(root_.host_path("/cg.conf"), cg_text());
   // add_cg writes a file for the unit, named from the VM id and the unit's disk id, and del_cg
   // removes it.
   const std::string disk_file =
      root_.host_path("/tmp//KJMB/src_" + vm_id() + "_" + uuid_text(0xd2, 0) + ".conf");
   Invocation add = run({"add_cg", "payload=@" + root_.host_path("/cg.conf"),
                  "vm_instance_uuid=" + vm_id(), "cgid=" + cg_id(), "vm_name=vm1"});
   EXPECT_EQ(add.code, 0) << add.out << add.err;
   EXPECT_EQ(add.out, "");
   // The file holds RU_COUNT = 1 for the one unit.
   EXPECT_NE(read_file(disk_file).find("RU_COUNT = 1"), std::string::npos);

   Invocation del = run({"del_cg", "vm_instance_uuid=" + vm_id(), "cgid=" + cg_id()});
   EXPECT_EQ(del.code, 0) << del.out << del.err;
   EXPECT_EQ(del.out, "");
   EXPECT_FALSE(std::filesystem::exists(disk_file));
}

// A CG that has been added but is not running is absent from get_cg_list, which prints nothing and
// exits with 0. get_cg_info refuses it with exit 1.
TEST_F(CimInvokeDaemon, ConfiguredCgIsNotListedUntilItRuns)
{
   write_file(root_.host_path("/cg.conf"), cg_text());
   ASSERT_EQ(run({"add_cg", "payload=@" + root_.host_path("/cg.conf"),
                  "vm_instance_uuid=" + vm_id(), "cgid=" + cg_id()})
                .code,
             0);
   Invocation list = run({"get_cg_list"});
   EXPECT_EQ(list.code, 0) << list.err;
   EXPECT_EQ(list.out, "");
   Invocation info = run({"get_cg_info", "cgid=" + cg_id()});
   EXPECT_EQ(info.code, 1);
   EXPECT_EQ(info.out, "");
   EXPECT_EQ(info.err, "cim-invoke: get_cg_info: no running CG has the id " + cg_id() +
                          " (get_cg_list lists the running CGs)\n");
}

// An unknown method is refused by the provider before any connection opens. The daemon log shows
// exactly two connections, both for get_version, and no failed connection.
TEST_F(CimInvokeDaemon, UnknownMethodOpensNoConnection)
{
   ASSERT_EQ(run({"get_version"}).code, 0);
   Invocation r = run({"get_versions"});
   EXPECT_EQ(r.code, 2);
   EXPECT_NE(r.err.find("status 17"), std::string::npos) << r.err;
   ASSERT_EQ(run({"get_version"}).code, 0);
   // Both version requests were served, and nothing else came.
   EXPECT_TRUE(eventually([&] { return log_count("Operation type 15 completed") == 2u; }));
   EXPECT_EQ(log_count("received connection from CIM"), 2u);
   EXPECT_EQ(log_count("failed to recv connection type"), 0u);
}

TEST_F(CimInvokeDaemon, IdentitiesThatAreNoUuidsReachNoFileName)
{
   write_file(root_.host_path("/cg.conf"), cg_text());
   // The listing taken before the calls is compared at the end, proving the ids made the daemon
   // neither write nor remove any file.
   const std::vector<std::string> before = files();
   const std::string bad = "../../../../tmp/x";
   Invocation add = run({"add_cg", "payload=@" + root_.host_path("/cg.conf"),
                  "vm_instance_uuid=" + bad, "cgid=" + bad});
   EXPECT_EQ(add.code, 1);
   // add_cg's error names both ids, while del_cg's names only the VM id.
   EXPECT_EQ(add.out, "ErrorString: invalid VM UUID " + bad + " for CG " + bad + "\n");
   Invocation del = run({"del_cg", "vm_instance_uuid=" + bad, "cgid=" + bad});
   EXPECT_EQ(del.code, 1);
   EXPECT_EQ(del.out, "ErrorString: invalid VM UUID " + bad + "\n");
   EXPECT_EQ(files(), before);
}

TEST(CimInvokeNoDaemon, ErrorNamesTheSocketItTried)
{
   TempRoot root;
   // No daemon runs under this fresh root, so connecting fails with ENOENT.
   Invocation r = cim_invoke(root.path(), {"get_version"});
   EXPECT_EQ(r.code, 1);
   const std::string no_daemon =
      "QorinCIM: can't connect to Daemon: Errno 2 (ENOENT: No such file or directory)\n";
   EXPECT_EQ(r.out, "ErrorString: " + no_daemon);
   // Stderr repeats the failure and then names the socket path it tried, with a hint about
   // ZU_ROOT.
   EXPECT_EQ(r.err, "cim-invoke: get_version failed: " + no_daemon +
                    "cim-invoke: no daemon answers on " +
                       root.host_path(ZU_CIM_SOCK_PATH) +
                       "; is iofilterd running with the same ZU_ROOT?\n");
}

} // namespace
} // namespace zutest
