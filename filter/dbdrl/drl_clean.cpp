// The cleans after a persistence point: of a pair's passive map, and of the
// part of the sync map that the running synchronisation had covered.
#include <cstring>

#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/dbdrl/drl_bits.h"
#include "filter/dbdrl/drl_chunk_bufs.h"
#include "filter/dbdrl/drl_merge.h"
#include "filter/dbdrl/drl_sidecar_io.h"
#include "filter/dbdrl/drl_switch.h"
#include "filter/noop_mode.h"
#include "filter/sidecar_hdr.h"
#include "filter/sync/sync.h"

namespace {

using ull = unsigned long long;

// This is 2^30, the bytes in a GiB. It is used only to print byte counts in the log.
constexpr double kGiBd = 1073741824.0;

const char *pair_name(uint32_t pair)
{
   return pair == ZU_MAP_PAIR_SOURCE ? "source" : "target";
}

// Reads one chunk of map idx at byte offset off, serialised by that sidecar's disk mutex.
VMIOF_Status read_map(zu_drl_t *drl, uint32_t idx, uint64_t off, uint8_t *buf)
{
   return zu_dbdrl_disk_read(drl->drl_disk[idx], buf, off, drl->n_chunk_size, &drl->drl_disk_mutex[idx]);
}

VMIOF_Status write_map(zu_drl_t *drl, uint32_t idx, uint64_t off, const uint8_t *buf)
{
   return zu_dbdrl_disk_write(drl->drl_disk[idx], buf, off, drl->n_chunk_size, &drl->drl_disk_mutex[idx]);
}

// Source clean: every chunk of passive p ORed into target active t.
int hand_on_passive(zu_instance_id_t *p_id, zu_drl_t *drl, uint32_t p, uint32_t t, uint8_t *passive,
                    uint8_t *target)
{
   const int ndx = zu_svd_ndx(p_id);
   for (uint64_t k = 0; k < drl->n_chunks; k++) {
      // Map chunks lie back to back from n_map_off. Chunk k starts k * n_chunk_size bytes in, on
      // the same offset in every sidecar.
      const uint64_t o = drl->n_map_off + k * drl->n_chunk_size;
      VMIOF_Status st = read_map(drl, p, o, passive);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("svd_ndx %d: reading source passive map (sidecar#%d) at off %llu failed with err %d", ndx,
                    static_cast<int>(p), static_cast<ull>(o), st);
         return st;
      }
      st = read_map(drl, t, o, target);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("svd_ndx %d: reading target active map (sidecar#%d) at off %llu failed with err %d", ndx,
                    static_cast<int>(t), static_cast<ull>(o), st);
         return st;
      }
      // The merge works on 64-bit words, so n_chunk_size / 8 words cover the whole chunk.
      zu_merge_words(reinterpret_cast<uint64_t *>(target), reinterpret_cast<const uint64_t *>(passive),
                     drl->n_chunk_size / 8);
      st = write_map(drl, t, o, target);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("svd_ndx %d: writing target active map (sidecar#%d) at off %llu failed with err %d", ndx,
                    static_cast<int>(t), static_cast<ull>(o), st);
         return st;
      }
   }
   return 0;
}

double gib(uint64_t bytes)
{
   return static_cast<double>(bytes) / kGiBd;
}

} // namespace

// For the source pair, the passive map is first folded into the target's active map, then zeroed.
// For the target pair it is only zeroed. Returns 0 when the passive map is not dirty, 12 when
// buffers cannot be borrowed, and the VMIOF status on an I/O failure. After a failure the map
// stays dirty, so a later call redoes the whole clean.
int zu_map_clean(zu_instance_id_t *p_id, uint32_t pair)
{
   const int ndx = zu_svd_ndx(p_id);
   zu_drl_t *drl = zu_svd_drl(p_id->p_svd_ctxt);
   if (drl == nullptr) {
      ZU_LOG_ASSERT("drl is null");
      return 1;
   }
   const bool source = pair == ZU_MAP_PAIR_SOURCE;
   pthread_mutex_lock(&drl->drl_mutex);
   // The indices and state are taken together under drl_mutex, and the lock is then dropped for
   // the long disk I/O.
   const uint32_t p = zu_drl_passive_map(source ? drl->src_active_map_idx : drl->tgt_active_map_idx);
   // t is used only in the source case. The target pair never merges anywhere.
   const uint32_t t = drl->tgt_active_map_idx;
   const uint32_t state = drl->scar_state[p];
   pthread_mutex_unlock(&drl->drl_mutex);
   if (state != SCAR_DIRTY) {
      ZU_LOG_INFO("svd_ndx %d: %s passive map (sidecar#%d) is in %s state, not cleaning it", ndx, pair_name(pair),
                  static_cast<int>(p), zu_scar_state_to_str(state));
      return 0;
   }
   ZuChunkBufs bufs(p_id);
   // The source clean needs a passive and a target buffer. The target clean needs only the zero
   // buffer. ZuChunkBufs returns whatever was borrowed on every return below.
   if (bufs.borrow(source ? 2 : 1) != 0) {
      return 12;
   }
   // The same buffer serves first as the passive read buffer in hand_on_passive and only
   // afterwards as the zero chunk. The memset must therefore come after the merge.
   uint8_t *zero = bufs[0];
   if (source) {
      const int r = hand_on_passive(p_id, drl, p, t, zero, bufs[1]);
      if (r != 0) {
         return r;
      }
   }
   memset(zero, 0, static_cast<size_t>(drl->n_chunk_size));
   for (uint64_t k = 0; k < drl->n_chunks; k++) {
      const uint64_t o = drl->n_map_off + k * drl->n_chunk_size;
      const VMIOF_Status st = write_map(drl, p, o, zero);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("svd_ndx %d: writing zeroes to %s passive map (sidecar#%d) at off %llu failed with err %d", ndx,
                    pair_name(pair), static_cast<int>(p), static_cast<ull>(o), st);
         return st;
      }
   }
   pthread_mutex_lock(&drl->drl_mutex);
   // The map is marked clean only once every chunk has been zeroed on disk.
   drl->scar_state[p] = SCAR_CLEAN;
   pthread_mutex_unlock(&drl->drl_mutex);
   ZU_LOG_INFO("svd_ndx %d: cleaned the %s passive map (sidecar#%d)", ndx, pair_name(pair), static_cast<int>(p));
   return 0;
}

// Once a full sync map clean has set sync_map_cleaned, further calls do nothing.
int zu_dbdrl_clean_sync_map(zu_instance_id_t *p_id)
{
   if (p_id->p_svd_ctxt->sync_map_cleaned) {
      return 0;
   }
   return zu_dbdrl_clean_svd_syncmap(p_id);
}

// Clears the sync map bits for the bytes [last_clean_synced_bytes, synced_bytes_to_clean),
// carrying them into the target active map first. Example: 1 GiB cleaned last time and 3 GiB to
// clean gives zu_svd_update_sync_map(p_id, 1 GiB, 2 GiB, 1), and last_clean_synced_bytes becomes 3
// GiB.
int zu_dbdrl_clean_svd_syncmap(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   const uint64_t syncb = zu_synced_bytes(svd).load(std::memory_order_relaxed);
   const uint64_t c_syncb = svd->synced_bytes_to_clean;
   const uint64_t lc_syncb = svd->last_clean_synced_bytes;
   ZU_LOG_INFO("svd_ndx %d: synced_bytes = %llu (%.2lfGB), synced_bytes_to_clean = %llu (%.2lfGB), "
               "last_clean_synced_bytes = %llu (%.2lfGB)",
               ndx, static_cast<ull>(syncb), gib(syncb), static_cast<ull>(c_syncb), gib(c_syncb),
               static_cast<ull>(lc_syncb), gib(lc_syncb));
   // The live synced count must end on a region boundary, except when it has reached capacity and
   // the last region is partial. The mask test assumes a power-of-two ZU_DRL_BLOCK_SIZE.
   if ((syncb & (ZU_DRL_BLOCK_SIZE - 1)) != 0 && syncb != svd->capacity) {
      ZU_LOG_ASSERT("syncb %llu is not aligned with ZU_DRL_BLOCK_SIZE", static_cast<ull>(syncb));
      ZU_REQUEST_NOOP(p_id);
      return 1;
   }
   // Nothing has been synced since the last clean.
   if (c_syncb == lc_syncb) {
      ZU_LOG_INFO("svd_ndx %d: Not cleaning sync map since c_syncb - lc_syncb is 0", ndx);
      return 0;
   }
   ZU_LOG_INFO("svd_ndx %d: Cleaning sync map from offset %llu (%.2lfGB), size %llu (%.2lfGB), disk_size %llu "
               "(%.2lfGB)",
               ndx, static_cast<ull>(lc_syncb), gib(lc_syncb), static_cast<ull>(c_syncb - lc_syncb),
               gib(c_syncb - lc_syncb), static_cast<ull>(svd->capacity), gib(svd->capacity));
   const int r = zu_svd_update_sync_map(p_id, lc_syncb, c_syncb - lc_syncb, 1);
   if (r != 0) {
      ZU_LOG_INFO("svd_ndx %d: Cleaning sync map failed, error %d", ndx, r);
      ZU_REQUEST_NOOP(p_id);
      return r;
   }
   // Once the sync has covered the whole disk, the counters are reset to 0 and the flag stops
   // further cleans.
   if (c_syncb == svd->capacity) {
      ZU_LOG_INFO("svd_ndx %d: Sync map cleaned fully", ndx);
      zu_synced_bytes(svd).store(0, std::memory_order_relaxed);
      svd->sync_map_cleaned = 1;
      svd->last_clean_synced_bytes = 0;
   } else {
      svd->last_clean_synced_bytes = c_syncb;
   }
   return 0;
}

// Chunk by chunk, under each chunk's bitmap_mutex: read the sync map and the target active map,
// merge sync into target and write target, then clear (or set) the range's bits in sync and write
// it. This order means a bit leaves the sync map only after the target map holds it. The first
// failure returns its status, and chunks already done stay done.
int zu_svd_update_sync_map(zu_instance_id_t *p_id, uint64_t offset, uint64_t length, int clear)
{
   const int ndx = zu_svd_ndx(p_id);
   zu_drl_t *drl = zu_svd_drl(p_id->p_svd_ctxt);
   if (drl == nullptr) {
      ZU_LOG_ASSERT("drl is null");
      return 1;
   }
   ZuChunkBufs bufs(p_id);
   const int r = bufs.borrow(2);
   if (r != 0) {
      return r;
   }
   if (length == 0) {
      return 0;
   }
   uint8_t *sync = bufs[0];
   uint8_t *target = bufs[1];
   // Each chunk byte holds 8 region bits. For example, a 4096-byte chunk covers 32768 regions.
   const uint64_t bits = drl->n_chunk_size * 8;
   const uint64_t first = offset >> ZU_DRL_BLOCK_SHIFT;
   const uint64_t last = (offset + length - 1) >> ZU_DRL_BLOCK_SHIFT;
   const uint64_t s = first / bits;
   uint64_t e = last / bits;
   // An end past the map is clamped to the last chunk after the assert is logged. With no chunks
   // at all there is nothing to do.
   if (e >= drl->n_chunks) {
      ZU_LOG_ASSERT("end chunk (%llu) is greater than nchunks (%llu)", static_cast<ull>(e),
                    static_cast<ull>(drl->n_chunks));
      if (drl->n_chunks == 0) {
         return 0;
      }
      e = drl->n_chunks - 1;
   }
   // The target index is a snapshot. A switch during the loop does not redirect the merges.
   pthread_mutex_lock(&drl->drl_mutex);
   const uint32_t t = drl->tgt_active_map_idx;
   pthread_mutex_unlock(&drl->drl_mutex);
   for (uint64_t c = s; c <= e; c++) {
      zu_drl_chunk_t *chunk = &drl->p_chunks[c];
      const uint64_t o = drl->n_map_off + c * drl->n_chunk_size;
      pthread_mutex_lock(&chunk->bitmap_mutex);
      // Returning 0 here lets zu_dbdrl_clean_svd_syncmap go on as if the clean succeeded. Chunks
      // handled before the mark keep their changes.
      if (clear && zu_noop_sync_marked(p_id)) {
         // Every region stays marked for the sync after no-op mode: writes
         // pass untracked since the mark, and one may lie in the range the
         // sync had sent.  Read under the chunk's mutex, which the mark holds
         // as it writes the chunk.
         pthread_mutex_unlock(&chunk->bitmap_mutex);
         ZU_LOG_INFO("svd_ndx %d: Not cleaning sync map, the disk is marked for a full sync", ndx);
         return 0;
      }
      // Each step below runs only if every step before it succeeded, so the single unlock further
      // down covers every path.
      VMIOF_Status st = read_map(drl, ZU_SYNC_MAP, o, sync);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("svd_ndx %d: Failed to read DRL sync map from offset %llu, error %d", ndx, static_cast<ull>(o), st);
      }
      if (st == VMIOF_SUCCESS) {
         st = read_map(drl, t, o, target);
         if (st != VMIOF_SUCCESS) {
            ZU_LOG_ERR("svd_ndx %d: Failed to read target sidecar#%d from offset %llu, error %d", ndx,
                       static_cast<int>(t), static_cast<ull>(o), st);
         }
      }
      if (st == VMIOF_SUCCESS) {
         zu_merge_words(reinterpret_cast<uint64_t *>(target), reinterpret_cast<const uint64_t *>(sync),
                        drl->n_chunk_size / 8);
         st = write_map(drl, t, o, target);
         if (st != VMIOF_SUCCESS) {
            ZU_LOG_ERR("svd_ndx %d: Failed to write target sidecar#%d from offset %llu, error %d", ndx,
                       static_cast<int>(t), static_cast<ull>(o), st);
         }
      }
      if (st == VMIOF_SUCCESS) {
         // Only the first chunk starts mid-chunk and only the last ends mid-chunk. With 32768
         // bits, first = 40000 and last = 70000, chunk 1 gets bits 7232 to 32767 and chunk 2 gets
         // bits 0 to 4464. A clamped e makes its chunk run to bits - 1.
         const uint64_t from = c == first / bits ? first % bits : 0;
         const uint64_t to = c == last / bits ? last % bits : bits - 1;
         if (clear) {
            zu_drl_clear_bits(sync, from, to);
         } else {
            zu_drl_set_bits(sync, from, to);
         }
         // The sync chunk is rewritten only after the target already carries its bits.
         st = write_map(drl, ZU_SYNC_MAP, o, sync);
         if (st != VMIOF_SUCCESS) {
            ZU_LOG_ERR("svd_ndx %d: Failed to update DRL sync map at offset %llu, error %d", ndx, static_cast<ull>(o),
                       st);
         }
      }
      pthread_mutex_unlock(&chunk->bitmap_mutex);
      if (st != VMIOF_SUCCESS) {
         return st;
      }
   }
   return 0;
}
