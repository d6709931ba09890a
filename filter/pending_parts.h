// Calls into pieces of the filter that are not built yet: the business state
// of stun and unstun, the daemon connection's disconnect and retry timer, the
// sync walker's start, the map merges for synchronisation and the whole-disk
// sync map.  Their stand-ins live in pending_parts.cpp; whoever builds a piece
// moves its declaration to the piece's own header and removes the stand-in.
#ifndef ZU_FILTER_PENDING_PARTS_H
#define ZU_FILTER_PENDING_PARTS_H

#include <cstdint>

#include "filter/disk_records.h"
// The no-op request (ZU_REQUEST_NOOP) that the pieces above make.
#include "filter/noop_mode.h"

struct zu_full_sync_data;

// Stun and unstun of the operation table: the stun level (-1 after open, +1
// per stun, -1 per unstun, an unstun at -1 giving 0) and the business state.
VMIOF_Status zu_disk_stun(VMIOF_DiskHandle disk, const VMIOF_DiskStunInfo *info);
void zu_disk_unstun(VMIOF_DiskHandle disk);
// Open the LI for business (load the dirty-region log, connect to the
// daemon): 0 or a failure code, which its caller ignores.
int zu_li_open_for_business(VMIOF_DiskHandle disk, zu_instance_id_t *p_id);
// Close the LI for business (pause it with PAUSE_LI_CLOSE and wait until no
// write is in flight); with is_detach 1 it sets detach_called.  0.
int zu_li_close_for_business(zu_instance_id_t *p_id, uint32_t is_detach);

// Disconnect the disk from the daemon: the connection timer, the poll and the
// segment reference are taken out, LI_CLOSE is sent and the socket closed.
// Called with li_state_mutex released.
void zu_disconnect_daemon(zu_instance_id_t *p_id);

// Callback of the connection retry timer (conn_timer_handle; data: the
// instance).
void zu_conn_retry_timer(void *data);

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

#endif
