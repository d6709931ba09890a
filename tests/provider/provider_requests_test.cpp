// Methods turned into management requests: the record each one sends, the
// arguments that fill it, and what the daemon's answer becomes.
#include <dirent.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "include/net_common.h"
#include "tests/provider/provider_fixture.h"

namespace zutest {
namespace {

using ProviderRequests = ProviderTest;

// The one request the daemon got for one call.
FakeCimDaemon::Request only_request(const FakeCimDaemon &daemon, size_t before)
{
   // Waits until the daemon has served one more request than before, checks that exactly one was
   // added, and returns the newest; on an empty list a default Request is returned, so the
   // caller's checks fail instead of reading past the end.
   EXPECT_TRUE(daemon.wait_served(static_cast<int>(before) + 1));
   std::vector<FakeCimDaemon::Request> reqs = daemon.requests();
   EXPECT_EQ(reqs.size(), before + 1);
   return reqs.empty() ? FakeCimDaemon::Request{} : reqs.back();
}

// Each case notes the request count before its call, so only_request picks the request this call
// made; each must be complete and open with HELLO_CIM.
TEST_F(ProviderRequests, EachMethodSendsItsRequestType)
{
   FakeCimDaemon daemon(sock_path());
   ASSERT_TRUE(daemon.listening());
   struct Case {
      const char *method;
      std::vector<cimHostArg> args;
      uint32_t type;
   };
   // sync_option picks the start type only as text: exactly "FullSync" or "DiffSync"; any other
   // text, lowercase or empty, gives NOSYNC; a number (uint32 5) falls back to plain CIM_START_CG;
   // stop_cg ignores it.
   const Case cases[] = {
      {"add_cg", {}, CIM_ADD_CG},
      {"del_cg", {}, CIM_DEL_CG},
      {"start_cg", {}, CIM_START_CG},
      {"start_cg", {cimHostStringArg("sync_option", "FullSync")}, CIM_START_CG_FULLSYNC},
      {"start_cg", {cimHostStringArg("sync_option", "DiffSync")}, CIM_START_CG_DIFFSYNC},
      {"start_cg", {cimHostStringArg("sync_option", "fullsync")}, CIM_START_CG_NOSYNC},
      {"start_cg", {cimHostStringArg("sync_option", "")}, CIM_START_CG_NOSYNC},
      {"start_cg", {cimHostNumberArg("sync_option", CMPI_uint32, 5)}, CIM_START_CG},
      {"stop_cg", {cimHostStringArg("sync_option", "FullSync")}, CIM_STOP_CG},
      {"pause_cg", {}, CIM_PAUSE_CG},
      {"resume_cg", {}, CIM_RESUME_CG},
      {"add_ru", {}, CIM_ADD_RU},
      {"del_ru", {}, CIM_DEL_RU},
      {"get_cg_list", {}, CIM_GET_CG_LIST},
      {"grow_ru", {}, CIM_GROW_RU},
      {"get_version", {}, CIM_GET_VERSION},
      {"change_gw_ip", {}, CIM_CHANGE_GW_IP},
      {"check_shm_stats", {}, CIM_SHM_STATS_START},
      {"get_cg_info", {}, CIM_GET_CG_INFO},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.method);
      size_t before = daemon.requests().size();
      cimHostOutcome o = call(c.method, c.args);
      EXPECT_EQ(o.rc, CMPI_RC_OK);
      expect_result_data(o);
      FakeCimDaemon::Request req = only_request(daemon, before);
      EXPECT_TRUE(req.complete);
      EXPECT_EQ(req.hello, static_cast<uint32_t>(HELLO_CIM));
      EXPECT_EQ(req.record.msg_type, c.type);
   }
}

TEST_F(ProviderRequests, EveryMethodTheClassDescribesIsOneTheProviderKnows)
{
   FakeCimDaemon daemon(sock_path());
   // Every described method is called with no arguments; a name the provider did not know would
   // give CMPI_RC_ERR_METHOD_NOT_FOUND instead of OK.
   for (const cimHostMethodDesc &m : cimHostManagementMethods()) {
      SCOPED_TRACE(m.name);
      EXPECT_EQ(call(m.name).rc, CMPI_RC_OK);
   }
}

TEST_F(ProviderRequests, ArgumentsFillTheRecordByName)
{
   FakeCimDaemon daemon(sock_path());
   const std::string text = "CG_START\n\tCG_ID = x\nCG_END\n";
   // Arguments are matched by name, so unknown_argument changes nothing in the record.
   cimHostOutcome o = call("add_cg", {
                                        cimHostStringArg("payload", text),
                                        cimHostStringArg("datastore", "ds1"),
                                        cimHostStringArg("vm_path_name", "/vmfs/vm/vm.vmx"),
                                        cimHostStringArg("vm_instance_uuid", "vm-text"),
                                        cimHostStringArg("cgid", "cg-text"),
                                        cimHostStringArg("role", "target"),
                                        cimHostStringArg("vm_name", "my vm"),
                                        cimHostStringArg("ignore_failures", "no"),
                                        cimHostStringArg("unknown_argument", "x"),
                                     });
   EXPECT_EQ(o.rc, CMPI_RC_OK);
   FakeCimDaemon::Request req = only_request(daemon, 0);
   ASSERT_TRUE(req.complete);
   cim_handshake_msg_t expected;
   memset(&expected, 0, sizeof expected);
   expected.msg_type = CIM_ADD_CG;
   put_text(expected.datastore, "ds1");
   put_text(expected.vm_pathname, "/vmfs/vm/vm.vmx");
   put_text(expected.vm_instance_uuid, "vm-text");
   put_text(expected.cgid, "cg-text");
   put_text(expected.vm_name, "my vm");
   // skip_vmcheck is 1 because role is "target"; ignore_failures is 1 although its text is "no",
   // since its presence alone sets it.
   expected.skip_vmcheck = 1;
   expected.ignore_failures = 1;
   // The length counts the text without a terminating NUL, and the payload follows the record.
   expected.payload_length = text.size();
   // Comparing the whole record also requires every field not set above to be zero.
   EXPECT_EQ(memcmp(&req.record, &expected, sizeof expected), 0);
   EXPECT_EQ(req.payload, text);  // without its NUL
}

TEST_F(ProviderRequests, LongTextsAreCutToTheirFieldsAndOtherRolesAreNotTheTarget)
{
   FakeCimDaemon daemon(sock_path());
   cimHostOutcome o = call("del_cg", {
                                        cimHostStringArg("vm_name", std::string(200, 'n')),
                                        cimHostStringArg("datastore", std::string(5000, 'd')),
                                        cimHostStringArg("vm_path_name", std::string(5000, 'p')),
                                        cimHostStringArg("vm_instance_uuid", std::string(50, 'u')),
                                        cimHostStringArg("cgid", std::string(50, 'c')),
                                        cimHostStringArg("role", "source"),
                                     });
   EXPECT_EQ(o.rc, CMPI_RC_OK);
   FakeCimDaemon::Request req = only_request(daemon, 0);
   cim_handshake_msg_t expected;
   memset(&expected, 0, sizeof expected);
   // role "source" leaves skip_vmcheck at 0, as this zeroed record expects.
   expected.msg_type = CIM_DEL_CG;
   // The provider keeps 127 of the 200 'n's, 4095 of 5000 for datastore and path, and 39 of 50 for
   // uuid and cgid; the rest of each field stays zero.
   put_text(expected.vm_name, std::string(127, 'n'));
   put_text(expected.datastore, std::string(4095, 'd'));
   put_text(expected.vm_pathname, std::string(4095, 'p'));
   put_text(expected.vm_instance_uuid, std::string(39, 'u'));
   put_text(expected.cgid, std::string(39, 'c'));
   EXPECT_EQ(memcmp(&req.record, &expected, sizeof expected), 0);
}

TEST_F(ProviderRequests, ArgumentsWithoutTextCountOnlyWhereTheirPresenceDoes)
{
   FakeCimDaemon daemon(sock_path());
   SyslogCapture log(root_.host_path("/syslog"));
   // A boolean ignore_failures still sets the flag, since only presence counts; number values for
   // cgid and vm_name leave those texts empty; a null payload gives length 0 and a null role does
   // not set skip_vmcheck.
   cimHostOutcome o = call("change_gw_ip", {
                                              cimHostNumberArg("ignore_failures", CMPI_boolean, 0),
                                              cimHostNumberArg("cgid", CMPI_uint32, 7),
                                              cimHostNullArg("payload", CMPI_string),
                                              cimHostNullArg("role", CMPI_string),
                                              cimHostNumberArg("vm_name", CMPI_sint64, 1),
                                              cimHostStringArg("vm_instance_uuid", "abc"),
                                           });
   EXPECT_EQ(o.rc, CMPI_RC_OK);
   FakeCimDaemon::Request req = only_request(daemon, 0);
   EXPECT_EQ(req.record.ignore_failures, 1);
   EXPECT_EQ(req.record.cgid[0], '\0');
   EXPECT_EQ(req.record.payload_length, 0u);
   EXPECT_EQ(req.record.skip_vmcheck, 0);
   EXPECT_EQ(req.record.vm_name[0], '\0');
   EXPECT_STREQ(req.record.vm_instance_uuid, "abc");

   // Texts are logged with their size; the others by their type alone.
   EXPECT_EQ(log.count("vm_instance_uuid====>abc with size 3"), 1) << log.text();
   // An argument without text is logged by its type number and whether it carries a value, instead
   // of by its text and size.
   EXPECT_EQ(log.count("cgid====>(no text: type 2, a value)"), 1) << log.text();
   EXPECT_EQ(log.count("payload====>(no text: type 6, no value)"), 1) << log.text();
   EXPECT_EQ(log.count("ignore_failures====>(no text: type 1, a value)"), 1) << log.text();
}

TEST_F(ProviderRequests, DaemonAnswersBecomeOutputArguments)
{
   FakeCimDaemon daemon(sock_path());
   // Filling the whole message field leaves no room for a terminating NUL.
   std::string long_message(sizeof(cim_resp_msg_t::message), 'm');  // no NUL
   struct Case {
      const char *name;
      const char *method;
      std::string reply;
      Outputs expected;
   };
   // On success only get_version gives an output, its message as "VIB Version:"; a failure status
   // turns the message into ErrorString, the payload length a failure declares is not read, and a
   // CG record sent for a plain request counts as an unexpected answer.
   const Case cases[] = {
      {"version", "get_version", response_bytes(0, "10.1"), {{"VIB Version:", "10.1"}}},
      {"success has no output", "add_cg", response_bytes(0, "Configuration for CG x is successful"),
       {}},
      {"failure", "add_cg", response_bytes(1, "invalid VM UUID x for CG y\n"),
       {{"ErrorString", "invalid VM UUID x for CG y\n"}}},
      {"failed version", "get_version", response_bytes(1, "busy"), {{"ErrorString", "busy"}}},
      {"a failure's payload is not read", "del_cg", response_bytes(1, "no", 59764),
       {{"ErrorString", "no"}}},
      {"a CG record for a plain request", "pause_cg", cg_info_bytes(cg_record("x", "", "", "", "", 0, "", 0, {})),
       {{"ErrorString", "QorinCIM: unexpected response from Daemon\n"}}},
      {"a message filling its field", "stop_cg",
       [&] {
          std::string bytes = response_bytes(1, "");
          // Overwrites a failure answer's message field with the NUL-less text; the provider keeps
          // all but its last byte, as the expected ErrorString shows.
          bytes.replace(offsetof(cim_resp_msg_t, message), long_message.size(), long_message);
          return bytes;
       }(),
       {{"ErrorString", long_message.substr(0, long_message.size() - 1)}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // The responder is replaced per case, so each call gets this case's reply.
      daemon.set_responder([&](const FakeCimDaemon::Request &) { return c.reply; });
      cimHostOutcome o = call(c.method);
      EXPECT_EQ(o.rc, CMPI_RC_OK);
      EXPECT_EQ(outputs(o), c.expected);
      expect_result_data(o);
   }
}

// Counts the entries of /proc/self/fd, which include "." and ".." and the directory's own
// descriptor, so the results are meaningful only compared with each other; -1 if the directory
// cannot be opened.
int open_descriptors()
{
   int n = 0;
   DIR *d = opendir("/proc/self/fd");
   if (d == nullptr) {
      return -1;
   }
   while (readdir(d) != nullptr) {
      n++;
   }
   closedir(d);
   return n;
}

TEST_F(ProviderRequests, ExchangeFailuresBecomeErrorStringsAndLeaveNoSocketOpen)
{
   // Far more than the socket buffers hold, so that the provider is still
   // writing when a daemon that reads nothing closes.
   const std::string big(8u << 20, 'p');
   // Counted before any daemon exists and again after every case's daemon is destroyed, so a
   // socket the provider left open raises the final count.
   const int fds_before = open_descriptors();
   struct Case {
      const char *name;
      std::function<std::unique_ptr<FakeCimDaemon>()> daemon;
      std::vector<cimHostArg> args;
      std::vector<std::string> errors;  // any of them
   };
   const std::string path = sock_path();
   // The cases are: no socket at all (ENOENT), a daemon that closes unread while the 8 MiB payload
   // is still being written, and one that sends only the first 500 bytes of an answer (Errno 0
   // marks that early close).
   const Case cases[] = {
      {"no daemon",
       [] { return nullptr; },
       {},
       {"QorinCIM: can't connect to Daemon: Errno 2 (ENOENT: No such file or directory)\n"}},
      {"daemon closes at once",
       [&] {
          auto d = std::make_unique<FakeCimDaemon>(path);
          d->set_close_at_once(true);
          return d;
       },
       {cimHostStringArg("payload", big)},
       // Which of the two the writer sees depends on whether it was waiting
       // for room when the daemon closed with the request unread.
       {"QorinCIM: can't send to Daemon: Errno 32 (EPIPE: Broken pipe)\n",
        "QorinCIM: can't send to Daemon: Errno 104 (ECONNRESET: Connection reset by peer)\n"}},
      {"daemon ends its answer short",
       [&] {
          return std::make_unique<FakeCimDaemon>(
             path, [](const FakeCimDaemon::Request &) { return response_bytes(0, "").substr(0, 500); });
       },
       {},
       {"QorinCIM: can't receive from Daemon: Errno 0 (the daemon closed the connection)\n"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A null daemon leaves the path without a socket.
      std::unique_ptr<FakeCimDaemon> daemon = c.daemon();
      // The process must survive a daemon that has gone (no SIGPIPE).
      cimHostOutcome o = call("add_cg", c.args);
      EXPECT_EQ(o.rc, CMPI_RC_OK);
      Outputs out = outputs(o);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].first, "ErrorString");
      // The output must equal one of the listed texts exactly.
      EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), out[0].second), c.errors.end())
         << out[0].second;
      expect_result_data(o);
   }
   EXPECT_EQ(open_descriptors(), fds_before);
}

// A regular file at the socket path makes connect fail with ECONNREFUSED; the log must show one
// attempt, the connect error, and return code 1 with the same message.
TEST_F(ProviderRequests, ConnectIsNotRetriedAfterAHardFailure)
{
   SyslogCapture log(root_.host_path("/syslog"));
   // Something that is not a listening socket holds the path.
   { FILE *f = fopen(sock_path().c_str(), "w"); ASSERT_NE(f, nullptr); fclose(f); }
   cimHostOutcome o = call("get_version");
   EXPECT_EQ(outputs(o), (Outputs{{"ErrorString", "QorinCIM: can't connect to Daemon: Errno 111 "
                                                  "(ECONNREFUSED: Connection refused)\n"}}));
   EXPECT_EQ(log.count("QorinCIM(qorin_connect_to_daemon): initiating connection to daemon"), 1);
   EXPECT_EQ(log.count("QorinCIM(qorin_connect_to_daemon): error connecting from CIM to Daemon: "
                       "Errno 111 (ECONNREFUSED: Connection refused)"),
             1);
   EXPECT_EQ(log.count("CIM operation get_version return code : 1, Message = QorinCIM: can't "
                       "connect to Daemon: Errno 111 (ECONNREFUSED: Connection refused)"),
             1);
}

TEST_F(ProviderRequests, SocketPathFollowsTheRootPrefix)
{
   // Trailing slashes of the root do not matter.
   FakeCimDaemon daemon(sock_path());
   // The doubled trailing slashes still lead to the daemon's socket, and its empty version message
   // gives an empty "VIB Version:" value.
   setenv("ZU_ROOT", (root_.path() + "//").c_str(), 1);
   EXPECT_EQ(outputs(call("get_version")), (Outputs{{"VIB Version:", ""}}));
   // A root too long for a socket address is refused, not cut.
   setenv("ZU_ROOT", (root_.path() + "/" + std::string(120, 'r')).c_str(), 1);
   EXPECT_EQ(outputs(call("get_version")),
             (Outputs{{"ErrorString", "QorinCIM: can't connect to Daemon: Errno 36 "
                                      "(ENAMETOOLONG: File name too long)\n"}}));
   // Only the first call reached the daemon.
   EXPECT_EQ(daemon.requests().size(), 1u);
}

} // namespace
} // namespace zutest
