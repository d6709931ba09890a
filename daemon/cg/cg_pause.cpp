// Pausing a CG for good, in its state and in its state file.
#include <cstdio>

#include "common/config/cg_state_file.h"
#include "common/config/cg_text.h"
#include "common/debug.h"
#include "common/infra/root.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cg/cg_state.h"

int zu_pause_cg(zu_cg_t *cg, const char *state_base, int direct)
{
   {
      // The check and the set of cg_state happen under one hold of cg_mutex, so of two pause calls
      // racing on the same CG only one goes on. The other returns 0 without touching the worker or
      // the state file.
      zu_cg_mutex_guard lock(cg);
      if (cg->cg_state == ZU_CG_STATE_STOPPED || cg->cg_state == ZU_CG_STATE_PAUSED) {
         ZU_LOG_INFO("CG %s: Is already paused or stopped", cg->cg_uuid_str);
         return 0;
      }
      cg->cg_state = ZU_CG_STATE_PAUSED;
   }

   // A non-zero direct means the caller already stopped the worker, so the event is applied at
   // once. Otherwise the event is applied only if this call manages to stop the worker. If it
   // cannot, the state file is still rewritten with cg_state Paused.
   bool stopped = direct != 0;
   bool restart = false;
   if (!stopped) {
      if (zu_stop_cg_worker(cg) == 0) {
         stopped = true;
         restart = true;
      } else {
         ZU_LOG_ERR("Could not stop worker for CG:%s, will only update persisted state",
                    cg->cg_uuid_str);
      }
   }
   int rc = 0;
   if (stopped && zu_cg_state_update(cg, ZU_CG_EVENT_PAUSE) != 0) {
      ZU_LOG_ERR("Could not update state for CG:%s", cg->cg_uuid_str);
      rc = -1;
   }
   if (rc == 0) {
      char path[ZU_HOST_PATH_MAX + 8];
      char err[ZU_CONF_ERR_MAX] = "";
      // snprintf returns the length it needed, so n >= sizeof path means the path was cut short.
      // That case counts as a failed write, and nothing is persisted to the shortened path.
      int n = snprintf(path, sizeof path, "%s.state", state_base);
      bool written;
      {
         zu_cg_mutex_guard lock(cg);
         written = n > 0 && static_cast<size_t>(n) < sizeof path &&
                   zu_persist_cg_state(path, cg, err) == 0;
      }
      if (!written) {
         ZU_LOG_ERR("Could not update state file %s.state for CG:%s", state_base,
                    cg->cg_uuid_str);
         rc = -1;
      }
   }
   // The worker is started again only if this call stopped it, and that holds even when rc is -1.
   if (restart) {
      zu_start_cg_worker(cg);
   }
   return rc;
}
