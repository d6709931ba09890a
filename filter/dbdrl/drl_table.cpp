// The dirty-region table: one copy in every sidecar of a disk, one in memory.
#include "filter/dbdrl/drl_table.h"

#include <cctype>
#include <cstring>

#include "common/debug.h"
#include "filter/dbdrl/drl_sidecar_io.h"

namespace {

using ull = unsigned long long;

// Id of the debug switch that turns the table dump on.
constexpr int kDumpTableId = 201;

// Aligned to ZU_DRL_BUF_ALIGN because the buffer goes straight to sidecar I/O. It is not zeroed
// here, so callers memset or overwrite it. A failed allocation gives null.
ZU_DRL_TABLE *alloc_table(VMIOF_HeapHandle heap)
{
   return static_cast<ZU_DRL_TABLE *>(
      VMIOF_HeapAllocateAligned(heap, sizeof(ZU_DRL_TABLE), ZU_DRL_BUF_ALIGN));
}

// Whether the counts and offsets of a table read from a sidecar fit the
// sidecar's layout.
bool layout_ok(const ZU_DRL_TABLE *t)
{
   // Rejects a count above ZU_DRL_TABLE_MAX_ENTRIES before the loop indexes entries. Every map
   // offset must equal ZU_DRL_MAP_OFF, which is the value init stores as n_new_entry_off and
   // update_entry copies into map_off.
   if (t->n_table_entries > ZU_DRL_TABLE_MAX_ENTRIES || t->n_new_entry_off != ZU_DRL_MAP_OFF) {
      return false;
   }
   for (uint64_t i = 0; i < t->n_table_entries; i++) {
      if (t->entries[i].map_off != ZU_DRL_MAP_OFF) {
         return false;
      }
   }
   return true;
}

// The magic as text for the dump: its leading characters up to the first NUL,
// anything unprintable shown as '.'.
void magic_text(uint64_t magic, char out[9])
{
   // The 8 bytes are copied in memory order, so the text follows the host's byte order. out[8]
   // terminates the string even when no byte is NUL. The loop stops at the first NUL, and the
   // bytes after it are never printed.
   memcpy(out, &magic, 8);
   out[8] = '\0';
   for (int i = 0; i < 8 && out[i] != '\0'; i++) {
      if (!isprint(static_cast<unsigned char>(out[i]))) {
         out[i] = '.';
      }
   }
}

} // namespace

VMIOF_Status zu_dbdrl_init_drl_table(ZU_DRL_TABLE *table, VMIOF_SidecarHandle sidecar)
{
   ZU_LOG_INFO("Initializing DRL table on the DRL disk");
   // Zeroing leaves n_table_entries at 0, so a fresh table has no entry until
   // zu_dbdrl_table_update_entry adds one.
   memset(table, 0, sizeof *table);
   table->drl_magic = ZU_DRL_MAGIC;
   table->drl_version = ZU_DRL_VERSION;
   table->n_cg_entries = 1;
   table->n_new_entry_off = ZU_DRL_MAP_OFF;
   ZU_LOG_INFO("Writing to DRL offset %llu and size %llu", static_cast<ull>(ZU_DRL_TABLE_OFF),
               static_cast<ull>(ZU_DRL_TABLE_SIZE));
   // Written with the platform call directly: no sidecar mutex, hook or bitmap logging. The caller
   // gets the platform's status.
   return VMIOF_DiskSidecarWrite(sidecar, table, ZU_DRL_TABLE_SIZE, ZU_DRL_TABLE_OFF);
}

VMIOF_Status zu_dbdrl_read_drl_table(VMIOF_HeapHandle heap, VMIOF_SidecarHandle sidecar,
                                     ZU_DRL_TABLE **out)
{
   // Result codes: 1 for bad arguments, 2 when allocation fails, the platform status for a failed
   // read, 1 for a table that fails its checks. On every failure *out stays null and the buffer is
   // freed.
   if (out == nullptr || sidecar == nullptr) {
      ZU_LOG_ASSERT("pp_table %p p_drl_disk %p", static_cast<void *>(out), static_cast<void *>(sidecar));
      return 1;
   }
   *out = nullptr;
   ZU_DRL_TABLE *t = alloc_table(heap);
   if (t == nullptr) {
      ZU_LOG_ERR("Failed to allocate memory for DRL table");
      return 2;
   }
   memset(t, 0, sizeof *t);
   VMIOF_Status st = VMIOF_DiskSidecarRead(sidecar, t, ZU_DRL_TABLE_SIZE, ZU_DRL_TABLE_OFF);
   // The checks run only after a successful read; the count and version are checked before
   // layout_ok. For example, a table read with n_cg_entries 2 is logged, st becomes 1, and the
   // buffer is freed below.
   if (st == VMIOF_SUCCESS && (t->n_cg_entries != 1 || t->drl_version != ZU_DRL_VERSION)) {
      ZU_LOG_ERR("Read sidecar %p is not as expected, n_cg_entries = (%llu), drl_version = (%llu).",
                 static_cast<void *>(sidecar), static_cast<ull>(t->n_cg_entries),
                 static_cast<ull>(t->drl_version));
      st = 1;
   } else if (st == VMIOF_SUCCESS && !layout_ok(t)) {
      ZU_LOG_ERR("Read sidecar %p has a corrupt DRL table, n_table_entries = (%llu), "
                 "n_new_entry_off = (%llu).",
                 static_cast<void *>(sidecar), static_cast<ull>(t->n_table_entries),
                 static_cast<ull>(t->n_new_entry_off));
      st = 1;
   }
   // One exit serves both a failed read and a rejected table, so the heap buffer is never handed
   // out on failure.
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("Failed to read DRL table at offset = %llu, size = %llu from sidecar with  error (%d)",
                 static_cast<ull>(ZU_DRL_TABLE_OFF), static_cast<ull>(ZU_DRL_TABLE_SIZE), st);
      VMIOF_HeapFree(heap, t);
      return st;
   }
   *out = t;
   return VMIOF_SUCCESS;
}

zu_drl_table_entry_t *zu_dbdrl_table_find(ZU_DRL_TABLE *table, const zu_uuid_t *cg_id,
                                          const zu_uuid_t *svd_id)
{
   if (table == nullptr || cg_id == nullptr || svd_id == nullptr) {
      return nullptr;
   }
   // The count is capped at ZU_DRL_TABLE_MAX_ENTRIES, because a table built in memory never passes
   // layout_ok. For example, n_table_entries larger than the cap scans only the capped number. The
   // first match is returned, so a later duplicate is never found.
   const uint64_t n = table->n_table_entries < ZU_DRL_TABLE_MAX_ENTRIES ? table->n_table_entries
                                                                       : ZU_DRL_TABLE_MAX_ENTRIES;
   for (uint64_t i = 0; i < n; i++) {
      zu_drl_table_entry_t *e = &table->entries[i];
      if (zu_uuid_cmp(&e->cg_id, cg_id) == 0 && zu_uuid_cmp(&e->svd_id, svd_id) == 0) {
         return e;
      }
   }
   return nullptr;
}

zu_drl_table_entry_t *zu_dbdrl_table_get_entry(ZU_DRL_TABLE *table, ZU_SVD_CONTEXT *svd)
{
   // A disk without a CG context yields null, the same as no matching entry.
   if (svd == nullptr || svd->p_cg_ctxt == nullptr) {
      return nullptr;
   }
   return zu_dbdrl_table_find(table, &svd->p_cg_ctxt->cg_uuid, &svd->svd_id);
}

VMIOF_Status zu_dbdrl_table_update_entry(VMIOF_HeapHandle heap, ZU_DRL_TABLE *table,
                                         ZU_SVD_CONTEXT *svd)
{
   if (table == nullptr) {
      ZU_LOG_ASSERT("p_table is null");
      return 1;
   }
   if (svd == nullptr || svd->p_cg_ctxt == nullptr) {
      ZU_LOG_ASSERT("p_svd_ctxt %p has no CG context", static_cast<void *>(svd));
      return 1;
   }
   ZU_LOG_INFO("Updating entry in DRL table");
   // The entry is built in a heap temporary and then copied into slot 0. Slot 0 is always
   // overwritten and the count set to 1, so the table holds one entry afterwards. The change is in
   // memory only until zu_dbdrl_flush_drl_table writes it.
   auto *e = static_cast<zu_drl_table_entry_t *>(VMIOF_HeapAllocate(heap, sizeof(zu_drl_table_entry_t)));
   if (e == nullptr) {
      ZU_LOG_ERR("Failed to add entry in DRL table for disk due to memory allocation failure");
      return 2;
   }
   memset(e, 0, sizeof *e);
   e->cg_id = svd->p_cg_ctxt->cg_uuid;
   e->svd_id = svd->svd_id;
   e->map_off = table->n_new_entry_off;
   e->map_off_copy = table->n_new_entry_off;
   e->map_size = ZU_DRL_SIZE(svd->capacity);
   table->entries[0] = *e;
   table->n_table_entries = 1;
   VMIOF_HeapFree(heap, e);
   return VMIOF_SUCCESS;
}

VMIOF_Status zu_dbdrl_flush_drl_table(ZU_DRL_TABLE *table, VMIOF_SidecarHandle sidecar,
                                      VMIOF_HeapHandle heap, pthread_mutex_t *mutex)
{
   if (table == nullptr || sidecar == nullptr) {
      ZU_LOG_ASSERT("p_drl_table %p p_drl_disk %p", static_cast<void *>(table), static_cast<void *>(sidecar));
      return 1;
   }
   // Both dumps read the table back from the sidecar only when debug id 201 is on. They do not
   // affect st, which is the write's status alone.
   zu_read_print(sidecar, __func__, " BEFORE", heap, mutex);
   ZU_LOG_INFO("Writing to DRL offset %llu and size %llu", static_cast<ull>(ZU_DRL_TABLE_OFF),
               static_cast<ull>(ZU_DRL_TABLE_SIZE));
   const VMIOF_Status st = zu_disksidecar_write(sidecar, table, ZU_DRL_TABLE_SIZE, ZU_DRL_TABLE_OFF, mutex);
   zu_read_print(sidecar, __func__, " AFTER", heap, mutex);
   return st;
}

void zu_read_print(VMIOF_SidecarHandle sidecar, const char *caller, const char *tag,
                   VMIOF_HeapHandle heap, pthread_mutex_t *mutex)
{
   // With the switch off, it returns before any allocation or I/O, so normal flushes pay nothing.
   if (!zu_msg_on(kDumpTableId)) {
      return;
   }
   ZU_DRL_TABLE *t = alloc_table(heap);
   if (t == nullptr) {
      ZU_LOG_ERR("Failed to allocate memory for DRL table");
      return;
   }
   const VMIOF_Status st = zu_disksidecar_read(sidecar, t, ZU_DRL_TABLE_SIZE, ZU_DRL_TABLE_OFF, mutex);
   if (st == VMIOF_SUCCESS) {
      char magic[9];
      magic_text(t->drl_magic, magic);
      ZU_LOG_INFO("(%s:%s) Read success offset = %llu, size = %llu drl_magic = (%s), drl_version = (%llu), "
                  "n_cg_entries = (%llu) n_table_entries = (%llu), n_new_entry_off = (%llu)",
                  caller, tag, static_cast<ull>(ZU_DRL_TABLE_OFF), static_cast<ull>(ZU_DRL_TABLE_SIZE),
                  magic, static_cast<ull>(t->drl_version), static_cast<ull>(t->n_cg_entries),
                  static_cast<ull>(t->n_table_entries), static_cast<ull>(t->n_new_entry_off));
   } else {
      // A failed read is only logged at info level. The buffer is freed on both paths.
      ZU_LOG_INFO("(%s): Read from SideCar failed with error (%d)", tag, st);
   }
   VMIOF_HeapFree(heap, t);
}
