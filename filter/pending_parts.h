// Calls into pieces of the filter that are not built yet: the business state
// of stun and unstun, the daemon connection's disconnect and retry timer.
// Their stand-ins live in pending_parts.cpp; whoever builds a piece
// moves its declaration to the piece's own header and removes the stand-in.
#ifndef ZU_FILTER_PENDING_PARTS_H
#define ZU_FILTER_PENDING_PARTS_H

#include <cstdint>

#include "filter/disk_records.h"
// The no-op request (ZU_REQUEST_NOOP) that the pieces above make.
#include "filter/noop_mode.h"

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

#endif
