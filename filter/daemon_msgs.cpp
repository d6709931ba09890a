// The poll callback on a disk's LI socket: one control message of the
// daemon per call.
#include "filter/daemon_msgs.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "common/debug.h"
#include "common/network/li_proto.h"
#include "filter/daemon_conn.h"
#include "filter/flow/li_state.h"
#include "filter/flow/quiesce.h"
#include "filter/li_markers.h"
#include "filter/li_send.h"
#include "filter/noop_mode.h"
#include "filter/thread_mark.h"
#include "filter/dbdrl/drl_switch.h"
#include "filter/sync/sync.h"
#include "filter/sidecar_hdr.h"

// Test hook read once per error path; it stays null unless a test stores a function, and it runs
// before the abort reset and the pause.
std::atomic<void (*)(zu_instance_id_t *p_id)> zu_daemon_poll_fail_hook{nullptr};

namespace {

using ull = unsigned long long;

// The error path: the map clean's abort acknowledged, the LI paused.
void fail(zu_instance_id_t *p_id, uint32_t pause_type = PAUSE_DAEMON_DISC)
{
   if (auto hook = zu_daemon_poll_fail_hook.load()) {
      hook(p_id);
   }
   // The map-clean abort is reset and signalled under li_state_mutex; the LI state change is only
   // queued after the mutex is released.
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   pthread_mutex_lock(&svd->li_state_mutex);
   zu_reset_and_signal(p_id, ZU_ABORT_TASK_MAP_CLEAN);
   pthread_mutex_unlock(&svd->li_state_mutex);
   // The default pause type is PAUSE_DAEMON_DISC; only a missing switch task passes PAUSE_MEM_CAP.
   zu_li_change_state_async(p_id, LI_STATE_PAUSED, pause_type, SYNCTYPE_NONE, ZU_LI_REASON_NONE);
   ZU_LOG_INFO("svd_ndx %d: poll handler returning, error %d", zu_svd_ndx(p_id), 1);
}

// A reply {type, 0}; a failure takes the error path.  Whether it was sent.
bool reply(zu_instance_id_t *p_id, uint32_t type)
{
   // A reply has a header only, with a zero-length payload; any non-zero status takes the error
   // path, and the caller must then stop handling the message.
   const int r = zu_send_li_msg_locked(p_id, type, nullptr, 0, 1);
   if (r != 0) {
      ZU_LOG_ERR("svd_ndx %d: failed to send %s to daemon with error (%d)", zu_svd_ndx(p_id),
                 zu_li_msg_type_to_str(type), r);
      fail(p_id);
      return false;
   }
   return true;
}

// The pair of a switch or clean message.
struct Pair {
   // True for the SMAP messages: this picks the source active map index and source persist id
   // instead of the target ones.
   bool source;
   uint32_t ack;
   uint32_t nack;
   // Sent to the daemon before the ACK when a switch is skipped because the passive map is still
   // dirty; zero, like nack, for the clean messages, which never use it.
   uint32_t marker;
};

// Only called with the four switch and clean types, since the poll handler has already filtered
// them, so the default branch stands for TMAP_CLEAN.
Pair pair_of(uint32_t type)
{
   switch (type) {
   case SMAP_SWITCH:
      return {true, ACK_SMAP_SWITCH, NACK_SMAP_SWITCH, SMAP_SWITCH_DONE};
   case TMAP_SWITCH:
      return {false, ACK_TMAP_SWITCH, NACK_TMAP_SWITCH, TMAP_SWITCH_DONE};
   case SMAP_CLEAN:
      return {true, ACK_SMAP_CLEAN, 0, 0};
   default:  // TMAP_CLEAN
      return {false, ACK_TMAP_CLEAN, 0, 0};
   }
}

// The map indexes and states are read under drl_mutex: a source switch runs
// as a quiesce task on another thread while this link is served.
uint32_t active_locked(zu_drl_t *drl, bool source)
{
   // Caller holds drl_mutex.
   return source ? drl->src_active_map_idx : drl->tgt_active_map_idx;
}

uint32_t active_of(zu_drl_t *drl, bool source)
{
   // With no DRL the active index reads as 0, so the source passive map comes out as 2 and the
   // target passive map as 3.
   if (drl == nullptr) {
      return 0;
   }
   pthread_mutex_lock(&drl->drl_mutex);
   const uint32_t a = active_locked(drl, source);
   pthread_mutex_unlock(&drl->drl_mutex);
   return a;
}

uint32_t passive_of(zu_drl_t *drl, bool source)
{
   const uint32_t a = active_of(drl, source);
   // Source maps alternate between sidecars 0 and 2, target maps between 3 and 4. For example,
   // source active 0 gives passive 2 and source active 2 gives 0; target active 3 gives 4, and any
   // other target value gives 3.
   return source ? (a == 0 ? 2 : 0) : (a == 3 ? 4 : 3);
}

uint32_t passive_state(zu_drl_t *drl, bool source)
{
   if (drl == nullptr) {
      // With no DRL the passive map's state is unknown; a source switch then goes to no-op mode,
      // while a clean just skips the map.
      return SCAR_UNKNOWN;
   }
   pthread_mutex_lock(&drl->drl_mutex);
   // The active index and its state are read under one lock hold, so the state is that of the map
   // that was passive at that moment.
   const uint32_t state = drl->scar_state[zu_drl_passive_map(active_locked(drl, source))];
   pthread_mutex_unlock(&drl->drl_mutex);
   return state;
}

// Does the same reset and pause as the error path, but with PAUSE_DAEMON, without the test hook,
// and without failing the call; it always returns true.
bool on_track_on(zu_instance_id_t *p_id)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_INFO("svd_ndx %d: received msg LI_TRACK_ON", ndx);
   pthread_mutex_lock(&svd->li_state_mutex);
   zu_reset_and_signal(p_id, ZU_ABORT_TASK_MAP_CLEAN);
   pthread_mutex_unlock(&svd->li_state_mutex);
   zu_li_change_state_async(p_id, LI_STATE_PAUSED, PAUSE_DAEMON, SYNCTYPE_NONE, ZU_LI_REASON_NONE);
   ZU_LOG_INFO("svd_ndx %d: msg LI_TRACK_ON processed", ndx);
   return true;
}

bool on_sync_start(zu_instance_id_t *p_id)
{
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_INFO("svd_ndx %d: received msg LI_SYNC_START", ndx);
   zu_li_sync_start_t ss = {};
   // The payload length was already checked against sizeof ss by the poll handler, so this reads
   // exactly one record.
   if (zu_recv_msg_locked(p_id, &ss, sizeof ss, 1) != 0) {
      fail(p_id);
      return false;
   }
   bool full = ss.sync_type == SYNCTYPE_FULL;
   {
      const ZuSidecarHdrLock lock(p_id);
      ZU_SIDECAR *hdr = p_id->sidecar_hdr;
      // The flag is cleared under the header lock, so only one SYNC_START sees it; that message
      // becomes a full sync even if the daemon asked for a DRL sync.
      if (hdr->feature_flags & ZU_FEATURE_NEW_SIDECAR) {
         // New sidecars know nothing of the replica: the first sync is full.
         // The header reaches the sidecar with its next write.
         hdr->feature_flags &= static_cast<uint8_t>(~ZU_FEATURE_NEW_SIDECAR);
         full = true;
      }
   }
   if (full) {
      ZU_LOG_DEBUG(181, "svd_ndx %d: received SYNCTYPE_FULL", ndx);
      zu_li_init_and_change_state_async(p_id, LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_FULL, ZU_LI_REASON_DAEMON);
   } else if (ss.sync_type == SYNCTYPE_DRL) {
      ZU_LOG_DEBUG(181, "svd_ndx %d: received SYNCTYPE_DRL, gw_reprovisioned %d site_switched %d", ndx,
                   static_cast<int>(ss.gw_reprovisioned), static_cast<int>(ss.site_switched));
      // A gateway reprovisioning is passed on as the reason, so the sync state can tell it apart
      // from a daemon-requested DRL sync.
      zu_li_change_state_async(p_id, LI_STATE_SYNC, PAUSE_NONE, SYNCTYPE_DRL,
                               ss.gw_reprovisioned != 0 ? ZU_LI_REASON_REPROVISIONED : ZU_LI_REASON_DAEMON);
   } else {
      // The payload has already been read, so the stream stays aligned; the LI is left as it is
      // and the call does not fail.
      ZU_LOG_ERR("svd_ndx %d: unexpected sync type %d received from daemon", ndx, static_cast<int>(ss.sync_type));
      return false;
   }
   ZU_LOG_INFO("svd_ndx %d: msg LI_SYNC_START processed for sync type: %d", ndx,
               full ? static_cast<int>(SYNCTYPE_FULL) : static_cast<int>(ss.sync_type));
   return true;
}

bool on_map_switch(zu_instance_id_t *p_id, uint32_t type)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   const char *name = zu_li_msg_type_to_str(type);
   const Pair pair = pair_of(type);
   ZU_LOG_DEBUG(181, "svd_ndx %d: received msg %s", ndx, name);
   zu_li_map_switch_t sw = {};
   // The payload length was already checked against sizeof sw by the poll handler.
   if (zu_recv_msg_locked(p_id, &sw, sizeof sw, 1) != 0) {
      fail(p_id);
      return false;
   }
   zu_drl_t *drl = zu_svd_drl(svd);
   ZU_LOG_DEBUG(181,
                "svd_ndx %d: received msg %s with persist_id %d and map_switch_counter %d. Current active_map_idx %d, "
                "passive_map_idx %d",
                ndx, name, static_cast<int>(sw.persist_id), static_cast<int>(sw.map_switch_counter),
                static_cast<int>(active_of(drl, pair.source)), static_cast<int>(passive_of(drl, pair.source)));
   // The id is recorded before the state is looked at: a refused switch
   // still keeps it.
   const VMIOF_Status saved = zu_sidecar_hdr_update(p_id, [&](ZU_SIDECAR &hdr) {
      (pair.source ? hdr.source_persist_id : hdr.target_persist_id) = sw.persist_id;
   });
   // The header could not take the persist id, so the disk is sent to no-op mode and the LI is
   // paused.
   if (saved != VMIOF_SUCCESS) {
      ZU_LOG_ERR("failed to save persist_id %d in config sidecar header", static_cast<int>(sw.persist_id));
      ZU_REQUEST_NOOP(p_id);
      fail(p_id);
      return false;
   }

   pthread_mutex_lock(&svd->li_state_mutex);
   ZU_LOG_DEBUG(181, "svd_ndx %d: got the li_state_mutex lock", ndx);
   // Lock order is li_state_mutex, then svd_io_mutex; skip_shmem and copy_skips are snapshotted
   // together, and the same copy_skips value is later given to the switch task.
   pthread_mutex_lock(&svd->svd_io_mutex);
   const uint16_t skip = svd->skip_shmem;
   const uint64_t copy_skips = svd->copy_skips;
   pthread_mutex_unlock(&svd->svd_io_mutex);
   const bool aborting =
      (std::atomic_ref<uint32_t>(p_id->abort_flag).load(std::memory_order_relaxed) & ZU_ABORT_REQUESTED) != 0;
   // The switch is refused while the LI is paused, while shared memory is skipped, or while an
   // abort is requested.
   if (zu_li_state_get(svd) == LI_STATE_PAUSED || skip != 0 || aborting) {
      ZU_LOG_DEBUG(181, "svd_ndx %d: sending %s to daemon", ndx, zu_li_msg_type_to_str(pair.nack));
      // The NACK is sent while li_state_mutex is still held; its status is checked only after the
      // mutex is released and zu_remove_stale_daemon_poll has run.
      const int r = zu_send_li_msg_held_state(p_id, pair.nack, nullptr, 0);
      pthread_mutex_unlock(&svd->li_state_mutex);
      zu_remove_stale_daemon_poll(p_id);
      if (r != 0) {
         ZU_LOG_ERR("svd_ndx %d: failed to send %s to daemon with error (%d)", ndx,
                    zu_li_msg_type_to_str(pair.nack), r);
         fail(p_id);
         return false;
      }
   } else {
      (pair.source ? svd->source_switch : svd->target_switch) = sw;
      // The accepted switch record is stored under li_state_mutex; the later clean message only
      // logs it.
      pthread_mutex_unlock(&svd->li_state_mutex);
      const uint32_t passive = passive_of(drl, pair.source);
      const uint32_t state = passive_state(drl, pair.source);
      // A dirty passive map is not switched. The marker goes out first, then an ACK if the marker
      // was sent or a NACK if it was not.
      if (state == SCAR_DIRTY) {
         ZU_LOG_INFO("svd_ndx %d: %s passive map (sidecar#%d) is dirty, not switching the maps", ndx,
                     pair.source ? "source" : "target", static_cast<int>(passive));
         const bool marked = zu_send_marker_to_daemon(p_id, pair.marker) == 0;
         if (!reply(p_id, marked ? pair.ack : pair.nack)) {
            return false;
         }
      } else if (pair.source && state == SCAR_UNKNOWN) {
         ZU_LOG_ERR("svd_ndx %d: source passive map (sidecar#%d) is in UNKNOWN state which is not expected. Moving "
                    "to no-op mode",
                    ndx, static_cast<int>(passive));
         ZU_REQUEST_NOOP(p_id);
         fail(p_id);
         return false;
      } else if (pair.source) {
         // The switch task compares with this when it runs: a write whose
         // data missed the ring since the check above keeps the maps as they
         // are.
         pthread_mutex_lock(&svd->svd_io_mutex);
         // This is the copy_skips value taken before the passive state was checked, not a fresh
         // read.
         svd->smap_switch_copy_skips = copy_skips;
         pthread_mutex_unlock(&svd->svd_io_mutex);
         // Under li_state_mutex: an abort of the sync (a stun) resets both
         // counters under it.
         pthread_mutex_lock(&svd->li_state_mutex);
         const uint64_t to_clean = zu_synced_bytes(svd).load(std::memory_order_relaxed);
         svd->synced_bytes_to_clean = to_clean;
         pthread_mutex_unlock(&svd->li_state_mutex);
         ZU_LOG_DEBUG(181, "svd_ndx %d: svd_synced_bytes_to_clean = %llu", ndx, static_cast<ull>(to_clean));
         // The source switch runs as a task on another thread after the disk is quiesced, so this
         // call returns before the maps have changed.
         zu_task_t *task = zu_create_task(zu_dbdrl_switch_source_map, p_id, p_id->heap);
         if (task == nullptr) {
            fail(p_id, PAUSE_MEM_CAP);
            return false;
         }
         // The task is flagged as a map switch before it is handed to zu_quiesce_svd.
         task->flags = ZU_TASK_MAP_SWITCH;
         zu_quiesce_svd(p_id, task);
      } else {
         // The target switch runs inline on this thread, after li_state_mutex has been released.
         zu_dbdrl_switch_target_map(p_id);
      }
   }
   // The DRL pointer is read again for the final log line.
   drl = zu_svd_drl(svd);
   ZU_LOG_INFO("svd_ndx %d: msg %s processed with persist_id %d and map_switch_counter %d. Current active_map_idx %d, "
               "passive_map_idx %d",
               ndx, name, static_cast<int>(sw.persist_id), static_cast<int>(sw.map_switch_counter),
               static_cast<int>(active_of(drl, pair.source)), static_cast<int>(passive_of(drl, pair.source)));
   // Also reached after a NACK that was sent without error; false means only that the error path
   // was taken.
   return true;
}

bool on_map_clean(zu_instance_id_t *p_id, uint32_t type)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   const int ndx = zu_svd_ndx(p_id);
   const char *name = zu_li_msg_type_to_str(type);
   const Pair pair = pair_of(type);
   zu_drl_t *drl = zu_svd_drl(svd);
   // A copy of the last accepted switch for this side, used only in the log lines.
   const zu_li_map_switch_t last = pair.source ? svd->source_switch : svd->target_switch;
   ZU_LOG_DEBUG(181,
                "svd_ndx %d: received msg %s, last acked persist_id %d, switch_counter %d, active_map_idx %d, "
                "passive_map_idx %d",
                ndx, name, static_cast<int>(last.persist_id), static_cast<int>(last.map_switch_counter),
                static_cast<int>(active_of(drl, pair.source)), static_cast<int>(passive_of(drl, pair.source)));
   const uint32_t state = passive_state(drl, pair.source);
   if (state == SCAR_DIRTY) {
      // The second argument is 0 for the source maps and 1 for the target maps.
      int r = zu_map_clean(p_id, pair.source ? 0 : 1);
      if (r != 0) {
         ZU_LOG_ERR("svn_ndx %d: zu_map_clean failed, ret %d", ndx, r);
         ZU_REQUEST_NOOP(p_id);
         fail(p_id);
         return false;
      }
      // A source clean also clears the sync map, under li_state_mutex; the target side has no such
      // step.
      if (pair.source) {
         pthread_mutex_lock(&svd->li_state_mutex);
         r = zu_dbdrl_clean_sync_map(p_id);
         pthread_mutex_unlock(&svd->li_state_mutex);
         if (r != 0) {
            ZU_LOG_ERR("svn_ndx %d: zu_dbdrl_clean_sync_map failed, ret %d", ndx, r);
            ZU_REQUEST_NOOP(p_id);
            fail(p_id);
            return false;
         }
      }
   } else {
      // A passive map that is not dirty is left alone, but the clean is still acknowledged.
      ZU_LOG_INFO("svd_ndx %d: %s passive map (sidecar#%d) is in %s state, not cleaning it", ndx,
                  pair.source ? "source" : "target", static_cast<int>(passive_of(drl, pair.source)),
                  zu_scar_state_to_str(state));
   }
   if (!reply(p_id, pair.ack)) {
      return false;
   }
   ZU_LOG_INFO("svd_ndx %d: msg %s processed last acked persist_id %d, switch_counter %d, active_map_idx %d, "
               "passive_map_idx %d",
               ndx, name, static_cast<int>(last.persist_id), static_cast<int>(last.map_switch_counter),
               static_cast<int>(active_of(drl, pair.source)), static_cast<int>(passive_of(drl, pair.source)));
   return true;
}

bool on_update_gw_ip(zu_instance_id_t *p_id, uint64_t data_len)
{
   const int ndx = zu_svd_ndx(p_id);
   const char *name = zu_li_msg_type_to_str(UPDATE_GW_IP);
   ZU_LOG_DEBUG(181, "svd_ndx %d: received msg: %s data_len: %llu from daemon", ndx, name, static_cast<ull>(data_len));
   uint32_t answer = NACK_UPDATE_GW_IP;
   // Payloads from 1 to ZU_VMDK_CONF_GW_IP_LEN bytes are read; any other length is discarded and
   // answered with a NACK.
   if (data_len >= 1 && data_len <= ZU_VMDK_CONF_GW_IP_LEN) {
      char ip[ZU_VMDK_CONF_GW_IP_LEN] = {};
      if (zu_recv_msg_locked(p_id, ip, static_cast<uint32_t>(data_len), 1) != 0) {
         ZU_LOG_ERR("svd_ndx %d: Failed to receive GW IP from daemon", ndx);
         fail(p_id);
         return false;
      }
      // The NUL terminator must be within the received bytes. For example, a 4-byte payload
      // 'a','b','c','\0' is accepted, while 'a','b','c','d' is refused even though the zeroed
      // buffer holds a NUL after it.
      if (memchr(ip, '\0', static_cast<size_t>(data_len)) != nullptr) {
         const ZuSidecarHdrLock lock(p_id);
         ZU_SIDECAR *hdr = p_id->sidecar_hdr;
         ZU_LOG_INFO("svd_ndx %d: Updating GW IP %s with new GW IP %s", ndx, hdr->vmdk_conf.gw_ip, ip);
         char old[ZU_VMDK_CONF_GW_IP_LEN];
         // The old address is kept so the in-core header can be rolled back if the sidecar write
         // fails.
         memcpy(old, hdr->vmdk_conf.gw_ip, sizeof old);
         // The whole zero-filled buffer is copied, so no bytes of a longer old address stay behind
         // the new terminator.
         memcpy(hdr->vmdk_conf.gw_ip, ip, sizeof ip);
         const VMIOF_Status st = zu_sidecar_hdr_write_locked(p_id);
         if (st != VMIOF_SUCCESS) {
            // The header keeps the address it holds on the sidecar.
            memcpy(hdr->vmdk_conf.gw_ip, old, sizeof old);
            ZU_LOG_ERR("svd_ndx %d: Updating GW IP in active sidecar failed, response: %d", ndx, st);
         } else {
            ZU_LOG_DEBUG(181, "svd_ndx %d: GW IP updated in active sidecar", ndx);
            answer = ACK_UPDATE_GW_IP;
         }
      }
   } else if (zu_discard_msg_locked(p_id, data_len) != 0) {
      ZU_LOG_ERR("svd_ndx %d: Failed to receive GW IP from daemon", ndx);
      fail(p_id);
      return false;
   }
   // NACK stays the answer after a bad length, a missing terminator or a failed header write; only
   // a successful write turns it into an ACK.
   if (zu_send_li_msg_locked(p_id, answer, nullptr, 0, 1) != 0) {
      ZU_LOG_ERR("svd_ndx %d: Error sending update GW IP response back to daemon", ndx);
      fail(p_id);
      return false;
   }
   ZU_LOG_INFO("svd_ndx %d: msg %s processed data_len: %llu from daemon", ndx, name, static_cast<ull>(data_len));
   return true;
}

// The payload length a handled type must carry (UPDATE_GW_IP is checked by
// its handler).
uint64_t expected_len(uint32_t type)
{
   // TRACK_ON and both clean messages must carry no payload.
   switch (type) {
   case SYNC_START:
      return sizeof(zu_li_sync_start_t);
   case SMAP_SWITCH:
   case TMAP_SWITCH:
      return sizeof(zu_li_map_switch_t);
   default:
      return 0;
   }
}

// The call of zu_daemon_poll_handler on this thread, if any.
zu_thread_mark<ZU_SVD_CONTEXT> poll_call_mark("a daemon poll call");

// Counts a call for the length of its scope.
class poll_call {
public:
   // Counts this call for the disk and marks the current thread as running it, so
   // zu_daemon_poll_calls_elsewhere can leave it out.
   explicit poll_call(ZU_SVD_CONTEXT *svd) : svd_(svd)
   {
      std::atomic_ref<uint32_t>(svd_->daemon_poll_calls).fetch_add(1, std::memory_order_acq_rel);
      poll_call_mark.set(svd_);
   }
   ~poll_call()
   {
      // The thread mark is cleared before the count drops.
      poll_call_mark.set(nullptr);
      std::atomic_ref<uint32_t>(svd_->daemon_poll_calls).fetch_sub(1, std::memory_order_acq_rel);
   }
   poll_call(const poll_call &) = delete;
   poll_call &operator=(const poll_call &) = delete;

private:
   ZU_SVD_CONTEXT *svd_;
};

} // namespace

uint32_t zu_daemon_poll_calls_elsewhere(ZU_SVD_CONTEXT *svd)
{
   const uint32_t n = std::atomic_ref<uint32_t>(svd->daemon_poll_calls).load(std::memory_order_acquire);
   // The caller's own call is subtracted only when this thread is marked for the same disk. For
   // example, with two calls running and one of them on this thread, the result is 1.
   return poll_call_mark.get() == svd && n > 0 ? n - 1 : n;
}

void zu_daemon_poll_handler(void *data)
{
   auto *p_id = static_cast<zu_instance_id_t *>(data);
   // The count covers every return path of the handler, including the error paths.
   const poll_call counted(p_id->p_svd_ctxt);
   const int ndx = zu_svd_ndx(p_id);
   ZU_LOG_DEBUG(179, "svd_ndx %d: poll handler called with datap %p", ndx, data);
   zu_li_msg_hdr_t hdr = {};
   if (zu_recv_msg_locked(p_id, &hdr, sizeof hdr, 1) != 0) {
      fail(p_id);
      return;
   }
   ZU_LOG_DEBUG(180, "svd_ndx %d: received msg %s", ndx, zu_li_msg_type_to_str(hdr.msg_type));
   // The excess payload is discarded, but the error path is taken whatever the discard returns.
   if (hdr.data_len > ZU_LI_DISCARD_MAX) {
      // Nothing that long is ever sent: the stream cannot be trusted.
      zu_discard_msg_locked(p_id, hdr.data_len);
      fail(p_id);
      return;
   }
   switch (hdr.msg_type) {
   case TRACK_ON:
   case SYNC_START:
   case SMAP_SWITCH:
   case TMAP_SWITCH:
   case SMAP_CLEAN:
   case TMAP_CLEAN:
      // A wrong length, such as a SYNC_START not exactly sizeof(zu_li_sync_start_t) long, is
      // discarded and ignored; the LI is paused only if the discard itself fails.
      if (hdr.data_len != expected_len(hdr.msg_type)) {
         ZU_LOG_ERR("svd_ndx %d: received msg %s with payload length %llu instead of %llu, ignoring", ndx,
                    zu_li_msg_type_to_str(hdr.msg_type), static_cast<ull>(hdr.data_len),
                    static_cast<ull>(expected_len(hdr.msg_type)));
         if (zu_discard_msg_locked(p_id, hdr.data_len) != 0) {
            fail(p_id);
         }
         return;
      }
      break;
   // Its length is checked inside its handler.
   case UPDATE_GW_IP:
      break;
   default:
      ZU_LOG_ERR("svd_ndx %d: received unexpected msg type %d from daemon, ignoring", ndx,
                 static_cast<int>(hdr.msg_type));
      // Its payload is dropped, so that the next message is read whole.
      if (zu_discard_msg_locked(p_id, hdr.data_len) != 0) {
         fail(p_id);
      }
      return;
   }
   // The handlers have already taken the error path themselves, so ok only decides the success log
   // line.
   bool ok;
   switch (hdr.msg_type) {
   case TRACK_ON:
      ok = on_track_on(p_id);
      break;
   case SYNC_START:
      ok = on_sync_start(p_id);
      break;
   case SMAP_SWITCH:
   case TMAP_SWITCH:
      ok = on_map_switch(p_id, hdr.msg_type);
      break;
   case SMAP_CLEAN:
   case TMAP_CLEAN:
      ok = on_map_clean(p_id, hdr.msg_type);
      break;
   // Only UPDATE_GW_IP can reach this branch, because the first switch returned for every other
   // type.
   default:  // UPDATE_GW_IP
      ok = on_update_gw_ip(p_id, hdr.data_len);
      break;
   }
   if (ok) {
      ZU_LOG_DEBUG(182, "svd_ndx %d: poll handler returning SUCCESS", ndx);
   }
}
