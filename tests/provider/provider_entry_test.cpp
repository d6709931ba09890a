// The provider as the broker first sees it: its entry, its method table, its
// cleanup, and the methods it answers without the daemon.
#include "tests/provider/provider_fixture.h"

namespace zutest {
namespace {

// Loads the library under the "DorvelProvider" name, checks the version fields and name of its
// method table, and expects cleanup to answer CMPI_RC_NEVER_UNLOAD while the host's own unload
// still succeeds.
TEST(ProviderLoad, EntryHandsOverTheMethodTableAndCleanupKeepsTheLibraryLoaded)
{
   std::string error;
   cimHostProvider *p = cimHostProviderLoad(kProviderLibrary, "DorvelProvider", &error);
   ASSERT_NE(p, nullptr) << error;
   const CMPIMethodMIFT *ft = cimHostProviderTable(p);
   EXPECT_EQ(ft->ftVersion, 200);
   EXPECT_EQ(ft->miVersion, 200);
   EXPECT_STREQ(ft->miName, "methodDorvelProvider");
   EXPECT_EQ(cimHostProviderCleanup(p, false), CMPI_RC_NEVER_UNLOAD);
   EXPECT_EQ(cimHostProviderUnload(p), CMPI_RC_OK);
}

TEST(ProviderLoad, BrokerRefusesALibraryWithoutTheEntry)
{
   std::string error;
   // The entry looked up is the given name plus "_Create_MethodMI", so a name the library does not
   // export fails with that text in error.
   EXPECT_EQ(cimHostProviderLoad(kProviderLibrary, "OtherProvider", &error), nullptr);
   EXPECT_EQ(error, "the provider library " + kProviderLibrary +
                       " has no entry OtherProvider_Create_MethodMI");
   const std::string missing = std::string(ZU_BUILD_DIR) + "/bin/no-such-provider.so";
   EXPECT_EQ(cimHostProviderLoad(missing, "DorvelProvider", &error), nullptr);
   // rfind at position 0 only checks that error starts with this prefix, since the rest is the
   // loader's own message.
   EXPECT_EQ(error.rfind("cannot load the provider library " + missing + ": ", 0), 0u) << error;
}

using ProviderLocalMethods = ProviderTest;

// A daemon is listening, yet none of these calls may connect to it, so the get_version afterwards
// must be its only request.
TEST_F(ProviderLocalMethods, FlushTestAndUnknownNamesAreAnsweredWithoutTheDaemon)
{
   FakeCimDaemon daemon(sock_path());
   ASSERT_TRUE(daemon.listening());
   struct Case {
      const char *method;
      CMPIrc rc;
   };
   const Case cases[] = {
      {"flush_cg", CMPI_RC_OK},
      {"test_provider", CMPI_RC_OK},
      {"no_such_method", CMPI_RC_ERR_METHOD_NOT_FOUND},
      {"GET_VERSION", CMPI_RC_ERR_METHOD_NOT_FOUND},  // names are exact
      {"get_version ", CMPI_RC_ERR_METHOD_NOT_FOUND},
      {"", CMPI_RC_ERR_METHOD_NOT_FOUND},
      {nullptr, CMPI_RC_ERR_METHOD_NOT_FOUND},
   };
   for (const Case &c : cases) {
      // SCOPED_TRACE needs a text, so the null method is labelled "(null)".
      SCOPED_TRACE(c.method != nullptr ? c.method : "(null)");
      // Every case, unknown names included, gives no output arguments and still returns the uint32
      // 0 result.
      cimHostOutcome o = call(c.method, {cimHostStringArg("cgid", "x")});
      EXPECT_EQ(o.rc, c.rc);
      EXPECT_TRUE(o.out.empty());
      expect_result_data(o);
   }
   // A request afterwards is the first connection the daemon sees.
   cimHostOutcome version = call("get_version");
   EXPECT_EQ(version.rc, CMPI_RC_OK);
   ASSERT_TRUE(daemon.wait_served(1));
   EXPECT_EQ(daemon.served(), 1);
   ASSERT_EQ(daemon.requests().size(), 1u);
   // The single request being CIM_GET_VERSION shows the earlier calls sent nothing.
   EXPECT_EQ(daemon.requests()[0].record.msg_type, static_cast<uint32_t>(CIM_GET_VERSION));
}

TEST_F(ProviderLocalMethods, CallsAreLoggedWithTheMethodName)
{
   // The capture starts before the calls so their log lines land in the syslog file under the
   // fresh root.
   SyslogCapture log(root_.host_path("/syslog"));
   call("test_provider");
   call("no_such_method");
   EXPECT_EQ(log.count("QorinCIM(DorvelProviderInvokeMethod): Received CIM cmd test_provider "
                       "from client"),
             1);
   // test_provider writes this line in addition to the line recording the received command.
   EXPECT_EQ(log.count("QorinCIM(DorvelProviderInvokeMethod): Test purpose only, no action"), 1);
   EXPECT_EQ(log.count("Received CIM cmd no_such_method from client"), 1);
   // No "creating socket" line shows that neither call tried to reach the daemon.
   EXPECT_EQ(log.count("creating socket"), 0);
}

} // namespace
} // namespace zutest
