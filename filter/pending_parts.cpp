// Stand-ins for pieces of the filter that are not built yet.  Each does the
// part of its job that the pieces built so far rely on, and says what it
// leaves out; the step that builds a piece removes its stand-in here.
#include "filter/pending_parts.h"

#include "common/debug.h"
#include "common/network/sock_xfer.h"
#include "filter/disk_ops.h"

// The state machine is not built: the requested state is taken at once, under
// li_state_mutex, without a quiesce, markers or messages.
int zu_li_change_state_async(zu_instance_id_t *p_id, uint32_t state, uint32_t pause_type,
                             uint32_t sync_type, uint32_t reason)
{
   (void)reason;
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   pthread_mutex_lock(&svd->li_state_mutex);
   svd->li_state = state;
   svd->pause_type = pause_type;
   svd->sync_type = sync_type;
   pthread_mutex_unlock(&svd->li_state_mutex);
   return 0;
}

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

// The completion into the ring is not built: the write is continued without
// a completion callback of the filter.
VMIOF_Status zu_plat_pass_io_to_next_layer(zu_io_ctx_t *p_io_ctx)
{
   return VMIOF_DiskIOContinue(p_io_ctx->p_id->disk_handle, p_io_ctx->p_io);
}

// The daemon connection is not built: the send runs under conn_mutex, but a
// daemon found gone is only reported (the socket and poll are left to the
// connection code).
int zu_send_msg_locked(zu_instance_id_t *p_id, const void *buf, uint32_t len, int blocking)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   pthread_mutex_lock(&svd->conn_mutex);
   if (svd->daemon_sockfd == -1) {
      pthread_mutex_unlock(&svd->conn_mutex);
      ZU_LOG_ERR("svd_ndx %d, send failed, socket seems to be closed already", zu_svd_ndx(p_id));
      return 32;
   }
   const int r = zu_send_msg_timeout(svd->daemon_sockfd, buf, static_cast<int32_t>(len), blocking,
                                     -1, nullptr, nullptr);
   pthread_mutex_unlock(&svd->conn_mutex);
   if (r == 32) {
      ZU_LOG_ERR("svd_ndx %d, send failed, daemon closed socket unexpectedly", zu_svd_ndx(p_id));
   }
   return r;
}

// The map merges are not built: nothing is marked.
int zu_svd_set_sync_map(zu_instance_id_t *p_id)
{
   ZU_LOG_ERR("svd_ndx %d: the whole-disk sync map is not available yet", zu_svd_ndx(p_id));
   return 1;
}
