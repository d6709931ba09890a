// The daemon's control messages to a connected disk: the poll callback on
// the disk's LI socket, one message per call.
//
//    TRACK_ON       pause with PAUSE_DAEMON (the change acknowledges it)
//    SYNC_START     a full or differential sync (the change answers it)
//    SMAP_SWITCH,   the persist id into the sidecar header, then a refusal
//    TMAP_SWITCH    (paused, abort, pause queued), the marker and ACK without
//                   switching (passive map still dirty), or the switch
//    SMAP_CLEAN,    the passive map cleaned when dirty; ACK
//    TMAP_CLEAN
//    UPDATE_GW_IP   the new gateway address into the header; ACK or NACK
//
// A payload the filter does not use is read and dropped in bounded pieces;
// one longer than ZU_LI_DISCARD_MAX takes the connection down.  A failed
// receive, header write, reply or clean pauses the LI with
// PAUSE_DAEMON_DISC (PAUSE_MEM_CAP when only a task record was missing).
#ifndef ZU_FILTER_DAEMON_MSGS_H
#define ZU_FILTER_DAEMON_MSGS_H

#include <atomic>

#include "filter/disk_records.h"

// data: the instance.
void zu_daemon_poll_handler(void *data);

// Calls of zu_daemon_poll_handler for the disk running on threads other than
// the caller's.
uint32_t zu_daemon_poll_calls_elsewhere(ZU_SVD_CONTEXT *svd);

// Tests only: called by the callback when it takes its error path (the
// connection may already be dropped and its poll removed), before it pauses
// the LI.  Null in production.
extern std::atomic<void (*)(zu_instance_id_t *p_id)> zu_daemon_poll_fail_hook;

#endif
