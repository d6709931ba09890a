// The in-core DRL's life (creation, loading from the sidecar, destruction),
// the chunk-buffer pool, and the map helpers (zeroing at creation and growth,
// in-core bits written back whole).
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "filter/dbdrl/drl.h"
#include "filter/test_hooks.h"
#include "tests/filter/disk_fixture.h"

namespace {

using filtertest::bit_range;
using filtertest::DiskTest;
using filtertest::file_bytes;
using filtertest::kChunkDisk;
using filtertest::kGiB;
using filtertest::kMiB;
using filtertest::kRegion;
using filtertest::put_file_bytes;
using filtertest::set_bits;
using filtertest::TestDisk;

class DrlCore : public DiskTest {};

TEST_F(DrlCore, CreateRefusesBadArgumentsAndLeavesNothingOnFailure)
{
   TestDisk d(root.path(), 4 * kGiB, false);
   // The output pointer starts as a non-null dummy, so the null seen after each failure must have
   // been written by create.
   zu_drl_t *drl = reinterpret_cast<zu_drl_t *>(1);
   // Refused in turn: a null output, capacity 0, chunk size 0 and chunk size 12, each status 1
   // with its own ASSERT line.
   EXPECT_EQ(zu_dbdrl_create(d.heap, nullptr, kGiB, ZU_DRL_CHUNK_SIZE), 1);
   EXPECT_EQ(zu_dbdrl_create(d.heap, &drl, 0, ZU_DRL_CHUNK_SIZE), 1);
   EXPECT_EQ(zu_dbdrl_create(d.heap, &drl, kGiB, 0), 1);
   EXPECT_EQ(zu_dbdrl_create(d.heap, &drl, kGiB, 12), 1);
   EXPECT_EQ(count("ASSERT input validation failed"), 4u);

   // Header, chunk array, bitmaps: each allocation failing in turn.
   const size_t blocks = d.heap_blocks();
   // Create allocates the header, then the chunk array, then one bitmap per chunk. Skips 0, 1, 2
   // and 4 fail the header, the array, the first bitmap and the third bitmap, and each case must
   // return 2 and leave the heap as it found it.
   for (uint32_t skip : {0u, 1u, 2u, 4u}) {
      vmiofHostFaultSet("VMIOF_HeapAllocateAligned", skip, 1, 2);
      drl = reinterpret_cast<zu_drl_t *>(1);
      EXPECT_EQ(zu_dbdrl_create(d.heap, &drl, 5 * kChunkDisk, ZU_DRL_CHUNK_SIZE), 2) << skip;
      EXPECT_EQ(drl, nullptr);
      EXPECT_EQ(d.heap_blocks(), blocks) << skip;
   }
   EXPECT_TRUE(log.contains("ERR Failed to initialize incore DRL due to memory allocation failure"));
   EXPECT_TRUE(log.contains("ERR Failed to initialize incore DRL chunks due to memory allocation failure"));
   EXPECT_TRUE(log.contains("ERR Failed to allocate chunk"));
   vmiofHostFaultClear();

   // One byte past five whole chunks needs a sixth, so n_chunks is 6.
   ASSERT_EQ(zu_dbdrl_create(d.heap, &drl, 5 * kChunkDisk + 1, ZU_DRL_CHUNK_SIZE), 0);
   EXPECT_EQ(drl->n_chunks, 6u);
   EXPECT_EQ(drl->src_active_map_idx, 0u);
   EXPECT_EQ(drl->tgt_active_map_idx, 3u);
   // These are the first five scar_state entries a new DRL starts with.
   EXPECT_EQ(std::vector<uint32_t>(drl->scar_state, drl->scar_state + 5),
             (std::vector<uint32_t>{SCAR_DIRTY, SCAR_DIRTY, SCAR_UNKNOWN, SCAR_DIRTY, SCAR_UNKNOWN}));
   for (uint64_t k = 0; k < drl->n_chunks; k++) {
      EXPECT_EQ(drl->p_chunks[k].n_index, k);
      EXPECT_EQ(drl->p_chunks[k].n_flags, ZU_DRL_CHUNK_IDLE);
   }
   EXPECT_TRUE(log.contains("INFO n_chunks = 6\n\n"));
   // Destroy returns every block create took.
   zu_dbdrl_destroy(d.heap, drl);
   EXPECT_EQ(d.heap_blocks(), blocks);
   // A null DRL is only reported with an ASSERT.
   zu_dbdrl_destroy(d.heap, nullptr);
   EXPECT_TRUE(log.contains("ASSERT drl is already NULL !!!"));
}

TEST_F(DrlCore, LoadTakesTheSourceMapFromTheSidecarAndMarkedRegionsNeedNoFlush)
{
   // 128 GiB gives two chunks. The DRL is not loaded yet, so the bits can be planted in sidecar 1
   // first.
   TestDisk d(root.path(), 128 * kGiB, false);
   // Bits left by an earlier open: regions 0 to 15 of chunk 0, 0 to 7 of chunk 1.
   put_file_bytes(d.sidecar_path(1), ZU_DRL_MAP_OFF, std::string(2, '\xff'));
   put_file_bytes(d.sidecar_path(1), ZU_DRL_MAP_OFF + ZU_DRL_CHUNK_SIZE, std::string(1, '\xff'));
   ASSERT_EQ(d.load(), 0);
   ASSERT_NE(d.drl(), nullptr);
   EXPECT_EQ(d.drl()->n_map_off, ZU_DRL_MAP_OFF);
   EXPECT_EQ(d.drl()->p_svd, d.svd);
   for (int i = 0; i < ZU_N_SIDECARS; i++) {
      EXPECT_EQ(d.drl()->drl_disk[i], d.id->sidecar_hdl[i]);
   }
   // Loading adds the disk's entry to the table copy.
   EXPECT_EQ(d.id->p_drltbl->n_table_entries, 1u);
   EXPECT_TRUE(log.contains("DEBUG-188 Read the active DRL chunk 1"));

   log.clear();
   // Region 15 of chunk 0 and region 7 of chunk 1 already have their bits from the loaded map, so
   // neither write produces a DEBUG-136 message.
   ASSERT_EQ(d.write(15 * kRegion, 4096), VMIOF_SUCCESS);
   ASSERT_EQ(d.write(kChunkDisk + 7 * kRegion, 4096), VMIOF_SUCCESS);
   EXPECT_EQ(d.results(), (std::vector<int>{0, 0}));
   EXPECT_EQ(count("DEBUG-136"), 0u);

   // A second load keeps the DRL it has.
   zu_drl_t *drl = d.drl();
   // Loading again returns 0 and leaves the existing DRL pointer in place.
   EXPECT_EQ(zu_config_and_load_dbdrl(d.heap, d.svd, d.id->p_drltbl, d.id->sidecar_hdl), 0);
   EXPECT_EQ(d.drl(), drl);
}

TEST_F(DrlCore, FailedLoadPublishesNoDrl)
{
   TestDisk d(root.path(), 4 * kGiB, false);
   const size_t blocks = d.heap_blocks();
   // The marker file makes the DRL sidecar reads fail, so the load fails with 1 and no DRL is set.
   touch(ZU_HOOK_SIDECAR_RD_FAILURE);
   EXPECT_EQ(d.load(), 1);
   EXPECT_EQ(d.drl(), nullptr);
   EXPECT_TRUE(log.contains("INFO emulating sidecar read failure"));
   EXPECT_TRUE(log.contains("ERR Unable to read the active DRL chunk 0"));
   EXPECT_TRUE(log.contains("ERR zu_dbdrl_read_drl_from_disk failed with error 1"));
   // Only the table copy is left (freed at close).
   EXPECT_EQ(d.heap_blocks(), blocks + 1);

   // A null table, or a null DRL passed to the read, both give 1.
   EXPECT_EQ(zu_config_and_load_dbdrl(d.heap, d.svd, nullptr, d.id->sidecar_hdl), 1);
   EXPECT_TRUE(log.contains("ASSERT DRL tbl is null"));
   EXPECT_EQ(zu_dbdrl_read_drl_from_disk(nullptr, d.id->sidecar_hdl[0], d.id->p_drltbl, &d.cg->cg_uuid,
                                         &d.svd->svd_id),
             1);
   // No entry for these identities.
   zu_drl_t *drl = nullptr;
   // A DRL of the right size, but identities with no table entry, make the read return 3.
   ASSERT_EQ(zu_dbdrl_create(d.heap, &drl, 4 * kGiB, ZU_DRL_CHUNK_SIZE), 0);
   zu_uuid_t other = {};
   EXPECT_EQ(zu_dbdrl_read_drl_from_disk(drl, d.id->sidecar_hdl[0], d.id->p_drltbl, &other, &other), 3);
   zu_dbdrl_destroy(d.heap, drl);
}

TEST_F(DrlCore, ChunkBuffersComeFromThePoolThenTheHeap)
{
   TestDisk d(root.path(), 4 * kGiB);
   const size_t blocks = d.heap_blocks();
   std::vector<void *> bufs(11);
   std::vector<uint32_t> slots(11);
   for (int i = 0; i < 11; i++) {
      // Eleven borrows: the first ten come from the pool and the eleventh from the heap.
      ASSERT_EQ(zu_dbdrl_get_chunk_buf(d.id, &bufs[i], &slots[i]), 0);
   }
   for (uint32_t i = 0; i < 10; i++) {
      // Slot numbers are the pool index plus one; 0 marks a heap buffer. The heap buffer adds one
      // block and is 4096-aligned like the pool's.
      EXPECT_EQ(slots[i], i + 1);
      EXPECT_EQ(bufs[i], d.cg->chunk_pool[i].buf);
   }
   EXPECT_EQ(slots[10], 0u);
   EXPECT_EQ(d.heap_blocks(), blocks + 1);
   EXPECT_EQ(reinterpret_cast<uintptr_t>(bufs[10]) % 4096, 0u);

   // Returning slot 0 frees the heap buffer and sets the caller's pointer to null.
   zu_dbdrl_put_chunk_buf(d.id, &bufs[10], slots[10]);
   EXPECT_EQ(bufs[10], nullptr);
   EXPECT_EQ(d.heap_blocks(), blocks);
   // Slot 3, pool index 2, is returned and then handed out again by the next borrow.
   zu_dbdrl_put_chunk_buf(d.id, &bufs[2], slots[2]);
   void *again = nullptr;
   uint32_t slot = 0;
   ASSERT_EQ(zu_dbdrl_get_chunk_buf(d.id, &again, &slot), 0);
   EXPECT_EQ(slot, 3u);
   EXPECT_EQ(again, d.cg->chunk_pool[2].buf);

   // With the pool lent out and the heap full.
   vmiofHostFaultSet("VMIOF_HeapAllocateAligned", 0, 1, 2);
   void *none = nullptr;
   uint32_t none_slot = 7;
   EXPECT_EQ(zu_dbdrl_get_chunk_buf(d.id, &none, &none_slot), 2);
   EXPECT_EQ(none, nullptr);
   EXPECT_TRUE(log.contains("ERR svd_ndx 3: Failed to allocate memory for chunk buf"));

   // The marker file fails every borrowing, even with free slots.
   zu_dbdrl_put_chunk_buf(d.id, &again, slot);
   // Slot 3 is freed first, so the marker is shown to fail the borrow even with a slot available.
   touch(ZU_HOOK_CHUNK_ALLOC_FAILURE);
   EXPECT_EQ(zu_dbdrl_get_chunk_buf(d.id, &none, &none_slot), 2);
   EXPECT_TRUE(log.contains("INFO emulating chunk alloc failure"));
   // Index 2 was already returned through again, so the loop skips it; afterwards every slot must
   // be free.
   for (int i = 0; i < 10; i++) {
      if (i != 2) {
         zu_dbdrl_put_chunk_buf(d.id, &bufs[i], slots[i]);
      }
   }
   for (const zu_chunk_pool_slot_t &s : d.cg->chunk_pool) {
      EXPECT_EQ(s.in_use, 0u);
   }
}

TEST_F(DrlCore, InitMapZeroesEveryChunkOfAllFiveMaps)
{
   // 100 GiB gives two chunks, and both chunk maps in every sidecar are filled with ones.
   TestDisk d(root.path(), 100 * kGiB, false);
   const std::string ones(ZU_DRL_CHUNK_SIZE, '\xff');
   for (int key = 1; key <= ZU_N_SIDECARS; key++) {
      put_file_bytes(d.sidecar_path(key), ZU_DRL_MAP_OFF, ones);
      put_file_bytes(d.sidecar_path(key), ZU_DRL_MAP_OFF + ZU_DRL_CHUNK_SIZE, ones);
   }
   zu_drl_t *drl = nullptr;
   // Create does not connect the DRL to the sidecars, so the handles and map offset are set here
   // by hand before init_map.
   ASSERT_EQ(zu_dbdrl_create(d.heap, &drl, 100 * kGiB, ZU_DRL_CHUNK_SIZE), 0);
   for (int i = 0; i < ZU_N_SIDECARS; i++) {
      drl->drl_disk[i] = d.id->sidecar_hdl[i];
   }
   drl->n_map_off = ZU_DRL_MAP_OFF;
   log.clear();
   ASSERT_EQ(zu_dbdrl_init_map(d.heap, drl), 0);
   for (int key = 1; key <= ZU_N_SIDECARS; key++) {
      EXPECT_EQ(file_bytes(d.sidecar_path(key), ZU_DRL_MAP_OFF, 2 * ZU_DRL_CHUNK_SIZE),
                std::string(2 * ZU_DRL_CHUNK_SIZE, '\0'))
         << key;
   }
   EXPECT_TRUE(log.contains("INFO p_drl->n_chunks = 2, p_drl->n_chunk_size = 131072"));
   // The map starts at 24576, so chunk 1 lies at 24576 + 131072 = 155648.
   EXPECT_TRUE(log.contains("INFO Writing to 4 DRL offset 155648 and size 131072"));

   // The third sidecar refuses: the work stops there with its status.
   put_file_bytes(d.sidecar_path(3), ZU_DRL_MAP_OFF, ones);
   // The third sidecar write fails with 28. init_map returns that status and logs it, and sidecar
   // 3's map keeps its planted 0xff.
   vmiofHostFaultSet("VMIOF_DiskSidecarWrite", 2, 1, 28);
   EXPECT_EQ(zu_dbdrl_init_map(d.heap, drl), 28);
   EXPECT_TRUE(log.contains("ERR Failed to initialize 2 DRL map as write to sidecar failed with error 28"));
   EXPECT_EQ(file_bytes(d.sidecar_path(3), ZU_DRL_MAP_OFF, 1), std::string(1, '\xff'));
   zu_dbdrl_destroy(d.heap, drl);
}

TEST_F(DrlCore, GrowthZeroesOnlyTheNewChunks)
{
   // The DRL is loaded at 64 GiB, one chunk. Growing to 130 GiB needs three chunks, since 130 / 64
   // rounds up to 3.
   TestDisk d(root.path(), 64 * kGiB);
   const uint64_t grown = 130 * kGiB;
   const std::string ones(ZU_DRL_CHUNK_SIZE, '\xff');
   for (int i = 0; i < ZU_N_SIDECARS; i++) {
      // Each sidecar is enlarged before the extension, so the new chunk maps lie inside it. The
      // ones make it visible which chunks get zeroed.
      ASSERT_EQ(VMIOF_DiskSidecarSetSize(d.id->sidecar_hdl[i], MY_SIDECAR_SIZE(grown)), VMIOF_SUCCESS);
      for (uint64_t k = 0; k < 3; k++) {
         put_file_bytes(d.sidecar_path(i + 1), ZU_DRL_MAP_OFF + k * ZU_DRL_CHUNK_SIZE, ones);
      }
   }
   // Chunk 0 keeps its ones, and chunks 1 and 2 are zeroed in all five sidecars: 2 new chunks × 5
   // sidecars = 10 writes.
   ASSERT_EQ(zu_dbdrl_extend_drlmap(d.heap, grown, 64 * kGiB, d.id->sidecar_hdl, d.drl()), 0);
   for (int key = 1; key <= ZU_N_SIDECARS; key++) {
      EXPECT_EQ(file_bytes(d.sidecar_path(key), ZU_DRL_MAP_OFF, ZU_DRL_CHUNK_SIZE), ones) << key;
      EXPECT_EQ(file_bytes(d.sidecar_path(key), ZU_DRL_MAP_OFF + ZU_DRL_CHUNK_SIZE, 2 * ZU_DRL_CHUNK_SIZE),
                std::string(2 * ZU_DRL_CHUNK_SIZE, '\0'))
         << key;
   }
   EXPECT_EQ(count("INFO Writing to sidecar#"), 10u);
   // The in-core DRL keeps its chunk count; shrinking or equal sizes do nothing.
   EXPECT_EQ(d.drl()->n_chunks, 1u);
   log.clear();
   // Equal old and new sizes write nothing, even with a null DRL.
   EXPECT_EQ(zu_dbdrl_extend_drlmap(d.heap, 64 * kGiB, 64 * kGiB, d.id->sidecar_hdl, nullptr), 0);
   EXPECT_EQ(count("INFO Writing to sidecar#"), 0u);
}

// A disk that grows while open: the log gains zeroed chunks in its spare
// records, which never move, and refuses what it has no room or memory for
// without changing.
TEST_F(DrlCore, GrowAddsZeroedChunksInPlaceOrChangesNothing)
{
   TestDisk d(root.path(), 64 * kGiB);
   zu_drl_t *drl = d.drl();
   // The chunk array's address is kept to show that growth leaves the records in place.
   zu_drl_chunk_t *const chunks = drl->p_chunks;
   // Region 3 of chunk 0 sets bit 3 of the first byte, which is 0x08, checked after the growth
   // below. A range starting at kChunkDisk lies past the only chunk, so it gives 1.
   ASSERT_EQ(zu_set_dbdrl_incore_bits(drl, 3 * kRegion, kRegion), 0);
   EXPECT_EQ(zu_set_dbdrl_incore_bits(drl, kChunkDisk, kRegion), 1);

   const size_t blocks = d.heap_blocks();
   // Growing to three chunks needs two new bitmaps. The second allocation fails with 2, the first
   // is released, and the chunk count stays 1.
   vmiofHostFaultSet("VMIOF_HeapAllocateAligned", 1, 1, 2);
   EXPECT_EQ(zu_dbdrl_grow(d.heap, drl, 3 * kChunkDisk), 2);
   EXPECT_EQ(zu_drl_n_chunks(drl), 1u);
   EXPECT_EQ(d.heap_blocks(), blocks);

   // One byte past two whole chunks needs three chunks, which adds two bitmap blocks and leaves
   // the array where it was.
   EXPECT_EQ(zu_dbdrl_grow(d.heap, drl, 2 * kChunkDisk + 1), 0);
   EXPECT_EQ(zu_drl_n_chunks(drl), 3u);
   EXPECT_EQ(drl->p_chunks, chunks);
   EXPECT_EQ(d.heap_blocks(), blocks + 2);
   for (uint64_t k = 1; k < 3; k++) {
      EXPECT_EQ(drl->p_chunks[k].n_index, k);
      EXPECT_EQ(d.chunk_flags(k), ZU_DRL_CHUNK_IDLE);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(drl->p_chunks[k].bitmap), ZU_DRL_CHUNK_SIZE),
                std::string(ZU_DRL_CHUNK_SIZE, '\0'));
   }
   EXPECT_EQ(zu_set_dbdrl_incore_bits(drl, 2 * kChunkDisk + kRegion, kRegion), 0);
   EXPECT_EQ(drl->p_chunks[0].bitmap[0], 0x08);  // the bits of the old chunk stay

   // Covered already: nothing; past the records allocated: refused.
   EXPECT_EQ(zu_dbdrl_grow(d.heap, drl, kChunkDisk), 0);
   // ZU_DRL_CHUNK_ROOM whole chunks plus one byte needs one chunk more than the room; the log
   // gives 1025 against 1024, and the DRL keeps its 3 chunks.
   EXPECT_EQ(zu_dbdrl_grow(d.heap, drl, ZU_DRL_CHUNK_ROOM * kChunkDisk + 1), 1);
   EXPECT_TRUE(log.contains("the incore DRL cannot grow from 3 to 1025 chunks, it has room for 1024"));
   EXPECT_EQ(zu_drl_n_chunks(drl), 3u);
}

TEST_F(DrlCore, InCoreBitsReachTheSidecarOnlyWhenChunksAreWrittenWhole)
{
   TestDisk d(root.path(), 128 * kGiB);
   // Regions 3 and 4, then a range across the chunk boundary: the last region of chunk 0 and the
   // first of chunk 1. These change only memory, so there are no DEBUG-151 writes and the sidecar
   // map stays zero.
   ASSERT_EQ(zu_set_dbdrl_incore_bits(d.drl(), 3 * kRegion, 2 * kRegion), 0);
   ASSERT_EQ(zu_set_dbdrl_incore_bits(d.drl(), kChunkDisk - kRegion, 2 * kRegion), 0);
   EXPECT_EQ(count("DEBUG-151"), 0u);
   EXPECT_TRUE(set_bits(d.map(0, 0, 2 * ZU_DRL_CHUNK_SIZE)).empty());
   // A range past the last chunk sets nothing.
   EXPECT_EQ(zu_set_dbdrl_incore_bits(d.drl(), 2 * kChunkDisk - kRegion, 2 * kRegion), 1);
   EXPECT_TRUE(log.contains("ASSERT end chunk 2 is greater than nchunks 2"));
   EXPECT_EQ(zu_set_dbdrl_incore_bits(nullptr, 0, 1), 1);

   // The flag is set so the flush can be seen resetting it.
   d.drl()->drl_cleared = 1;
   ASSERT_EQ(zu_flush_drl_chunks(d.id), 0);
   EXPECT_EQ(d.drl()->drl_cleared, 0u);
   // Bit kChunkBits is bit 0 of chunk 1's map, so the two chunks written whole carry exactly these
   // four bits, in two DEBUG-151 writes.
   const std::vector<uint64_t> expect = {3, 4, filtertest::kChunkBits - 1, filtertest::kChunkBits};
   EXPECT_EQ(set_bits(d.map(0, 0, 2 * ZU_DRL_CHUNK_SIZE)), expect);
   EXPECT_EQ(count("DEBUG-151"), 2u);
   EXPECT_TRUE(log.contains("INFO svd_ndx 3: Resetting p_drl->drl_cleared = ZU_FALSE"));

   // With the write marker present, the flush fails with 1 and logs chunk 0.
   touch(ZU_HOOK_SIDECAR_WR_FAILURE);
   EXPECT_EQ(zu_flush_drl_chunks(d.id), 1);
   EXPECT_TRUE(log.contains("ERR svd_ndx 3: Writing of active DRL chunk 0 failed, error 1"));
}

} // namespace
