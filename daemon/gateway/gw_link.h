// Where a CG reaches its gateway: the link's connection and handshake, the
// transfer of ring records, the reading of gateway messages, the flush marker
// and closing the link.  The CG worker, its state machine and the CG teardown
// call only these; the gateway side of the daemon provides them.
//
// All but zu_gw_connection_cleanup run in the CG's worker (or, for the flush
// marker, in whatever tears the CG down), one at a time per CG, and are
// called without cg_mutex.
#ifndef ZU_DAEMON_GW_LINK_H
#define ZU_DAEMON_GW_LINK_H

#include <cstdint>

#include "common/config/cg.h"

// Marks the calling thread, for the lifetime of this object, as the one that
// runs the CG's worker (one run of zu_cg_worker): the gateway operations it
// makes for the CG meanwhile are the worker's, and end early when the worker
// is stopped (zu_gw_stop_check, daemon/gw_transport.h).  The same operations
// made by whoever has stopped the worker, or tears the CG down, never do.
class zu_gw_worker_run {
public:
   explicit zu_gw_worker_run(zu_cg_t *cg);
   ~zu_gw_worker_run();
   zu_gw_worker_run(const zu_gw_worker_run &) = delete;
   zu_gw_worker_run &operator=(const zu_gw_worker_run &) = delete;

private:
   zu_cg_t *outer_;
};

// Connects to the CG's gateway, performs the gateway handshake (which fills
// sync_start and resets the persist-id cycle) and sends the start marker;
// the link is then ZU_GW_CSTATE_CONNECTED.  0 connected, -1 failed (the link
// stays ZU_GW_CSTATE_READY2CONN with no socket); in the worker, a stop ends
// whatever the attempt waits for at once (zu_gw_stop_check), but for the
// resolver's answer for an address given as a host name.
int zu_gw_connect_and_handshake(zu_cg_t *cg);

// True while a link that ended soon after its handshake makes the next
// attempt wait (its timer wakes the worker when the wait ends).  Otherwise
// false, with the timer of a wait that has ended removed.
bool zu_gw_attempt_waits(zu_cg_t *cg);

// When a unit's size grew after the handshake of the connected link
// (gw_units_grew), or the CG's gateway address is no longer the one the link
// was made to (a management request changed it), the link is lost on
// purpose: nothing more goes out on it (the gateway would refuse a write past
// the old end; the operator moved the CG elsewhere), and the next connection
// announces the new size, or goes to the new address.  Sets *more then.
void zu_gw_restart_if_due(zu_cg_t *cg, int *more);

// Moves up to 20 ring records to the gateway, and runs the persist-id step
// after each record it handles; stops after the record during which the
// link's timer ticked, so that the gateway's messages are read at least once
// a tick.  With `stopping` set only a partly sent message is finished.  0 the
// ring is drained for now, 11 work is left (or the socket is full), -1 the
// link was lost.  Sets *more when the worker must pass again at once.
int zu_transfer_data_to_gw(zu_cg_t *cg, int stopping, int *more);

// Reads and handles the gateway's messages until none is waiting; sets
// *more when it read any.  0.
int zu_gw_recv_msg(zu_cg_t *cg, int *more);

// Sends the flush marker on the CG's gateway link and waits, within a time
// budget, for its acknowledgement.  0 acknowledged, -1 otherwise.
int zu_send_flush_marker(zu_cg_t *cg);

// Closes the CG's gateway link (its polls, timer, socket and TLS session)
// and sets gw_conn_state to new_state (a zu_gw_cstate_t).  Takes cg_mutex
// itself for the handles and removes them after releasing it.
void zu_gw_connection_cleanup(zu_cg_t *cg, uint32_t new_state);

#endif
