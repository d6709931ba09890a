// Stand-ins for pieces of the filter that are not built yet.  Each does the
// part of its job that the pieces built so far rely on, and says what it
// leaves out; the step that builds a piece removes its stand-in here.
#include "filter/pending_parts.h"

#include <unistd.h>

#include <cstring>

#include "common/debug.h"
#include "common/network/li_proto.h"
#include "common/shmem/shm_ref.h"
#include "filter/dbdrl/drl_types.h"
#include "filter/disk_ops.h"
#include "filter/flow/li_state.h"
#include "filter/li_markers.h"
#include "filter/li_send.h"

// The business state is not built: stun and unstun keep the stun level (which
// close reads) and call the business stand-ins; migrations recorded in the
// header are not completed.
VMIOF_Status zu_disk_stun(VMIOF_DiskHandle disk, const VMIOF_DiskStunInfo *info)
{
   ZU_LOG_INFO("handle %p: inside disk_stun, flags=%x, progressFunc=%p", static_cast<void *>(disk),
               info != nullptr ? info->flags : 0u,
               info != nullptr ? reinterpret_cast<void *>(info->progressFunc) : nullptr);
   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(disk);
   zu_instance_id_t *p_id = zu_disk_instance(disk);
   if (priv == ZU_NOOP_MARK || (p_id != nullptr && zu_li_mode(p_id) == LI_NOOP)) {
      ZU_LOG_INFO("handle %p: LI is in no-op mode", static_cast<void *>(disk));
      return 0;
   }
   if (p_id == nullptr) {
      ZU_LOG_ERR("handle %p: p_id is NULL", static_cast<void *>(disk));
      return 0;
   }
   if (zu_detach_called(p_id)) {
      ZU_LOG_PASSTHRU(disk);
      return 0;
   }
   pthread_mutex_lock(&p_id->stun_mutex);
   ZU_LOG_INFO("handle %p, svd_ndx %d: entry stun level = %d", static_cast<void *>(disk), zu_svd_ndx(p_id),
               p_id->stunLevel);
   p_id->stunLevel++;
   pthread_mutex_unlock(&p_id->stun_mutex);
   zu_li_close_for_business(p_id, 0);
   ZU_LOG_INFO("handle %p: disk_stun returning", static_cast<void *>(disk));
   return 0;
}

void zu_disk_unstun(VMIOF_DiskHandle disk)
{
   ZU_LOG_INFO("handle %p: inside disk_unstun", static_cast<void *>(disk));
   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(disk);
   zu_instance_id_t *p_id = zu_disk_instance(disk);
   if (priv == ZU_NOOP_MARK || (p_id != nullptr && zu_li_mode(p_id) == LI_NOOP)) {
      ZU_LOG_INFO("handle %p: LI is in no-op mode", static_cast<void *>(disk));
      return;
   }
   if (p_id == nullptr) {
      ZU_LOG_ERR("handle %p: p_id is NULL", static_cast<void *>(disk));
      return;
   }
   if (zu_detach_called(p_id)) {
      ZU_LOG_PASSTHRU(disk);
      return;
   }
   pthread_mutex_lock(&p_id->stun_mutex);
   const int32_t entry = p_id->stunLevel;
   ZU_LOG_INFO("handle %p: entry stun level = %d", static_cast<void *>(disk), entry);
   if (entry > 0) {
      p_id->stunLevel = entry - 1;
   } else if (entry == -1) {
      p_id->stunLevel = 0;
   }
   const int32_t level = p_id->stunLevel;
   pthread_mutex_unlock(&p_id->stun_mutex);
   if (level != 0) {
      ZU_LOG_INFO("handle %p: not initiating connection with daemon, stun_level %d", static_cast<void *>(disk),
                  level);
      return;
   }
   ZU_LOG_INFO("handle %p: opening LI for business", static_cast<void *>(disk));
   zu_li_open_for_business(disk, p_id);
   ZU_LOG_INFO("handle %p: disk_unstun returning", static_cast<void *>(disk));
}

// Nothing opens the LI for business yet: no dirty-region log, no daemon.
int zu_li_open_for_business(VMIOF_DiskHandle disk, zu_instance_id_t *p_id)
{
   (void)p_id;
   ZU_LOG_INFO("handle %p: opening for business is not available yet", static_cast<void *>(disk));
   return 0;
}

// With nothing open for business there is nothing to pause or wait for; a
// detach is recorded.
int zu_li_close_for_business(zu_instance_id_t *p_id, uint32_t is_detach)
{
   ZU_LOG_INFO("svd_ndx %d: called", zu_svd_ndx(p_id));
   if (is_detach != 0) {
      pthread_mutex_lock(&p_id->p_svd_ctxt->svd_io_mutex);
      zu_detach_called_set(p_id);
      pthread_mutex_unlock(&p_id->p_svd_ctxt->svd_io_mutex);
   }
   ZU_LOG_INFO("svd_ndx %d: returning", zu_svd_ndx(p_id));
   return 0;
}

// The daemon connection is not built: no attempt can be in progress, so the
// disconnect does not wait for one; it takes the timer, the poll and the
// segment reference out, says LI_CLOSE (blocking, 100 s budget) and closes
// the socket.
void zu_disconnect_daemon(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   void *disk = static_cast<void *>(p_id->disk_handle);
   ZU_LOG_INFO("handle %p svd_ndx %d: disconnecting from daemon", disk, ndx);
   pthread_mutex_lock(&svd->conn_mutex);
   VMIOF_TimerHandle timer = svd->conn_timer_handle;
   svd->conn_timer_handle = nullptr;
   svd->is_daemon_conn_timer_set = 0;
   VMIOF_PollHandle poll = zu_take_daemon_poll(p_id);
   if (svd->is_shm_referenced) {
      ZU_LOG_INFO("handle %p svd_ndx %d: shared memory detach", disk, ndx);
      zu_unref_shared_mem();
      svd->is_shm_referenced = 0;
   }
   const int fd = svd->daemon_sockfd;
   if (fd != -1) {
      ZU_LOG_INFO("handle %p svd_ndx %d: sending close to daemon", disk, ndx);
      const int r = zu_li_send_msg(fd, LI_CLOSE, nullptr, 0, 1, ZU_LI_HANDSHAKE_TIMEOUT, nullptr, nullptr);
      if (r != 0) {
         ZU_LOG_ERR("handle %p svd_ndx %d: can't send close msg to daemon %d", disk, ndx, r);
      }
      std::atomic_ref<int32_t>(svd->daemon_sockfd).store(-1, std::memory_order_relaxed);
   }
   pthread_mutex_unlock(&svd->conn_mutex);
   if (timer != nullptr) {
      VMIOF_TimerRemove(timer);
   }
   if (poll != nullptr) {
      VMIOF_PollRemove(poll);
   }
   if (fd != -1) {
      close(fd);
   }
   ZU_LOG_INFO("handle %p svd_ndx %d: disconnected from daemon", disk, ndx);
}

// Connection attempts are not built: the timer fires once, says so and leaves
// the connection idle.
void zu_conn_retry_timer(void *data)
{
   auto *p_id = static_cast<zu_instance_id_t *>(data);
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   pthread_mutex_lock(&svd->conn_mutex);
   VMIOF_TimerHandle timer = svd->conn_timer_handle;
   if (timer != nullptr) {
      VMIOF_TimerRemove(timer);  // its own timer: returns at once
      svd->conn_timer_handle = nullptr;
      svd->is_daemon_conn_timer_set = 0;
   }
   pthread_mutex_unlock(&svd->conn_mutex);
   if (timer != nullptr) {
      ZU_LOG_ERR("svd_ndx %d: connection to the daemon not available yet", zu_svd_ndx(p_id));
   }
}
