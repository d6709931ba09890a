// The CG worker: all work of one CG runs in this one work item on the CG's
// own single-worker work group, queued only through the wake rule
// (daemon/cg_list.h), so it never runs twice at once.
#ifndef ZU_DAEMON_CG_WORKER_H
#define ZU_DAEMON_CG_WORKER_H

#include <atomic>

#include "common/config/cg.h"

// Work item; its argument is the CG.  Makes passes while the daemon is
// started and the loop test of wg_state allows: parks in ZU_WG_WAITING when a
// pass found nothing to do and no wake-up came, tears the CG down in
// ZU_WG_TOBE_DELETED, ends in ZU_WG_STOPPED (once no gateway message is left
// half sent) and ZU_WG_DELETE.
//
// A pass looks after the gateway link (a timed-out link is dropped; a link
// that is down is opened once every unit's LI is connected and none is in
// no-op mode), sends the LIs what the CG's target handshake state asks for,
// moves ring records to the gateway once every LI has acknowledged
// SYNC_START, and reads the LIs' and the gateway's messages.
void zu_cg_worker(void *cg);

// One-shot readable-poll callback on a unit's LI socket (argument: the
// unit): drops the poll and wakes the worker.
void zu_li_poll_handler(void *ru);

// The CG's periodic 2 s ring check (argument: the CG): wakes the worker when
// the ring holds records, and retries a wake-up that could not be queued.
void zu_li_io_poll_timer(void *cg);

// Seconds a CG whose last LI has gone may spend sending the records its ring
// still holds, in all: past them the link is dropped and the CG torn down.
// The gateway must also take something within every zu_gw_finish_timeout_s
// of them; this bound holds for a gateway that keeps taking a little.
constexpr int32_t ZU_GW_DRAIN_BUDGET_S = 300;
extern int32_t zu_gw_drain_timeout_s;

// Period of the ring check.
constexpr uint64_t ZU_LI_IO_POLL_PERIOD_US = 2000000;

// For tests: called by the worker at the start of every pass, with no lock
// held.  Null in the running system.  A test sets it while the worker may be
// running (the ring check wakes it at any time).
extern std::atomic<void (*)(zu_cg_t *cg)> zu_cg_worker_pass_hook;

#endif
