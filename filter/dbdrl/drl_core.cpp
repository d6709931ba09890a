// Creation, loading and destruction of the in-core DRL, and the two helpers
// that set in-core bits and write every chunk back.
#include <cstring>

#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/dbdrl/drl_bits.h"
#include "filter/dbdrl/drl_sidecar_io.h"
#include "filter/dbdrl/drl_table.h"

namespace {

using ull = unsigned long long;

// Frees the bitmaps and mutexes of the first n records, then the record array itself.
void free_chunks(VMIOF_HeapHandle heap, zu_drl_chunk_t *chunks, uint64_t n)
{
   for (uint64_t k = 0; k < n; k++) {
      VMIOF_HeapFree(heap, chunks[k].bitmap);
      pthread_mutex_destroy(&chunks[k].state_mutex);
      pthread_mutex_destroy(&chunks[k].bitmap_mutex);
   }
   VMIOF_HeapFree(heap, chunks);
}

// Ready the records [from, to) of the DRL's array: zeroed bitmaps, idle.
// False (logged) when a bitmap cannot be had; those given meanwhile are
// taken back, and the records stay unused.
bool add_chunks(VMIOF_HeapHandle heap, zu_drl_t *drl, uint64_t from, uint64_t to)
{
   // Each bitmap is one chunk of map bytes, n_chunk_size.
   const size_t size = static_cast<size_t>(drl->n_chunk_size);
   for (uint64_t k = from; k < to; k++) {
      auto *bitmap = static_cast<uint8_t *>(VMIOF_HeapAllocateAligned(heap, size, ZU_DRL_BUF_ALIGN));
      if (bitmap == nullptr) {
         ZU_LOG_ERR("Failed to allocate chunk");
         // Rolls back only the records readied in this call, [from, k). Records before from are
         // left untouched, which matters when growing.
         for (uint64_t j = from; j < k; j++) {
            zu_drl_chunk_t *c = &drl->p_chunks[j];
            VMIOF_HeapFree(heap, c->bitmap);
            pthread_mutex_destroy(&c->state_mutex);
            pthread_mutex_destroy(&c->bitmap_mutex);
            c->bitmap = nullptr;
         }
         return false;
      }
      memset(bitmap, 0, size);
      zu_drl_chunk_t *c = &drl->p_chunks[k];
      c->bitmap = bitmap;
      pthread_mutex_init(&c->state_mutex, nullptr);
      pthread_mutex_init(&c->bitmap_mutex, nullptr);
      ZU_LOG_INFO("Setting ZU_DRL_CHUNK_IDLE");
      // n_index is the record's position in the array.
      c->n_index = k;
      c->n_flags = ZU_DRL_CHUNK_IDLE;
      c->req_head = nullptr;
      c->req_tail = nullptr;
   }
   return true;
}

// Tears down the header's own mutexes and frees it. The chunk array must already be gone.
void free_header(VMIOF_HeapHandle heap, zu_drl_t *drl)
{
   pthread_mutex_destroy(&drl->drl_mutex);
   for (pthread_mutex_t &m : drl->drl_disk_mutex) {
      pthread_mutex_destroy(&m);
   }
   VMIOF_HeapFree(heap, drl);
}

} // namespace

// Returns 1 on invalid input, 2 on allocation failure, or 0 with *out set. *out is nulled only
// once the arguments have passed validation.
int zu_dbdrl_create(VMIOF_HeapHandle heap, zu_drl_t **out, uint64_t capacity, uint64_t chunk_size)
{
   // chunk_size << 19 (the disk bytes of a chunk) must not overflow, and a
   // bitmap must be addressable.
   if (out == nullptr || capacity == 0 || chunk_size == 0 || chunk_size % 8 != 0 ||
       static_cast<uint64_t>(static_cast<size_t>(chunk_size)) != chunk_size ||
       chunk_size > (UINT64_MAX >> 19)) {
      ZU_LOG_ASSERT("input validation failed");
      return 1;
   }
   *out = nullptr;
   // Each chunk covers chunk_size << 19 disk bytes, and the chunk count rounds up. Example: with a
   // 4096-byte chunk one chunk covers 2 GiB, so 10 GiB needs 5 chunks and 11 GiB needs 6.
   const uint64_t chunk_disk_bytes = chunk_size << 19;
   const uint64_t n_chunks = capacity / chunk_disk_bytes + (capacity % chunk_disk_bytes != 0 ? 1 : 0);
   ZU_LOG_INFO("n_chunks = %llu\n", static_cast<ull>(n_chunks));

   auto *drl = static_cast<zu_drl_t *>(VMIOF_HeapAllocateAligned(heap, sizeof(zu_drl_t), ZU_DRL_BUF_ALIGN));
   if (drl == nullptr) {
      ZU_LOG_ERR("Failed to initialize incore DRL due to memory allocation failure");
      return 2;
   }
   memset(drl, 0, sizeof *drl);
   pthread_mutex_init(&drl->drl_mutex, nullptr);
   for (pthread_mutex_t &m : drl->drl_disk_mutex) {
      pthread_mutex_init(&m, nullptr);
   }
   drl->drl_clear_in_progress = 0;
   // A fresh DRL starts on the A maps of both pairs, with those and the sync map dirty. The B maps
   // are of unknown state.
   drl->scar_state[ZU_SRC_MAP_A] = SCAR_DIRTY;
   drl->scar_state[ZU_SYNC_MAP] = SCAR_DIRTY;
   drl->scar_state[ZU_SRC_MAP_B] = SCAR_UNKNOWN;
   drl->scar_state[ZU_TGT_MAP_A] = SCAR_DIRTY;
   drl->scar_state[ZU_TGT_MAP_B] = SCAR_UNKNOWN;
   drl->src_active_map_idx = ZU_SRC_MAP_A;
   drl->tgt_active_map_idx = ZU_TGT_MAP_A;

   // The array gets at least ZU_DRL_CHUNK_ROOM records. zu_dbdrl_grow fills spare records in place
   // and never reallocates, so p_chunks stays put while the DRL lives.
   const uint64_t room = n_chunks > ZU_DRL_CHUNK_ROOM ? n_chunks : ZU_DRL_CHUNK_ROOM;
   zu_drl_chunk_t *chunks = nullptr;
   // Refuses a room count whose byte size would overflow size_t.
   if (room <= SIZE_MAX / sizeof(zu_drl_chunk_t)) {
      chunks = static_cast<zu_drl_chunk_t *>(VMIOF_HeapAllocateAligned(
         heap, static_cast<size_t>(room) * sizeof(zu_drl_chunk_t), ZU_DRL_BUF_ALIGN));
   }
   if (chunks == nullptr) {
      ZU_LOG_ERR("Failed to initialize incore DRL chunks due to memory allocation failure");
      free_header(heap, drl);
      return 2;
   }
   // Zeroing leaves spare records with null bitmaps until add_chunks readies them.
   memset(chunks, 0, static_cast<size_t>(room) * sizeof(zu_drl_chunk_t));
   drl->n_chunk_size = chunk_size;
   drl->p_chunks = chunks;
   drl->n_chunks_room = room;
   // add_chunks has already undone its own bitmaps on failure, so only the array and header are
   // freed here.
   if (!add_chunks(heap, drl, 0, n_chunks)) {
      VMIOF_HeapFree(heap, chunks);
      free_header(heap, drl);
      return 2;
   }
   // The count is set only after every record is ready.
   drl->n_chunks = n_chunks;
   *out = drl;
   return 0;
}

// Only ever grows. Returns 0 when the chunks needed already exist, 1 when they exceed
// n_chunks_room, and 2 on allocation failure.
int zu_dbdrl_grow(VMIOF_HeapHandle heap, zu_drl_t *drl, uint64_t capacity)
{
   if (drl == nullptr) {
      ZU_LOG_ASSERT("drl is null");
      return 1;
   }
   const uint64_t have = zu_drl_n_chunks(drl);
   const uint64_t chunk_disk_bytes = drl->n_chunk_size << 19;
   // This uses the same round-up as creation: the chunks needed for capacity at chunk_size << 19
   // bytes each.
   const uint64_t want = capacity / chunk_disk_bytes + (capacity % chunk_disk_bytes != 0 ? 1 : 0);
   if (want <= have) {
      return 0;
   }
   if (want > drl->n_chunks_room) {
      ZU_LOG_ERR("the incore DRL cannot grow from %llu to %llu chunks, it has room for %llu", static_cast<ull>(have),
                 static_cast<ull>(want), static_cast<ull>(drl->n_chunks_room));
      return 1;
   }
   if (!add_chunks(heap, drl, have, want)) {
      return 2;
   }
   ZU_LOG_INFO("incore DRL grown from %llu to %llu chunks", static_cast<ull>(have), static_cast<ull>(want));
   // The records are filled before the new count is stored with release order, so a reader that
   // loads the count with acquire order sees them ready.
   std::atomic_ref<uint64_t>(drl->n_chunks).store(want, std::memory_order_release);
   return 0;
}

// Frees only the first n_chunks records. Spare records beyond them never got bitmaps or mutexes.
void zu_dbdrl_destroy(VMIOF_HeapHandle heap, zu_drl_t *drl)
{
   if (drl == nullptr) {
      ZU_LOG_ASSERT("drl is already NULL !!!");
      return;
   }
   free_chunks(heap, drl->p_chunks, zu_drl_n_chunks(drl));
   free_header(heap, drl);
}

// Returns 1 on any null argument, 3 when the table has no entry for the ids, or the VMIOF status
// of the first failed read. Each chunk is read under its bitmap_mutex and the ZU_SRC_MAP_A disk
// mutex. n_map_off is set only once all chunks have loaded.
int zu_dbdrl_read_drl_from_disk(zu_drl_t *drl, VMIOF_SidecarHandle sidecar, ZU_DRL_TABLE *table,
                                const zu_uuid_t *cg_id, const zu_uuid_t *svd_id)
{
   if (drl == nullptr || sidecar == nullptr || table == nullptr || cg_id == nullptr || svd_id == nullptr) {
      ZU_LOG_ERR("p_drl %p p_drl_disk %p p_table %p p_cg_id %p p_svd_id %p", static_cast<void *>(drl),
                 static_cast<void *>(sidecar), static_cast<void *>(table),
                 static_cast<const void *>(cg_id), static_cast<const void *>(svd_id));
      return 1;
   }
   const zu_drl_table_entry_t *e = zu_dbdrl_table_find(table, cg_id, svd_id);
   if (e == nullptr) {
      return 3;
   }
   for (uint64_t k = 0; k < drl->n_chunks; k++) {
      zu_drl_chunk_t *c = &drl->p_chunks[k];
      pthread_mutex_lock(&c->bitmap_mutex);
      const VMIOF_Status st = zu_dbdrl_disk_read(sidecar, c->bitmap, e->map_off + k * drl->n_chunk_size,
                                                 drl->n_chunk_size, &drl->drl_disk_mutex[ZU_SRC_MAP_A]);
      pthread_mutex_unlock(&c->bitmap_mutex);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("Unable to read the active DRL chunk %llu", static_cast<ull>(k));
         return st;
      }
      ZU_LOG_DEBUG(188, "Read the active DRL chunk %llu", static_cast<ull>(k));
   }
   drl->n_map_off = e->map_off;
   return 0;
}

// The table entry is updated even when the SVD already has a DRL, which then returns 0. A new DRL
// is created, wired to every sidecar, loaded from the source A sidecar, and destroyed on any
// failure.
int zu_config_and_load_dbdrl(VMIOF_HeapHandle heap, ZU_SVD_CONTEXT *svd, ZU_DRL_TABLE *table,
                             VMIOF_SidecarHandle sidecars[ZU_N_SIDECARS])
{
   if (table == nullptr) {
      ZU_LOG_ASSERT("DRL tbl is null");
      return 1;
   }
   int r = zu_dbdrl_table_update_entry(heap, table, svd);
   if (r != 0) {
      ZU_LOG_ERR("Failed to update DRL entry in DRL table");
      return r;
   }
   if (zu_svd_drl(svd) != nullptr) {
      return 0;
   }
   zu_drl_t *drl = nullptr;
   r = zu_dbdrl_create(heap, &drl, svd->capacity, ZU_DRL_CHUNK_SIZE);
   if (r != 0) {
      ZU_LOG_ERR("zu_dbdrl_create failed with error %d", r);
      return r;
   }
   for (int i = 0; i < ZU_N_SIDECARS; i++) {
      drl->drl_disk[i] = sidecars[i];
   }
   drl->p_svd = svd;
   const zu_drl_table_entry_t *e = zu_dbdrl_table_get_entry(table, svd);
   if (e == nullptr) {
      ZU_LOG_ASSERT("p_entry is NULL");
      zu_dbdrl_destroy(heap, drl);
      return 1;
   }
   drl->n_map_off = e->map_off;
   r = zu_dbdrl_read_drl_from_disk(drl, sidecars[ZU_SRC_MAP_A], table, &svd->p_cg_ctxt->cg_uuid,
                                   &svd->svd_id);
   if (r != 0) {
      ZU_LOG_ERR("zu_dbdrl_read_drl_from_disk failed with error %d", r);
      zu_dbdrl_destroy(heap, drl);
      return r;
   }
   // Only now may the tap see it: a write marked in a DRL whose map is not yet
   // loaded would flush zero-based pages over bits on the sidecar.
   zu_svd_drl_publish(svd, drl);
   return 0;
}

// Sets the bit of every region that [offset, offset + length) touches, under each chunk's
// bitmap_mutex. Example: with 32768 bits per chunk, a range over regions 32767 and 32768 sets bit
// 32767 of chunk 0 and bit 0 of chunk 1.
int zu_set_dbdrl_incore_bits(zu_drl_t *drl, uint64_t offset, uint64_t length)
{
   if (drl == nullptr) {
      ZU_LOG_ASSERT("drl is null");
      return 1;
   }
   if (length == 0) {
      return 0;
   }
   const uint64_t bits = drl->n_chunk_size * 8;
   const uint64_t first = offset >> ZU_DRL_BLOCK_SHIFT;
   const uint64_t last = (offset + (length - 1)) >> ZU_DRL_BLOCK_SHIFT;
   const uint64_t end_chunk = last / bits;
   ZU_LOG_DEBUG(146, "n_end_chunk = %llu, p_drl->n_chunks = %llu", static_cast<ull>(end_chunk),
                static_cast<ull>(drl->n_chunks));
   // The bound check uses zu_drl_n_chunks, the same count reader zu_dbdrl_grow and
   // zu_dbdrl_destroy use, rather than the raw field.
   const uint64_t n_chunks = zu_drl_n_chunks(drl);
   // Writing the end as offset + (length - 1) lets a range end exactly at UINT64_MAX. A smaller
   // sum means the range wrapped.
   if (offset + (length - 1) < offset || end_chunk >= n_chunks) {
      ZU_LOG_ASSERT("end chunk %llu is greater than nchunks %llu", static_cast<ull>(end_chunk),
                    static_cast<ull>(n_chunks));
      return 1;
   }
   if (drl->p_chunks == nullptr) {
      ZU_LOG_ASSERT("chunk is null");
      return 1;
   }
   for (uint64_t c = first / bits; c <= end_chunk; c++) {
      zu_drl_chunk_t *chunk = &drl->p_chunks[c];
      const uint64_t from = c == first / bits ? first % bits : 0;
      const uint64_t to = c == end_chunk ? last % bits : bits - 1;
      ZU_LOG_DEBUG(147, "Setting chunk = %llu, chunk bit = %llu", static_cast<ull>(c), static_cast<ull>(from));
      pthread_mutex_lock(&chunk->bitmap_mutex);
      zu_drl_set_bits(chunk->bitmap, from, to);
      pthread_mutex_unlock(&chunk->bitmap_mutex);
   }
   return 0;
}

// Writes every in-core chunk to the source active map, each under its bitmap_mutex. The loop stops
// at the first failed write, but drl_cleared is reset either way, and the last status is returned.
int zu_flush_drl_chunks(zu_instance_id_t *p_id)
{
   zu_drl_t *drl = zu_svd_drl(p_id->p_svd_ctxt);
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_INFO("svd_ndx %d: called", ndx);
   if (drl == nullptr) {
      ZU_LOG_ASSERT("drl is null");
      return 1;
   }
   VMIOF_Status st = VMIOF_SUCCESS;
   for (uint64_t k = 0; k < drl->n_chunks; k++) {
      zu_drl_chunk_t *c = &drl->p_chunks[k];
      ZU_LOG_DEBUG(148, "svd_ndx %d: Cleaning chunk %llu", ndx, static_cast<ull>(k));
      pthread_mutex_lock(&c->bitmap_mutex);
      const uint32_t idx = drl->src_active_map_idx;
      st = zu_dbdrl_disk_write(drl->drl_disk[idx], c->bitmap, drl->n_map_off + k * drl->n_chunk_size,
                               drl->n_chunk_size, &drl->drl_disk_mutex[idx]);
      pthread_mutex_unlock(&c->bitmap_mutex);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("svd_ndx %d: Writing of active DRL chunk %llu failed, error %d", ndx,
                    static_cast<ull>(k), st);
         break;
      }
   }
   pthread_mutex_lock(&drl->drl_mutex);
   drl->drl_cleared = 0;
   ZU_LOG_INFO("svd_ndx %d: Resetting p_drl->drl_cleared = ZU_FALSE", ndx);
   pthread_mutex_unlock(&drl->drl_mutex);
   return st;
}
