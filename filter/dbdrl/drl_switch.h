// Map switch and clean: the daemon moves each disk through persistence points.
// At a point it asks the LI to switch a map pair (SMAP_SWITCH for the source
// maps, TMAP_SWITCH for the target maps); the LI marks the point in the ring
// (SMAP_SWITCH_DONE / TMAP_SWITCH_DONE with the pair's persist_id and counter)
// and answers.  Once the gateway has acknowledged that persist_id the daemon
// asks for the pair's passive map to be cleaned (SMAP_CLEAN, TMAP_CLEAN); a
// source clean first hands the passive map's bits on to the target active map,
// and the part of the sync map the running sync had covered at the switch is
// handed on and cleared.
//
// One pair, by the state of its passive map:
//   SCAR_CLEAN    switch: passive becomes active (SCAR_DIRTY), the old active
//                 is the passive (source: in-core bitmaps zeroed); clean: nothing
//   SCAR_UNKNOWN  switch: as SCAR_CLEAN (the daemon-message handler refuses a
//                 source switch here); clean: nothing
//   SCAR_DIRTY    switch: nothing switches, marker and ACK all the same;
//                 clean: (source: ORed into the target active map), zeroed,
//                 SCAR_CLEAN
//
// The source switch runs as a quiesce task (no tapped write pending, so no
// flush job writes the source active map); the target switch and the cleans
// run on the daemon poll callback while writes go on: they touch only the
// passive maps, the target active map and the sync map, which flush jobs never
// write.  The index and state words are changed under drl_mutex.
#ifndef ZU_FILTER_DBDRL_DRL_SWITCH_H
#define ZU_FILTER_DBDRL_DRL_SWITCH_H

#include <cstdint>

#include "filter/disk_records.h"

// Map pairs.
#define ZU_MAP_PAIR_SOURCE 0u
#define ZU_MAP_PAIR_TARGET 1u

// The other map of a pair (0 <-> 2, 3 <-> 4).
uint32_t zu_drl_passive_map(uint32_t active);

// The quiesce task of SMAP_SWITCH (arg: the instance; task flag
// ZU_TASK_MAP_SWITCH).  0.
int zu_dbdrl_switch_source_map(void *arg);
// TMAP_SWITCH, at once on the daemon poll callback.  0.
int zu_dbdrl_switch_target_map(zu_instance_id_t *p_id);
// Switch the pair (when its passive map is not dirty), put the pair's marker
// into the ring with source_switch / target_switch, and answer ACK (marker in
// the ring) or NACK (not) on the LI socket; a failed answer pauses the LI with
// PAUSE_DAEMON_DISC.  The source switch looks again when it runs, under
// svd_io_mutex: with the LI paused, a pause task queued, or a write whose
// data missed the ring since the request was taken (copy_skips), it answers
// NACK without switching or marking.  0, or -1 without an instance.
int zu_dbdrl_switch_map(zu_instance_id_t *p_id, uint32_t pair);
// The switch of the pair's indexes and states alone.  0.
int zu_map_switch(zu_instance_id_t *p_id, uint32_t pair);

// Clean the pair's passive map when it is SCAR_DIRTY (SMAP_CLEAN, TMAP_CLEAN).
// 0; 12 without chunk buffers; or the failed sidecar I/O's status, with the
// map left SCAR_DIRTY (the caller sends the disk to no-op mode).
int zu_map_clean(zu_instance_id_t *p_id, uint32_t pair);

// For SMAP_CLEAN after the source clean, with li_state_mutex held: clean the
// sync map's synchronised range unless it is cleaned up to the capacity
// already.  0, or the failure (no-op mode asked).
int zu_dbdrl_clean_sync_map(zu_instance_id_t *p_id);
// Hand [last_clean_synced_bytes, synced_bytes_to_clean) of the sync map on to
// the target active map and clear it there; reaching the capacity sets
// sync_map_cleaned.  0, 1 (synced_bytes inside a region: no-op mode asked) or
// the failure.
int zu_dbdrl_clean_svd_syncmap(zu_instance_id_t *p_id);
// Record every bit of each sync-map chunk the byte range touches in the target
// active map, then clear (clear 1) or set (clear 0) the range's bits in the
// sync map.  0, 12 without chunk buffers, or the failed sidecar I/O's status.
int zu_svd_update_sync_map(zu_instance_id_t *p_id, uint64_t offset, uint64_t length, int clear);

#endif
