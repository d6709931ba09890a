// The per-disk records and the two queries of a disk open: the process kind
// and the count of sidecars present.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filter/disk_records.h"
#include "filter/open_queries.h"
#include "tests/filter/disk_fixture.h"

namespace {

using filtertest::DiskTest;
using filtertest::kGiB;
using filtertest::kMiB;

// The kind depends on the last path component: "/x/vmx/" still counts as vmx despite the trailing
// slash, and "/vmx/bash" does not, since only the final name is looked at. The match is a
// case-sensitive prefix, so "vmx-debug" and "iofilterd2" match while "avmx", "VMX", "vm" and the
// empty name give ZU_PROC_OTHER.
TEST(ProcKind, ByThePrefixOfTheInvocationNamesLastComponent)
{
   const struct {
      const char *name;
      int kind;
   } cases[] = {
      {"vmx", ZU_PROC_VMX},
      {"vmx-debug", ZU_PROC_VMX},
      {"/bin/vmx-stats", ZU_PROC_VMX},
      {"/x/vmx/", ZU_PROC_VMX},
      {"iofilterd", ZU_PROC_IOFILTERD},
      {"iofilterd2", ZU_PROC_IOFILTERD},
      {"/usr/lib/iofilterd", ZU_PROC_IOFILTERD},
      {"avmx", ZU_PROC_OTHER},
      {"/vmx/bash", ZU_PROC_OTHER},
      {"VMX", ZU_PROC_OTHER},
      {"vm", ZU_PROC_OTHER},
      {"", ZU_PROC_OTHER},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(zu_proc_context_of(c.name), c.kind) << c.name;
   }
}

TEST(ProcKind, TheOverrideStandsInForTheProcessName)
{
   zutest::LogCapture log;
   // This test program is not a virtual machine.
   EXPECT_EQ(zu_get_open_proc_context(), ZU_PROC_OTHER);
   // The override is classified in place of the real name, and the log shows both the full path
   // and the basename taken from it.
   zu_set_open_proc_name("/opt/bin/vmx-debug");
   EXPECT_EQ(zu_get_open_proc_context(), ZU_PROC_VMX);
   EXPECT_TRUE(log.contains("INFO Called from /opt/bin/vmx-debug, basename vmx-debug\n"));
   // A null override clears it, and classification falls back to the real process name.
   zu_set_open_proc_name(nullptr);
   EXPECT_EQ(zu_get_open_proc_context(), ZU_PROC_OTHER);
}

class SidecarsPresent : public DiskTest {
protected:
   // Creates a 4096-byte sidecar for each key and closes it at once; only its existence matters to
   // the count.
   void make(VMIOF_DiskHandle disk, std::initializer_list<int> keys)
   {
      for (int key : keys) {
         VMIOF_SidecarHandle h = nullptr;
         ASSERT_EQ(VMIOF_DiskSidecarCreate(disk, static_cast<VMIOF_SidecarKey>(key), 4096, &h), VMIOF_SUCCESS);
         VMIOF_DiskSidecarClose(h);
      }
   }
};

TEST_F(SidecarsPresent, CountEndsAtTheFirstMissingKey)
{
   VMIOF_DiskHandle disk = nullptr;
   // A fresh 1 MiB disk has no sidecars, so the count is 0.
   ASSERT_EQ(vmiofHostDiskNew((root.path() + "/d.flat").c_str(), kMiB, nullptr, &disk), VMIOF_SUCCESS);
   EXPECT_EQ(zu_nscars_present(disk), 0);
   // Keys 1, 2, 4 and 5 exist. Counting from key 1 stops at the missing key 3, so the result is 2
   // and the failed open of sidecar 3 is logged with err 8.
   make(disk, {1, 2, 4, 5});
   // The log is cleared so the check below sees only this count's messages.
   log.clear();
   EXPECT_EQ(zu_nscars_present(disk), 2);
   EXPECT_TRUE(log.contains("open sidecar 3 failed with err 8"));
   // With key 3 added, keys 1 to 5 are all present, so the count reaches 5.
   make(disk, {3});
   EXPECT_EQ(zu_nscars_present(disk), 5);
   EXPECT_TRUE(log.contains(": number of sidecars present is 5"));
   vmiofHostDiskFree(disk);
}

// Each test gets its own 8 MiB heap. The destructor requires the heap to be empty, so every test
// must free all it allocates, including after injected failures.
class Records : public ::testing::Test {
protected:
   Records() { VMIOF_HeapCreate(8 * kMiB, &heap); }
   ~Records() override
   {
      // Faults are cleared first so that one armed but never triggered cannot affect the heap
      // calls that follow.
      vmiofHostFaultClear();
      vmiofHostHeapInfo info = {};
      vmiofHostHeapInfoGet(heap, &info);
      EXPECT_EQ(info.count, 0u);
      VMIOF_HeapDestroy(heap);
   }
   size_t blocks() const
   {
      vmiofHostHeapInfo info = {};
      vmiofHostHeapInfoGet(heap, &info);
      return info.count;
   }
   // An entry linked to itself in both directions is on no queue.
   static bool on_no_queue(const zu_queue_entry_t &e) { return e.next == &e && e.prev == &e; }
   // A queue is empty when its count is 0 and its head points to itself both ways.
   static bool empty(const zu_nolock_queue_t &q) { return q.count == 0 && q.head.next == &q.head && q.head.prev == &q.head; }

   VMIOF_HeapHandle heap = nullptr;
   zutest::LogCapture log;
};

TEST_F(Records, SvdContextStartsZeroedWithEmptyQueuesAndItsSyncBuffer)
{
   zu_instance_id_t id = {};
   ZU_SVD_CONTEXT svd;
   // Filling the struct with 0xab means each zero checked below was written by the init, not left
   // over.
   memset(&svd, 0xab, sizeof svd);
   id.heap = heap;
   id.p_svd_ctxt = &svd;
   ASSERT_EQ(zu_init_svd_context(&id), 0);
   EXPECT_NE(svd.sync_buf, nullptr);
   // The init's only heap block is the sync buffer.
   EXPECT_EQ(blocks(), 1u);
   EXPECT_EQ(svd.capacity, 0u);
   EXPECT_EQ(svd.p_drl, nullptr);
   EXPECT_EQ(svd.li_state, 0u);
   EXPECT_EQ(svd.daemon_sockfd, 0);
   EXPECT_EQ(svd.poll_handle, nullptr);
   EXPECT_EQ(svd.io_cnt, 0u);
   EXPECT_EQ(svd.skip_shmem, 0u);
   EXPECT_EQ(svd.quiesce_worker_cnt, 0u);
   EXPECT_EQ(svd.svd_pending_sync_bytes, 0u);
   for (const zu_nolock_queue_t *q : {&svd.svd_waitq, &svd.svd_region_waitq, &svd.svd_insync_q, &svd.taskq,
                                      &svd.region_taskq}) {
      EXPECT_TRUE(empty(*q));
   }
   EXPECT_EQ(zu_queue_cnt(&svd.iotrackq), 0u);
   // Freeing releases the sync buffer and sets its pointer to null.
   zu_free_svd_sub_context(&id);
   EXPECT_EQ(svd.sync_buf, nullptr);

   // The first heap allocation fails with 2. The init returns that status, leaves sync_buf null,
   // and the free call that follows copes with it.
   vmiofHostFaultSet("VMIOF_HeapAllocate", 0, 1, 2);
   EXPECT_EQ(zu_init_svd_context(&id), 2);
   EXPECT_EQ(svd.sync_buf, nullptr);
   zu_free_svd_sub_context(&id);
}

TEST_F(Records, CgContextPoolKeepsWhatItGotWhenABufferIsMissing)
{
   ZU_CG_CONTEXT cg;
   ASSERT_EQ(zu_init_cg_context(&cg, heap), 0);
   // Every pool buffer must be 4096-aligned and start out free.
   for (const zu_chunk_pool_slot_t &s : cg.chunk_pool) {
      ASSERT_NE(s.buf, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(s.buf) % 4096, 0u);
      EXPECT_EQ(s.in_use, 0u);
   }
   zu_free_cg_sub_context(&cg, heap);
   EXPECT_EQ(blocks(), 0u);

   // The ninth buffer cannot be had.
   vmiofHostFaultSet("VMIOF_HeapAllocateAligned", 8, 1, 2);
   EXPECT_EQ(zu_init_cg_context(&cg, heap), 2);
   EXPECT_TRUE(log.contains("ERR Failed to pre-allocate temporary chunk buffers"));
   int present = 0;
   for (const zu_chunk_pool_slot_t &s : cg.chunk_pool) {
      present += s.buf != nullptr ? 1 : 0;
   }
   EXPECT_EQ(present, 8);
   EXPECT_EQ(blocks(), 8u);
   zu_free_cg_sub_context(&cg, heap);
}

TEST_F(Records, IoContextStartsOnNoQueue)
{
   zu_io_ctx_t *ctx = zu_create_io_context(heap);
   ASSERT_NE(ctx, nullptr);
   EXPECT_TRUE(on_no_queue(ctx->iotrack_link));
   EXPECT_TRUE(on_no_queue(ctx->wait_link));
   EXPECT_EQ(ctx->is_completed, 0u);
   EXPECT_EQ(ctx->n_ref_cnt, 0u);
   // trylock succeeding shows the mutex was initialised and left unlocked.
   EXPECT_EQ(pthread_mutex_trylock(&ctx->io_mutex), 0);
   pthread_mutex_unlock(&ctx->io_mutex);
   zu_free_io_context(heap, ctx);

   // When the context's own allocation fails, the result is null and an error naming the heap is
   // logged.
   vmiofHostFaultSet("VMIOF_HeapAllocate", 0, 1, 2);
   EXPECT_EQ(zu_create_io_context(heap), nullptr);
   char line[64];
   // The expected line is built with the same %p formatting so that it matches the logged heap
   // pointer.
   snprintf(line, sizeof line, "ERR handle %p: mem allocation failure", static_cast<void *>(heap));
   EXPECT_TRUE(log.contains(line));
}

} // namespace
