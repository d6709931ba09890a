// A daemon that stops answering, or never takes the connection: every call
// still returns, once the provider's time budget (shortened here) is spent,
// with code 1 and a text that says which step ran out of time and what
// became of the request.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "tests/provider/provider_fixture.h"

namespace zutest {
namespace {

constexpr uint32_t kBudgetMs = 300;
// A call still waiting after this waits for ever, as far as a test can tell.
constexpr auto kCallBound = std::chrono::seconds(30);

const std::string kReceiveTimeout =
   "QorinCIM: can't receive from Daemon: Errno 110 (ETIMEDOUT: Connection timed out): the "
   "daemon did not answer within 300 ms; the request may still take effect when the daemon "
   "goes on\n";
const std::string kSendTimeout =
   "QorinCIM: can't send to Daemon: Errno 110 (ETIMEDOUT: Connection timed out): the daemon "
   "did not read the request within 300 ms; it was not sent whole and takes no effect\n";
const std::string kConnectTimeout =
   "QorinCIM: can't connect to Daemon: Errno 110 (ETIMEDOUT: Connection timed out): the "
   "daemon did not take the connection within 300 ms; the request was not sent\n";

class ProviderBudget : public ProviderTest {
protected:
   void SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(ProviderTest::SetUp());
      auto set = reinterpret_cast<void (*)(uint32_t)>(
         cimHostProviderSymbol(provider_, "dorvel_ProviderSetAnswerBudget"));
      ASSERT_NE(set, nullptr);
      set(kBudgetMs);
   }

   // method called on a thread of its own, as the broker calls it; nothing
   // when it had not returned within kCallBound.  The daemon is then
   // destroyed, which releases a call that still waits on it.
   std::optional<cimHostOutcome> bounded_call(std::unique_ptr<FakeCimDaemon> &daemon,
                                              const char *method,
                                              const std::vector<cimHostArg> &args)
   {
      std::future<cimHostOutcome> pending =
         std::async(std::launch::async, [&] { return call(method, args); });
      if (pending.wait_for(kCallBound) == std::future_status::ready) {
         return pending.get();
      }
      daemon.reset();
      pending.wait();
      return std::nullopt;
   }
};

std::string half(const std::string &bytes) { return bytes.substr(0, bytes.size() / 2); }

const std::string kCgId = "6a0c2f7e-1b9d-4c35-8e21-0f3d5a7b9c11";

cim_cg_info_t one_cg()
{
   return cg_record(kCgId, "Active", "None", "HANDSHAKE_DONE", "10.0.0.1", 7000, "Connected", 0,
                    {{"u1", "Active", "HANDSHAKE_DONE", "Connected"}});
}

TEST_F(ProviderBudget, ACallEndsWithinItsBudgetWhateverStepTheDaemonStopsAt)
{
   using Script = std::function<bool(FakeCimDaemon &)>;
   // Answers with bytes, then falls silent without closing.
   auto answers_then_silent = [](std::string bytes) -> Script {
      return [bytes](FakeCimDaemon &d) {
         d.set_responder([bytes](const FakeCimDaemon::Request &) { return bytes; });
         d.set_silent_after_reply(true);
         return true;
      };
   };
   struct Case {
      const char *name;
      Script script;
      const char *method;
      std::vector<cimHostArg> args;
      std::string error;
      bool request_taken;  // the daemon has the whole request: it may still act on it
      // The output arguments: what came before the silence is handed on.
      std::vector<std::string> out = {"ErrorString"};
   };
   const Case cases[] = {
      {"never answers", answers_then_silent(""), "get_version", {}, kReceiveTimeout, true},
      {"never answers a change", answers_then_silent(""), "del_cg",
       {cimHostStringArg("vm_instance_uuid", "5b3e1c2a-0d4f-4e6a-9b8c-7d6e5f4a3b21"),
        cimHostStringArg("cgid", kCgId)},
       kReceiveTimeout, true},
      {"half a response", answers_then_silent(half(response_bytes(0, "10.1"))), "get_version", {},
       kReceiveTimeout, true},
      {"half a CG record", answers_then_silent(half(cg_info_bytes(one_cg()))), "get_cg_list", {},
       kReceiveTimeout, true},
      {"no final response after the records", answers_then_silent(cg_info_bytes(one_cg())),
       "get_cg_list", {}, kReceiveTimeout, true, {kCgId, "ErrorString"}},
      {"reads nothing", [](FakeCimDaemon &d) { d.set_reads_nothing(true); return true; },
       "get_version", {}, kReceiveTimeout, false},
      // More than the socket's buffers hold.
      {"reads nothing of a long request",
       [](FakeCimDaemon &d) { d.set_reads_nothing(true); return true; }, "add_cg",
       {cimHostStringArg("payload", std::string(8u << 20, 'x'))}, kSendTimeout, false},
      {"never accepts", [](FakeCimDaemon &d) { return d.stop_accepting(); }, "get_version", {},
       kConnectTimeout, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      SyslogCapture log(root_.host_path(std::string("/syslog-") + c.method));
      auto daemon = std::make_unique<FakeCimDaemon>(sock_path());
      ASSERT_TRUE(daemon->listening());
      ASSERT_TRUE(c.script(*daemon));
      std::optional<cimHostOutcome> o = bounded_call(daemon, c.method, c.args);
      if (!o.has_value()) {
         ADD_FAILURE() << c.method << " still waited on the daemon after " << kCallBound.count()
                       << " s";
         continue;
      }
      EXPECT_EQ(o->rc, CMPI_RC_OK);
      expect_result_data(*o);
      const cimHostValue *error = o->find("ErrorString");
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->render(), c.error);
      EXPECT_EQ(log.count(std::string("CIM operation ") + c.method + " return code : 1"), 1)
         << log.text();
      std::vector<std::string> names;
      for (const cimHostArg &a : o->out) {
         names.push_back(a.name);
      }
      EXPECT_EQ(names, c.out);
      if (c.error != kConnectTimeout) {
         // The provider has closed its end: the daemon's connection is over.
         EXPECT_TRUE(daemon->wait_served(1));
      }
      std::vector<FakeCimDaemon::Request> reqs = daemon->requests();
      EXPECT_EQ(!reqs.empty() && reqs.back().complete, c.request_taken);
   }
}

} // namespace
} // namespace zutest
