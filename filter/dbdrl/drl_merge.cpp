// The merges that build the sync map: the differential merge of every chunk
// and the full-sync merge of one chunk per step.
#include "filter/dbdrl/drl_merge.h"

#include <cstring>

#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/dbdrl/drl_bits.h"
#include "filter/dbdrl/drl_chunk_bufs.h"
#include "filter/dbdrl/drl_sidecar_io.h"
#include "filter/dbdrl/drl_switch.h"
#include "filter/flow/li_state.h"
#include "filter/noop_mode.h"
#include "filter/sidecar_hdr.h"

namespace {

using ull = unsigned long long;

constexpr double kGiBd = 1073741824.0;

// Indexes into the borrowed chunk buffers: the sync map being built, and two buffers that maps are
// read into before they are merged.
enum Buf { kSync = 0, kFirst = 1, kSecond = 2 };

// The chunk buffers and the extent scan of one merge, given back and ended on
// every way out.
class MergeTools {
public:
   explicit MergeTools(zu_instance_id_t *p_id) : p_id_(p_id), bufs_(p_id) {}
   ~MergeTools()
   {
      if (scan_ != nullptr) {
         VMIOF_DiskScanEnd(scan_);
      }
   }
   MergeTools(const MergeTools &) = delete;
   MergeTools &operator=(const MergeTools &) = delete;

   // Borrow count buffers and begin a scan; a failure is logged and asks for
   // no-op mode.
   int begin(int count)
   {
      const int ndx = zu_svd_ndx(p_id_);
      // When borrowing fails no scan is begun, so the destructor has nothing to end.
      const int r = bufs_.borrow(count);
      if (r != 0) {
         ZU_LOG_ERR("svd_ndx %d: zu_dbdrl_get_chunk_buf failed", ndx);
         ZU_REQUEST_NOOP(p_id_);
         return r;
      }
      const VMIOF_Status st = VMIOF_DiskScanBegin(p_id_->disk_handle, p_id_->heap, &scan_);
      if (st != VMIOF_SUCCESS) {
         // Reset so the destructor does not end a scan that never began.
         scan_ = nullptr;
         ZU_LOG_ERR("svd_ndx %d: Failed to begin scan", ndx);
         ZU_REQUEST_NOOP(p_id_);
         return st;
      }
      return 0;
   }

   uint8_t *buf(Buf b) const { return bufs_[b]; }
   VMIOF_DiskScanHandle scan() const { return scan_; }

private:
   zu_instance_id_t *p_id_;
   ZuChunkBufs bufs_;
   VMIOF_DiskScanHandle scan_ = nullptr;
};

// Reads one whole chunk of n_chunk_size bytes from sidecar idx at off, under that sidecar's disk
// mutex.
VMIOF_Status read_map(zu_drl_t *drl, uint32_t idx, uint64_t off, uint8_t *buf)
{
   return zu_dbdrl_disk_read(drl->drl_disk[idx], buf, off, drl->n_chunk_size, &drl->drl_disk_mutex[idx]);
}

// What a map is to the merge, for the write failure's line.
enum class Role { sync, src_active, src_passive, tgt_active, tgt_passive };

// Writes one whole chunk and returns the status. Only a failure is logged, and the role chooses
// the line so the log names which map was lost.
VMIOF_Status write_map(zu_drl_t *drl, uint32_t idx, uint64_t off, const uint8_t *buf, Role role, int ndx)
{
   const VMIOF_Status st =
      zu_dbdrl_disk_write(drl->drl_disk[idx], buf, off, drl->n_chunk_size, &drl->drl_disk_mutex[idx]);
   if (st == VMIOF_SUCCESS) {
      return st;
   }
   const auto o = static_cast<ull>(off);
   const int i = static_cast<int>(idx);
   switch (role) {
   case Role::sync:
      ZU_LOG_ERR("svd_ndx %d: Failed to update DRL sync map at offset %llu, error %d", ndx, o, st);
      break;
   case Role::src_active:
      ZU_LOG_ERR("svd_ndx %d: Failed to update DRL source active sidecar#%d at offset %llu, error %d", ndx, i, o, st);
      break;
   case Role::src_passive:
      ZU_LOG_ERR("svd_ndx %d: Failed to update DRL source passive siecar#%d at offset %llu, error %d", ndx, i, o, st);
      break;
   case Role::tgt_active:
      ZU_LOG_ERR("svd_ndx %d: Failed to update DRL target active sidecar#%d at offset %llu, error %d", ndx, i, o, st);
      break;
   case Role::tgt_passive:
      ZU_LOG_ERR("svd_ndx %d: Failed to update DRL target passive siecar#%d at offset %llu, error %d", ndx, i, o, st);
      break;
   }
   return st;
}

// ORs src into dst word by word, so a bit set in either map ends up set. It handles bytes / 8
// words, which covers all of a 0x20000-byte chunk.
void merge_map(uint8_t *dst, const uint8_t *src, uint64_t bytes)
{
   zu_merge_words(reinterpret_cast<uint64_t *>(dst), reinterpret_cast<const uint64_t *>(src), bytes / 8);
}


// The chunk bits that stand for regions of the disk.
uint64_t chunk_regions(uint64_t chunk_bytes, uint64_t k, uint64_t capacity)
{
   // With a 0x20000-byte chunk (1048576 bits) and a 100 GiB disk (1638400 regions): chunk 0 gives
   // 1048576, chunk 1 gives 589824, and chunk 2 gives 0 because it begins past the last region.
   const uint64_t bits = chunk_bytes * 8;
   const uint64_t regions = ZU_DRL_REGIONS(capacity);
   if (k * bits >= regions) {
      return 0;
   }
   return regions - k * bits < bits ? regions - k * bits : bits;
}

// Where a disk's sync map lies: through the in-core log once it is loaded,
// else straight on its sidecar at the one map offset every table holds (a
// disk that went to no-op mode before it was opened for business has no
// in-core log).  False when the disk has no sync map.
struct SyncMapPlace {
   zu_drl_t *drl;                // null when the log is not loaded
   VMIOF_SidecarHandle sidecar;
   pthread_mutex_t *disk_mutex;  // the log's mutex of that sidecar, or null
   uint64_t map_off;
   uint64_t n_chunks;
   uint64_t chunk_size;
};

// Fills *out and returns true only when the disk has a sync map sidecar handle. It returns false
// when there is no svd context, when the log is not loaded and fewer than two sidecars are open,
// or when the handle found is null.
bool find_sync_map(zu_instance_id_t *p_id, SyncMapPlace *out)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   if (svd == nullptr) {
      return false;
   }
   zu_drl_t *drl = zu_svd_drl(svd);
   // With a loaded log, the chunk count, chunk size and map offset are those of the in-core log,
   // and the sidecar's disk mutex is used.
   if (drl != nullptr) {
      *out = {drl, drl->drl_disk[ZU_SYNC_MAP], &drl->drl_disk_mutex[ZU_SYNC_MAP], drl->n_map_off,
              zu_drl_n_chunks(drl), drl->n_chunk_size};
   } else if (p_id->n_scars > static_cast<int32_t>(ZU_SYNC_MAP)) {
      // A grow may store a new capacity meanwhile; it marks again after.
      const uint64_t capacity = std::atomic_ref<uint64_t>(svd->capacity).load(std::memory_order_relaxed);
      *out = {nullptr, p_id->sidecar_hdl[ZU_SYNC_MAP], nullptr, ZU_DRL_MAP_OFF, SVD_NUM_CHUNKS(capacity),
              ZU_DRL_CHUNK_SIZE};
   } else {
      return false;
   }
   // A loaded log or an open sidecar count can still yield a null handle; that is reported as
   // having no sync map.
   return out->sidecar != nullptr;
}

// Each chunk of the sync map as fill(buf, k) makes it, written under the
// chunk's bitmap_mutex when the log is loaded (the merges and the clean
// read, change and write a chunk under it).  0 or the first failure.
template <typename Fill>
int write_sync_map(zu_instance_id_t *p_id, const SyncMapPlace &place, uint8_t *buf, Fill fill)
{
   // Fills and writes one chunk at a time through the same buffer. It stops at the first failing
   // write, leaving the chunks before it already written.
   for (uint64_t k = 0; k < place.n_chunks; k++) {
      // The bitmap mutex is taken only when the log is loaded, because only then do chunks and
      // their mutexes exist.
      pthread_mutex_t *bitmap_mutex = place.drl != nullptr ? &place.drl->p_chunks[k].bitmap_mutex : nullptr;
      if (bitmap_mutex != nullptr) {
         pthread_mutex_lock(bitmap_mutex);
      }
      fill(buf, k);
      const uint64_t off = place.map_off + k * place.chunk_size;
      const VMIOF_Status st = zu_dbdrl_disk_write(place.sidecar, buf, off, place.chunk_size, place.disk_mutex);
      if (bitmap_mutex != nullptr) {
         pthread_mutex_unlock(bitmap_mutex);
      }
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("svd_ndx %d: Failed to update DRL sync map at offset %llu, error %d", zu_svd_ndx(p_id),
                    static_cast<ull>(off), st);
         return st;
      }
   }
   return 0;
}

// The maps one differential merge takes in.
struct Plan {
   uint32_t a;         // source active
   uint32_t p;         // source passive
   bool p_merged;      // p is not SCAR_CLEAN
   bool targets;       // reason 3: the target maps too
   uint32_t t;         // target active
   uint32_t tp;        // target passive
   bool tp_merged;     // tp is not SCAR_CLEAN
};

// One chunk of the differential merge; *n gets its marked regions.
int merge_chunk(zu_instance_id_t *p_id, zu_drl_t *drl, uint64_t k, const Plan &plan, MergeTools &tools,
                uint64_t *n)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   const auto kk = static_cast<long long>(k);
   zu_drl_chunk_t *chunk = &drl->p_chunks[k];
   const uint64_t o = drl->n_map_off + k * drl->n_chunk_size;
   uint8_t *sync = tools.buf(kSync);
   uint8_t *first = tools.buf(kFirst);
   uint8_t *second = tools.buf(kSecond);

   // The locks are taken drl_mutex first, then bitmap_mutex, the same order the flush job uses.
   // Holding bitmap_mutex keeps a flush from setting bits in this chunk until its maps are cleared
   // below.
   pthread_mutex_lock(&drl->drl_mutex);
   pthread_mutex_lock(&chunk->bitmap_mutex);
   ZU_LOG_DEBUG(191, "svd_ndx %d: Reading DRL sync map for chunk %lld from disk", ndx, kk);
   VMIOF_Status st = read_map(drl, ZU_SYNC_MAP, o, sync);
   // A passive map in SCAR_CLEAN holds no bits, so it is neither read nor merged.
   if (st == VMIOF_SUCCESS && plan.p_merged) {
      st = read_map(drl, plan.p, o, second);
   }
   if (st == VMIOF_SUCCESS) {
      ZU_LOG_DEBUG(191, "svd_ndx %d: Merging DRL src active map for chunk %lld into sync map", ndx, kk);
      // The source active map is taken from the in-memory chunk bitmap, which holds every bit set
      // so far, including bits whose page write is still pending.
      merge_map(sync, chunk->bitmap, drl->n_chunk_size);
      if (plan.p_merged) {
         ZU_LOG_INFO("svd_ndx %d: Merging DRL src passive map for chunk %lld into sync map", ndx, kk);
         merge_map(sync, second, drl->n_chunk_size);
      }
   }
   // Only for the reprovision merge: the first buffer takes the target active map, and the second
   // buffer, whose source passive bits are already merged, is reused for the target passive map.
   if (st == VMIOF_SUCCESS && plan.targets) {
      st = read_map(drl, plan.t, o, first);
      if (st == VMIOF_SUCCESS && plan.tp_merged) {
         st = read_map(drl, plan.tp, o, second);
      }
      if (st == VMIOF_SUCCESS) {
         ZU_LOG_DEBUG(191, "svd_ndx %d: Merging DRL target active map for chunk %lld into sync map", ndx, kk);
         merge_map(sync, first, drl->n_chunk_size);
         if (plan.tp_merged) {
            ZU_LOG_INFO("svd_ndx %d: Merging DRL target passive map for chunk %lld into sync map", ndx, kk);
            merge_map(sync, second, drl->n_chunk_size);
         }
      }
   }
   // drl_mutex is released before the writes, but bitmap_mutex stays held until the maps are
   // cleared. A bit set in between would otherwise be wiped from the active map without reaching
   // the sync map.
   pthread_mutex_unlock(&drl->drl_mutex);
   if (st != VMIOF_SUCCESS) {
      pthread_mutex_unlock(&chunk->bitmap_mutex);
      return st;
   }
   *n = zu_drl_chunk_marked(sync, drl->n_chunk_size, k, svd->capacity, ndx);
   ZU_LOG_INFO("svd_ndx %d: Writing DRL sync map for chunk %lld onto disk after merging, chunk dirty bits count %llu",
               ndx, kk, static_cast<ull>(*n));
   // The sync map is written before any map is cleared. If that write fails, the bits stay in the
   // source and target maps; if a later clearing write fails, the bits are in both places and are
   // not lost.
   st = write_map(drl, ZU_SYNC_MAP, o, sync, Role::sync, ndx);
   if (st == VMIOF_SUCCESS) {
      // The zeroed bitmap also serves as the write buffer for every map cleared below.
      memset(chunk->bitmap, 0, static_cast<size_t>(drl->n_chunk_size));
      ZU_LOG_DEBUG(191, "svd_ndx %d: Writing DRL active map for chunk %lld onto disk after cleaning", ndx, kk);
      st = write_map(drl, plan.a, o, chunk->bitmap, Role::src_active, ndx);
   }
   if (st == VMIOF_SUCCESS && plan.p_merged) {
      st = write_map(drl, plan.p, o, chunk->bitmap, Role::src_passive, ndx);
   }
   if (st == VMIOF_SUCCESS && plan.targets) {
      ZU_LOG_DEBUG(191, "svd_ndx %d: Writing DRL active map for chunk %lld onto disk after cleaning", ndx, kk);
      st = write_map(drl, plan.t, o, chunk->bitmap, Role::tgt_active, ndx);
      if (st == VMIOF_SUCCESS && plan.tp_merged) {
         st = write_map(drl, plan.tp, o, chunk->bitmap, Role::tgt_passive, ndx);
      }
   }
   pthread_mutex_unlock(&chunk->bitmap_mutex);
   return st;
}

void log_completed(zu_instance_id_t *p_id, uint64_t total)
{
   const uint64_t capacity = p_id->p_svd_ctxt->capacity;
   const uint64_t bytes = total * ZU_DRL_BLOCK_SIZE;
   ZU_LOG_INFO("svd_ndx %d: merge_map completed, disk size %llu (%.2lfGB), total dirty bits count %llu, total bytes "
               "to sync %llu (%.2lfGB)",
               zu_svd_ndx(p_id), static_cast<ull>(capacity), static_cast<double>(capacity) / kGiBd,
               static_cast<ull>(total), static_cast<ull>(bytes), static_cast<double>(bytes) / kGiBd);
}

// All three byte counters take the same value, marked regions times 64 KiB; for example, 10
// regions gives 655360 bytes.
void set_totals(ZU_SVD_CONTEXT *svd, uint64_t total)
{
   const uint64_t bytes = total * ZU_DRL_BLOCK_SIZE;
   svd->svd_total_sync_bytes = bytes;
   svd->svd_pending_sync_bytes = bytes;
   svd->svd_last_pending_sync_bytes = bytes;
}

int8_t disk_type_of(zu_instance_id_t *p_id)
{
   return static_cast<int8_t>(zu_sidecar_hdr_disk_type(p_id));
}

void set_disk_type(zu_instance_id_t *p_id, int8_t type)
{
   // Taken under the header lock; only the in-memory header changes here.
   const ZuSidecarHdrLock lock(p_id);
   if (p_id->sidecar_hdr != nullptr) {
      p_id->sidecar_hdr->disk_type = type;  // reaches the sidecar with the next header write
   }
}

// Disk type codes compared with what zu_sidecar_hdr_disk_type returns; any other value means the
// type is not yet known.
constexpr int8_t kThin = 1;
constexpr int8_t kThickLazy = 2;
constexpr int8_t kThickEager = 3;

// Chunk 0 of a full sync settles whether the disk is wholly provisioned.
void settle_disk_type(zu_instance_id_t *p_id, VMIOF_DiskScanHandle scan)
{
   // whole_disk_provisioned is cleared first, so only the thick eager case or a positive scan sets
   // it. A known type skips the scan. An unknown type is scanned once and its result is stored in
   // the header, so a later chunk 0 finds a known type.
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   svd->whole_disk_provisioned = 0;
   switch (disk_type_of(p_id)) {
   case kThickEager:
      svd->whole_disk_provisioned = 1;
      ZU_LOG_INFO("svd_ndx %d: whole disk is provisioned. Skipping disk scan as this is thick disk eager zero", ndx);
      break;
   case kThin:
      ZU_LOG_INFO("svd_ndx %d: whole disk is not provisioned. Skipping disk scan as this is thin disk.", ndx);
      break;
   case kThickLazy:
      ZU_LOG_INFO("svd_ndx %d: whole disk is not provisioned. Skipping disk scan as this is thick disk lazy zero.",
                  ndx);
      break;
   default:
      if (zu_is_whole_disk_provisioned(scan, p_id)) {
         svd->whole_disk_provisioned = 1;
         set_disk_type(p_id, kThickEager);
      } else {
         set_disk_type(p_id, kThin);
      }
      break;
   }
}

} // namespace

// ORs `count` 64-bit words of source into destination, in place.
void zu_merge_words(uint64_t *destination, const uint64_t *source, uint64_t count)
{
   for (uint64_t i = 0; i < count; i++) {
      destination[i] |= source[i];
   }
}

// Counts set bits among the chunk's first nbits region bits and skips zero words. A last partial
// word is masked: with nbits = 100, word 1 keeps only its low 36 bits (~0 >> 28). When nbits is 0
// the loop does not run and the result is 0.
uint64_t zu_drl_chunk_marked(const uint8_t *buf, uint64_t chunk_bytes, uint64_t k, uint64_t capacity, int svd_ndx)
{
   const uint64_t nbits = chunk_regions(chunk_bytes, k, capacity);
   uint64_t n = 0;
   for (uint64_t w = 0; w * 64 < nbits; w++) {
      uint64_t v = zu_drl_word(buf, w);
      if (v == 0) {
         continue;
      }
      ZU_LOG_DEBUG(190, "svd_ndx %d: n_chunk %lld block %lld, sync %llx", svd_ndx, static_cast<long long>(k),
                   static_cast<long long>(w), static_cast<ull>(v));
      if (nbits - w * 64 < 64) {
         v &= ~0ull >> (64 - (nbits - w * 64));
      }
      n += static_cast<uint64_t>(__builtin_popcountll(v));
   }
   return n;
}

// Merges every chunk of the source maps (and, for a reprovision, the target maps) into the sync
// map, then clears them. It returns 0 after asking for no-op mode when sync_type is none, and 0
// for a full sync of a wholly provisioned disk. It returns 1 when no log is loaded, otherwise the
// status of the first failure. A failure leaves the earlier chunks merged and cleared.
int zu_dbdrl_merge_maps(zu_instance_id_t *p_id, uint32_t reason)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_INFO("svd_ndx %d: Called. reason %d", ndx, static_cast<int>(reason));
   zu_drl_t *drl = zu_svd_drl(svd);
   if (svd->sync_type == SYNCTYPE_NONE) {
      ZU_LOG_ASSERT("sync_type was already none !!!");
      ZU_REQUEST_NOOP(p_id);
      return 0;
   }
   const bool full = svd->sync_type == SYNCTYPE_FULL;
   if (full) {
      ZU_LOG_INFO("svd_ndx %d: Called with FULL SYNC", ndx);
      // The full-sync steps put the extents into the sync map chunk by chunk
      // while the LI was paused and tracking: what was written meanwhile to a
      // chunk already merged lies in the source maps.  A wholly provisioned
      // disk is read whole anyway.
      if (svd->whole_disk_provisioned) {
         return 0;
      }
   }
   if (drl == nullptr) {
      ZU_LOG_ASSERT("drl is null");
      ZU_REQUEST_NOOP(p_id);
      return 1;
   }
   MergeTools tools(p_id);
   int r = tools.begin(3);
   if (r != 0) {
      return r;
   }
   // The map indexes and passive states are taken once under drl_mutex, and every chunk is merged
   // with this same plan.
   pthread_mutex_lock(&drl->drl_mutex);
   Plan plan;
   plan.a = drl->src_active_map_idx;
   plan.p = zu_drl_passive_map(plan.a);
   plan.p_merged = drl->scar_state[plan.p] != SCAR_CLEAN;
   // The target maps are merged only by a differential merge called for a reprovision; a full sync
   // never merges them.
   plan.targets = !full && reason == ZU_MERGE_REASON_REPROVISIONED;
   plan.t = drl->tgt_active_map_idx;
   plan.tp = zu_drl_passive_map(plan.t);
   plan.tp_merged = drl->scar_state[plan.tp] != SCAR_CLEAN;
   pthread_mutex_unlock(&drl->drl_mutex);

   uint64_t total = 0;
   for (uint64_t k = 0; k < drl->n_chunks; k++) {
      uint64_t n = 0;
      r = merge_chunk(p_id, drl, k, plan, tools, &n);
      if (r != 0) {
         return r;
      }
      total += n;
   }
   set_totals(svd, total);
   pthread_mutex_lock(&drl->drl_mutex);
   // The passive maps are marked clean only after every chunk of them was written as zeros.
   drl->scar_state[plan.p] = SCAR_CLEAN;
   if (plan.targets) {
      drl->scar_state[plan.tp] = SCAR_CLEAN;
   }
   pthread_mutex_unlock(&drl->drl_mutex);
   log_completed(p_id, total);
   return 0;
}

// Handles one chunk per call, rec->n_chunk. On success it advances the chunk index and both
// offsets by n_chunk_size, so the next call takes the next chunk. It returns 1 once no chunk is
// left or when no log is loaded.
int zu_dbdrl_merge_maps_full_sync(struct zu_full_sync_data *rec)
{
   zu_instance_id_t *p_id = rec->p_id;
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   zu_drl_t *drl = zu_svd_drl(svd);
   if (rec->sync_type == SYNCTYPE_NONE) {
      ZU_LOG_ASSERT("sync_type was already none !!!");
      ZU_REQUEST_NOOP(p_id);
      return 0;
   }
   if (rec->sync_type == SYNCTYPE_DRL) {
      ZU_LOG_ASSERT("sync_type cannot be DRL SYNC in this function !!!");
      ZU_REQUEST_NOOP(p_id);
      return 0;
   }
   if (drl == nullptr || rec->n_chunk >= drl->n_chunks) {
      ZU_LOG_ASSERT("no chunk %llu to merge", static_cast<ull>(rec->n_chunk));
      return 1;
   }
   MergeTools tools(p_id);
   int r = tools.begin(3);
   if (r != 0) {
      return r;
   }
   const uint64_t k = rec->n_chunk;
   const auto kk = static_cast<long long>(k);
   // The disk type is settled only on chunk 0; later chunks read what chunk 0 stored.
   if (k == 0) {
      settle_disk_type(p_id, tools.scan());
   }
   // Read before the log's mutexes: the header's mutex is not taken inside them.
   const bool thick_eager = disk_type_of(p_id) == kThickEager;
   pthread_mutex_lock(&drl->drl_mutex);
   const uint32_t a = drl->src_active_map_idx;
   const uint32_t p = zu_drl_passive_map(a);
   const bool p_merged = drl->scar_state[p] != SCAR_CLEAN;
   zu_drl_chunk_t *chunk = &drl->p_chunks[k];
   pthread_mutex_lock(&chunk->bitmap_mutex);
   uint8_t *sync = tools.buf(kSync);
   uint8_t *second = tools.buf(kSecond);
   uint64_t n;
   VMIOF_Status st = VMIOF_SUCCESS;
   // All ones, including bits past the disk's end; n counts only the chunk's regions.
   if (thick_eager) {
      // The ones cover whatever the source maps hold.
      memset(sync, 0xff, static_cast<size_t>(drl->n_chunk_size));
      n = chunk_regions(drl->n_chunk_size, k, svd->capacity);
   } else if (zu_noop_sync_marked(p_id)) {
      // The disk's writes pass untracked now: a hole written after this step
      // must still be sent, so every region stays marked.
      memset(sync, 0, static_cast<size_t>(drl->n_chunk_size));
      n = chunk_regions(drl->n_chunk_size, k, svd->capacity);
      if (n != 0) {
         zu_drl_set_bits(sync, 0, n - 1);
      }
   } else {
      memset(sync, 0, static_cast<size_t>(drl->n_chunk_size));
      // The sync map starts from the allocated extents that the scan finds, then takes in the
      // source active and passive bits.
      zu_fill_allocated_extents_map(tools.scan(), sync, drl->n_chunk_size, k, p_id);
      for (uint64_t w = 0; w < drl->n_chunk_size / 8; w++) {
         const uint64_t v = zu_drl_word(sync, w);
         if (v != 0) {
            ZU_LOG_DEBUG(190, "svd_ndx %d: DRL map of allocated extents n_chunk %lld, block %lld, sync %llx", ndx, kk,
                         static_cast<long long>(w), static_cast<ull>(v));
         }
      }
      if (p_merged) {
         // The passive map is read at the active map's offset, since every sidecar holds its map
         // at the same place.
         st = read_map(drl, p, rec->n_active_drl_offset, second);
      }
      if (st == VMIOF_SUCCESS) {
         ZU_LOG_DEBUG(191, "svd_ndx %d: Merging DRL src active map for chunk %lld into sync map", ndx, kk);
         merge_map(sync, chunk->bitmap, drl->n_chunk_size);
         if (p_merged) {
            ZU_LOG_INFO("svd_ndx %d: Merging DRL src passive map for chunk %lld into sync map", ndx, kk);
            merge_map(sync, second, drl->n_chunk_size);
         }
      }
      n = zu_drl_chunk_marked(sync, drl->n_chunk_size, k, svd->capacity, ndx);
   }
   // drl_mutex is released here, while bitmap_mutex stays held until the cleared maps are written.
   pthread_mutex_unlock(&drl->drl_mutex);
   if (st == VMIOF_SUCCESS) {
      ZU_LOG_INFO("svd_ndx %d: Writing DRL sync map for chunk %lld onto disk after merging, chunk dirty bits count "
                  "%llu",
                  ndx, kk, static_cast<ull>(n));
      // The sync map is written at rec->n_offset, which advances apart from the active map's
      // offset.
      st = write_map(drl, ZU_SYNC_MAP, rec->n_offset, sync, Role::sync, ndx);
   }
   if (st == VMIOF_SUCCESS) {
      memset(chunk->bitmap, 0, static_cast<size_t>(drl->n_chunk_size));
      ZU_LOG_DEBUG(191, "svd_ndx %d: Writing DRL active map for chunk %lld onto disk after cleaning", ndx, kk);
      st = write_map(drl, a, rec->n_active_drl_offset, chunk->bitmap, Role::src_active, ndx);
   }
   if (st == VMIOF_SUCCESS && p_merged) {
      st = write_map(drl, p, rec->n_active_drl_offset, chunk->bitmap, Role::src_passive, ndx);
   }
   pthread_mutex_unlock(&chunk->bitmap_mutex);
   // rec is left as it was, so a later call with the same rec works on this chunk again.
   if (st != VMIOF_SUCCESS) {
      return st;
   }
   rec->total_dirty_bits_count += n;
   rec->n_offset += drl->n_chunk_size;
   rec->n_active_drl_offset += drl->n_chunk_size;
   rec->n_chunk++;
   // The running totals are set under li_state_mutex because each step changes them while the sync
   // is running.
   pthread_mutex_lock(&svd->li_state_mutex);
   set_totals(svd, rec->total_dirty_bits_count);
   pthread_mutex_unlock(&svd->li_state_mutex);
   // The passive map is marked clean only after its last chunk was cleared.
   if (rec->n_chunk == drl->n_chunks) {
      pthread_mutex_lock(&drl->drl_mutex);
      drl->scar_state[p] = SCAR_CLEAN;
      pthread_mutex_unlock(&drl->drl_mutex);
   }
   log_completed(p_id, rec->total_dirty_bits_count);
   return 0;
}

// Rebuilds the whole sync map from the disk scan, chunk by chunk. A chunk is all ones when the
// disk is wholly provisioned, otherwise it gets the allocated extents. The scan check is repeated
// for each chunk inside the fill.
int zu_svd_set_sync_map(zu_instance_id_t *p_id)
{
   SyncMapPlace place;
   if (!find_sync_map(p_id, &place)) {
      ZU_LOG_ASSERT("no sync map");
      return 1;
   }
   MergeTools tools(p_id);
   const int r = tools.begin(1);
   if (r != 0) {
      return r;
   }
   return write_sync_map(p_id, place, tools.buf(kSync), [&](uint8_t *sync, uint64_t k) {
      if (zu_is_whole_disk_provisioned(tools.scan(), p_id)) {
         memset(sync, 0xff, static_cast<size_t>(place.chunk_size));
      } else {
         memset(sync, 0, static_cast<size_t>(place.chunk_size));
         zu_fill_allocated_extents_map(tools.scan(), sync, place.chunk_size, k, p_id);
      }
   });
}

// Marks every region of the disk in the sync map; bits past the disk's end stay zero. On a 100 GiB
// disk, chunk 1 gets bits 0 to 589823 set.
int zu_svd_set_sync_map_every_region(zu_instance_id_t *p_id)
{
   SyncMapPlace place;
   if (!find_sync_map(p_id, &place)) {
      ZU_LOG_ASSERT("no sync map");
      return 1;
   }
   ZuChunkBufs bufs(p_id);
   const int r = bufs.borrow(1);
   if (r != 0) {
      return r;
   }
   // The capacity is read once, so every chunk is sized against the same value even if a grow
   // stores a new one meanwhile.
   const uint64_t capacity = std::atomic_ref<uint64_t>(p_id->p_svd_ctxt->capacity).load(std::memory_order_relaxed);
   return write_sync_map(p_id, place, bufs[0], [&](uint8_t *sync, uint64_t k) {
      memset(sync, 0, static_cast<size_t>(place.chunk_size));
      const uint64_t n = chunk_regions(place.chunk_size, k, capacity);
      if (n != 0) {
         zu_drl_set_bits(sync, 0, n - 1);
      }
   });
}
