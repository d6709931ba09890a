// Calls into pieces of the filter that are not built yet: the sync walker's
// start, the map merges for synchronisation, the whole-disk sync map, and the
// map switches and cleans the daemon asks for.  Their stand-ins live in
// pending_parts.cpp; whoever builds a piece moves its declaration to the
// piece's own header and removes the stand-in.
#ifndef ZU_FILTER_PENDING_PARTS_H
#define ZU_FILTER_PENDING_PARTS_H

#include <cstdint>

#include "filter/disk_records.h"
// The no-op request (ZU_REQUEST_NOOP) that the pieces above make.
#include "filter/noop_mode.h"

struct zu_full_sync_data;

// Start the sync walker once the LI is in SYNC (li_state_mutex released).
void zu_sync_start(zu_instance_id_t *p_id);

// The differential merge of the maps for a sync start (li_state_mutex held);
// sets svd_total_sync_bytes and svd_pending_sync_bytes.  0 or a status.
int zu_dbdrl_merge_maps(zu_instance_id_t *p_id, uint32_t reason);
// One 64 GiB chunk of the full-sync merge; advances the record's position.
// 0 or a status.
int zu_dbdrl_merge_maps_full_sync(struct zu_full_sync_data *rec);


// Mark the whole disk (its used extents) in the sync map.  0 or a status.
int zu_svd_set_sync_map(zu_instance_id_t *p_id);

// The source map switch the daemon asked for (SMAP_SWITCH), run as a quiesce
// task with flag ZU_TASK_MAP_SWITCH (arg: the instance; the request is in
// source_switch): switches the pair unless its passive map is dirty, puts
// SMAP_SWITCH_DONE into the ring and answers ACK_SMAP_SWITCH, or
// NACK_SMAP_SWITCH when the marker could not be put.  0.
int zu_dbdrl_switch_source_map(void *p_id);
// The same for the target pair (TMAP_SWITCH, target_switch), run at once on
// the daemon's poll callback.  0.
int zu_dbdrl_switch_target_map(zu_instance_id_t *p_id);
// Clean the passive map of the pair (0 source, 1 target).  0 or a status.
int zu_map_clean(zu_instance_id_t *p_id, uint32_t pair);
// After a source clean, under li_state_mutex: clear the synced range from the
// sync map.  0 or a status.
int zu_dbdrl_clean_sync_map(zu_instance_id_t *p_id);

#endif
