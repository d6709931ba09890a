// CG state handed to the client: one output argument per CG record, named by
// its CG id, holding the CG as one line of JSON text.
#include "tests/provider/provider_fixture.h"
#include "tests/support/json_check.h"

namespace zutest {
namespace {

using ProviderCgState = ProviderTest;

// These ids name the output arguments, one per CG record.
const std::string kCgA = "c0000001-0000-4000-8000-00000000000a";
const std::string kCgB = "c0000001-0000-4000-8000-00000000000b";
const std::string kCgC = "c0000001-0000-4000-8000-00000000000c";

// The id's last group is n in 12 lowercase hex digits, so ru(10) ends in "00000000000a". The
// 40-byte buffer holds the 36 characters plus the NUL.
std::string ru(unsigned n)
{
   char buf[40];
   snprintf(buf, sizeof buf, "b0000001-0000-4000-8000-%012x", n);
   return buf;
}

// This is a paused CG with two units and two pause flags joined by '|'.
cim_cg_info_t paused_cg()
{
   return cg_record(kCgA, "Paused", "GW_Disconnected|GW_Flow_Control",
                    "ZU_CG_HSTATE_SEND_SYNC_START", "10.0.0.7", 4000, "Disconnected", 42,
                    {{ru(0), "Paused", "ZU_LI_HSTATE_SEND_SYNC_START", "Connected"},
                     {ru(1), "Paused", "ZU_LI_HSTATE_SEND_SYNC_START", "Disconnected"}});
}

cim_cg_info_t active_cg()
{
   return cg_record(kCgB, "Active", "None", "ZU_CG_HSTATE_HANDSHAKE_DONE", "gw.example.net", 4001,
                    "Connected", 0,
                    {{ru(2), "Active", "ZU_LI_HSTATE_HANDSHAKE_DONE", "Connected"}});
}

// This CG has no units, so its ru_list is an empty array.
cim_cg_info_t configured_cg()
{
   return cg_record(kCgC, "Configured", "None", "ZU_CG_HSTATE_SEND_TRACK_ON", "10.0.0.9", 4002,
                    "Ready2conn", 7, {});
}

// The expected JSON keeps members in a fixed order, separated by ", ", with numbers unquoted.
const std::string kPausedJson =
   "{\"cgid\":\"" + kCgA + "\", \"cg_repl_state\":\"Paused\", "
   "\"cg_pause_type\":\"GW_Disconnected|GW_Flow_Control\", "
   "\"cg_hshake_state\":\"ZU_CG_HSTATE_SEND_SYNC_START\", \"gw_ip\":\"10.0.0.7\", "
   "\"gw_port\":4000, \"gw_conn_state\":\"Disconnected\", \"gw_inactive_time\":42, "
   "\"num_rus\":2, \"ru_list\":["
   "{\"svd_id\":\"" + ru(0) + "\", \"ru_repl_state\":\"Paused\", "
   "\"li_hshake_state\":\"ZU_LI_HSTATE_SEND_SYNC_START\", \"li_conn_state\":\"Connected\"}, "
   "{\"svd_id\":\"" + ru(1) + "\", \"ru_repl_state\":\"Paused\", "
   "\"li_hshake_state\":\"ZU_LI_HSTATE_SEND_SYNC_START\", \"li_conn_state\":\"Disconnected\"}]}";

const std::string kActiveJson =
   "{\"cgid\":\"" + kCgB + "\", \"cg_repl_state\":\"Active\", \"cg_pause_type\":\"None\", "
   "\"cg_hshake_state\":\"ZU_CG_HSTATE_HANDSHAKE_DONE\", \"gw_ip\":\"gw.example.net\", "
   "\"gw_port\":4001, \"gw_conn_state\":\"Connected\", \"gw_inactive_time\":0, "
   "\"num_rus\":1, \"ru_list\":["
   "{\"svd_id\":\"" + ru(2) + "\", \"ru_repl_state\":\"Active\", "
   "\"li_hshake_state\":\"ZU_LI_HSTATE_HANDSHAKE_DONE\", \"li_conn_state\":\"Connected\"}]}";

const std::string kConfiguredJson =
   "{\"cgid\":\"" + kCgC + "\", \"cg_repl_state\":\"Configured\", \"cg_pause_type\":\"None\", "
   "\"cg_hshake_state\":\"ZU_CG_HSTATE_SEND_TRACK_ON\", \"gw_ip\":\"10.0.0.9\", "
   "\"gw_port\":4002, \"gw_conn_state\":\"Ready2conn\", \"gw_inactive_time\":7, "
   "\"num_rus\":0, \"ru_list\":[]}";

// A status-0 response after the records ends a list.
const std::string kListDone = response_bytes(0, "Operation successful");

// EXPECT is used instead of ASSERT because ASSERT needs a void function. A failed parse returns an
// empty JsonValue so the caller can continue.
JsonValue parse(const std::string &text)
{
   std::string error;
   std::optional<JsonValue> v = json_parse(text, &error);
   EXPECT_TRUE(v.has_value()) << error << "\n" << text;
   return v.value_or(JsonValue{});
}

// Each record becomes one output named by its cgid, in the order the daemon sent them.
TEST_F(ProviderCgState, CgListGivesEachCgAsJsonNamedByItsId)
{
   FakeCimDaemon daemon(sock_path(), [](const FakeCimDaemon::Request &) {
      return cg_info_bytes(paused_cg()) + cg_info_bytes(active_cg()) +
             cg_info_bytes(configured_cg()) + kListDone;
   });
   cimHostOutcome o = call("get_cg_list");
   EXPECT_EQ(o.rc, CMPI_RC_OK);
   expect_result_data(o);
   EXPECT_EQ(outputs(o),
             (Outputs{{kCgA, kPausedJson}, {kCgB, kActiveJson}, {kCgC, kConfiguredJson}}));

   // Each text is JSON with its members in order.
   const std::vector<std::string> keys = {
      "cgid",          "cg_repl_state",    "cg_pause_type", "cg_hshake_state", "gw_ip",
      "gw_port",       "gw_conn_state",    "gw_inactive_time", "num_rus",      "ru_list"};
   // Every text's cgid member must equal its argument's name.
   for (const cimHostArg &a : o.out) {
      SCOPED_TRACE(a.name);
      JsonValue v = parse(a.value.text);
      EXPECT_EQ(v.keys, keys);
      EXPECT_EQ(v.get("cgid")->text, a.name);
   }
   JsonValue paused = parse(kPausedJson);
   EXPECT_EQ(paused.get("cg_pause_type")->text, "GW_Disconnected|GW_Flow_Control");
   // Numbers are kept as text, so they are compared as strings.
   EXPECT_EQ(paused.get("gw_port")->number, "4000");
   ASSERT_EQ(paused.get("ru_list")->items.size(), 2u);
   const JsonValue &unit = paused.get("ru_list")->items[1];
   EXPECT_EQ(unit.keys,
             (std::vector<std::string>{"svd_id", "ru_repl_state", "li_hshake_state",
                                       "li_conn_state"}));
   EXPECT_EQ(unit.get("li_conn_state")->text, "Disconnected");
}

// get_cg_info stops after the first record. A bare success gives no outputs, and a failure gives
// only ErrorString.
TEST_F(ProviderCgState, CgInfoEndsAtTheFirstRecord)
{
   FakeCimDaemon daemon(sock_path());
   struct Case {
      const char *name;
      std::string reply;
      Outputs expected;
   };
   const Case cases[] = {
      // Whatever follows the first record is not read.
      {"one record", cg_info_bytes(active_cg()) + cg_info_bytes(paused_cg()) + "junk",
       {{kCgB, kActiveJson}}},
      {"no such CG", kListDone, {}},
      {"failure", response_bytes(1, "CG list is locked"), {{"ErrorString", "CG list is locked"}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      daemon.set_responder([&](const FakeCimDaemon::Request &) { return c.reply; });
      // Counting first lets each case check that exactly one new request carrying the cgid
      // arrived.
      size_t before = daemon.requests().size();
      cimHostOutcome o = call("get_cg_info", {cimHostStringArg("cgid", kCgB)});
      EXPECT_EQ(outputs(o), c.expected);
      expect_result_data(o);
      ASSERT_EQ(daemon.requests().size(), before + 1);
      EXPECT_EQ(std::string(daemon.requests().back().record.cgid), kCgB);
   }
}

// A malformed record ends get_cg_list with an unexpected-response error, and records read before
// it are kept. A payload of 100 bytes, one byte more than a CG record, or none is refused, as is
// status 7 after a valid record.
TEST_F(ProviderCgState, BadRecordsEndTheListWithAnError)
{
   FakeCimDaemon daemon(sock_path());
   const std::string unexpected = "QorinCIM: unexpected response from Daemon\n";
   const std::string record = cg_info_bytes(paused_cg());
   struct Case {
      const char *name;
      std::string reply;
      Outputs expected;
   };
   const Case cases[] = {
      {"record of another length", response_bytes(CIM_CG_INFO, "", 100) + std::string(100, 'r'),
       {{"ErrorString", unexpected}}},
      {"record longer than a CG record", response_bytes(CIM_CG_INFO, "", sizeof(cim_cg_info_t) + 1),
       {{"ErrorString", unexpected}}},
      {"record without its payload", response_bytes(CIM_CG_INFO, "", 0) + kListDone,
       {{"ErrorString", unexpected}}},
      {"unknown response code after a record", record + response_bytes(7, ""),
       {{kCgA, kPausedJson}, {"ErrorString", unexpected}}},
      {"record cut short", record.substr(0, sizeof(cim_resp_msg_t) + 1000),
       {{"ErrorString", "QorinCIM: can't receive from Daemon: Errno 0 (the daemon closed the connection)\n"}}},
      // Records sent before a failure stay.
      {"failure after a record", record + response_bytes(1, "errno 32, sent 0 bytes"),
       {{kCgA, kPausedJson}, {"ErrorString", "errno 32, sent 0 bytes"}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      daemon.set_responder([&](const FakeCimDaemon::Request &) { return c.reply; });
      cimHostOutcome o = call("get_cg_list");
      // Failures still return CMPI_RC_OK. The error travels in the ErrorString output.
      EXPECT_EQ(o.rc, CMPI_RC_OK);
      EXPECT_EQ(outputs(o), c.expected);
   }
}

TEST_F(ProviderCgState, TextsAreEscapedSoTheJsonAlwaysParses)
{
   FakeCimDaemon daemon(sock_path());
   struct Case {
      const char *name;
      std::string raw;      // the text in the record
      std::string json;     // how it is written
      std::string decoded;  // what a JSON reader gets back
   };
   const std::string fffd = "\xef\xbf\xbd";
   const Case cases[] = {
      {"quotes", "say \"hi\"", "\"say \\\"hi\\\"\"", "say \"hi\""},
      {"backslash", "a\\b", "\"a\\\\b\"", "a\\b"},
      {"line ends and tab", "l1\nl2\r\t", "\"l1\\nl2\\r\\t\"", "l1\nl2\r\t"},
      {"other control characters", "\x01x\x1f", "\"\\u0001x\\u001f\"", "\x01x\x1f"},
      {"delete is kept", "\x7f", "\"\x7f\"", "\x7f"},
      {"valid UTF-8 is kept", "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\"", "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"},
      {"stray byte", "a\xff" "b", "\"a\\ufffdb\"", "a" + fffd + "b"},
      {"cut sequence", "\xe2\x82", "\"\\ufffd\\ufffd\"", fffd + fffd},
      {"overlong form", "\xc0\xaf", "\"\\ufffd\\ufffd\"", fffd + fffd},
      {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", fffd + fffd + fffd},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
       fffd + fffd + fffd + fffd},
      {"field without a NUL", std::string(CIM_STATE_TEXT_LEN, 's'),
       "\"" + std::string(CIM_STATE_TEXT_LEN, 's') + "\"", std::string(CIM_STATE_TEXT_LEN, 's')},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      cim_cg_info_t info = configured_cg();
      put_text(info.cg_state, c.raw);
      put_text(info.svd_info[0].li_conn_state, c.raw);
      // configured_cg has no units, so num_svds is raised to 1 to list the unit that was just
      // filled.
      info.num_svds = 1;
      daemon.set_responder(
         [&](const FakeCimDaemon::Request &) { return cg_info_bytes(info) + kListDone; });
      cimHostOutcome o = call("get_cg_list");
      ASSERT_EQ(o.out.size(), 1u);
      const std::string &text = o.out[0].value.text;
      // The serialized member is searched together with its following ", ", so the escaped form is
      // checked and not just the decoded value.
      EXPECT_NE(text.find("\"cg_repl_state\":" + c.json + ", "), std::string::npos) << text;
      JsonValue v = parse(text);
      ASSERT_NE(v.get("cg_repl_state"), nullptr);
      EXPECT_EQ(v.get("cg_repl_state")->text, c.decoded);
      EXPECT_EQ(v.get("ru_list")->items.at(0).get("li_conn_state")->text, c.decoded);
   }
}

// An id filling its field with no NUL keeps every character in the JSON cgid, but the argument
// name is one character shorter.
TEST_F(ProviderCgState, AnIdFillingItsFieldNamesTheArgumentCutTo39Characters)
{
   cim_cg_info_t info = configured_cg();
   put_text(info.cg_id, std::string(CIM_UUID_TEXT_LEN, 'i'));
   FakeCimDaemon daemon(sock_path(),
                        [&](const FakeCimDaemon::Request &) { return cg_info_bytes(info); });
   // No cgid is passed here, and the responder ignores the request.
   cimHostOutcome o = call("get_cg_info");
   ASSERT_EQ(o.out.size(), 1u);
   EXPECT_EQ(o.out[0].name, std::string(CIM_UUID_TEXT_LEN - 1, 'i'));
   EXPECT_EQ(parse(o.out[0].value.text).get("cgid")->text, std::string(CIM_UUID_TEXT_LEN, 'i'));
}

// Every unit slot is used, every text is at its longest, and the numbers are extreme. All of it
// must render untruncated, with INT32_MIN printed as -2147483648 and UINT32_MAX as 4294967295.
TEST_F(ProviderCgState, AllUnitsRenderCompletelyEvenWithEveryTextAtItsLongest)
{
   const std::string longest(CIM_STATE_TEXT_LEN - 1, 'x');
   std::vector<UnitTexts> units;
   for (unsigned i = 0; i < CIM_MAX_SVDS; i++) {
      units.push_back({ru(i), longest, longest, longest});
   }
   cim_cg_info_t full = cg_record(std::string(CIM_UUID_TEXT_LEN - 1, 'c'), longest, longest,
                                  longest, longest, INT32_MIN, longest, UINT32_MAX, units);
   // More units announced than a record holds: the record's units are listed.
   cim_cg_info_t over = configured_cg();
   // num_svds is above CIM_MAX_SVDS here. num_rus reports 300, but ru_list stops at the
   // CIM_MAX_SVDS slots a record holds.
   over.num_svds = 300;
   FakeCimDaemon daemon(sock_path(), [&](const FakeCimDaemon::Request &) {
      return cg_info_bytes(full) + cg_info_bytes(over) + kListDone;
   });
   cimHostOutcome o = call("get_cg_list");
   ASSERT_EQ(o.out.size(), 2u);

   JsonValue v = parse(o.out[0].value.text);
   EXPECT_EQ(v.get("gw_ip")->text, longest);
   EXPECT_EQ(v.get("gw_port")->number, "-2147483648");
   EXPECT_EQ(v.get("gw_inactive_time")->number, "4294967295");
   // num_rus equals the count of units passed to cg_record.
   EXPECT_EQ(v.get("num_rus")->number, "256");
   const JsonValue &list = *v.get("ru_list");
   ASSERT_EQ(list.items.size(), CIM_MAX_SVDS);
   for (unsigned i = 0; i < CIM_MAX_SVDS; i++) {
      EXPECT_EQ(list.items[i].get("svd_id")->text, ru(i));
      EXPECT_EQ(list.items[i].get("li_conn_state")->text, longest);
   }

   JsonValue v2 = parse(o.out[1].value.text);
   EXPECT_EQ(v2.get("num_rus")->number, "300");
   EXPECT_EQ(v2.get("ru_list")->items.size(), CIM_MAX_SVDS);
}

} // namespace
} // namespace zutest
