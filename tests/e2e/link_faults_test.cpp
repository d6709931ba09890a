// The gateway and the daemon killed while the guest writes: the link comes
// back, a sync catches up, and no write is lost.
#include <gtest/gtest.h>

#include <signal.h>

#include "tests/e2e/e2e_system.h"
#include "tests/support/dead_port.h"

namespace e2etest {
namespace {

// The gateway dies with SIGKILL mid-stream and comes back on its port; it
// knows the units from their first handshake only if it keeps its state, so
// it is told to answer with a differential sync, which the dirty-region
// maps must cover.
TEST_F(E2eTest, GatewayKilledDuringWritesIsCaughtUpByADifferentialSync)
{
   ASSERT_NO_FATAL_FAILURE(start_all());
   ASSERT_TRUE(first_sync_ended());
   ASSERT_NO_FATAL_FAILURE(start_workload(4, 21));
   pause_ms(static_cast<int>(1000 * kSpeed));
   h.kill(E2eHarness::Gateway);
   pause_ms(500);
   ASSERT_NO_FATAL_FAILURE(restart_gateway({"--sync", "diff"}));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway, "marker DRL_SYNC_END", 1, 30000));
   EXPECT_TRUE(replicas_equal());
   EXPECT_TRUE(all_running());
}

// The daemon dies with SIGKILL while the guest writes; a new one starts,
// the disks' LIs reconnect to it and resynchronise.
TEST_F(E2eTest, DaemonKilledDuringWritesIsRejoinedAndResynchronised)
{
   ASSERT_NO_FATAL_FAILURE(start_all());
   ASSERT_TRUE(first_sync_ended());
   ASSERT_NO_FATAL_FAILURE(start_workload(4, 31));
   pause_ms(static_cast<int>(1000 * kSpeed));
   h.kill(E2eHarness::Daemon);
   pause_ms(500);
   ASSERT_TRUE(h.start_daemon()) << h.err(E2eHarness::Daemon);
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   // A second handshake: the new daemon's CG reached the gateway.
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway, ": handshake cg ", 2, 30000));
   // The new daemon's CG syncs the disks whole again: as long as the first
   // sync may take (a sanitizer build on a loaded machine).
   EXPECT_TRUE(replicas_equal(90000));
   EXPECT_TRUE(all_running());
}

// The CG names a port nobody listens on: every attempt to connect is logged
// once with its reason in words (the attempts follow the gateway timer, 1.5 s
// apart here).  Once a gateway listens there, the CG connects and its
// replicas catch up.
TEST_F(E2eTest, ARefusedGatewayIsLoggedWithItsReasonAtEachAttempt)
{
   ASSERT_NO_FATAL_FAILURE(make_disks());
   zutest::DeadPort dead;
   ASSERT_NE(dead.port(), 0u);
   gateway_port = static_cast<int>(dead.port());
   ASSERT_TRUE(h.start_daemon()) << h.err(E2eHarness::Daemon);
   ASSERT_NO_FATAL_FAILURE(add_cg());
   ASSERT_NO_FATAL_FAILURE(start_vmx());
   const std::string address = "127.0.0.1:" + std::to_string(dead.port());
   const std::string reason = ": could not connect to gateway " + address + ": Connection refused";
   ASSERT_TRUE(h.wait_log(E2eHarness::Daemon, reason, 3, 30000));
   const size_t reasons = h.log_count(E2eHarness::Daemon, reason);
   const size_t attempts =
      h.log_count(E2eHarness::Daemon, ": trying to connect to gateway (" + address + ")");
   // One line per attempt; the last attempt may be under way.
   EXPECT_GE(attempts, reasons);
   EXPECT_LE(attempts, reasons + 1);

   dead.close_port();
   ASSERT_NO_FATAL_FAILURE(restart_gateway());
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway, "marker FULL_SYNC_END", 1, 30000));
   EXPECT_TRUE(replicas_equal());
   EXPECT_TRUE(all_running());
}

} // namespace
} // namespace e2etest
