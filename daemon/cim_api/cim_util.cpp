// Pieces shared by the management handlers that change CGs.
#include "daemon/cim_api/cim_util.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "common/config/conf_folder.h"
#include "common/debug.h"
#include "common/errno_words.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cim_api/cim_api.h"
#include "daemon/li/li_exchange.h"

uint32_t zu_cim_settle_wait_us = 100000;
uint32_t zu_cim_settle_waits = 150;

void zu_cim_host_name(char *name)
{
   int ret = gethostname(name, ZU_CIM_HOST_NAME_LEN);
   if (ret != 0) {
      ZU_LOG_ERR("failed to get hostname, ret=%d, errno=%d (%s)", ret, errno,
                 zu_errno_words(errno).text);
      name[0] = '\0';
   }
   name[ZU_CIM_HOST_NAME_LEN - 1] = '\0';
}

int zu_cim_conf_dir_create(char *dir, const char *host, char *msg)
{
   int existed = 0;
   int err = zu_conf_dir_create(dir, ZU_CONF_PATH_MAX, &existed);
   if (err != 0) {
      snprintf(msg, CIM_MSG_LEN, "failed to create directory %s on ESX %s, errno=%d (%s)", dir,
               host, err, zu_errno_words(err).text);
      return -1;
   }
   if (existed != 0) {
      ZU_LOG_INFO("Directory %s already present", dir);
   }
   return 0;
}

uint64_t zu_cim_settle_budget_us(void)
{
   return static_cast<uint64_t>(zu_cim_settle_waits) * zu_cim_settle_wait_us;
}

void zu_cim_end_cg(zu_cg_t *cg, bool disconnect_lis, int no_flush)
{
   {
      zu_cg_mutex_guard lock(cg);
      if (cg->wg_state == ZU_WG_DELETE ||
          (cg->wg_state == ZU_WG_TOBE_DELETED && cg->worker_runs != 0)) {
         return;
      }
   }
   // Nothing is queued any more (a stopped or leaving worker is not woken);
   // a run that has just ended may still be returning.
   if (cg->cg_wg != nullptr) {
      VMIOF_WorkGroupWait(cg->cg_wg);
   }
   {
      zu_cg_mutex_guard lock(cg);
      if (cg->wg_state == ZU_WG_DELETE) {
         return;
      }
      // An LI handshake in flight hands its unit over only to a CG that is
      // not on its way out.
      cg->wg_state = ZU_WG_TOBE_DELETED;
   }
   if (disconnect_lis) {
      zu_handle_li_disconnect_all(cg);
   }
   zu_cg_cleanup(cg, no_flush);
   zu_cg_mutex_guard lock(cg);
   cg->wg_state = ZU_WG_DELETE;
}

bool zu_cim_cut_drain(zu_cg_t *cg, uint64_t wait_us)
{
   // What the socket still holds is discarded, not delivered after the
   // delete has answered.
   zu_cg_cut_drain(cg);
   ZU_LOG_WARN("cg %s: the CG was deleted while its last records were still going to the "
               "gateway, dropping them and the link",
               cg->cg_uuid_str);
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(wait_us);
   for (;;) {
      uint32_t runs;
      uint32_t state;
      {
         zu_cg_mutex_guard lock(cg);
         runs = cg->worker_runs;
         state = cg->wg_state;
      }
      if (runs == 0 || std::chrono::steady_clock::now() >= deadline) {
         return runs == 0 && state == ZU_WG_DELETE;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
}
