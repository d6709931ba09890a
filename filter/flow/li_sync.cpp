// The LI state machine's side of synchronisation: the PAUSED -> SYNC change,
// the answer to a sync start that cannot begin, the abort handshake that
// stops a running sync before the LI leaves SYNC, and the full-sync chain.
#include "common/debug.h"
#include "filter/dbdrl/drl.h"
#include "filter/dbdrl/drl_merge.h"
#include "filter/flow/li_effects.h"
#include "filter/flow/li_state.h"
#include "filter/flow/quiesce.h"
#include "filter/li_send.h"
#include "filter/noop_mode.h"
#include "filter/sidecar_hdr.h"
#include "filter/sync/sync.h"

namespace {

using ull = unsigned long long;

// Every access to abort_flag goes through an atomic_ref, because other code outside this file
// reads and sets its bits too.
std::atomic_ref<uint32_t> abort_flag(zu_instance_id_t *p_id)
{
   return std::atomic_ref<uint32_t>(p_id->abort_flag);
}

// Reads stunLevel under stun_mutex. The value returned is only a snapshot and may have changed by
// the time the caller uses it.
int32_t stun_level(zu_instance_id_t *p_id)
{
   pthread_mutex_lock(&p_id->stun_mutex);
   const int32_t level = p_id->stunLevel;
   pthread_mutex_unlock(&p_id->stun_mutex);
   return level;
}

// True only for sync starts the daemon asked for. Those are the starts answered with
// ACK_SYNC_START or NACK_SYNC_START.
bool from_daemon(uint32_t reason)
{
   return reason == ZU_LI_REASON_DAEMON || reason == ZU_LI_REASON_REPROVISIONED;
}

// A host close, stun or detach waits for the quiesce queue: the chain ends.
bool close_waiting(zu_instance_id_t *p_id, zu_full_sync_data_t *rec)
{
   // Checks and clears ZU_SVD_FLAG_CLOSE_WAITING under svd_io_mutex, so only one step sees a given
   // close. On true, rec has been freed, and the caller must return without touching it.
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   pthread_mutex_lock(&svd->svd_io_mutex);
   const uint64_t flags = zu_svd_flags(svd).load(std::memory_order_relaxed);
   if ((flags & ZU_SVD_FLAG_CLOSE_WAITING) == 0) {
      pthread_mutex_unlock(&svd->svd_io_mutex);
      return false;
   }
   zu_svd_flags(svd).fetch_and(~ZU_SVD_FLAG_CLOSE_WAITING, std::memory_order_relaxed);
   pthread_mutex_unlock(&svd->svd_io_mutex);
   ZU_LOG_INFO("svd_ndx %d: svd_flags(%llx): aborting scan as VAIO callback is waiting", zu_svd_ndx(p_id),
               static_cast<ull>(flags));
   VMIOF_HeapFree(p_id->heap, rec);
   return true;
}

} // namespace

// The order is: refuse with -1 from an event or close pause; ignore a stale memcheck start; NACK
// while old sync IO runs; merge the maps; enqueue the start marker. Only after all of these does
// the state become SYNC. Every early exit leaves the LI PAUSED.
int zu_li_sync_start_change(zu_instance_id_t *p_id, uint32_t pause_type, uint32_t sync_type, uint32_t reason,
                            zu_li_after_t *after)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   const uint32_t current = svd->pause_type;
   ZU_LOG_INFO("svd_ndx %d: STATE_SYNC: current paused type %s", ndx, zu_li_pausetype_to_str(current));
   if (current == PAUSE_EVENT || current == PAUSE_LI_CLOSE) {
      ZU_LOG_ERR("svd_ndx %d: invalid LI state transition to SYNC from current paused type %s", ndx,
                 zu_li_pausetype_to_str(current));
      return -1;
   }
   if (reason == ZU_LI_REASON_MEMCHECK && current != PAUSE_MEM_CAP) {
      return 0;  // the daemon took over since the ring had no room
   }
   if (svd->sync_io_in_progress) {
      ZU_LOG_INFO("svd_ndx %d: previous sync is not yet aborted, sending NACK_SYNC_START to daemon", ndx);
      zu_handle_sync_start_failure(p_id, reason);
      return 0;
   }
   svd->sync_type = sync_type;
   // The flag is cleared because an abort finished while stunned leaves ZU_ABORT_REQUESTED set,
   // and that stale bit would otherwise count as an abort of the new sync.
   abort_flag(p_id).store(0, std::memory_order_relaxed);
   svd->is_sync_in_progress = 1;
   const int merged = zu_dbdrl_merge_maps(p_id, reason);
   // A merge failure sends the disk towards no-op mode but returns 0. The state stays PAUSED and
   // no NACK is sent.
   if (merged != 0) {
      ZU_LOG_ERR("svd_ndx %d: failed to initialize DRL maps for syncing error (%d)", ndx, merged);
      svd->is_sync_in_progress = 0;
      ZU_REQUEST_NOOP(p_id);
      return 0;
   }
   const int marked = zu_li_marker(p_id, sync_type == SYNCTYPE_FULL ? FULL_SYNC_START : DRL_SYNC_START);
   // The marker's error becomes the change's result. Before returning, the daemon gets a NACK, or,
   // for other reasons, a new memcheck period is armed.
   if (marked != 0) {
      svd->is_sync_in_progress = 0;
      zu_handle_sync_start_failure(p_id, reason);
      return marked;
   }
   zu_li_set_state(svd, LI_STATE_SYNC, pause_type, sync_type);
   // The LI leaves PAUSE_MEM_CAP: a memcheck timer still armed would outlive
   // every later removal.
   zu_li_take_memcheck(p_id, after);
   // The state is already SYNC and the memcheck handle is already in after before the mutex is
   // released. A change that takes the mutex during zu_sync_start therefore finds a consistent
   // SYNC state, and the ACK follows once the mutex is held again.
   pthread_mutex_unlock(&svd->li_state_mutex);
   zu_sync_start(p_id);
   pthread_mutex_lock(&svd->li_state_mutex);
   if (from_daemon(reason)) {
      ZU_LOG_INFO("svd_ndx %d: sending ACK_SYNC_START to daemon", ndx);
      zu_li_ack_sync_start(p_id);
   }
   return 0;
}

void zu_handle_sync_start_failure(zu_instance_id_t *p_id, uint32_t reason)
{
   const int ndx = zu_svd_ndx(p_id);
   // Any reason other than DAEMON or REPROVISIONED re-arms the memcheck timer, with no message to
   // the daemon.
   if (!from_daemon(reason)) {
      ZU_LOG_INFO("svd_ndx %d: failed to enqueue SYNC_START marker to SHM, restarting memcheck timer", ndx);
      zu_li_arm_memcheck(p_id, false);
      return;
   }
   ZU_LOG_INFO("svd_ndx %d: failed to enqueue SYNC_START marker to SHM, sending NACK_SYNC_START to daemon", ndx);
   // A failed NACK is treated as a lost daemon. The disconnection pause is queued as a separate
   // task, and its result is not checked.
   if (zu_send_li_msg_held_state(p_id, NACK_SYNC_START, nullptr, 0) != 0) {
      ZU_LOG_ERR("svd_ndx %d: failed to send LI_NACK_SYNC_START to daemon", ndx);
      zu_li_change_state_async(p_id, LI_STATE_PAUSED, PAUSE_DAEMON_DISC, SYNCTYPE_NONE, ZU_LI_REASON_NONE);
   }
}

int zu_abort_sync_and_clean(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   std::atomic_ref<uint32_t> flag = abort_flag(p_id);
   // Only the first call of a handshake sets the flag. Plain assignment clears any older bits.
   // DRL_CLEAR_DONE is always set, and SYNC_DONE is set at once when no sync runs. Calls retried
   // after 11 skip this block.
   if ((flag.load(std::memory_order_relaxed) & ZU_ABORT_REQUESTED) == 0) {
      flag.store(ZU_ABORT_REQUESTED, std::memory_order_relaxed);
      if (svd->is_sync_in_progress == 0) {
         ZU_LOG_INFO("svd_ndx %d: No sync in progress", ndx);
         flag.fetch_or(ZU_ABORT_SYNC_DONE, std::memory_order_relaxed);
      } else {
         ZU_LOG_INFO("svd_ndx %d: Initiating abort of sync", ndx);
      }
      ZU_LOG_INFO("svd_ndx %d: No drl clear in progress", ndx);
      flag.fetch_or(ZU_ABORT_DRL_CLEAR_DONE, std::memory_order_relaxed);
   }
   const int32_t stun = stun_level(p_id);
   // While stunned, a sync read still in flight is counted as done, so the handshake need not wait
   // for it.
   if (stun != 0 && (flag.load(std::memory_order_relaxed) & ZU_ABORT_SYNC_DONE) == 0 && svd->sync_io_in_progress) {
      // The read's late completion finds ZU_ABORT_REQUESTED and cleans up.
      ZU_LOG_INFO("svd_ndx %d: sync IO is in progress, marking it aborted", ndx);
      flag.fetch_or(ZU_ABORT_SYNC_DONE, std::memory_order_relaxed);
   }
   const uint32_t done = ZU_ABORT_SYNC_DONE | ZU_ABORT_DRL_CLEAR_DONE;
   // For example, a first call with a sync running and no stun leaves REQUESTED|DRL_CLEAR_DONE.
   // SYNC_DONE is missing, so it returns 11, and a later call that finds SYNC_DONE set goes on to
   // the cleanup.
   if ((flag.load(std::memory_order_relaxed) & done) != done) {
      ZU_LOG_INFO("svd_ndx %d: Waiting for abort to complete, p_id->abort_flag = %d", ndx,
                  static_cast<int>(flag.load(std::memory_order_relaxed)));
      return 11;
   }
   // Resets every sync counter and returns the sync-map chunk buffer, so the next sync starts from
   // zero.
   zu_synced_bytes(svd).store(0, std::memory_order_relaxed);
   svd->synced_bytes_to_clean = 0;
   svd->last_clean_synced_bytes = 0;
   svd->sync_map_cleaned = 0;
   svd->sync_chunk = 0;
   svd->synced_blocks = 0;
   svd->sync_chunk_read = UINT64_MAX;  // -1: no chunk read
   if (svd->sync_map_buf != nullptr) {
      zu_dbdrl_put_chunk_buf(p_id, &svd->sync_map_buf, svd->sync_map_pool_id);
   }
   svd->sync_map_buf = nullptr;
   svd->sync_map_pool_id = 0;
   svd->is_sync_in_progress = 0;
   // When stunned, the flag is kept so that ZU_ABORT_REQUESTED is still set for the late read's
   // completion. The next sync start clears it.
   if (stun == 0) {
      flag.store(0, std::memory_order_relaxed);
   }
   ZU_LOG_INFO("svd_ndx %d: Aborting of sync and DRL clear is complete", ndx);
   return 0;
}

// Both offsets start at the DRL's n_map_off, with the chunk index and dirty-bit count at 0. A
// missing record or missing DRL sends the disk towards no-op mode and returns 2.
int zu_li_init_and_change_state_async(zu_instance_id_t *p_id, uint32_t state, uint32_t pause_type,
                                      uint32_t sync_type, uint32_t reason)
{
   auto *rec = static_cast<zu_full_sync_data_t *>(VMIOF_HeapAllocate(p_id->heap, sizeof(zu_full_sync_data_t)));
   zu_drl_t *drl = zu_svd_drl(p_id->p_svd_ctxt);
   if (rec == nullptr || drl == nullptr) {
      ZU_LOG_ERR_ASSERT();
      if (rec != nullptr) {
         VMIOF_HeapFree(p_id->heap, rec);
      }
      ZU_REQUEST_NOOP(p_id);
      return 2;
   }
   rec->p_id = p_id;
   rec->state = state;
   rec->pause_type = pause_type;
   rec->sync_type = sync_type;
   rec->reason = reason;
   rec->n_offset = drl->n_map_off;
   rec->n_active_drl_offset = drl->n_map_off;
   rec->total_dirty_bits_count = 0;
   rec->n_chunk = 0;
   return zu_li_full_sync_and_state_change_task(p_id, rec);
}

// Each step first checks for a waiting close, merges, and checks again, so a close arriving during
// the merge ends the chain before another step is queued. For example, with n_chunks 3 and n_chunk
// 2 after a merge, another subtask is queued. At 3, the end request is queued.
int zu_li_full_sync_and_state_change(void *arg)
{
   auto *rec = static_cast<zu_full_sync_data_t *>(arg);
   zu_instance_id_t *p_id = rec->p_id;
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_INFO("svd_ndx %d: p_data->n_offset (%llu), p_data->n_chunk(%llu), p_data->n_active_drl_offset (%llu), "
               "p_data->total_dirty_bits_count(%llu), disk_type(%d), svd_flags(%llx)",
               ndx, static_cast<ull>(rec->n_offset), static_cast<ull>(rec->n_chunk),
               static_cast<ull>(rec->n_active_drl_offset), static_cast<ull>(rec->total_dirty_bits_count),
               zu_sidecar_hdr_disk_type(p_id), static_cast<ull>(zu_svd_flags(svd).load(std::memory_order_relaxed)));
   if (close_waiting(p_id, rec)) {
      return -1;
   }
   const int r = zu_dbdrl_merge_maps_full_sync(rec);
   if (r != 0) {
      ZU_LOG_ERR("svd_ndx %d: failed to initialize DRL maps with error (%d)", ndx, r);
      ZU_REQUEST_NOOP(p_id);
      VMIOF_HeapFree(p_id->heap, rec);
      return -1;
   }
   if (close_waiting(p_id, rec)) {
      return -1;
   }
   if (rec->n_chunk < zu_svd_drl(svd)->n_chunks) {
      // If the subtask cannot be queued, request_lost has already freed rec, and -1 only reports
      // that the chain ended.
      return zu_li_full_sync_and_state_change_subtask(p_id, rec) == 0 ? 0 : -1;
   }
   // The fields are copied out before rec is freed, since rec must not be read afterwards. The
   // result of queuing the end request is not checked.
   const zu_li_state_change_data_t end = {p_id, rec->state, rec->pause_type, rec->sync_type, rec->reason};
   VMIOF_HeapFree(p_id->heap, rec);
   zu_li_change_state_async(p_id, end.state, end.pause_type, end.sync_type, end.reason);
   return 0;
}
