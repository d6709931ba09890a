// Fault injection: named framework calls fail on demand, then work again.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/host/host_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace {

// TearDown clears every injected failure, so a setting a failed assertion left armed cannot reach
// the next test.
class Fault : public ::testing::Test {
protected:
   void TearDown() override { vmiofHostFaultClear(); }
};

// A work item that does nothing; only the status of queueing it is checked.
void nothing(void *) {}

TEST_F(Fault, NextQueueCallsFailThenQueueingWorksAgain)
{
   zutest::LogCapture logs;
   VMIOF_WorkGroupHandle g = nullptr;
   ASSERT_EQ(VMIOF_WorkGroupAlloc(1, &g), VMIOF_SUCCESS);
   // Skip 0 and count 2: the next two calls fail with the given status, and the third goes
   // through.
   ASSERT_EQ(vmiofHostFaultSet("VMIOF_WorkQueue", 0, 2, VMIOF_NO_MEMORY), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostFaultPending("VMIOF_WorkQueue"), 2u);
   EXPECT_EQ(VMIOF_WorkQueue(g, nothing, nullptr), VMIOF_NO_MEMORY);
   EXPECT_EQ(VMIOF_WorkQueue(g, nothing, nullptr), VMIOF_NO_MEMORY);
   EXPECT_EQ(VMIOF_WorkQueue(g, nothing, nullptr), VMIOF_SUCCESS);
   // A null name asks about every call; 0 shows both failures were used up.
   EXPECT_EQ(vmiofHostFaultPending(nullptr), 0u);
   // The warning numbers the failures, so the second one is logged as failure 2.
   EXPECT_TRUE(logs.contains("injected failure 2 in VMIOF_WorkQueue", VMIOF_LOG_WARNING));
   VMIOF_WorkGroupFree(g);
}

TEST_F(Fault, SkipLetsEarlierCallsThroughSoALaterStepCanFail)
{
   // As a start sequence that allocates three work groups would see it.
   ASSERT_EQ(vmiofHostFaultSet("VMIOF_WorkGroupAlloc", 2, 1, VMIOF_FAILURE), VMIOF_SUCCESS);
   // The third slot gets the injected failure and holds no group, so only the other three are
   // freed below.
   VMIOF_WorkGroupHandle g[4] = {};
   EXPECT_EQ(VMIOF_WorkGroupAlloc(1, &g[0]), VMIOF_SUCCESS);
   EXPECT_EQ(VMIOF_WorkGroupAlloc(1, &g[1]), VMIOF_SUCCESS);
   // Skip 2 let the first two calls through; count 1 means only this third call fails, and the
   // fourth succeeds.
   EXPECT_EQ(VMIOF_WorkGroupAlloc(1, &g[2]), VMIOF_FAILURE);
   EXPECT_EQ(VMIOF_WorkGroupAlloc(1, &g[3]), VMIOF_SUCCESS);
   for (auto *h : {g[0], g[1], g[3]}) {
      VMIOF_WorkGroupFree(h);
   }
}

void tick(void *) {}
void readable(void *) {}

TEST_F(Fault, EachNamedCallFailsOnceWithTheGivenStatus)
{
   struct Case {
      const char *call;
      VMIOF_Status status;
   };
   // Each call is paired with the status it should fail with; a status with no named constant
   // shows that any non-success value is passed through as given.
   const Case cases[] = {
      {"VMIOF_HeapCreate", VMIOF_NO_MEMORY},
      {"VMIOF_WorkGroupAlloc", VMIOF_NO_MEMORY},
      {"VMIOF_TimerAdd", VMIOF_FAILURE},
      {"VMIOF_PollAdd", 12},
      {"VMIOF_VmUuidGet", VMIOF_FAILURE},
   };
   // The read end of the pipe gives PollAdd a descriptor to watch.
   int fds[2];
   ASSERT_EQ(pipe(fds), 0);
   // A uuid is set so that VmUuidGet's second round has one to return.
   vmiofHostSetVmUuidText("01234567-89ab-cdef-0123-456789abcdef");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.call);
      ASSERT_EQ(vmiofHostFaultSet(c.call, 0, 1, c.status), VMIOF_SUCCESS);
      // Round 0 uses up the single armed failure; round 1 must then succeed, showing the setting
      // disarms itself.
      for (int round = 0; round < 2; round++) {
         const VMIOF_Status want = round == 0 ? c.status : VMIOF_SUCCESS;
         // Starting from BAD_PARAM makes a case name that matches no branch fail the check instead
         // of passing.
         VMIOF_Status got = VMIOF_BAD_PARAM;
         const std::string call = c.call;
         if (call == "VMIOF_HeapCreate") {
            VMIOF_HeapHandle h = nullptr;
            got = VMIOF_HeapCreate(4096, &h);
            VMIOF_HeapDestroy(got == 0 ? h : nullptr);
         } else if (call == "VMIOF_WorkGroupAlloc") {
            VMIOF_WorkGroupHandle g = nullptr;
            got = VMIOF_WorkGroupAlloc(1, &g);
            VMIOF_WorkGroupFree(got == 0 ? g : nullptr);
         } else if (call == "VMIOF_TimerAdd") {
            VMIOF_TimerHandle t = nullptr;
            got = VMIOF_TimerAdd(1000000, tick, nullptr, &t);
            if (got == 0) {
               EXPECT_EQ(VMIOF_TimerRemove(t), VMIOF_SUCCESS);
            }
         } else if (call == "VMIOF_PollAdd") {
            VMIOF_PollHandle p = nullptr;
            got = VMIOF_PollAdd(fds[0], VMIOF_POLL_READ, readable, nullptr, &p);
            if (got == 0) {
               EXPECT_EQ(VMIOF_PollRemove(p), VMIOF_SUCCESS);
            }
         } else if (call == "VMIOF_VmUuidGet") {
            VMIOF_UUID u;
            got = VMIOF_VmUuidGet(&u);
         }
         EXPECT_EQ(got, want) << "round " << round;
      }
   }
   // Clears the uuid set above, so later tests do not see it.
   vmiofHostSetVmUuid(nullptr);
   close(fds[0]);
   close(fds[1]);
}

TEST_F(Fault, PointerCallsReturnNull)
{
   VMIOF_HeapHandle h = nullptr;
   ASSERT_EQ(VMIOF_HeapCreate(1 << 16, &h), VMIOF_SUCCESS);
   // Skip 1 and count 1: only the second allocation returns null, and the first and third get real
   // blocks.
   ASSERT_EQ(vmiofHostFaultSet("VMIOF_HeapAllocate", 1, 1, VMIOF_NO_MEMORY), VMIOF_SUCCESS);
   void *a = VMIOF_HeapAllocate(h, 64);
   void *b = VMIOF_HeapAllocate(h, 64);
   void *c = VMIOF_HeapAllocate(h, 64);
   EXPECT_NE(a, nullptr);
   EXPECT_EQ(b, nullptr);
   EXPECT_NE(c, nullptr);
   // Only a and c are freed; b is null.
   VMIOF_HeapFree(h, a);
   VMIOF_HeapFree(h, c);
   VMIOF_HeapDestroy(h);
}

TEST_F(Fault, ASettingAimedAtOneDiskCountsOnlyItsCalls)
{
   zutest::TempRoot root;
   VMIOF_DiskHandle a = nullptr;
   VMIOF_DiskHandle b = nullptr;
   ASSERT_EQ(vmiofHostDiskNew((root.path() + "/a.vmdk").c_str(), 1 << 20, nullptr, &a), 0);
   ASSERT_EQ(vmiofHostDiskNew((root.path() + "/b.vmdk").c_str(), 1 << 20, nullptr, &b), 0);
   VMIOF_SidecarHandle sa = nullptr;
   VMIOF_SidecarHandle sb = nullptr;
   ASSERT_EQ(VMIOF_DiskSidecarCreate(a, 1, 4096, &sa), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_DiskSidecarCreate(b, 1, 4096, &sb), VMIOF_SUCCESS);
   // Aimed at disk a with skip 1 and count 1: only a's writes count, so a's second write fails
   // with 5.
   ASSERT_EQ(vmiofHostFaultSetDisk("VMIOF_DiskSidecarWrite", a, 1, 1, 5), VMIOF_SUCCESS);
   const char x[8] = "x";
   // Disk b's writes neither fail nor use up a's skip.
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(VMIOF_DiskSidecarWrite(sb, x, sizeof x, 0), VMIOF_SUCCESS);
   }
   EXPECT_EQ(VMIOF_DiskSidecarWrite(sa, x, sizeof x, 0), VMIOF_SUCCESS);
   EXPECT_EQ(VMIOF_DiskSidecarWrite(sa, x, sizeof x, 0), 5);
   EXPECT_EQ(VMIOF_DiskSidecarWrite(sa, x, sizeof x, 0), VMIOF_SUCCESS);

   ASSERT_EQ(vmiofHostFaultSetDisk("VMIOF_DiskSidecarClose", a, 0, 1, 7), VMIOF_SUCCESS);
   EXPECT_EQ(VMIOF_DiskSidecarClose(sb), VMIOF_SUCCESS);
   // Only sa's close fails; the next close of sa goes through because the count was 1.
   EXPECT_EQ(VMIOF_DiskSidecarClose(sa), 7);
   EXPECT_EQ(VMIOF_DiskSidecarClose(sa), VMIOF_SUCCESS);

   // A setting for any disk and one for disk a both count a's calls.
   ASSERT_EQ(vmiofHostFaultSet("VMIOF_DiskUuidGet", 1, 1, 9), VMIOF_SUCCESS);
   // Both settings count a's call: it fails with 8 from the disk setting and also uses up the
   // any-disk skip of 1, so b's call is the next one counted and fails with 9.
   ASSERT_EQ(vmiofHostFaultSetDisk("VMIOF_DiskUuidGet", a, 0, 1, 8), VMIOF_SUCCESS);
   VMIOF_UUID u;
   EXPECT_EQ(VMIOF_DiskUuidGet(a, &u), 8);
   EXPECT_EQ(VMIOF_DiskUuidGet(b, &u), 9);

   // Calls that concern no disk cannot be aimed at one.
   EXPECT_EQ(vmiofHostFaultSetDisk("VMIOF_HeapAllocate", a, 0, 1, 2), VMIOF_BAD_PARAM);
   EXPECT_EQ(vmiofHostFaultSetDisk("VMIOF_WorkQueue", a, 0, 1, 2), VMIOF_BAD_PARAM);
   // A disk-aimed setting needs a disk; a null one is refused.
   EXPECT_EQ(vmiofHostFaultSetDisk("VMIOF_DiskSidecarClose", nullptr, 0, 1, 2), VMIOF_BAD_PARAM);
   vmiofHostDiskFree(a);
   vmiofHostDiskFree(b);
}

TEST_F(Fault, TheStandInsOwnHeapBlocksDoNotCountAsHeapAllocateCalls)
{
   zutest::TempRoot root;
   VMIOF_DiskHandle disk = nullptr;
   ASSERT_EQ(vmiofHostDiskNew((root.path() + "/d.vmdk").c_str(), 1 << 20, nullptr, &disk), 0);
   VMIOF_HeapHandle h = nullptr;
   ASSERT_EQ(VMIOF_HeapCreate(1 << 16, &h), VMIOF_SUCCESS);
   // Skip 0 and count 1: the very next counted HeapAllocate call fails.
   ASSERT_EQ(vmiofHostFaultSet("VMIOF_HeapAllocate", 0, 1, VMIOF_NO_MEMORY), VMIOF_SUCCESS);
   VMIOF_DiskIO *io = nullptr;
   EXPECT_EQ(VMIOF_DiskIOAlloc(disk, h, 1, &io), VMIOF_SUCCESS);
   VMIOF_DiskScanHandle scan = nullptr;
   EXPECT_EQ(VMIOF_DiskScanBegin(disk, h, &scan), VMIOF_SUCCESS);
   // Still 1 pending: the IO and scan records came from h without counting as HeapAllocate calls.
   EXPECT_EQ(vmiofHostFaultPending("VMIOF_HeapAllocate"), 1u);
   // This direct call is the one that uses up the armed failure.
   EXPECT_EQ(VMIOF_HeapAllocate(h, 16), nullptr);
   VMIOF_DiskIOFree(io);
   VMIOF_DiskScanEnd(scan);
   VMIOF_HeapDestroy(h);
   vmiofHostDiskFree(disk);
}

TEST_F(Fault, UnknownNamesAndSuccessStatusAreRefused)
{
   // A misspelled call name is refused, not armed.
   EXPECT_EQ(vmiofHostFaultSet("VMIOF_WorkQeue", 0, 1, 1), VMIOF_BAD_PARAM);
   EXPECT_EQ(vmiofHostFaultSet(nullptr, 0, 1, 1), VMIOF_BAD_PARAM);
   // A success status cannot be injected as a failure.
   EXPECT_EQ(vmiofHostFaultSet("VMIOF_WorkQueue", 0, 1, VMIOF_SUCCESS), VMIOF_BAD_PARAM);
   // None of the refused settings left anything armed.
   EXPECT_EQ(vmiofHostFaultPending(nullptr), 0u);
}

TEST_F(Fault, ClearDisarmsEverything)
{
   ASSERT_EQ(vmiofHostFaultSet("VMIOF_HeapCreate", 0, 5, VMIOF_NO_MEMORY), VMIOF_SUCCESS);
   // Clearing drops all five pending failures at once, so the create below succeeds.
   vmiofHostFaultClear();
   VMIOF_HeapHandle h = nullptr;
   ASSERT_EQ(VMIOF_HeapCreate(4096, &h), VMIOF_SUCCESS);
   VMIOF_HeapDestroy(h);
}

} // namespace
