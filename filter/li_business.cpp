// Stun, unstun, and opening and closing an LI for business.
#include "filter/li_business.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/debug.h"
#include "common/uuid.h"
#include "filter/daemon_conn.h"
#include "filter/dbdrl/drl.h"
#include "filter/dbdrl/drl_table.h"
#include "filter/disk_ops.h"
#include "filter/flow/li_state.h"
#include "filter/flow/quiesce.h"
#include "filter/host_alert.h"
#include "filter/noop_mode.h"
#include "filter/open_queries.h"
#include "filter/sidecar_hdr.h"

namespace {

using Clock = std::chrono::steady_clock;

// Steps of the waits, and how often they are logged.
constexpr useconds_t kCloseStepUs = 10000;
// 50 ms per pass while open for business waits, so the 60 s limit allows about 1200 passes.
constexpr useconds_t kOpenStepUs = 50000;
// With 10 ms close steps, a log line every 100 passes comes about once a second, starting with the
// first pass.
constexpr int kLogEvery = 100;

void *handle_of(VMIOF_DiskHandle disk)
{
   return static_cast<void *>(disk);
}

// Whether the operation passes through: no-op mode, no instance, detached.
// The instance, or null.
zu_instance_id_t *live_instance(VMIOF_DiskHandle disk)
{
   // The pass-through reason is not used: any reason gives a null instance and the caller does
   // nothing.
   zu_disk_pass why;
   return zu_disk_guard(disk, 0, &why);
}

uint64_t tasks_queued(ZU_SVD_CONTEXT *svd)
{
   // svd_io_mutex is held so the queue count and the worker count are read together.
   pthread_mutex_lock(&svd->svd_io_mutex);
   const uint64_t n = zu_nolock_queue_cnt(&svd->taskq) + svd->quiesce_worker_cnt;
   pthread_mutex_unlock(&svd->svd_io_mutex);
   return n;
}

bool timed_out(Clock::time_point start)
{
   // Measured on the steady clock, so a change of wall time neither ends nor stretches the wait.
   return Clock::now() - start > std::chrono::milliseconds(ZU_BUSINESS_WAIT_MAX_MS);
}

// Open for business, step 5: the dirty-region table and log, loaded once.
int load_drl(VMIOF_DiskHandle disk, zu_instance_id_t *p_id)
{
   void *h = handle_of(disk);
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   ZU_DRL_TABLE *table = nullptr;
   // The table is read from the first sidecar handle only; the loop below then writes it to every
   // sidecar.
   int r = zu_dbdrl_read_drl_table(p_id->heap, p_id->sidecar_hdl[0], &table);
   if (r != 0) {
      ZU_LOG_ERR("handle %p: failed to read DRL table from active sidecar with error (%d)", h, r);
      return r;
   }
   // The pointer is stored as soon as the read succeeds; open for business skips this whole
   // function once p_drltbl is non-null.
   p_id->p_drltbl = table;
   r = zu_config_and_load_dbdrl(p_id->heap, svd, table, p_id->sidecar_hdl);
   if (r != 0) {
      ZU_LOG_ERR("handle %p: failed to load in-core DRL table and active DRL map from sidecar with error (%d)", h,
                 r);
      return r;
   }
   zu_drl_t *drl = zu_svd_drl(svd);
   // Sidecars are written from the last down to the first, each under its own drl_disk_mutex. With
   // n_scars 3, sidecar_hdl[2], [1] and [0] are written and logged as #3, #2 and #1. The first
   // failure stops the loop.
   for (int key = p_id->n_scars; key >= 1; key--) {
      r = zu_dbdrl_flush_drl_table(table, p_id->sidecar_hdl[key - 1], p_id->heap, &drl->drl_disk_mutex[key - 1]);
      if (r != 0) {
         ZU_LOG_ERR("handle %p: failed to update DRL table in sidecar#%d with error (%d)", h, key, r);
         return r;
      }
   }
   return 0;
}

// Open for business, step 3: the LI paused with PAUSE_NONE.  0, or 1 when it
// is not paused or another pause wins.
int wait_pause_none(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   pthread_mutex_lock(&svd->li_state_mutex);
   // Open for business only proceeds from a paused LI; any other state is reported through the
   // assert line and answered with 1.
   if (svd->li_state != LI_STATE_PAUSED) {
      const int state = static_cast<int>(svd->li_state);
      pthread_mutex_unlock(&svd->li_state_mutex);
      ZU_LOG_ASSERT("li_state (%d) is not in paused state ", state);
      return 1;
   }
   // The pause is lowered to PAUSE_NONE directly under li_state_mutex rather than through a queued
   // state change.
   svd->pause_type = PAUSE_NONE;
   svd->sync_type = SYNCTYPE_NONE;
   pthread_mutex_unlock(&svd->li_state_mutex);
   const auto start = Clock::now();
   for (;;) {
      // Read before the state: a change that ran meanwhile is then seen.
      const uint64_t tasks = tasks_queued(svd);
      pthread_mutex_lock(&svd->li_state_mutex);
      const uint32_t state = svd->li_state;
      const uint32_t pause = svd->pause_type;
      pthread_mutex_unlock(&svd->li_state_mutex);
      // Success needs both fields, since another pause type may have been set meanwhile.
      if (state == LI_STATE_PAUSED && pause == PAUSE_NONE) {
         return 0;
      }
      if (tasks == 0 || timed_out(start)) {
         // Nothing queued will bring PAUSE_NONE back.
         ZU_LOG_ERR("svd_ndx %d: LI did not move to pausetype NONE (state %s, pausetype %s), not opening for "
                    "business",
                    ndx, zu_li_state_to_str(state), zu_li_pausetype_to_str(pause));
         return 1;
      }
      ZU_LOG_INFO("svd_ndx %d: waiting for LI to move to pausetype NONE. Current state %s, pausetype %s", ndx,
                  zu_li_state_to_str(state), zu_li_pausetype_to_str(pause));
      // The sleep is taken without any lock held, so the queued changes and the quiesce workers
      // can run.
      usleep(kOpenStepUs);
   }
}

// Unstun, steps 3 to 5: the migrations recorded in the header.  Whether the
// LI may be opened for business.
bool end_migrations(VMIOF_DiskHandle disk, zu_instance_id_t *p_id, int32_t entry, int32_t level)
{
   // The caller must enter holding stun_mutex. Every path out releases it, either early or before
   // the header write.
   void *h = handle_of(disk);
   // Taken inside stun_mutex and held past its release, to the write.
   const ZuSidecarHdrLock lock(p_id);
   ZU_SIDECAR *hdr = p_id->sidecar_hdr;
   bool write = false;
   if (hdr->event == MIGRATE) {
      // A VM migration may only end on the first unstun after open (entry -1). Any other unstun
      // returns false with the header untouched.
      if (entry != -1) {
         pthread_mutex_unlock(&p_id->stun_mutex);
         ZU_LOG_ASSERT("entry_stun_level = %d", entry);
         return false;
      }
      hdr->event = ZU_EVENT_NONE;
      write = true;
      ZU_LOG_INFO("handle %p: successful end of migration", h);
   }
   if (p_id->is_storage_migration) {
      ZU_LOG_INFO("handle %p: sMigration complete", h);
      // A storage migration completes only when the unstun brings the level to 0. An earlier
      // unstun leaves is_storage_migration set for a later one.
      if (level == 0) {
         // %.4096s copies at most 4096 characters of the current path, and the buffer size cuts it
         // further if needed.
         snprintf(hdr->vmdk_path, sizeof hdr->vmdk_path, "%.4096s", p_id->curr_vmdk_path);
         p_id->is_storage_migration = 0;
         hdr->event = ZU_EVENT_NONE;
         write = true;
      }
   } else {
      ZU_LOG_INFO("handle %p: we are NOT in storage migration", h);
   }
   pthread_mutex_unlock(&p_id->stun_mutex);
   // The write runs outside stun_mutex but still under the header lock, so no other header change
   // can come between the edit and the write.
   if (write) {
      const VMIOF_Status st = zu_sidecar_hdr_write_direct_locked(p_id);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("handle %p: updating config sidecar event failed (%d)", h, st);
         // A failed write keeps the LI closed for business; the unstun's level change stands.
         return false;
      }
   }
   return true;
}

} // namespace

VMIOF_Status zu_disk_stun(VMIOF_DiskHandle disk, const VMIOF_DiskStunInfo *info)
{
   void *h = handle_of(disk);
   ZU_LOG_INFO("handle %p: inside disk_stun, flags=%x, progressFunc=%p", h, info != nullptr ? info->flags : 0u,
               info != nullptr ? reinterpret_cast<void *>(info->progressFunc) : nullptr);
   zu_instance_id_t *p_id = live_instance(disk);
   // Without an instance, the stun is answered with success and nothing else happens.
   if (p_id == nullptr) {
      return 0;
   }
   pthread_mutex_lock(&p_id->stun_mutex);
   ZU_LOG_INFO("handle %p, svd_ndx %d: entry stun level = %d", h, zu_svd_ndx(p_id), p_id->stunLevel);
   // -1 (never unstunned) holds no stun: this one is the first.
   p_id->stunLevel = (p_id->stunLevel < 0 ? 0 : p_id->stunLevel) + 1;
   pthread_mutex_unlock(&p_id->stun_mutex);
   // The close runs after stun_mutex is released, because it can wait up to
   // ZU_BUSINESS_WAIT_MAX_MS.
   zu_li_close_for_business(p_id, 0);
   ZU_LOG_INFO("handle %p: disk_stun returning", h);
   return 0;
}

void zu_disk_unstun(VMIOF_DiskHandle disk)
{
   void *h = handle_of(disk);
   ZU_LOG_INFO("handle %p: inside disk_unstun", h);
   zu_instance_id_t *p_id = live_instance(disk);
   if (p_id == nullptr) {
      return;
   }
   pthread_mutex_lock(&p_id->stun_mutex);
   const int32_t entry = p_id->stunLevel;
   ZU_LOG_INFO("handle %p: entry stun level = %d", h, entry);
   // Examples: entry 2 gives 1, entry -1 gives 0, and entry 0 stays 0, so the level never drops
   // below 0 here.
   if (entry > 0) {
      p_id->stunLevel = entry - 1;
   } else if (entry == -1) {
      p_id->stunLevel = 0;
   }
   // The level is read while stun_mutex is still held; end_migrations uses this value, not a later
   // one.
   const int32_t level = p_id->stunLevel;
   // Releases stun_mutex.
   if (!end_migrations(disk, p_id, entry, level)) {
      return;
   }
   // This line is logged only: unstuns that do not follow open directly still proceed.
   if (entry != -1) {
      ZU_LOG_INFO("handle %p: unstun does not immediately follow open", h);
   }
   // Only an unstun that leaves the level at 0 opens the LI; for example, going from 3 to 2
   // returns here.
   if (level != 0) {
      ZU_LOG_INFO("handle %p: not initiating connection with daemon, stun_level %d", h, level);
      return;
   }
   ZU_LOG_INFO("handle %p: opening LI for business", h);
   // The result is ignored; failures are already logged, and some paths also request no-op mode.
   zu_li_open_for_business(disk, p_id);
   ZU_LOG_INFO("handle %p: disk_unstun returning", h);
}

int zu_li_open_for_business(VMIOF_DiskHandle disk, zu_instance_id_t *p_id)
{
   void *h = handle_of(disk);
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   ZU_CG_CONTEXT *cg = p_id->p_cg_ctxt;
   // Any process other than the VM's own returns 0 without loading or connecting.
   if (zu_get_open_proc_context() != ZU_PROC_VMX) {
      return 0;
   }
   pthread_mutex_lock(&svd->conn_mutex);
   const bool referenced = svd->is_shm_referenced != 0;
   const bool timer_set = svd->is_daemon_conn_timer_set == 1;
   pthread_mutex_unlock(&svd->conn_mutex);
   // A live connection or an armed retry timer makes open a no-op, so repeated unstuns at level 0
   // do not start a second handshake.
   if (referenced) {
      ZU_LOG_INFO("handle %p: not initiating connection with daemon, already connected", h);
      return 0;
   }
   if (timer_set) {
      ZU_LOG_INFO("handle %p: not initiating connection with daemon, timer has been set to retry", h);
      return 0;
   }
   int r = wait_pause_none(p_id);
   if (r != 0) {
      return r;
   }
   // The SVD is bound to the instance's CG before the log is loaded and the connection starts.
   svd->cg_id = cg->cg_uuid;
   svd->p_cg_ctxt = cg;
   // The log is loaded only on the first open. A load failure requests no-op mode and returns the
   // error.
   if (p_id->p_drltbl == nullptr) {
      r = load_drl(disk, p_id);
      if (r != 0) {
         ZU_REQUEST_NOOP(p_id);
         return r;
      }
   }
   VMIOF_UUID raw;
   VMIOF_Status st = VMIOF_DiskUuidGet(disk, &raw);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: failed to get disk uuid, res %d", h, st);
      return st;
   }
   if (zu_byte_uuid_to_uuid(raw.bytes, &svd->disk_uuid) != 0) {
      ZU_LOG_ERR("handle %p: failed to convert DiskUuid str to ZU uuid", h);
      return 1;
   }
   char text[ZU_UUID_STR_LEN];
   zu_uuid_to_string(&svd->disk_uuid, text);
   ZU_LOG_INFO("handle %p: Disk UUID %s", h, text);
   st = VMIOF_VmUuidGet(&raw);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: failed to get VM instance uuid, res %d", h, st);
      return st;
   }
   // The VM uuid is stored in the CG context, where zu_alert_vm_uuid looks for it before asking
   // the host.
   if (zu_byte_uuid_to_uuid(raw.bytes, &cg->vm_uuid) != 0) {
      ZU_LOG_ERR("handle %p: failed to convert VmUuid str to ZU uuid", h);
      return 1;
   }
   zu_uuid_to_string(&cg->vm_uuid, text);
   ZU_LOG_INFO("handle %p: VMInstance UUID: %s", h, text);

   pthread_mutex_lock(&svd->conn_mutex);
   // This is checked again under conn_mutex because it was released while waiting. Any leftover
   // socket, timer handle or timer flag means the connection state is inconsistent, so the LI goes
   // to no-op mode and open returns 1.
   if (svd->daemon_sockfd != -1 || svd->conn_timer_handle != nullptr || svd->is_daemon_conn_timer_set != 0) {
      const int fd = svd->daemon_sockfd;
      VMIOF_TimerHandle timer = svd->conn_timer_handle;
      const int set = static_cast<int>(svd->is_daemon_conn_timer_set);
      pthread_mutex_unlock(&svd->conn_mutex);
      ZU_LOG_ASSERT("daemon sockfd %d daemon conntimer handle %p conn timer set %d", fd, static_cast<void *>(timer),
                    set);
      ZU_REQUEST_NOOP(p_id);
      return 1;
   }
   // Too few sidecars raise an alert but do not stop the open.
   if (p_id->n_scars < ZU_N_SIDECARS) {
      ZU_LOG_INFO("handle %p: currently LI is running in 3 sidecars mode (n_scars=%d). This seems be an upgrade case "
                  "where after upgrade to KTQ3.3U2, additional sidecars are not created yet",
                  h, p_id->n_scars);
      zu_raise_alert(ZU_ALERT_FEW_SIDECARS, &cg->vm_uuid, ZU_ALERT_KIND, disk);
   }
   // The flag is set before conn_mutex is released, so a concurrent open stops at the timer_set
   // check instead of adding a second timer.
   svd->is_daemon_conn_timer_set = 1;
   svd->conn_timer_handle = nullptr;
   ZU_LOG_INFO("handle %p: setting up timer to handshake with daemon...", h);
   pthread_mutex_unlock(&svd->conn_mutex);
   // The host writes the handle before the first call can start.
   st = VMIOF_TimerAdd(ZU_CONN_FIRST_PERIOD_US, zu_conn_retry_timer, p_id, &svd->conn_timer_handle);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("handle %p: failed to setup timer to retry connection to daemon, result %d", h, st);
      // Clearing both fields lets a later open try again, after no-op mode has been requested.
      pthread_mutex_lock(&svd->conn_mutex);
      svd->conn_timer_handle = nullptr;
      svd->is_daemon_conn_timer_set = 0;
      pthread_mutex_unlock(&svd->conn_mutex);
      ZU_REQUEST_NOOP(p_id);
      return st;
   }
   ZU_LOG_INFO("handle %p: successfully setup timer to retry connect to daemon", h);
   return 0;
}

int zu_li_close_for_business(zu_instance_id_t *p_id, uint32_t is_detach)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_INFO("svd_ndx %d: called", ndx);
   // 1 and 2: a running full-sync chain stops, and so does a connection
   // attempt (the pause below may wait behind it on the handshake work
   // group); new writes are held from the request on.
   zu_quiesce_close_signal(p_id);
   zu_daemon_conn_closing(p_id, true);
   zu_li_change_state_async(p_id, LI_STATE_PAUSED, PAUSE_LI_CLOSE, SYNCTYPE_NONE, ZU_LI_REASON_NONE);
   // 3. The writes between their tap and their completion.
   pthread_mutex_lock(&svd->svd_io_mutex);
   // detach_called is set under svd_io_mutex, the same lock that guards io_cnt.
   if (is_detach != 0) {
      zu_detach_called_set(p_id);
   }
   int pass = 0;
   // This wait has no time limit. io_cnt is re-read under svd_io_mutex after each 10 ms sleep
   // taken without the lock.
   while (svd->io_cnt != 0) {
      if (pass++ % kLogEvery == 0) {
         ZU_LOG_INFO("svd_ndx %d: waiting for inflight active IOs to finish, io_cnt %lld", ndx,
                     static_cast<long long>(svd->io_cnt));
      }
      pthread_mutex_unlock(&svd->svd_io_mutex);
      usleep(kCloseStepUs);
      pthread_mutex_lock(&svd->svd_io_mutex);
   }
   pthread_mutex_unlock(&svd->svd_io_mutex);
   // pass counts the loop's passes, so it is 0 when nothing was in flight.
   if (pass > 0) {
      ZU_LOG_INFO("svd_ndx %d: io count become zero.", ndx);
   }
   // 4 to 6: the quiesce timer and worker out of the way, the queued changes
   // (the close among them) run here, the held writes go on.
   zu_quiesce_close_drain(p_id);
   // 7. Until every tapped write has completed and the LI is closed.
   const auto start = Clock::now();
   bool disconnect = false;
   for (pass = 0;; pass++) {
      // The task count is read before the state, so a state change that ran between the two reads
      // is not missed.
      const uint64_t tasks = tasks_queued(svd);
      const uint64_t tracked = zu_queue_cnt(&svd->iotrackq);
      pthread_mutex_lock(&svd->li_state_mutex);
      const uint32_t state = svd->li_state;
      const uint32_t pause = svd->pause_type;
      pthread_mutex_unlock(&svd->li_state_mutex);
      const bool closed = state == LI_STATE_PAUSED && pause == PAUSE_LI_CLOSE;
      if (tracked == 0 && closed) {
         break;
      }
      if (tracked == 0 && tasks == 0) {
         // Another pause won (or the LI was in ERROR): nothing queued will
         // close it.
         ZU_LOG_ERR("svd_ndx %d: LI left in state %s, pausetype %s instead of closed for business", ndx,
                    zu_li_state_to_str(state), zu_li_pausetype_to_str(pause));
         // A PAUSE_EVENT pause is left connected; any other pause left behind leads to a
         // disconnect below.
         disconnect = pause != PAUSE_EVENT;
         break;
      }
      if (timed_out(start)) {
         ZU_LOG_ERR("svd_ndx %d: gave up waiting for the close, state %s, pausetype %s, io_cnt %lld", ndx,
                    zu_li_state_to_str(state), zu_li_pausetype_to_str(pause), static_cast<long long>(tracked));
         // A timeout disconnects only if the LI is neither closed nor paused with PAUSE_EVENT.
         disconnect = !closed && pause != PAUSE_EVENT;
         break;
      }
      if (pass % kLogEvery == 0) {
         ZU_LOG_INFO("svd_ndx %d: waiting for pending IOs to finish, io_cnt %lld", ndx, static_cast<long long>(tracked));
      }
      usleep(kCloseStepUs);
   }
   if (pass > 0) {
      ZU_LOG_INFO("svd_ndx %d: io count become zero", ndx);
   }
   if (disconnect) {
      // The close did not disconnect the LI: nothing of the connection may
      // outlive the business (nor, at close, the disk).
      zu_disconnect_daemon(p_id);
   }
   // This ends the closing period that started with the call passing true; it runs on every path,
   // including timeouts.
   zu_daemon_conn_closing(p_id, false);
   ZU_LOG_INFO("svd_ndx %d: returning", ndx);
   // Every outcome returns 0; failures appear only in the log.
   return 0;
}
