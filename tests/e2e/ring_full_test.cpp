// The ring fills: while the gateway does not read, the disks pause with
// PAUSE_MEM_CAP and keep tracking, and once the gateway reads again and the
// ring has room a differential sync catches up; before every disk has started
// its sync, while the ring does not move yet, the disks that started hold back
// until the one slow to start has.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "tests/e2e/e2e_system.h"

namespace e2etest {
namespace {

TEST_F(E2eTest, FullRingPausesTheDisksAndADifferentialSyncCatchesUp)
{
   vm_memory_mb = 1024;  // the smallest ring, 256 MiB
   ASSERT_NO_FATAL_FAILURE(start_all());
   ASSERT_TRUE(first_sync_ended());
   // The gateway stops reading; the guest writes more than the ring holds,
   // 2 x 1600 writes of 128 KiB.  On a slow machine the daemon finds the
   // link dead meanwhile and waits in a handshake with the stopped gateway:
   // the guest writes on all the same.
   ASSERT_EQ(kill(h.pid(E2eHarness::Gateway), SIGSTOP), 0);
   for (size_t i = 0; i < disks.size(); i++) {
      ASSERT_EQ(h.vmx("workload " + disks[i].descriptor + " rand 128k 32 1600 " +
                      std::to_string(41 + i)),
                "ok");
   }
   // 400 MiB: some 15 s under the thread checker, several times that on a
   // machine busy with other work.
   EXPECT_EQ(wait_idle(150000).rfind("ok ", 0), 0u);
   EXPECT_TRUE(h.wait_log(E2eHarness::Vmx, "PAUSE_MEM_CAP: setting up timer", 1, 10000));
   ASSERT_EQ(kill(h.pid(E2eHarness::Gateway), SIGCONT), 0);
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway, "marker DRL_SYNC_END", 1, 90000));
   EXPECT_TRUE(replicas_equal());
   EXPECT_TRUE(all_running());
}

// The host's extent scan of one disk is slow, so that its sync starts late,
// while the guest of the other disk, whose sync started at once, writes at
// full speed; the ring moves only once both have acknowledged SYNC_START, so
// the slow disk's sync start marker finds no room.  Each round in which the
// other disk was sent SYNC_START too, its guest fills the ring (small writes:
// the header ring fills, and no marker fits) before the slow disk's scan goes
// on.  The disk that started tracks until the slow one has started: the CG
// gets through in the second round, and every replica then equals its disk.
TEST_F(E2eTest, ADiskSlowToStartItsSyncGetsThroughWhileTheOtherIsWrittenAtFullSpeed)
{
   vm_memory_mb = 1024;  // the smallest ring, 256 MiB: 111,848 header records
   ASSERT_NO_FATAL_FAILURE(make_disks());
   const std::string fast = disks[0].descriptor;
   const std::string slow = disks[1].descriptor;
   vmx_args = {"--hold-scans", slow};
   ASSERT_NO_FATAL_FAILURE(start_all());
   struct EndHold {
      E2eHarness &h;
      const std::string &disk;
      ~EndHold()
      {
         if (h.running(E2eHarness::Vmx)) {
            h.vmx("scan " + disk + " end");
         }
      }
   } end_hold{h, slow};
   const std::string held = "vmiof: extent scan of " + slow + " held";
   ASSERT_TRUE(h.wait_log(E2eHarness::Vmx, held));
   // The slow disk's slot, from the filter's line on its connection.
   const std::string log = h.log(E2eHarness::Vmx);
   const size_t at = log.find(", ruid " + disks[1].unit_uuid);
   ASSERT_NE(at, std::string::npos);
   const size_t slot_at = log.rfind("svd_ndx ", at);
   ASSERT_NE(slot_at, std::string::npos);
   const std::string sync_start_to_slow =
      "svd_ndx " + std::to_string(atoi(log.c_str() + slot_at + 8)) + ": received msg LI_SYNC_START";

   constexpr size_t kRounds = 4;
   size_t round = 0;
   size_t released = 0;
   for (;;) {
      // A scan of the slow disk waits, or the ring moves (a sync ends at the
      // gateway).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (h.log_count(E2eHarness::Vmx, held) == released &&
             h.log_count(E2eHarness::Gateway, "_SYNC_END") == 0) {
         ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "round " << round;
         pause_ms(50);
      }
      if (h.log_count(E2eHarness::Gateway, "_SYNC_END") != 0) {
         break;
      }
      // The first scan of a SYNC_START (its full-sync chain) begins a round.
      const size_t starts = h.log_count(E2eHarness::Vmx, sync_start_to_slow);
      if (starts > round) {
         round = starts;
         ASSERT_LE(round, kRounds) << "the slow disk was sent SYNC_START " << kRounds
                                   << " times and never found room for its sync start marker";
         // Unless the daemon holds the other disk back (it flushed the ring
         // for the slow disk after each stuck round), it was sent SYNC_START
         // in this round too, and its guest fills the ring.
         const size_t flushes =
            h.log_count(E2eHarness::Daemon, "ring flushed for the LIs still to start their sync");
         if (round == 1 || flushes < round - 1) {
            ASSERT_TRUE(
               h.wait_log(E2eHarness::Vmx, "sending ACK_SYNC_START to daemon", round, 60000));
            ASSERT_EQ(h.vmx("workload " + fast + " rand 512 64 120000 " + std::to_string(round)),
                      "ok");
            ASSERT_TRUE(h.wait_log(E2eHarness::Vmx,
                                   "PAUSE_MEM_CAP: setting up timer to check free SHM", round,
                                   120000));
         }
      }
      ASSERT_EQ(h.vmx("scan " + slow + " release"), "ok");
      released++;
   }
   ASSERT_EQ(h.vmx("scan " + slow + " end"), "ok");
   EXPECT_EQ(round, 2u);
   EXPECT_EQ(h.log_count(E2eHarness::Daemon, "no room in the ring for the LI's sync start marker"),
             1u);
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(replicas_equal(120000));
   EXPECT_TRUE(all_running());
}

} // namespace
} // namespace e2etest
