// The dirty-region log as it lies in the sidecars: sizes, the table (written,
// read with its checks, the disk's entry), the sidecar wrappers and their
// fault markers, and the debug dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/dbdrl/drl_sidecar_io.h"
#include "filter/dbdrl/drl_table.h"
#include "filter/test_hooks.h"
#include "tests/filter/disk_fixture.h"

namespace {

using filtertest::DiskTest;
using filtertest::file_bytes;
using filtertest::kGiB;
using filtertest::kKiB;
using filtertest::kMiB;
using filtertest::put_file_bytes;
using filtertest::TestDisk;

struct SizeCase {
   uint64_t capacity;
   uint64_t drl_size;
   uint64_t chunks;
};

TEST(DrlSizes, MapAndSidecarSizesAndChunkCounts)
{
   // Each chunk covers 64 GiB and has a 128 KiB map, so ZU_DRL_SIZE grows by 1 MiB for every 8
   // chunks (512 GiB). For example, 512 GiB + 1 gives 9 chunks and 2 MiB, and 1024 GiB + 4096
   // gives 17 chunks and 3 MiB.
   const SizeCase cases[] = {
      {100 * kGiB, 1 * kMiB, 2},
      {64 * kGiB, 1 * kMiB, 1},
      {64 * kGiB + 1, 1 * kMiB, 2},
      {1, 1 * kMiB, 1},
      {512 * kGiB, 1 * kMiB, 8},
      {512 * kGiB + 1, 2 * kMiB, 9},
      {512 * kGiB + 512 * kKiB, 2 * kMiB, 9},
      {1024 * kGiB, 2 * kMiB, 16},
      {1024 * kGiB + 4096, 3 * kMiB, 17},
   };
   for (const SizeCase &c : cases) {
      EXPECT_EQ(ZU_DRL_SIZE(c.capacity), c.drl_size) << c.capacity;
      // The table at 8192 is 16384 bytes long, so it ends at 24576, where the map begins. Each
      // sidecar is therefore the map plus 24576 bytes.
      EXPECT_EQ(MY_SIDECAR_SIZE(c.capacity), c.drl_size + 24576) << c.capacity;
      EXPECT_EQ(SVD_NUM_CHUNKS(c.capacity), c.chunks) << c.capacity;
   }
   // 100 GiB: 1048576 + 24576 = 1073152.
   EXPECT_EQ(MY_SIDECAR_SIZE(100 * kGiB), 1073152u);
   // Every chunk's map lies inside the sidecar, just past multiples of
   // 512 GiB included.
   for (uint64_t tib = 0; tib <= 64; tib++) {
      for (uint64_t extra : {uint64_t{1}, uint64_t{4096}, 511 * kKiB, 512 * kKiB, 64 * kGiB}) {
         const uint64_t cap = tib * 512 * kGiB + extra;
         EXPECT_GE(MY_SIDECAR_SIZE(cap), ZU_DRL_MAP_OFF + SVD_NUM_CHUNKS(cap) * ZU_DRL_CHUNK_SIZE) << cap;
      }
   }
}

class DrlTable : public DiskTest {
protected:
   std::string table_bytes(const TestDisk &d, int key) const
   {
      // Reads the raw table region from the sidecar file with the given key, numbered from 1.
      return file_bytes(d.sidecar_path(key), ZU_DRL_TABLE_OFF, ZU_DRL_TABLE_SIZE);
   }
   // Change the table of sidecar 1 in place.
   template <typename F>
   void edit_table(const TestDisk &d, F edit) const
   {
      // Reads the table of sidecar 1, edits it as a struct, and writes the struct's bytes back in
      // place.
      std::string bytes = table_bytes(d, 1);
      ZU_DRL_TABLE t;
      memcpy(&t, bytes.data(), sizeof t);
      edit(t);
      put_file_bytes(d.sidecar_path(1), ZU_DRL_TABLE_OFF, std::string(reinterpret_cast<char *>(&t), sizeof t));
   }
   static std::string u64(uint64_t v)
   {
      // Uses the host's byte order, the same order the table's integers are compared in below.
      return std::string(reinterpret_cast<const char *>(&v), 8);
   }
};

TEST_F(DrlTable, InitialisedTableByteForByte)
{
   TestDisk d(root.path(), 4 * kGiB, false);
   // The expected table: the magic "DRL" padded to 8 bytes, 1 at offsets 8 and 16, 24576 at offset
   // 224 (the value the dump prints as n_new_entry_off), and zero everywhere else.
   std::string expect(ZU_DRL_TABLE_SIZE, '\0');
   expect.replace(0, 8, std::string("DRL\0\0\0\0\0", 8));
   expect.replace(8, 8, u64(1));
   expect.replace(16, 8, u64(1));
   expect.replace(224, 8, u64(24576));
   // Every one of the five sidecars gets the same table.
   for (int key = 1; key <= ZU_N_SIDECARS; key++) {
      EXPECT_EQ(table_bytes(d, key), expect) << "sidecar " << key;
   }
   EXPECT_TRUE(log.contains("INFO Initializing DRL table on the DRL disk"));
   EXPECT_TRUE(log.contains("INFO Writing to DRL offset 8192 and size 16384"));
}

struct Corruption {
   const char *what;
   void (*edit)(ZU_DRL_TABLE &);
   // The edit runs on the table of sidecar 1 before the read.
   const char *line;  // empty: accepted
};

TEST_F(DrlTable, ReadAcceptsOnlyATableThatFitsTheLayout)
{
   // A wrong magic and a single entry whose map sits at the map offset are both accepted. A
   // version other than 1, a CG entry count other than 1, a new-entry offset of 0, an entry whose
   // map lies on the table, and 289 entries are all refused.
   const Corruption cases[] = {
      {"as initialised", [](ZU_DRL_TABLE &) {}, ""},
      {"wrong magic", [](ZU_DRL_TABLE &t) { t.drl_magic = 0x1234; }, ""},
      {"one valid entry", [](ZU_DRL_TABLE &t) {
          t.n_table_entries = 1;
          t.entries[0].map_off = ZU_DRL_MAP_OFF;
       }, ""},
      {"version 2", [](ZU_DRL_TABLE &t) { t.drl_version = 2; },
       "is not as expected, n_cg_entries = (1), drl_version = (2)."},
      {"two CG entries", [](ZU_DRL_TABLE &t) { t.n_cg_entries = 2; },
       "is not as expected, n_cg_entries = (2), drl_version = (1)."},
      {"map offset on the header", [](ZU_DRL_TABLE &t) { t.n_new_entry_off = 0; },
       "has a corrupt DRL table, n_table_entries = (0), n_new_entry_off = (0)."},
      {"entry's map on the table", [](ZU_DRL_TABLE &t) {
          t.n_table_entries = 1;
          t.entries[0].map_off = ZU_DRL_TABLE_OFF;
       }, "has a corrupt DRL table, n_table_entries = (1), n_new_entry_off = (24576)."},
      {"more entries than fit", [](ZU_DRL_TABLE &t) { t.n_table_entries = 289; },
       "has a corrupt DRL table, n_table_entries = (289)"},
   };
   TestDisk d(root.path(), 4 * kGiB, false);
   const std::string pristine = table_bytes(d, 1);
   for (const Corruption &c : cases) {
      SCOPED_TRACE(c.what);
      // The pristine table is restored before each edit so that edits do not stack.
      put_file_bytes(d.sidecar_path(1), ZU_DRL_TABLE_OFF, pristine);
      edit_table(d, c.edit);
      log.clear();
      const size_t blocks = d.heap_blocks();
      // The output starts as a non-null dummy, so on refusal the read must be shown writing null.
      ZU_DRL_TABLE *t = reinterpret_cast<ZU_DRL_TABLE *>(1);
      const VMIOF_Status st = zu_dbdrl_read_drl_table(d.heap, d.id->sidecar_hdl[0], &t);
      if (c.line[0] == '\0') {
         EXPECT_EQ(st, VMIOF_SUCCESS);
         ASSERT_NE(t, nullptr);
         // An accepted table is returned as a heap copy matching sidecar 1 byte for byte, and the
         // caller frees it.
         EXPECT_EQ(memcmp(t, table_bytes(d, 1).data(), sizeof *t), 0);
         VMIOF_HeapFree(d.heap, t);
      } else {
         EXPECT_EQ(st, 1);
         EXPECT_EQ(t, nullptr);
         EXPECT_TRUE(log.contains(c.line));
         EXPECT_TRUE(log.contains("Failed to read DRL table at offset = 8192, size = 16384 from sidecar with  error (1)"));
      }
      // Neither outcome may leave a heap block behind.
      EXPECT_EQ(d.heap_blocks(), blocks);
   }
}

TEST_F(DrlTable, ReadFailuresLeaveNoBuffer)
{
   TestDisk d(root.path(), 4 * kGiB, false);
   const size_t blocks = d.heap_blocks();
   ZU_DRL_TABLE *t = nullptr;
   // A null sidecar handle gives 1 with an ASSERT.
   EXPECT_EQ(zu_dbdrl_read_drl_table(d.heap, nullptr, &t), 1);
   EXPECT_TRUE(log.contains("ASSERT pp_table "));
   // The host's read status 5 is returned unchanged, and a failed allocation returns 2; either way
   // the output is null and no block remains.
   vmiofHostFaultSet("VMIOF_DiskSidecarRead", 0, 1, 5);
   EXPECT_EQ(zu_dbdrl_read_drl_table(d.heap, d.id->sidecar_hdl[0], &t), 5);
   EXPECT_TRUE(log.contains("from sidecar with  error (5)"));
   vmiofHostFaultSet("VMIOF_HeapAllocateAligned", 0, 1, 2);
   EXPECT_EQ(zu_dbdrl_read_drl_table(d.heap, d.id->sidecar_hdl[0], &t), 2);
   EXPECT_TRUE(log.contains("ERR Failed to allocate memory for DRL table"));
   EXPECT_EQ(t, nullptr);
   EXPECT_EQ(d.heap_blocks(), blocks);
}

TEST_F(DrlTable, TheDisksEntryIsAlwaysEntryZero)
{
   TestDisk d(root.path(), 100 * kGiB, false);
   ZU_DRL_TABLE *t = nullptr;
   ASSERT_EQ(zu_dbdrl_read_drl_table(d.heap, d.id->sidecar_hdl[0], &t), VMIOF_SUCCESS);
   // A freshly initialised table has no entry for the disk.
   EXPECT_EQ(zu_dbdrl_table_get_entry(t, d.svd), nullptr);

   // For the 100 GiB disk, the new entry is entry 0 with the CG and disk identities, both map
   // offsets at ZU_DRL_MAP_OFF, and a 1 MiB map.
   ASSERT_EQ(zu_dbdrl_table_update_entry(d.heap, t, d.svd), VMIOF_SUCCESS);
   EXPECT_EQ(t->n_table_entries, 1u);
   zu_drl_table_entry_t *e = zu_dbdrl_table_get_entry(t, d.svd);
   ASSERT_EQ(e, &t->entries[0]);
   EXPECT_EQ(zu_uuid_cmp(&e->cg_id, &d.cg->cg_uuid), 0);
   EXPECT_EQ(zu_uuid_cmp(&e->svd_id, &d.svd->svd_id), 0);
   EXPECT_EQ(e->map_off, ZU_DRL_MAP_OFF);
   EXPECT_EQ(e->map_off_copy, ZU_DRL_MAP_OFF);
   EXPECT_EQ(e->map_size, 1 * kMiB);

   // Another disk identity overwrites entry 0; the old one is gone.
   const zu_uuid_t old_id = d.svd->svd_id;
   // A new disk identity at 600 GiB replaces entry 0 instead of adding one. 600 GiB needs 10
   // chunks, hence 2 MiB, and the old identity can no longer be found.
   zu_string_to_uuid("99999999-2222-4333-8444-555555555555", &d.svd->svd_id);
   d.svd->capacity = 600 * kGiB;
   ASSERT_EQ(zu_dbdrl_table_update_entry(d.heap, t, d.svd), VMIOF_SUCCESS);
   EXPECT_EQ(t->n_table_entries, 1u);
   EXPECT_EQ(zu_dbdrl_table_get_entry(t, d.svd), &t->entries[0]);
   EXPECT_EQ(t->entries[0].map_size, 2 * kMiB);
   EXPECT_EQ(zu_dbdrl_table_find(t, &d.cg->cg_uuid, &old_id), nullptr);

   // Written back to a sidecar, the table reads back as it is in memory.
   ASSERT_EQ(zu_dbdrl_flush_drl_table(t, d.id->sidecar_hdl[2], d.heap, nullptr), VMIOF_SUCCESS);
   EXPECT_EQ(table_bytes(d, 3), std::string(reinterpret_cast<char *>(t), sizeof *t));

   const size_t blocks = d.heap_blocks();
   // With the allocation failing, update returns 2, the table bytes are unchanged, and no block is
   // left.
   vmiofHostFaultSet("VMIOF_HeapAllocate", 0, 1, 2);
   const std::string before(reinterpret_cast<char *>(t), sizeof *t);
   EXPECT_EQ(zu_dbdrl_table_update_entry(d.heap, t, d.svd), 2);
   EXPECT_TRUE(log.contains("ERR Failed to add entry in DRL table for disk due to memory allocation failure"));
   EXPECT_EQ(std::string(reinterpret_cast<char *>(t), sizeof *t), before);
   EXPECT_EQ(d.heap_blocks(), blocks);
   // A null table gives 1 with an ASSERT.
   EXPECT_EQ(zu_dbdrl_table_update_entry(d.heap, nullptr, d.svd), 1);
   EXPECT_TRUE(log.contains("ASSERT p_table is null"));
   VMIOF_HeapFree(d.heap, t);
}

TEST_F(DrlTable, WriteMarkerFailsBitmapWritesOnlyAndReadMarkerBitmapReads)
{
   TestDisk d(root.path(), 4 * kGiB, false);
   const std::string path = d.sidecar_path(1);
   const std::string map_before = file_bytes(path, ZU_DRL_MAP_OFF, 4096);
   // The buffer is 4096-aligned and static, and the same page is reused for every transfer below.
   alignas(4096) static uint8_t page[4096];
   memset(page, 0xff, sizeof page);
   pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;

   touch(ZU_HOOK_SIDECAR_WR_FAILURE);
   // The write marker makes the bitmap write return 1: the map bytes are unchanged and no
   // DEBUG-151 is logged.
   EXPECT_EQ(zu_dbdrl_disk_write(d.id->sidecar_hdl[0], page, ZU_DRL_MAP_OFF, 4096, &mu), 1);
   EXPECT_TRUE(log.contains("INFO emulating sidecar write failure"));
   EXPECT_EQ(file_bytes(path, ZU_DRL_MAP_OFF, 4096), map_before);
   EXPECT_EQ(count("DEBUG-151"), 0u);
   // Header and table writes do not look at the marker.
   EXPECT_EQ(zu_disksidecar_write(d.id->sidecar_hdl[0], page, 4096, 0, &mu), VMIOF_SUCCESS);
   EXPECT_EQ(file_bytes(path, 0, 4096), std::string(4096, '\xff'));
   ZU_DRL_TABLE *t = nullptr;
   ASSERT_EQ(zu_dbdrl_read_drl_table(d.heap, d.id->sidecar_hdl[0], &t), VMIOF_SUCCESS);
   // The table read and flush also ignore the write marker.
   EXPECT_EQ(zu_dbdrl_flush_drl_table(t, d.id->sidecar_hdl[1], d.heap, &mu), VMIOF_SUCCESS);
   VMIOF_HeapFree(d.heap, t);

   touch(ZU_HOOK_SIDECAR_RD_FAILURE);
   memset(page, 0xab, sizeof page);
   // The read marker makes the bitmap read return 1 and leaves the buffer at 0xab, while the plain
   // read still fetches the zeroed map, even with a null mutex.
   EXPECT_EQ(zu_dbdrl_disk_read(d.id->sidecar_hdl[0], page, ZU_DRL_MAP_OFF, 4096, &mu), 1);
   EXPECT_TRUE(log.contains("INFO emulating sidecar read failure"));
   EXPECT_EQ(page[0], 0xab);
   EXPECT_EQ(zu_disksidecar_read(d.id->sidecar_hdl[0], page, 4096, ZU_DRL_MAP_OFF, nullptr), VMIOF_SUCCESS);
   EXPECT_EQ(page[0], 0);

   // Without the markers the bitmap wrappers move the bytes and log the transfer.
   remove(root.host_path(ZU_HOOK_SIDECAR_WR_FAILURE).c_str());
   remove(root.host_path(ZU_HOOK_SIDECAR_RD_FAILURE).c_str());
   memset(page, 0x3c, sizeof page);
   EXPECT_EQ(zu_dbdrl_disk_write(d.id->sidecar_hdl[0], page, ZU_DRL_MAP_OFF + 4096, 4096, &mu), VMIOF_SUCCESS);
   // The logged offset is 24576 + 4096 = 28672.
   EXPECT_TRUE(log.contains("DEBUG-151 Initiating DRL disk write at offset 28672 size 4096 sidecar"));
   EXPECT_TRUE(log.contains("DEBUG-152 DRL disk write to update DRL bits in sidecar succeeded"));
   memset(page, 0, sizeof page);
   EXPECT_EQ(zu_dbdrl_disk_read(d.id->sidecar_hdl[0], page, ZU_DRL_MAP_OFF + 4096, 4096, &mu), VMIOF_SUCCESS);
   EXPECT_EQ(page[4095], 0x3c);
   EXPECT_TRUE(log.contains("DEBUG-155 DRL disk read from sidecar succeeded"));
   // A host write failure of 28 is passed through and logged.
   vmiofHostFaultSet("VMIOF_DiskSidecarWrite", 0, 1, 28);
   EXPECT_EQ(zu_dbdrl_disk_write(d.id->sidecar_hdl[0], page, ZU_DRL_MAP_OFF, 4096, &mu), 28);
   EXPECT_TRUE(log.contains("ERR DRL disk write to update DRL bits in sidecar failed with error (28)"));
   pthread_mutex_destroy(&mu);
}

TEST_F(DrlTable, DumpReadsOnlyWithItsDebugIdOn)
{
   TestDisk d(root.path(), 4 * kGiB, false);
   // An armed read failure stays armed when nothing reads.
   vmiofHostFaultSet("VMIOF_DiskSidecarRead", 0, 1, 5);
   zu_read_print(d.id->sidecar_hdl[0], "caller", " BEFORE", d.heap, nullptr);
   EXPECT_EQ(vmiofHostFaultPending("VMIOF_DiskSidecarRead"), 1u);
   vmiofHostFaultClear();

   // Switches on message 201, so the dump reads the table and prints its header fields.
   zu_msg_set(201, true);
   zu_read_print(d.id->sidecar_hdl[0], "caller", " BEFORE", d.heap, nullptr);
   EXPECT_TRUE(log.contains("INFO (caller: BEFORE) Read success offset = 8192, size = 16384 drl_magic = (DRL), "
                            "drl_version = (1), n_cg_entries = (1) n_table_entries = (0), n_new_entry_off = (24576)"));
   // When the read fails, the log carries only the second tag and the host's status 5.
   vmiofHostFaultSet("VMIOF_DiskSidecarRead", 0, 1, 5);
   zu_read_print(d.id->sidecar_hdl[0], "caller", " AFTER", d.heap, nullptr);
   EXPECT_TRUE(log.contains("INFO ( AFTER): Read from SideCar failed with error (5)"));
}

} // namespace
