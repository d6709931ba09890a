// The VM process stops and starts again: writes before and after reach the
// replicas.
#include <gtest/gtest.h>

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

} // namespace
} // namespace e2etest
