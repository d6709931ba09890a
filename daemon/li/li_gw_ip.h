// Pushing a new gateway address to the running LIs of a CG.
#ifndef ZU_DAEMON_LI_GW_IP_H
#define ZU_DAEMON_LI_GW_IP_H

#include <cstdint>

#include "common/config/cg.h"

// Stops the CG's worker, pushes the address (the first n characters of
// address, at most 63) to every LI with zu_push_gw_ip_to_lis, makes it the
// CG's gateway address when every LI took it, and restarts the worker -- or
// tears the CG down when the push dropped its last LI.  0 when every LI took
// the address, 1 otherwise (also when the worker could not be stopped: the
// CG is being torn down).  The caller holds the CG (zu_cg_hold), neither
// zu_cg_list_lock nor cg_mutex.
int zu_change_gw_ip_in_sidecar(zu_cg_t *cg, const char *address, uint64_t n);

// The CG's gateway address becomes the first n characters of address (at
// most 63), under cg_mutex; the worker reads it under cg_mutex when it
// connects.  The caller has stopped the worker.
void zu_set_cg_gw_ip(zu_cg_t *cg, const char *address, uint64_t n);

// The push itself, for a caller that has stopped the worker (and holds the
// CG).  Nothing is sent unless every unit's LI is connected.
// Each LI is sent UPDATE_GW_IP with the address and its NUL, and its answer
// is the first ACK_UPDATE_GW_IP or NACK_UPDATE_GW_IP it sends back: what it
// sent before (IO notifications, profile records, acknowledgements) is read
// and handled as the worker would.  Every transfer is bounded by
// zu_li_peer_timeout_s; an LI whose stream it leaves out of step (a failed
// or timed-out send or read, an unreadable message, LI_CLOSE) is
// disconnected.  0 when every LI acknowledged, 1 otherwise; the other LIs
// are still sent the address.
int zu_push_gw_ip_to_lis(zu_cg_t *cg, const char *address, uint64_t n);

#endif
