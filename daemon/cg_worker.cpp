// The CG worker's loop and the CG's ring check.
//
// A pass does nothing yet beyond the loop test: gateway link care, the
// control exchange with the LIs, the transfer of ring records and the reading
// of LI and gateway messages come with the gateway and LI link work.  The
// loop already keeps the worker states right: parking, teardown of a CG whose
// last LI has gone, and ending when stopped or deleted.
#include "daemon/cg_worker.h"

#include "common/debug.h"
#include "common/shmem/ring.h"
#include "daemon/cg_list.h"
#include "daemon/daemon.h"

namespace {

enum class loop_step { pass, teardown, end };

// The loop test, under cg_mutex.
loop_step loop_test(zu_cg_t *cg, bool first)
{
   switch (cg->wg_state) {
   case ZU_WG_TASK_IN_PROGRESS:
      if (first || cg->wg_requeue != 0) {
         cg->wg_requeue = 0;
         return loop_step::pass;
      }
      cg->wg_state = ZU_WG_WAITING;
      return loop_step::end;
   case ZU_WG_TOBE_DELETED:
      return loop_step::teardown;
   case ZU_WG_STOPPED:
   case ZU_WG_DELETE:
      return loop_step::end;
   default:
      ZU_LOG_ERR("cg %s: invalid wg state %d", cg->cg_uuid_str, static_cast<int>(cg->wg_state));
      ZU_LOG_ERR_ASSERT();
      return loop_step::end;
   }
}

} // namespace

void zu_cg_worker(void *arg)
{
   auto *cg = static_cast<zu_cg_t *>(arg);
   bool first = true;
   while (zu_daemon_started.load() != 0) {
      pthread_mutex_lock(&cg->cg_mutex);
      loop_step step = loop_test(cg, first);
      pthread_mutex_unlock(&cg->cg_mutex);
      first = false;
      if (step == loop_step::end) {
         break;
      }
      if (step == loop_step::teardown) {
         zu_cg_cleanup(cg, 0);
         pthread_mutex_lock(&cg->cg_mutex);
         cg->wg_state = ZU_WG_DELETE;
         pthread_mutex_unlock(&cg->cg_mutex);
         break;
      }
   }
}

void zu_li_io_poll_timer(void *arg)
{
   auto *cg = static_cast<zu_cg_t *>(arg);
   ZU_LOG_DEBUG(161, "cg %s: called with p_data %p", cg->cg_uuid_str, arg);
   pthread_mutex_lock(&cg->cg_mutex);
   VMIOF_Status st;
   if (cg->shm_meta == nullptr || zu_is_queue_empty(cg->shm_meta)) {
      ZU_LOG_DEBUG(162, "cg %s: no data in SHM", cg->cg_uuid_str);
      st = zu_retry_cg_worker_wake(cg);
   } else {
      st = zu_wake_cg_worker(cg, 0);
   }
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("cg %s: failed to add task to cg worker work-group, status %d", cg->cg_uuid_str,
                 st);
   }
   pthread_mutex_unlock(&cg->cg_mutex);
   ZU_LOG_DEBUG(163, "cg %s: finished", cg->cg_uuid_str);
}
