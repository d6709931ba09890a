// The ring fills while the gateway does not read: the disks pause with
// PAUSE_MEM_CAP and keep tracking; once the gateway reads again and the ring
// has room, a differential sync catches up.
#include <gtest/gtest.h>

#include <signal.h>

#include "tests/e2e/e2e_system.h"

namespace e2etest {
namespace {

TEST_F(E2eTest, FullRingPausesTheDisksAndADifferentialSyncCatchesUp)
{
   vm_memory_mb = 1024;  // the smallest ring, 256 MiB
   ASSERT_NO_FATAL_FAILURE(start_all());
   ASSERT_TRUE(first_sync_ended());
   // The gateway stops reading; the guest writes more than the ring holds,
   // 2 x 1600 writes of 128 KiB, before the daemon would find the link dead.
   ASSERT_EQ(kill(h.pid(E2eHarness::Gateway), SIGSTOP), 0);
   for (size_t i = 0; i < disks.size(); i++) {
      ASSERT_EQ(h.vmx("workload " + disks[i].descriptor + " rand 128k 32 1600 " +
                      std::to_string(41 + i)),
                "ok");
   }
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(h.wait_log(E2eHarness::Vmx, "PAUSE_MEM_CAP: setting up timer", 1, 10000));
   ASSERT_EQ(kill(h.pid(E2eHarness::Gateway), SIGCONT), 0);
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway, "marker DRL_SYNC_END", 1, 40000));
   EXPECT_TRUE(replicas_equal());
   EXPECT_TRUE(all_running());
}

} // namespace
} // namespace e2etest
