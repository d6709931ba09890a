// Replication over TLS through the real programs, with the certificates the
// demo makes: a CG with FEATURE_SUPPORT 4 replicates to a zu-gateway serving
// TLS and every replica equals its disk.  And a daemon without a CA store
// still replicates a plain CG.
#include <gtest/gtest.h>

#include "host/demo/tls_setup.h"
#include "tests/e2e/e2e_system.h"

namespace e2etest {
namespace {

TEST_F(E2eTest, ATlsCgReplicatesAndEveryReplicaEqualsItsDisk)
{
   zudemo::DemoTls tls;
   ASSERT_EQ(zudemo::make_demo_certs(h.root(), &tls), "");
   feature_support = 4;
   ASSERT_NO_FATAL_FAILURE(start_all(tls.gateway_args));
   EXPECT_TRUE(h.wait_log(E2eHarness::Daemon, "SSL handshake success"));
   ASSERT_NO_FATAL_FAILURE(start_workload(2, 21));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   ASSERT_TRUE(replicas_equal());
   EXPECT_TRUE(all_running());
   EXPECT_EQ(h.log_count(E2eHarness::Gateway, ": error: "), 0u);
}

TEST_F(E2eTest, WithoutACaStoreAPlainCgStillReplicates)
{
   ASSERT_NO_FATAL_FAILURE(start_all());
   EXPECT_TRUE(h.wait_log(E2eHarness::Daemon, "ERR Failed to initialize ssl context. Handshake "
                                              "with TLS enabled GW will fail in future."));
   ASSERT_NO_FATAL_FAILURE(start_workload(1, 22));
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   ASSERT_TRUE(replicas_equal());
}

} // namespace
} // namespace e2etest
