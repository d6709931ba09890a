// The CG list, CG release and teardown, and the worker state.
#include "daemon/cg/cg_list.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <condition_variable>

#include <openssl/ssl.h>

#include "common/debug.h"
#include "common/network/sock_xfer.h"
#include "common/shmem/keys_file.h"
#include "common/shmem/segment.h"
#include "daemon/cg/cg_worker.h"
#include "daemon/daemon.h"
#include "daemon/gateway/gw_link.h"
#include "daemon/li/li_exchange.h"

zu_cg_t *zu_cg_list = nullptr;
std::mutex zu_cg_list_lock;

namespace {

// Notified, under zu_cg_list_lock, when a join ends.
std::condition_variable cg_join_ended;

void unlink_locked(zu_cg_t *cg)
{
   for (zu_cg_t **link = &zu_cg_list; *link != nullptr; link = &(*link)->next) {
      if (*link == cg) {
         *link = cg->next;
         cg->next = nullptr;
         return;
      }
   }
}

using cg_lock = zu_cg_mutex_guard;


VMIOF_Status queue_worker(zu_cg_t *cg)
{
   cg->wg_state = ZU_WG_TASK_IN_PROGRESS;
   VMIOF_Status st = VMIOF_WorkQueue(cg->cg_wg, zu_cg_worker, cg);
   if (st == VMIOF_SUCCESS) {
      cg->worker_runs++;
   } else {
      // Nothing is queued: a worker left "in progress" would never be woken
      // again.  Park it with the wake-up owed for the next timer tick.
      cg->wg_state = ZU_WG_WAITING;
      cg->wg_requeue = 1;
   }
   return st;
}

} // namespace

void zu_add_cg_to_list(zu_cg_t *cg)
{
   std::lock_guard<std::mutex> lock(zu_cg_list_lock);
   zu_add_cg_to_list_locked(cg);
}

void zu_add_cg_to_list_locked(zu_cg_t *cg)
{
   ZU_LOG_INFO("cg %s, p_cg %p: adding to global list", cg->cg_uuid_str, static_cast<void *>(cg));
   cg->next = zu_cg_list;
   zu_cg_list = cg;
}

void zu_remove_cg_from_list(zu_cg_t *cg)
{
   ZU_LOG_INFO("cg %s, p_cg %p: removing from global list", cg->cg_uuid_str,
               static_cast<void *>(cg));
   std::lock_guard<std::mutex> lock(zu_cg_list_lock);
   unlink_locked(cg);
}

namespace {

zu_cg_t *search_locked(const zu_uuid_t *vm_uuid, const zu_uuid_t *vmdk_uuid, int *index,
                       bool quiet)
{
   if (!quiet) {
      ZU_LOG_INFO("searching cg in the global list");
   }
   zu_cg_t *found = nullptr;
   int found_index = -1;
   zu_cg_t **link = &zu_cg_list;
   while (*link != nullptr) {
      zu_cg_t *cg = *link;
      uint32_t wg_state;
      {
         cg_lock lock(cg);
         wg_state = cg->wg_state;
      }
      if (!quiet) {
         ZU_LOG_INFO("cg %s, p_cg %p: wg state %d ", cg->cg_uuid_str, static_cast<void *>(cg),
                     static_cast<int>(wg_state));
      }
      if (wg_state == ZU_WG_DELETE) {
         // A CG still joining is left to its join, which touches it once
         // more as it ends: its worker, queued before that, may have torn
         // it down already.
         if (cg->list_holds == 0 && cg->joining == 0) {
            *link = cg->next;
            zu_free_cg(cg);
            continue;
         }
         link = &cg->next;
         continue;
      }
      link = &cg->next;
      if (zu_uuid_cmp(&cg->vm_uuid, vm_uuid) != 0) {
         continue;
      }
      found = cg;
      if (vmdk_uuid == nullptr) {
         break;
      }
      found_index = -1;
      for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
         const zu_ru_t *ru = cg->svd_ctxt[i];
         if (ru != nullptr && zu_uuid_cmp(&ru->vmdk_uuid, vmdk_uuid) == 0) {
            found_index = static_cast<int>(i);
            break;
         }
      }
   }
   if (index != nullptr) {
      *index = found != nullptr && vmdk_uuid != nullptr ? found_index : -1;
   }
   return found;
}

} // namespace

zu_cg_t *zu_find_cg_in_list(const zu_uuid_t *vm_uuid, const zu_uuid_t *vmdk_uuid, int *index)
{
   return search_locked(vm_uuid, vmdk_uuid, index, false);
}

zu_cg_hold::zu_cg_hold(zu_cg_t *cg) : cg_(cg)
{
   if (cg_ != nullptr) {
      cg_->list_holds++;
   }
}

zu_cg_hold &zu_cg_hold::operator=(zu_cg_hold &&other) noexcept
{
   if (this != &other) {
      release();
      cg_ = other.cg_;
      other.cg_ = nullptr;
   }
   return *this;
}

void zu_cg_hold::release()
{
   if (cg_ != nullptr) {
      std::lock_guard<std::mutex> lock(zu_cg_list_lock);
      cg_->list_holds--;
      cg_ = nullptr;
   }
}

zu_cg_hold zu_hold_cg_in_list(const zu_uuid_t *vm_uuid, const zu_uuid_t *vmdk_uuid, int *index)
{
   std::lock_guard<std::mutex> lock(zu_cg_list_lock);
   return zu_cg_hold(zu_find_cg_in_list(vm_uuid, vmdk_uuid, index));
}

zu_cg_hold zu_hold_cg_in_list_quietly(const zu_uuid_t *vm_uuid, const zu_uuid_t *vmdk_uuid,
                                      int *index)
{
   std::lock_guard<std::mutex> lock(zu_cg_list_lock);
   return zu_cg_hold(search_locked(vm_uuid, vmdk_uuid, index, true));
}

zu_cg_hold zu_hold_joined_cg_in_list(const zu_uuid_t *vm_uuid, uint64_t wait_us, bool *joining)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(wait_us);
   std::unique_lock<std::mutex> lock(zu_cg_list_lock);
   bool told = false;
   for (;;) {
      zu_cg_t *cg = zu_find_cg_in_list(vm_uuid, nullptr, nullptr);
      *joining = cg != nullptr && cg->joining != 0;
      if (*joining && !told) {
         ZU_LOG_INFO("cg %s: its first LI is still joining", cg->cg_uuid_str);
         told = true;
      }
      if (!*joining || std::chrono::steady_clock::now() >= deadline) {
         return zu_cg_hold(cg);
      }
      // Not held meanwhile: a join that fails frees the CG.
      cg_join_ended.wait_until(lock, deadline);
   }
}

void zu_add_joining_cg_to_list(zu_cg_t *cg)
{
   std::lock_guard<std::mutex> lock(zu_cg_list_lock);
   cg->joining = 1;
   zu_add_cg_to_list_locked(cg);
}

void zu_end_cg_join(zu_cg_t *cg, bool joined)
{
   bool free_now = false;
   {
      std::lock_guard<std::mutex> lock(zu_cg_list_lock);
      cg->joining = 0;
      if (!joined) {
         if (cg->list_holds == 0) {
            ZU_LOG_INFO("cg %s, p_cg %p: removing from global list", cg->cg_uuid_str,
                        static_cast<void *>(cg));
            unlink_locked(cg);
            free_now = true;
         } else {
            cg_lock guard(cg);
            cg->wg_state = ZU_WG_DELETE;
         }
      }
      cg_join_ended.notify_all();
   }
   if (free_now) {
      zu_free_cg(cg);
   }
}

void zu_free_cg(zu_cg_t *cg)
{
   if (cg == nullptr) {
      return;
   }
   ZU_LOG_INFO("cg %s, p_cg %p: freeing cg data-structures", cg->cg_uuid_str,
               static_cast<void *>(cg));
   if (cg->cg_wg != nullptr) {
      VMIOF_WorkGroupWait(cg->cg_wg);
      VMIOF_WorkGroupFree(cg->cg_wg);
      cg->cg_wg = nullptr;
   }
   pthread_mutex_destroy(&cg->cg_mutex);
   zu_free_cg_struct(zu_daemon_heap_handle, cg);
}

void zu_cg_cleanup(zu_cg_t *cg, int no_flush)
{
   ZU_LOG_INFO("cg %s, p_cg %p: cleanup started", cg->cg_uuid_str, static_cast<void *>(cg));

   // Handles are taken out under the mutex and removed outside it: a poll or
   // timer removal waits for a running callback, and those callbacks take
   // cg_mutex.
   VMIOF_PollHandle li_polls[ZU_MAX_RUS] = {};
   int li_socks[ZU_MAX_RUS];
   VMIOF_TimerHandle io_timer;
   VMIOF_PollHandle gw_rd;
   VMIOF_PollHandle gw_wrt;
   VMIOF_TimerHandle gw_timer;
   VMIOF_TimerHandle gw_retry;
   uint32_t n = zu_cg_unit_slots(cg);
   {
      cg_lock lock(cg);
      for (uint32_t i = 0; i < n; i++) {
         li_socks[i] = -1;
         zu_ru_t *ru = cg->svd_ctxt[i];
         if (ru == nullptr) {
            continue;
         }
         li_polls[i] = ru->li_poll;
         ru->li_poll = nullptr;
         if (ru->li_conn_state == ZU_LI_CSTATE_CONNECTED) {
            li_socks[i] = ru->li_sock;
            ru->li_sock = -1;
         }
         ru->li_conn_state = ZU_LI_CSTATE_DISCONNECTED;
      }
      io_timer = cg->li_io_poll_timer;
      cg->li_io_poll_timer = nullptr;
      gw_rd = cg->gw_rd_poll;
      cg->gw_rd_poll = nullptr;
      gw_timer = cg->gw_timer;
      cg->gw_timer = nullptr;
      gw_retry = cg->gw_retry_timer;
      cg->gw_retry_timer = nullptr;
      gw_wrt = cg->gw_wrt_poll;
      cg->gw_wrt_poll = nullptr;
   }

   for (uint32_t i = 0; i < n; i++) {
      if (li_polls[i] != nullptr) {
         VMIOF_PollRemove(li_polls[i]);
      }
      if (li_socks[i] >= 0) {
         close(li_socks[i]);
      }
   }
   if (io_timer != nullptr) {
      VMIOF_TimerRemove(io_timer);
   }
   if (gw_rd != nullptr) {
      VMIOF_PollRemove(gw_rd);
   }
   for (VMIOF_TimerHandle t : {gw_timer, gw_retry}) {
      if (t != nullptr) {
         VMIOF_TimerRemove(t);
      }
   }
   if (gw_wrt != nullptr) {
      VMIOF_PollRemove(gw_wrt);
   }

   int gw_sock = -1;
   SSL *gw_ssl = nullptr;
   pthread_mutex_lock(&cg->cg_mutex);
   zu_gw_config_t *gw = cg->gw_config;
   if (gw != nullptr) {
      if (no_flush == 0 && cg->gw_conn_state == ZU_GW_CSTATE_CONNECTED) {
         pthread_mutex_unlock(&cg->cg_mutex);
         zu_send_flush_marker(cg);
         pthread_mutex_lock(&cg->cg_mutex);
      }
      // Closed in every state: a link that timed out still has its socket.
      gw_sock = gw->gw_sock;
      gw->gw_sock = -1;
      gw_ssl = gw->gw_ssl;
      gw->gw_ssl = nullptr;
   }

   if (cg->shm_meta != nullptr) {
      zu_detach_shared_mem(&cg->shm_meta);
      if (zu_mark_shared_mem_for_del(cg->shmid, 0) == 0) {
         zu_del_key_from_file(cg->shm_key, 0);
      } else {
         ZU_LOG_WARN("cg %s: failed to mark shared mem as deleted, will be retried later...",
                     cg->cg_uuid_str);
      }
      // A second teardown (the stop work after the worker's) must not touch
      // the segment again.
      cg->shm_meta = nullptr;
      cg->shmid = -1;
   }

   cg->gw_conn_state = ZU_GW_CSTATE_DISCONNECTED;
   cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_SEND_TRACK_ON;
   cleanup_profile_data_list(cg);
   pthread_mutex_unlock(&cg->cg_mutex);

   if (gw_ssl != nullptr && gw != nullptr && gw->tls_enabled != 0) {
      SSL_free(gw_ssl);
   }
   if (gw_sock >= 0) {
      close(gw_sock);
   }
   ZU_LOG_INFO("cg %s: cleanup done", cg->cg_uuid_str);
}

zu_cg_cut_t zu_cg_cut_drain(zu_cg_t *cg)
{
   cg_lock lock(cg);
   const bool first = cg->gw_drain_cut == 0;
   cg->gw_drain_cut = 1;
   // Whoever closes the socket takes it out under cg_mutex first, and a new
   // one is stored under it.
   const int fd = cg->gw_config != nullptr ? cg->gw_config->gw_sock : -1;
   if (fd < 0) {
      return ZU_CG_CUT_NONE;
   }
   const struct linger now = {1, 0};
   setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
   shutdown(fd, SHUT_RDWR);
   if (!first) {
      return ZU_CG_CUT_NONE;
   }
   // A link that timed out is up until the worker drops it.
   const bool up = cg->gw_conn_state == ZU_GW_CSTATE_CONNECTED ||
                   cg->gw_conn_state == ZU_GW_CSTATE_TIMED_OUT;
   return up ? ZU_CG_CUT_LINK : ZU_CG_CUT_SETTING_UP;
}

int zu_stop_cg_worker(zu_cg_t *cg)
{
   uint32_t state;
   {
      cg_lock lock(cg);
      // The worker changes the state under the lock as it parks.
      ZU_LOG_INFO("cg %s: wg_state %d", cg->cg_uuid_str, static_cast<int>(cg->wg_state));
      if (cg->wg_state != ZU_WG_TOBE_DELETED && cg->wg_state != ZU_WG_DELETE) {
         cg->wg_state = ZU_WG_STOPPED;
         cg->wg_stopped_us = zu_mono_now_us();
      }
      state = cg->wg_state;
   }
   if (state != ZU_WG_STOPPED) {
      ZU_LOG_INFO("cg %s: cg worker is destroyed, wg_state %d", cg->cg_uuid_str,
                  static_cast<int>(state));
      return -1;
   }
   ZU_LOG_INFO("cg %s: waiting for the workgroup to exit, wg_state %d", cg->cg_uuid_str,
               static_cast<int>(state));
   // Only the run under way is waited for, and it ends within the finish
   // budget.  Should the VM's last LI leave meanwhile, the CG turns
   // ZU_WG_TOBE_DELETED and that run goes on to send what the ring still
   // holds, for up to the drain budget: the stop gives up at once then, and
   // the worker tears the CG down on its own.
   for (;;) {
      uint32_t runs;
      {
         cg_lock lock(cg);
         state = cg->wg_state;
         runs = cg->worker_runs;
      }
      if (state != ZU_WG_STOPPED || runs == 0) {
         break;
      }
      struct timespec ts = {0, 1000 * 1000};
      nanosleep(&ts, nullptr);
   }
   if (state == ZU_WG_STOPPED && cg->cg_wg != nullptr) {
      // Nothing is queued any more; the run that has just ended returns.
      VMIOF_WorkGroupWait(cg->cg_wg);
      cg_lock lock(cg);
      state = cg->wg_state;
   }
   ZU_LOG_INFO("cg %s: workgroup exited, wg_state %d", cg->cg_uuid_str, static_cast<int>(state));
   if (state == ZU_WG_STOPPED) {
      ZU_LOG_INFO("cg %s: cg worker stopped, wg_state %d", cg->cg_uuid_str,
                  static_cast<int>(state));
      return 0;
   }
   ZU_LOG_INFO("cg %s: cg worker is destroyed, wg_state %d", cg->cg_uuid_str,
               static_cast<int>(state));
   return -1;
}

void zu_start_cg_worker(zu_cg_t *cg)
{
   uint32_t state;
   bool orphaned = false;
   {
      cg_lock lock(cg);
      ZU_LOG_INFO("cg %s: wg_state %d", cg->cg_uuid_str, static_cast<int>(cg->wg_state));
      VMIOF_Status st = VMIOF_SUCCESS;
      if (cg->wg_state == ZU_WG_TOBE_DELETED) {
         // The VM's last LI left while the worker was stopped.  It runs
         // again as a leaving CG's worker: it sends what the ring still
         // holds, within its budgets, and tears the CG down, as it would
         // have without the stop.  Nobody waits for that.
         st = VMIOF_WorkQueue(cg->cg_wg, zu_cg_worker, cg);
         if (st == VMIOF_SUCCESS) {
            cg->worker_runs++;
         } else {
            // Nothing wakes a leaving CG's worker: it is torn down here.
            orphaned = true;
         }
      } else if (cg->wg_state != ZU_WG_DELETE) {
         st = queue_worker(cg);
      }
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("cg %s: failed to add task to cg worker work-group, status %d",
                    cg->cg_uuid_str, st);
      }
      state = cg->wg_state;
   }
   if (orphaned) {
      zu_cg_cleanup(cg, 0);
      cg_lock lock(cg);
      cg->wg_state = ZU_WG_DELETE;
      return;
   }
   ZU_LOG_INFO("cg %s: cg worker started, wg_state %d", cg->cg_uuid_str, static_cast<int>(state));
}

VMIOF_Status zu_wake_cg_worker(zu_cg_t *cg, int from_init)
{
   switch (cg->wg_state) {
   case ZU_WG_INIT:
      return from_init != 0 ? queue_worker(cg) : VMIOF_SUCCESS;
   case ZU_WG_WAITING:
      return queue_worker(cg);
   case ZU_WG_TASK_IN_PROGRESS:
      cg->wg_requeue = 1;
      return VMIOF_SUCCESS;
   default:
      return VMIOF_SUCCESS;
   }
}

VMIOF_Status zu_retry_cg_worker_wake(zu_cg_t *cg)
{
   if (cg->wg_state == ZU_WG_WAITING && cg->wg_requeue != 0) {
      return queue_worker(cg);
   }
   return VMIOF_SUCCESS;
}
