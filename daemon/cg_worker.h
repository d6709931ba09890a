// The CG worker: all work of one CG runs in this one work item on the CG's
// own single-worker work group, queued only through the wake rule
// (daemon/cg_list.h), so it never runs twice at once.
#ifndef ZU_DAEMON_CG_WORKER_H
#define ZU_DAEMON_CG_WORKER_H

#include "common/config/cg.h"

// Work item; its argument is the CG.  Makes passes while the daemon is
// started and the loop test of wg_state allows: parks in ZU_WG_WAITING when a
// pass found nothing to do and no wake-up came, tears the CG down in
// ZU_WG_TOBE_DELETED, ends in ZU_WG_STOPPED and ZU_WG_DELETE.
void zu_cg_worker(void *cg);

// The CG's periodic 2 s ring check (argument: the CG): wakes the worker when
// the ring holds records, and retries a wake-up that could not be queued.
void zu_li_io_poll_timer(void *cg);

#endif
