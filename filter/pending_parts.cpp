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
#include "filter/flow/li_state.h"
#include "filter/li_markers.h"
#include "filter/li_send.h"

std::atomic<const char *> noop_file{nullptr};
std::atomic<uint32_t> noop_line{0};

// No-op mode is not built: the request is recorded and logged, and the disk
// goes on being tracked.
void zu_set_li_mode_noop_timer(zu_instance_id_t *p_id, const char *file, uint32_t line)
{
   noop_file.store(file, std::memory_order_relaxed);
   noop_line.store(line, std::memory_order_relaxed);
   ZU_LOG_ERR("svd_ndx %d: no-op mode requested from %s:%u, not available yet", zu_svd_ndx(p_id),
              file, line);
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

// The sync walker is not built: nothing is read, and the sync side stops at
// once, so that a pause does not wait for it.  The LI stays in SYNC.
void zu_sync_start(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   ZU_LOG_ERR("svd_ndx %d: sync walker not available yet, nothing is read", zu_svd_ndx(p_id));
   pthread_mutex_lock(&svd->li_state_mutex);
   svd->is_sync_in_progress = 0;
   zu_reset_and_signal(p_id, ZU_ABORT_TASK_SYNC);
   pthread_mutex_unlock(&svd->li_state_mutex);
}

// The merge is not built: nothing is merged, and the sync has nothing to send.
int zu_dbdrl_merge_maps(zu_instance_id_t *p_id, uint32_t reason)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   ZU_LOG_ERR("svd_ndx %d: map merge (reason %u) not available yet", zu_svd_ndx(p_id), reason);
   svd->svd_total_sync_bytes = 0;
   svd->svd_pending_sync_bytes = 0;
   return 0;
}

// The full-sync merge is not built: a step only moves on to the next chunk.
int zu_dbdrl_merge_maps_full_sync(struct zu_full_sync_data *rec)
{
   ZU_LOG_ERR("svd_ndx %d: full-sync merge of chunk %llu not available yet", zu_svd_ndx(rec->p_id),
              static_cast<unsigned long long>(rec->n_chunk));
   rec->n_offset += ZU_DRL_CHUNK_SIZE;
   rec->n_active_drl_offset += ZU_DRL_CHUNK_SIZE;
   rec->n_chunk++;
   return 0;
}

namespace {

// Offsets in the sidecar header block.
constexpr size_t kSourcePersistIdOff = 4305;
constexpr size_t kTargetPersistIdOff = 4309;
constexpr size_t kDiskTypeOff = 4815;

} // namespace

// The header record is built with the sidecar code; until then its bytes are
// read at their offsets.
void zu_sidecar_hdr_persist_ids(zu_instance_id_t *p_id, int32_t *source, int32_t *target)
{
   *source = 0;
   *target = 0;
   const auto *hdr = reinterpret_cast<const unsigned char *>(p_id->sidecar_hdr);
   if (hdr != nullptr) {
      memcpy(source, hdr + kSourcePersistIdOff, sizeof *source);
      memcpy(target, hdr + kTargetPersistIdOff, sizeof *target);
   }
}

int zu_sidecar_hdr_disk_type(zu_instance_id_t *p_id)
{
   const auto *hdr = reinterpret_cast<const unsigned char *>(p_id->sidecar_hdr);
   return hdr != nullptr ? static_cast<int8_t>(hdr[kDiskTypeOff]) : -1;
}
