// Calls into pieces of the filter that are not built yet: the LI state
// machine's change request, the business state of stun and unstun, passing a
// held write on, the locked send to the daemon and the whole-disk sync map.
// Their stand-ins live in pending_parts.cpp; whoever builds a piece moves its
// declaration to the piece's own header and removes the stand-in.
#ifndef ZU_FILTER_PENDING_PARTS_H
#define ZU_FILTER_PENDING_PARTS_H

#include <cstdint>

#include "filter/disk_records.h"
// The no-op request (ZU_REQUEST_NOOP) that the pieces above make.
#include "filter/noop_mode.h"

// Request an LI state change (a quiesce task of the disk).  0, or 2 when the
// request could not be queued.
int zu_li_change_state_async(zu_instance_id_t *p_id, uint32_t state, uint32_t pause_type,
                             uint32_t sync_type, uint32_t reason);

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

// Continue a write that start_io held (status 4) to the layer below, with the
// filter's completion callback set; the host's continue result.
VMIOF_Status zu_plat_pass_io_to_next_layer(zu_io_ctx_t *p_io_ctx);

// Send len bytes to the daemon under the disk's conn_mutex: 0 sent, 32 no
// socket or the daemon is gone, otherwise the transfer's result (11: would
// block, in non-blocking mode).  The caller holds no conn_mutex.
int zu_send_msg_locked(zu_instance_id_t *p_id, const void *buf, uint32_t len, int blocking);

// Mark the whole disk (its used extents) in the sync map.  0 or a status.
int zu_svd_set_sync_map(zu_instance_id_t *p_id);

#endif
