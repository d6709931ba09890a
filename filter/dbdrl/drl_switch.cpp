// The switch of a map pair at a persistence point, its marker and answer.
#include "filter/dbdrl/drl_switch.h"

#include <cstring>

#include "common/debug.h"
#include "common/network/li_proto.h"
#include "filter/dbdrl/drl.h"
#include "filter/flow/li_state.h"
#include "filter/li_markers.h"
#include "filter/li_send.h"
#include "filter/sidecar_hdr.h"

namespace {

const char *pair_name(uint32_t pair)
{
   return pair == ZU_MAP_PAIR_SOURCE ? "source" : "target";
}

void pair_indexes(zu_drl_t *drl, uint32_t pair, int *active, int *passive)
{
   pthread_mutex_lock(&drl->drl_mutex);
   const uint32_t a = pair == ZU_MAP_PAIR_SOURCE ? drl->src_active_map_idx : drl->tgt_active_map_idx;
   pthread_mutex_unlock(&drl->drl_mutex);
   *active = static_cast<int>(a);
   *passive = static_cast<int>(zu_drl_passive_map(a));
}

} // namespace

uint32_t zu_drl_passive_map(uint32_t active)
{
   switch (active) {
   case ZU_SRC_MAP_A:
      return ZU_SRC_MAP_B;
   case ZU_SRC_MAP_B:
      return ZU_SRC_MAP_A;
   case ZU_TGT_MAP_A:
      return ZU_TGT_MAP_B;
   default:
      return ZU_TGT_MAP_A;
   }
}

int zu_map_switch(zu_instance_id_t *p_id, uint32_t pair)
{
   zu_drl_t *drl = zu_svd_drl(p_id->p_svd_ctxt);
   pthread_mutex_lock(&drl->drl_mutex);
   const uint32_t active = pair == ZU_MAP_PAIR_SOURCE ? drl->src_active_map_idx : drl->tgt_active_map_idx;
   const uint32_t passive = zu_drl_passive_map(active);
   if (drl->scar_state[passive] == SCAR_DIRTY) {
      pthread_mutex_unlock(&drl->drl_mutex);
      ZU_LOG_INFO("svd_ndx %d: %s passive map (sidecar#%d) is dirty, not switching the maps", zu_svd_ndx(p_id),
                  pair_name(pair), static_cast<int>(passive));
      return 0;
   }
   if (pair == ZU_MAP_PAIR_TARGET) {
      // The target maps live on the sidecars only.
      drl->tgt_active_map_idx = passive;
      drl->scar_state[passive] = SCAR_DIRTY;
      pthread_mutex_unlock(&drl->drl_mutex);
      return 0;
   }
   // The new active map starts empty in core; the old one, still SCAR_DIRTY
   // on its sidecar, is now the passive map.
   drl->src_active_map_idx = passive;
   drl->scar_state[passive] = SCAR_DIRTY;
   for (uint64_t k = 0; k < drl->n_chunks; k++) {
      zu_drl_chunk_t *chunk = &drl->p_chunks[k];
      pthread_mutex_lock(&chunk->bitmap_mutex);
      memset(chunk->bitmap, 0, static_cast<size_t>(drl->n_chunk_size));
      pthread_mutex_unlock(&chunk->bitmap_mutex);
   }
   pthread_mutex_unlock(&drl->drl_mutex);
   return 0;
}

namespace {

// The source switch runs as a quiesce task, some time after its request was
// taken.  A write that was in flight then and whose data did not reach the
// ring has its bit in the active map only: switched, that bit would go to
// the passive map that the persist point cleans, and the write would be in
// neither the ring nor a map the next sync reads.  So the switch looks again
// when it runs.  Whether it must be refused.
bool source_switch_refused(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   pthread_mutex_lock(&svd->li_state_mutex);
   const bool paused = zu_li_state_get(svd) == LI_STATE_PAUSED;
   pthread_mutex_lock(&svd->svd_io_mutex);
   const uint16_t skip = svd->skip_shmem;
   const uint64_t missed = svd->copy_skips - svd->smap_switch_copy_skips;
   pthread_mutex_unlock(&svd->svd_io_mutex);
   pthread_mutex_unlock(&svd->li_state_mutex);
   if (!paused && skip == 0 && missed == 0) {
      return false;
   }
   ZU_LOG_INFO("svd_ndx %d: not switching the source maps: paused %d, pause tasks queued %d, writes not copied "
               "since the request %llu",
               zu_svd_ndx(p_id), paused ? 1 : 0, static_cast<int>(skip), static_cast<unsigned long long>(missed));
   return true;
}

} // namespace

int zu_dbdrl_switch_map(zu_instance_id_t *p_id, uint32_t pair)
{
   if (p_id == nullptr || p_id->p_svd_ctxt == nullptr || zu_svd_drl(p_id->p_svd_ctxt) == nullptr) {
      ZU_LOG_ASSERT("p_data is NULL");
      return -1;
   }
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   zu_drl_t *drl = zu_svd_drl(svd);
   const int ndx = zu_svd_ndx(p_id);
   const bool source = pair == ZU_MAP_PAIR_SOURCE;
   pthread_mutex_lock(&svd->li_state_mutex);
   const zu_li_map_switch_t sw = source ? svd->source_switch : svd->target_switch;
   pthread_mutex_unlock(&svd->li_state_mutex);
   int active;
   int passive;
   pair_indexes(drl, pair, &active, &passive);
   ZU_LOG_DEBUG(196,
                "svd_ndx %d: Called for %s map switch, persist_id %d, counter %d. Current active_map_idx %d, "
                "passive_map_idx %d",
                ndx, pair_name(pair), static_cast<int>(sw.persist_id), static_cast<int>(sw.map_switch_counter),
                active, passive);
   bool marked = false;
   if (!source || !source_switch_refused(p_id)) {
      zu_map_switch(p_id, pair);
      marked = zu_send_marker_to_daemon(p_id, source ? SMAP_SWITCH_DONE : TMAP_SWITCH_DONE) == 0;
   }
   const uint32_t reply = source ? (marked ? ACK_SMAP_SWITCH : NACK_SMAP_SWITCH)
                                 : (marked ? ACK_TMAP_SWITCH : NACK_TMAP_SWITCH);
   if (zu_send_li_msg_locked(p_id, reply, nullptr, 0, 1) != 0) {
      ZU_LOG_ERR("svd_ndx %d: Could not send %s to daemon", ndx, zu_li_msg_type_to_str(reply));
      zu_li_change_state_async(p_id, LI_STATE_PAUSED, PAUSE_DAEMON_DISC, SYNCTYPE_NONE, ZU_LI_REASON_NONE);
   }
   pair_indexes(drl, pair, &active, &passive);
   ZU_LOG_DEBUG(196,
                "svd_ndx %d: Completed %s map switch, persist_id %d, counter %d. New active_map_idx %d, "
                "passive_map_idx %d",
                ndx, pair_name(pair), static_cast<int>(sw.persist_id), static_cast<int>(sw.map_switch_counter),
                active, passive);
   return 0;
}

int zu_dbdrl_switch_source_map(void *arg)
{
   return zu_dbdrl_switch_map(static_cast<zu_instance_id_t *>(arg), ZU_MAP_PAIR_SOURCE);
}

int zu_dbdrl_switch_target_map(zu_instance_id_t *p_id)
{
   return zu_dbdrl_switch_map(p_id, ZU_MAP_PAIR_TARGET);
}
