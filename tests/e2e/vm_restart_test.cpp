// The VM process stops and starts again: writes before and after reach the
// replicas.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_system.h"

namespace e2etest {
namespace {

TEST_F(E2eTest, WritesBeforeAndAfterAVmRestartAreReplicated)
{
   ASSERT_NO_FATAL_FAILURE(start_all());
   ASSERT_NO_FATAL_FAILURE(start_workload(1.5, 51));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(replicas_equal());
   EXPECT_EQ(h.stop(E2eHarness::Vmx), 0) << h.err(E2eHarness::Vmx);

   ASSERT_NO_FATAL_FAILURE(start_vmx());
   ASSERT_NO_FATAL_FAILURE(start_workload(1.5, 61));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(replicas_equal());
   EXPECT_TRUE(all_running());
   EXPECT_EQ(h.stop(E2eHarness::Vmx), 0) << h.err(E2eHarness::Vmx);
}

// Timers at their own pace: a disk that the daemon turns away tries again
// only a minute later.
class RealTimeE2eTest : public E2eTest {
protected:
   RealTimeE2eTest() : E2eTest(ZU_BUILD_DIR, {}) {}
};

// The VM quits while it writes and is started again at once, several times
// in a row.  Each time the old CG is still being torn down (its last records
// go to the gateway, then the flush marker) when the new VM's disks ask to
// join: they are taken once that ends, and the CG reaches its gateway again
// within seconds, not after the disks' retry a minute later.  Every replica
// equals its disk at the end.
TEST_F(RealTimeE2eTest, AVmStartedAgainAtOnceReachesItsGatewayEveryTime)
{
   ASSERT_NO_FATAL_FAILURE(start_all({"--flush-delay-ms", "1500"}));
   const std::string connected = "connected to gateway 127.0.0.1";
   ASSERT_TRUE(h.wait_log(E2eHarness::Daemon, connected, 1, 30000));
   constexpr int kRestarts = 5;
   for (int i = 1; i <= kRestarts; i++) {
      SCOPED_TRACE("restart " + std::to_string(i));
      ASSERT_NO_FATAL_FAILURE(start_workload(1.0, 70 + 10 * static_cast<uint64_t>(i)));
      pause_ms(300);
      ASSERT_EQ(h.stop(E2eHarness::Vmx), 0) << h.err(E2eHarness::Vmx);
      ASSERT_NO_FATAL_FAILURE(start_vmx());
      // Well before the disks' own retry a minute later.
      ASSERT_TRUE(h.wait_log(E2eHarness::Daemon, connected, static_cast<size_t>(i) + 1, 30000))
         << "the restarted VM's CG does not reach its gateway";
   }
   ASSERT_NO_FATAL_FAILURE(start_workload(1.0, 151));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(replicas_equal(60000));
   EXPECT_TRUE(all_running());
}

} // namespace
} // namespace e2etest
