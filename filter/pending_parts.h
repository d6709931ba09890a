// Calls into pieces of the filter that are not built yet: the no-op timer,
// passing a held write on, and the locked send to the daemon.  Their stand-ins
// live in pending_parts.cpp; whoever builds a piece moves its declaration to
// the piece's own header and removes the stand-in.
#ifndef ZU_FILTER_PENDING_PARTS_H
#define ZU_FILTER_PENDING_PARTS_H

#include <atomic>
#include <cstdint>

#include "filter/disk_records.h"

// Source file and line of the most recent request for the no-op timer, of any
// disk; only logged (last writer wins).
extern std::atomic<const char *> noop_file;
extern std::atomic<uint32_t> noop_line;

// Ask for no-op mode through the disk's 1 s no-op timer: a failure from which
// the disk cannot recover by itself.  Never waits, takes only noop_mutex.
void zu_set_li_mode_noop_timer(zu_instance_id_t *p_id, const char *file, uint32_t line);
#define ZU_REQUEST_NOOP(p_id) zu_set_li_mode_noop_timer((p_id), __FILE__, __LINE__)

// Continue a write that start_io held (status 4) to the layer below, with the
// filter's completion callback set; the host's continue result.
VMIOF_Status zu_plat_pass_io_to_next_layer(zu_io_ctx_t *p_io_ctx);

// Send len bytes to the daemon under the disk's conn_mutex: 0 sent, 32 no
// socket or the daemon is gone, otherwise the transfer's result (11: would
// block, in non-blocking mode).  The caller holds no conn_mutex.
int zu_send_msg_locked(zu_instance_id_t *p_id, const void *buf, uint32_t len, int blocking);

#endif
