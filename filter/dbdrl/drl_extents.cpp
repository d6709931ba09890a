// The used-extent walk of a full synchronisation: which regions of a chunk
// hold data at all.
#include "common/debug.h"
#include "filter/dbdrl/drl_bits.h"
#include "filter/dbdrl/drl_format.h"
#include "filter/dbdrl/drl_merge.h"
#include "filter/test_hooks.h"

namespace {

using ull = unsigned long long;

// How far "/etc/not_whole_disk" moves the start of a walk.
constexpr uint64_t kNotWholeDiskSkip = 0x4000000;


} // namespace

// Starting at *offset, joins the adjacent used extents into one run and returns its start in
// *offset and its length in *length. Example: extents [0, 4M), [4M, 8M) and [12M, 16M) from offset
// 0 give <0, 8M>. With first_only the run must begin exactly at *offset, otherwise the length is
// 0.
int zu_get_next_extent(VMIOF_DiskScanHandle scan, uint64_t *offset, uint64_t *length, int svd_ndx,
                       uint64_t limit, int first_only)
{
   if (zu_test_hook_present(ZU_HOOK_NOT_WHOLE_DISK)) {
      *offset += kNotWholeDiskSkip;
   }
   // A start past limit yields an empty run.
   if (limit < *offset) {
      *length = 0;
      return 0;
   }
   uint64_t run_start = *offset;
   uint64_t run_len = 0;
   uint64_t q = *offset;
   int st = 0;
   for (;;) {
      uint64_t ext_off = q;
      uint64_t ext_len = 0;
      st = VMIOF_DiskExtentGetUsed(scan, &ext_off, &ext_len);
      if (st == VMIOF_NOT_FOUND) {
         ZU_LOG_INFO("svd_ndx %d: reached end of disk", svd_ndx);
         st = 0;
         break;
      }
      if (st != 0) {
         ZU_LOG_ERR("svd_ndx %d: VMIOF_DiskExtentGetUsed failed with err %d", svd_ndx, st);
         break;
      }
      ZU_LOG_DEBUG(173, "svd_ndx %d: <off, len> = <%llu,%llu>", svd_ndx, static_cast<ull>(ext_off),
                   static_cast<ull>(ext_len));
      // Without first_only, a gap before the first extent just moves the run's start. A gap after
      // extents have been gathered ends the run.
      if (run_start + run_len != ext_off) {
         if (first_only) {
            break;
         }
         if (run_len != 0) {
            break;  // the run is complete
         }
         run_start = ext_off;
      }
      run_len += ext_len;
      q = ext_off + ext_len;
      // The run may run past limit; it is not trimmed. A zero-length extent ends the walk so it
      // cannot loop on the same q.
      if (q > limit || ext_len == 0) {
         break;
      }
   }
   *length = run_len;
   if (run_len != 0) {
      *offset = run_start;
      ZU_LOG_DEBUG(173, "svd_ndx %d: cumulative used <off, len> = <%llu, %llu>", svd_ndx,
                   static_cast<ull>(run_start), static_cast<ull>(run_len));
   }
   return st;
}

// Provisioned means one used run from offset 0 covers the whole capacity. A scan error also counts
// as provisioned, while the test hook always reports not provisioned.
int zu_is_whole_disk_provisioned(VMIOF_DiskScanHandle scan, zu_instance_id_t *p_id)
{
   const int ndx = zu_svd_ndx(p_id);
   const uint64_t capacity = p_id->p_svd_ctxt->capacity;
   uint64_t off = 0;
   uint64_t len = 0;
   const int st = zu_get_next_extent(scan, &off, &len, ndx, capacity, 1);
   if (zu_test_hook_present(ZU_HOOK_NOT_WHOLE_DISK)) {
      return 0;
   }
   if (st == 0 && len != capacity) {
      ZU_LOG_INFO("svd_ndx %d: whole disk is not provisioned. first extent <off, len> = <%llu, %llu>", ndx,
                  static_cast<ull>(off), static_cast<ull>(len));
      return 0;
   }
   ZU_LOG_INFO("svd_ndx %d: whole disk is provisioned. ret = %d", ndx, st);
   return 1;
}

// Sets, in buf, the bit of every region of chunk k that a used extent touches. Bit numbers are
// relative to the chunk. The chunk's span is cut off at the disk's last region.
int zu_fill_allocated_extents_map(VMIOF_DiskScanHandle scan, uint8_t *buf, uint64_t chunk_bytes, uint64_t k,
                                  zu_instance_id_t *p_id)
{
   const int ndx = zu_svd_ndx(p_id);
   const uint64_t bits = chunk_bytes * 8;
   const uint64_t regions = ZU_DRL_REGIONS(p_id->p_svd_ctxt->capacity);
   const uint64_t first = k * bits;
   const uint64_t end = first + bits < regions ? first + bits : regions;
   // The chunk lies wholly past the disk's regions, so there is nothing to mark.
   if (end <= first) {
      return 0;
   }
   const uint64_t c0 = first << ZU_DRL_BLOCK_SHIFT;
   const uint64_t limit = end << ZU_DRL_BLOCK_SHIFT;
   uint64_t cursor = c0;
   for (;;) {
      uint64_t len = 0;
      if (zu_get_next_extent(scan, &cursor, &len, ndx, limit, 0) != 0) {
         // After a scan error, the rest of the chunk is treated as used.
         len = cursor < limit ? limit - cursor : 0;  // sends more, never less
      }
      if (len == 0) {
         ZU_LOG_INFO("svd_ndx %d: chunk %d is not allocated", ndx, static_cast<int>(k));
         return 0;
      }
      const uint64_t rel = cursor - c0;
      const uint64_t b = rel >> ZU_DRL_BLOCK_SHIFT;
      // The run starts beyond this chunk.
      if (b >= end - first) {
         return 0;
      }
      // A run that starts inside a region also touches the one its length
      // alone would leave out.
      uint64_t n = (len + ZU_DRL_BLOCK_SIZE - 1) >> ZU_DRL_BLOCK_SHIFT;
      // Example: a run starting 1.5 regions into the chunk and one region long spans regions 1 and
      // 2. The rounded length gives n = 1, and this step raises it to 2.
      if ((rel & (ZU_DRL_BLOCK_SIZE - 1)) != 0) {
         n++;
      }
      ZU_LOG_DEBUG(189, "svd_ndx %d: next_off %llu len %llu curr_drl_bit %llu n_drl_bits %llu", ndx,
                   static_cast<ull>(cursor), static_cast<ull>(len), static_cast<ull>(b), static_cast<ull>(n));
      // Clamps the range to the chunk's last bit, so a run reaching past the chunk marks only its
      // own part.
      const uint64_t last = b + n - 1 < end - first ? b + n - 1 : end - first - 1;
      zu_drl_set_bits(buf, b, last);
      if (b + n >= end - first) {
         return 0;
      }
      cursor += len;
   }
}
