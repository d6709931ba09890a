// Calls into pieces of the filter that are not built yet: the no-op timer,
// the daemon connection's disconnect and retry timer, the sync walker's start,
// the map merges for synchronisation, and the sidecar header fields the state
// machine reads.  Their stand-ins live in pending_parts.cpp; whoever builds a
// piece moves its declaration to the piece's own header and removes the
// stand-in.
#ifndef ZU_FILTER_PENDING_PARTS_H
#define ZU_FILTER_PENDING_PARTS_H

#include <atomic>
#include <cstdint>

#include "filter/disk_records.h"

struct zu_full_sync_data;

// Source file and line of the most recent request for the no-op timer, of any
// disk; only logged (last writer wins).
extern std::atomic<const char *> noop_file;
extern std::atomic<uint32_t> noop_line;

// Ask for no-op mode through the disk's 1 s no-op timer: a failure from which
// the disk cannot recover by itself.  Never waits, takes only noop_mutex.
void zu_set_li_mode_noop_timer(zu_instance_id_t *p_id, const char *file, uint32_t line);
#define ZU_REQUEST_NOOP(p_id) zu_set_li_mode_noop_timer((p_id), __FILE__, __LINE__)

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

// The persist ids of the last source and target map switches, from the
// sidecar header block (0 without a header).
void zu_sidecar_hdr_persist_ids(zu_instance_id_t *p_id, int32_t *source, int32_t *target);
// The header's disk type byte (-1 without a header).
int zu_sidecar_hdr_disk_type(zu_instance_id_t *p_id);

#endif
