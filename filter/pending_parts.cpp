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

// The map merges are not built: nothing is marked.
int zu_svd_set_sync_map(zu_instance_id_t *p_id)
{
   ZU_LOG_ERR("svd_ndx %d: the whole-disk sync map is not available yet", zu_svd_ndx(p_id));
   return 1;
}

namespace {

// A switch answered as if made: the marker into the ring, then the answer.
int answer_switch(zu_instance_id_t *p_id, uint32_t marker, uint32_t ack, uint32_t nack)
{
   const uint32_t answer = zu_send_marker_to_daemon(p_id, marker) == 0 ? ack : nack;
   if (zu_send_li_msg_locked(p_id, answer, nullptr, 0, 1) != 0) {
      ZU_LOG_ERR("svd_ndx %d: Could not send %s to daemon", zu_svd_ndx(p_id), zu_li_msg_type_to_str(answer));
      zu_li_change_state_async(p_id, LI_STATE_PAUSED, PAUSE_DAEMON_DISC, SYNCTYPE_NONE, ZU_LI_REASON_NONE);
   }
   return 0;
}

} // namespace

// The map switches are not built: the maps stay as they are (every dirty bit
// is kept), the switch point is marked and answered.
int zu_dbdrl_switch_source_map(void *arg)
{
   auto *p_id = static_cast<zu_instance_id_t *>(arg);
   ZU_LOG_ERR("svd_ndx %d: source map switch not available yet, maps kept", zu_svd_ndx(p_id));
   return answer_switch(p_id, SMAP_SWITCH_DONE, ACK_SMAP_SWITCH, NACK_SMAP_SWITCH);
}

int zu_dbdrl_switch_target_map(zu_instance_id_t *p_id)
{
   ZU_LOG_ERR("svd_ndx %d: target map switch not available yet, maps kept", zu_svd_ndx(p_id));
   return answer_switch(p_id, TMAP_SWITCH_DONE, ACK_TMAP_SWITCH, NACK_TMAP_SWITCH);
}

// The cleans are not built: nothing is cleaned.
int zu_map_clean(zu_instance_id_t *p_id, uint32_t pair)
{
   ZU_LOG_ERR("svd_ndx %d: map clean of pair %u not available yet", zu_svd_ndx(p_id), pair);
   return 0;
}

int zu_dbdrl_clean_sync_map(zu_instance_id_t *p_id)
{
   ZU_LOG_ERR("svd_ndx %d: sync map clean not available yet", zu_svd_ndx(p_id));
   return 0;
}
