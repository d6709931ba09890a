// Building the sync map (sidecar index 1) before a synchronisation reads the
// marked regions back from the disk.
//
// A differential sync ORs the source maps (after a re-provisioned gateway also
// the target maps) into the sync map and zeroes what it merged; a full sync
// sets each 64 GiB chunk of the sync map to the disk's used extents (all ones
// for a wholly provisioned disk) and ORs the source maps in, one chunk per
// quiesce step.  Bits an unfinished synchronisation left in the sync map are
// kept.  Both report the marked regions x 64 KiB as the sync's total and
// pending bytes.
//
// Both merges run with the disk quiesced (no tapped write pending); they take
// drl_mutex, then the chunk's bitmap_mutex, then a sidecar's mutex, in the
// DRL's lock order.  Every failure gives back the chunk buffers borrowed and
// ends the extent scan.
#ifndef ZU_FILTER_DBDRL_DRL_MERGE_H
#define ZU_FILTER_DBDRL_DRL_MERGE_H

#include <cstdint>

#include "filter/disk_records.h"
#include "host/vmiof.h"

struct zu_full_sync_data;

// Reasons of a differential merge (the LI state machine's request reasons).
#define ZU_MERGE_REASON_REPROVISIONED 3  // the target maps are merged too

// The next run of touching used extents at or after *offset (advanced first by
// 64 MiB when the marker file "/etc/not_whole_disk" exists): its start in
// *offset and its length in *length, which may reach past limit.  In
// first-only mode only a run that starts exactly at the offset counts
// (otherwise *length is 0).  *length 0 when limit < offset or no used extent
// is left.  0, or the failed extent query's status.
int zu_get_next_extent(VMIOF_DiskScanHandle scan, uint64_t *offset, uint64_t *length, int svd_ndx,
                       uint64_t limit, int first_only);

// 1 when the first used extent covers the whole capacity (or the query
// failed: the sync then sends more, never less), 0 otherwise and always with
// "/etc/not_whole_disk".
int zu_is_whole_disk_provisioned(VMIOF_DiskScanHandle scan, zu_instance_id_t *p_id);

// Set the bits of chunk k's used extents in buf (chunk_bytes map bytes).  A
// failed query marks the rest of the chunk.  Bits past the disk's last region
// are never set.  0.
int zu_fill_allocated_extents_map(VMIOF_DiskScanHandle scan, uint8_t *buf, uint64_t chunk_bytes, uint64_t k,
                                  zu_instance_id_t *p_id);

// destination[i] |= source[i] for the first count 64-bit words.
void zu_merge_words(uint64_t *destination, const uint64_t *source, uint64_t count);

// The set bits of chunk k of a map that stand for regions of a disk of
// capacity bytes (DEBUG-190 for every non-zero word visited).
uint64_t zu_drl_chunk_marked(const uint8_t *buf, uint64_t chunk_bytes, uint64_t k, uint64_t capacity, int svd_ndx);

// The differential merge of every chunk, for a PAUSED -> SYNC change
// (reason 1 memcheck, 2 daemon, 3 daemon after a re-provisioned gateway).
// For a full sync the extents are already in the sync map: the source maps
// are ORed in once more, so that writes tracked between the full-sync steps
// are sent too.  0, or the failure (buffers, scan, sidecar I/O).
int zu_dbdrl_merge_maps(zu_instance_id_t *p_id, uint32_t reason);

// One chunk of the full-sync merge, at the record's position, which it then
// advances.  0 or the failure.
int zu_dbdrl_merge_maps_full_sync(struct zu_full_sync_data *rec);

// Mark the whole disk (its used extents, or all of it when wholly
// provisioned) in the sync map.  Without the in-core DRL (a disk not opened
// for business) the map is written on its sidecar directly.  0, 1 when the
// disk has no sync map, or the failure.
int zu_svd_set_sync_map(zu_instance_id_t *p_id);

// Mark every region of the disk in the sync map, used or not, without a scan
// of the extents: a region written later is covered too.  Written as
// zu_svd_set_sync_map writes; a failure does not ask for no-op mode.  0, 1
// when the disk has no sync map, or the failure.
int zu_svd_set_sync_map_every_region(zu_instance_id_t *p_id);

#endif
