// A gateway host that hangs -- its process stopped, its kernel still taking
// connections -- while the CG connects to it: the operator moves the CG to
// another gateway, and neither that request nor the next one waits for the
// hung gateway.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_system.h"
#include "tests/support/host_process.h"

namespace e2etest {
namespace {

// Stops a process (SIGSTOP) while this lives.
class Hung {
public:
   explicit Hung(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
   ~Hung() { ::kill(pid_, SIGCONT); }
   Hung(const Hung &) = delete;
   Hung &operator=(const Hung &) = delete;

private:
   pid_t pid_;
};

class HungGatewayTest : public E2eTest, public ::testing::WithParamInterface<AddressChange> {};

// The CG's gateway on 127.0.0.1 hangs before the CG connects: the CG's
// worker waits in the gateway handshake for an answer that never comes (its
// budget is three minutes).  Meanwhile the guest writes, and the operator
// moves the CG to the gateway on 127.0.0.2 (same port), then asks for the
// CG list.  Both requests are answered at once, the CG connects to the new
// gateway, and every replica there equals its disk.
TEST_P(HungGatewayTest, AMoveAwayFromAHungGatewayIsAnsweredAtOnce)
{
   ASSERT_NO_FATAL_FAILURE(make_disks());
   ASSERT_TRUE(h.start_gateway()) << h.err(E2eHarness::Gateway);
   gateway_port = h.gateway_port();
   const std::string port = std::to_string(gateway_port);
   ASSERT_TRUE(h.start_gateway({"--listen", "127.0.0.2:" + port}, 20000, E2eHarness::Gateway2))
      << h.err(E2eHarness::Gateway2);
   Hung hung(h.pid(E2eHarness::Gateway));
   ASSERT_TRUE(h.start_daemon()) << h.err(E2eHarness::Daemon);
   ASSERT_NO_FATAL_FAILURE(add_cg());
   ASSERT_NO_FATAL_FAILURE(start_vmx());
   ASSERT_TRUE(h.wait_log(E2eHarness::Daemon, "inside gateway handshake", 1, 30000));
   ASSERT_NO_FATAL_FAILURE(start_workload(2.0, 41));

   const std::string cim = std::string(ZU_BUILD_DIR) + "/bin/cim-invoke";
   const std::vector<std::string> env = {"ZU_ROOT=" + h.root()};
   const bool change_gw_ip = GetParam() == AddressChange::ChangeGwIp;
   const std::vector<std::string> ids = {"vm_instance_uuid=" + kVm, "cgid=" + kCg,
                                         "vm_name=e2e"};
   std::vector<std::string> args = {change_gw_ip ? "change_gw_ip" : "add_cg",
                                    change_gw_ip ? "payload=127.0.0.2"
                                                 : "payload=@" + write_cg_text("127.0.0.2")};
   args.insert(args.end(), ids.begin(), ids.end());
   const size_t stops = h.log_count(E2eHarness::Daemon, "waiting for the workgroup to exit");
   zutest::HostProcess change(cim, args, env);
   // The request behind it comes while it waits for the CG's worker.
   ASSERT_TRUE(
      h.wait_log(E2eHarness::Daemon, "waiting for the workgroup to exit", stops + 1, 20000));
   zutest::HostProcess list(cim, {"get_cg_list"}, env);

   // The exit status 0 (-1: still running).
   EXPECT_EQ(change.wait_exit(20000), 0)
      << args[0] << " not answered in time, or refused:\n" << change.out();
   EXPECT_EQ(list.wait_exit(20000), 0)
      << "get_cg_list behind it not answered in time:\n" << list.out();
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway2, "connection 1: handshake", 1, 30000))
      << "the link does not move to the new gateway";

   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(replicas_equal(60000, E2eHarness::Gateway2));
}

INSTANTIATE_TEST_SUITE_P(By, HungGatewayTest,
                         ::testing::Values(AddressChange::ChangeGwIp, AddressChange::AddCg),
                         address_change_name);

} // namespace
} // namespace e2etest
