// The LIs' acknowledgements: the units' and the CG's handshake states, the
// persist ids that ACK_SYNC_START reports, the aggregation of the answers to
// a map switch or clean, and LI disconnects.
#include <unistd.h>

#include <ctime>

#include "common/debug.h"
#include "common/network/li_proto.h"
#include "common/shmem/ring.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cg/cg_names.h"
#include "daemon/li/li_exchange.h"

namespace {

// One map step: the CG's ACKWAIT state, the unit's SEND state (then ACKWAIT,
// RECVD_ACK and RECVD_NACK follow), which persist record, and whether it is a
// clean.
struct map_step {
   uint32_t cg_ackwait;
   uint32_t unit_send;
   bool target;
   bool clean;
   const char *name;
};

constexpr map_step kSourceSwitch = {ZU_CG_HSTATE_ACKWAIT_SMAP_SWITCH,
                                    ZU_LI_HSTATE_SEND_SMAP_SWITCH, false, false, "LI_SMAP_SWITCH"};
constexpr map_step kSourceClean = {ZU_CG_HSTATE_ACKWAIT_SMAP_CLEAN, ZU_LI_HSTATE_SEND_SMAP_CLEAN,
                                   false, true, "LI_SMAP_CLEAN"};
constexpr map_step kTargetSwitch = {ZU_CG_HSTATE_ACKWAIT_TMAP_SWITCH,
                                    ZU_LI_HSTATE_SEND_TMAP_SWITCH, true, false, "LI_TMAP_SWITCH"};
constexpr map_step kTargetClean = {ZU_CG_HSTATE_ACKWAIT_TMAP_CLEAN, ZU_LI_HSTATE_SEND_TMAP_CLEAN,
                                   true, true, "LI_TMAP_CLEAN"};
constexpr const map_step *kMapSteps[] = {&kSourceSwitch, &kSourceClean, &kTargetSwitch,
                                         &kTargetClean};

uint32_t ackwait(const map_step &s) { return s.unit_send + 1; }
uint32_t recvd_ack(const map_step &s) { return s.unit_send + 2; }
uint32_t recvd_nack(const map_step &s) { return s.unit_send + 3; }

// The step whose ACKWAIT state the unit state is, or null.
const map_step *step_waiting_in(uint32_t unit_state)
{
   for (const map_step *s : kMapSteps) {
      if (unit_state == ackwait(*s)) {
         return s;
      }
   }
   return nullptr;
}


// Every unit of the CG is in `state`; false for a CG without units.
bool all_units_in(const zu_cg_t *cg, uint32_t state)
{
   const uint32_t n = zu_cg_unit_slots(cg);
   for (uint32_t i = 0; i < n; i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr || ru->li_hshake_state != state) {
         return false;
      }
   }
   return n > 0;
}

// Every unit has started its sync in this round: it acknowledged SYNC_START,
// or it did and was then held to track (it is sent SYNC_START again at
// HANDSHAKE_DONE).
bool every_unit_started(const zu_cg_t *cg)
{
   const uint32_t n = zu_cg_unit_slots(cg);
   for (uint32_t i = 0; i < n; i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr ||
          (ru->li_hshake_state != ZU_LI_HSTATE_HANDSHAKE_DONE && ru->sync_start_held == 0)) {
         return false;
      }
   }
   return n > 0;
}

// Under cg_mutex, while every LI tracks: what the ring holds is covered by
// their maps and is dropped, and no flush is due any more.
void flush_ring_locked(zu_cg_t *cg)
{
   cg->ring_flush_due = 0;
   if (cg->shm_meta != nullptr) {
      zu_queue_flush(cg->shm_meta);
   }
   // An IO message left partly sent on a link that stayed up (the gateway
   // asked for flow control) can never be finished now: the link is of no
   // further use, and the worker drops it as it drops a silent one.
   if (cg->valid != 0 && cg->gw_conn_state == ZU_GW_CSTATE_CONNECTED) {
      ZU_LOG_INFO("cg %s: an IO message to the gateway is left partly sent, dropping the link",
                  cg->cg_uuid_str);
      cg->gw_conn_state = ZU_GW_CSTATE_TIMED_OUT;
   }
   cg->valid = 0;
   cg->last_iomsg = nullptr;
}

// Under cg_mutex, for a unit that has acknowledged SYNC_START in a round that
// is stuck: it is sent TRACK_ON and then waits in SEND_SYNC_START until the
// CG reaches HANDSHAKE_DONE, so its guest's writes go into its maps instead
// of the ring.  It is then sent SYNC_START with the CG's sync_start (a
// differential sync), as a unit that joins later is: its sync map still holds
// every region of the sync it started, since nothing leaves it before the
// gateway has confirmed a map switch.
void hold_locked(zu_ru_t *ru)
{
   ru->sync_start_held = 1;
   ru->li_hshake_state = ZU_LI_HSTATE_SEND_TRACK_ON;
}

// A persist id an LI reports, as a value the cycle can take.
uint32_t clamp_reported_id(int32_t id)
{
   if (id < 1) {
      return 1;
   }
   return static_cast<uint32_t>(id) > ZU_PERSIST_ID_MAX ? ZU_PERSIST_ID_MAX
                                                        : static_cast<uint32_t>(id);
}

// The larger of the CG's id (signed, as it is kept) and a reported one.
uint32_t max_id(uint32_t current, int32_t reported)
{
   uint32_t r = clamp_reported_id(reported);
   return static_cast<int32_t>(current) > static_cast<int32_t>(r) ? current : r;
}

// Under cg_mutex.
void aggregate_locked(zu_cg_t *cg, const map_step &s)
{
   if (cg->cg_plat_ctxt.cg_hshake_state != s.cg_ackwait) {
      ZU_LOG_ERR_ASSERT();
      return;
   }
   const uint32_t n = zu_cg_unit_slots(cg);
   bool all_answered = n > 0;
   bool any_ack = false;
   for (uint32_t i = 0; i < n; i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      const uint32_t st = ru != nullptr ? ru->li_hshake_state : ZU_LI_HSTATE_SEND_TRACK_ON;
      if (st == s.unit_send || st == ackwait(s)) {
         return;  // the outcome waits for this unit
      }
      if (st == recvd_ack(s)) {
         any_ack = true;
      } else if (st != recvd_nack(s)) {
         all_answered = false;
      }
   }

   zu_persist_t *p = s.target ? &cg->target_persist : &cg->source_persist;
   const int id = static_cast<int>(p->persist_id);
   const int counter = static_cast<int>(p->map_switch_counter);
   if (all_answered && any_ack) {
      if (!s.clean) {
         ZU_LOG_INFO("cg %s: recvd response for %s from all LIs for persist_id %d, counter %d",
                     cg->cg_uuid_str, s.name, id, counter);
         p->persist_id_state = ZU_PERSIST_ID_SEND_ID_TO_GW;
      } else {
         p->persist_id = zu_persist_id_next(p->persist_id);
         ZU_LOG_INFO("cg %s: recvd response for %s from all LIs for persist_id %d, counter %d. "
                     "New persist_id %d",
                     cg->cg_uuid_str, s.name, id, counter, static_cast<int>(p->persist_id));
         p->map_switch_counter = 1;
         p->persist_id_state = ZU_PERSIST_ID_NEW;
      }
   } else {
      ZU_LOG_INFO("cg %s: failed to recv response for %s from one or more LIs for persist_id "
                  "%d, counter %d, will retry...",
                  cg->cg_uuid_str, s.name, id, counter);
      if (!s.clean) {
         p->map_switch_counter++;
      }
   }

   for (uint32_t i = 0; i < n; i++) {
      zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru != nullptr &&
          (ru->li_hshake_state == recvd_ack(s) || ru->li_hshake_state == recvd_nack(s))) {
         ru->li_hshake_state = ZU_LI_HSTATE_HANDSHAKE_DONE;
      }
   }
   cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_HANDSHAKE_DONE;
}

// Under cg_mutex: an ACK or NACK of a map step.
void map_answer_locked(zu_ru_t *ru, const map_step &s, bool nack)
{
   if (ru->li_hshake_state != ackwait(s)) {
      return;
   }
   ru->li_hshake_state = nack ? recvd_nack(s) : recvd_ack(s);
   if (nack && !s.clean) {
      if (s.target) {
         ru->tmap_nack = 1;
      } else {
         ru->smap_nack = 1;
      }
   }
   aggregate_locked(ru->cg, s);
}

// Under cg_mutex.
void sync_start_ack_locked(zu_ru_t *ru, const zu_li_sync_ack_t &ack)
{
   zu_cg_t *cg = ru->cg;
   const int ndx = static_cast<int>(ru->svd_ndx);
   if (ru->li_hshake_state != ZU_LI_HSTATE_ACKWAIT_SYNC_START) {
      return;
   }
   ru->li_hshake_state = ZU_LI_HSTATE_HANDSHAKE_DONE;
   ru->sync_start_held = 0;
   ru->svd_total_sync_bytes = ack.svd_total_sync_bytes;
   ru->svd_pending_sync_bytes = ack.svd_pending_sync_bytes;
   ZU_LOG_INFO("cg %s, svd_ndx %d: svd_total_sync_bytes %llu, svd_pending_sync_bytes %llu",
               cg->cg_uuid_str, ndx, static_cast<unsigned long long>(ack.svd_total_sync_bytes),
               static_cast<unsigned long long>(ack.svd_pending_sync_bytes));
   if (cg->cg_plat_ctxt.cg_hshake_state != ZU_CG_HSTATE_ACKWAIT_SYNC_START) {
      return;
   }
   ZU_LOG_INFO("cg %s, svd_ndx %d: current_source_persist_id %d, last_saved_source_persist_id "
               "%d, current_target_persist_id %d, last_saved_target_persist_id %d",
               cg->cg_uuid_str, ndx, static_cast<int>(cg->source_persist.persist_id),
               ack.last_saved_source_persist_id, static_cast<int>(cg->target_persist.persist_id),
               ack.last_saved_target_persist_id);
   cg->source_persist.persist_id =
      max_id(cg->source_persist.persist_id, ack.last_saved_source_persist_id);
   cg->target_persist.persist_id =
      max_id(cg->target_persist.persist_id, ack.last_saved_target_persist_id);
   if (cg->ring_flush_due != 0) {
      // Its marker went into a ring that is to be flushed: it tracks as the
      // others that started do.
      hold_locked(ru);
      return;
   }
   if (!every_unit_started(cg)) {
      return;
   }
   for (zu_persist_t *p : {&cg->source_persist, &cg->target_persist}) {
      p->map_switch_counter = 1;
      p->persist_id_state = ZU_PERSIST_ID_NEW;
      p->persist_id = zu_persist_id_next(p->persist_id);
   }
   cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_HANDSHAKE_DONE;
   // A unit that joins later gets a differential sync.
   cg->sync_start = {SYNCTYPE_DRL, 0, 0};
}

// Under cg_mutex.  Before every LI has acknowledged SYNC_START the ring does
// not move, while the LIs that have acknowledged it write on.  Once the ring
// has no room for a sync start marker, an LI that could not put its marker in
// it would be sent SYNC_START for ever, and the LIs that paused for room would
// wait for ever.  A NACK for any other reason finds room and is answered with
// SYNC_START again.
bool ring_stuck_before_sync_locked(const zu_cg_t *cg)
{
   const uint32_t hs = cg->cg_plat_ctxt.cg_hshake_state;
   return (hs == ZU_CG_HSTATE_SEND_SYNC_START || hs == ZU_CG_HSTATE_ACKWAIT_SYNC_START) &&
          cg->shm_meta != nullptr && !zu_shmem_has_room(cg->shm_meta, ZU_LI_RING_DATA_LEN);
}

// Under cg_mutex: once every LI tracks (each waits in SEND_SYNC_START: held,
// answered NACK, or not sent SYNC_START again yet) the ring is flushed and
// the LIs not held are sent SYNC_START into an empty ring.  Each time the
// round is stuck again, at least one LI acknowledged since the last flush
// (nothing else writes into the ring) and is held from then on: the round
// ends after at most one flush per unit.
void flush_if_every_li_tracks_locked(zu_cg_t *cg)
{
   const uint32_t hs = cg->cg_plat_ctxt.cg_hshake_state;
   if (cg->ring_flush_due == 0 ||
       (hs != ZU_CG_HSTATE_SEND_SYNC_START && hs != ZU_CG_HSTATE_ACKWAIT_SYNC_START) ||
       !all_units_in(cg, ZU_LI_HSTATE_SEND_SYNC_START)) {
      return;
   }
   flush_ring_locked(cg);
   ZU_LOG_INFO("cg %s: every LI tracks, ring flushed for the LIs still to start their sync",
               cg->cg_uuid_str);
}

// Under cg_mutex: true when the NACK was taken (the worker then waits).
bool sync_start_nack_locked(zu_ru_t *ru)
{
   if (ru->li_hshake_state != ZU_LI_HSTATE_ACKWAIT_SYNC_START) {
      return false;
   }
   zu_cg_t *cg = ru->cg;
   ru->li_hshake_state = ZU_LI_HSTATE_SEND_SYNC_START;
   if (cg->ring_flush_due == 0 && ring_stuck_before_sync_locked(cg)) {
      ZU_LOG_WARN("cg %s, svd_ndx %d: no room in the ring for the LI's sync start marker, the "
                  "LIs that started their sync track until every LI has",
                  cg->cg_uuid_str, static_cast<int>(ru->svd_ndx));
      cg->ring_flush_due = 1;
      for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
         zu_ru_t *u = cg->svd_ctxt[i];
         if (u != nullptr && u->li_hshake_state == ZU_LI_HSTATE_HANDSHAKE_DONE) {
            hold_locked(u);
         }
      }
   }
   flush_if_every_li_tracks_locked(cg);
   return true;
}

} // namespace

uint32_t zu_persist_id_next(uint32_t id)
{
   return id == 0 || id >= ZU_PERSIST_ID_MAX ? 1 : id + 1;
}

void zu_process_li_track_on_ack_locked(zu_ru_t *ru)
{
   zu_cg_t *cg = ru->cg;
   if (ru->li_hshake_state != ZU_LI_HSTATE_ACKWAIT_TRACK_ON) {
      return;
   }
   ru->li_hshake_state = ZU_LI_HSTATE_SEND_SYNC_START;
   if (cg->cg_plat_ctxt.cg_hshake_state != ZU_CG_HSTATE_ACKWAIT_TRACK_ON) {
      // A unit held in a stuck SYNC_START round, or one that connected again.
      flush_if_every_li_tracks_locked(cg);
      return;
   }
   if (!all_units_in(cg, ZU_LI_HSTATE_SEND_SYNC_START)) {
      return;
   }
   // Every LI now only tracks: what the ring holds is covered by their maps.
   // The new round starts with no LI held.
   flush_ring_locked(cg);
   for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
      cg->svd_ctxt[i]->sync_start_held = 0;
   }
   cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_SEND_SYNC_START;
   ZU_LOG_INFO("cg %s: every LI acknowledged TRACK_ON, ring flushed", cg->cg_uuid_str);
}

int zu_process_li_handshake_ack(zu_ru_t *ru, uint32_t msg_type)
{
   zu_cg_t *cg = ru->cg;
   zu_li_sync_ack_t ack{};
   if (msg_type == ACK_SYNC_START) {
      int fd;
      {
         zu_cg_mutex_guard lock(cg);
         fd = ru->li_sock;
      }
      if (zu_recv_msg_timeout(fd, &ack, sizeof ack, 1, zu_li_peer_timeout_s, nullptr, nullptr) !=
          ZU_XFER_OK) {
         ZU_LOG_ERR("cg %s, svd_ndx %d: failed to read ACK_SYNC_START payload from LI",
                    cg->cg_uuid_str, static_cast<int>(ru->svd_ndx));
         return -1;
      }
   }

   bool nacked = false;
   {
      zu_cg_mutex_guard lock(cg);
      ZU_LOG_DEBUG(194, "enter: cg %s, p_cg %p, svd_ndx %d: li_conn_state %d, li_hshake_state "
                        "%s, cg_hshake_state %s, ack_type %s",
                   cg->cg_uuid_str, static_cast<void *>(cg), static_cast<int>(ru->svd_ndx),
                   static_cast<int>(ru->li_conn_state), zu_li_hstate_to_str(ru->li_hshake_state),
                   zu_cg_hstate_to_str(cg->cg_plat_ctxt.cg_hshake_state),
                   zu_li_msg_type_to_str(msg_type));
      switch (msg_type) {
      case ACK_TRACK_ON:
         zu_process_li_track_on_ack_locked(ru);
         break;
      case ACK_SYNC_START:
         sync_start_ack_locked(ru, ack);
         break;
      case NACK_SYNC_START:
         nacked = sync_start_nack_locked(ru);
         break;
      case ACK_SMAP_SWITCH:
      case NACK_SMAP_SWITCH:
         map_answer_locked(ru, kSourceSwitch, msg_type == NACK_SMAP_SWITCH);
         break;
      case ACK_SMAP_CLEAN:
      case NACK_SMAP_CLEAN:
         map_answer_locked(ru, kSourceClean, msg_type == NACK_SMAP_CLEAN);
         break;
      case ACK_TMAP_SWITCH:
      case NACK_TMAP_SWITCH:
         map_answer_locked(ru, kTargetSwitch, msg_type == NACK_TMAP_SWITCH);
         break;
      case ACK_TMAP_CLEAN:
      case NACK_TMAP_CLEAN:
         map_answer_locked(ru, kTargetClean, msg_type == NACK_TMAP_CLEAN);
         break;
      default:
         ZU_LOG_INFO("cg %s, svd_ndx %d: unexpected handshake ack type %d", cg->cg_uuid_str,
                     static_cast<int>(ru->svd_ndx), static_cast<int>(msg_type));
         break;
      }
      ZU_LOG_DEBUG(194, "exit: cg %s, p_cg %p, svd_ndx %d: li_conn_state %d, li_hshake_state "
                        "%s, cg_hshake_state %s",
                   cg->cg_uuid_str, static_cast<void *>(cg), static_cast<int>(ru->svd_ndx),
                   static_cast<int>(ru->li_conn_state), zu_li_hstate_to_str(ru->li_hshake_state),
                   zu_cg_hstate_to_str(cg->cg_plat_ctxt.cg_hshake_state));
   }
   if (nacked) {
      // The next pass sends SYNC_START again; give the LI a moment first.
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
   }
   return 0;
}

void zu_handle_source_map_switch_ack(zu_ru_t *ru)
{
   aggregate_locked(ru->cg, kSourceSwitch);
}

void zu_handle_source_map_clean_ack(zu_ru_t *ru)
{
   aggregate_locked(ru->cg, kSourceClean);
}

void zu_handle_target_map_switch_ack(zu_ru_t *ru)
{
   aggregate_locked(ru->cg, kTargetSwitch);
}

void zu_handle_target_map_clean_ack(zu_ru_t *ru)
{
   aggregate_locked(ru->cg, kTargetClean);
}

void zu_handle_li_disconnect(zu_ru_t *ru)
{
   if (ru == nullptr || ru->cg == nullptr) {
      ZU_LOG_ERR("Invalid parameter: p_svd: %p", static_cast<void *>(ru));
      return;
   }
   zu_cg_t *cg = ru->cg;
   VMIOF_PollHandle poll;
   int sock;
   bool last = true;
   {
      zu_cg_mutex_guard lock(cg);
      poll = ru->li_poll;
      ru->li_poll = nullptr;
      const uint32_t old_state = ru->li_hshake_state;
      sock = ru->li_sock;
      ru->li_hshake_state = ZU_LI_HSTATE_SEND_TRACK_ON;
      ru->li_sock = -1;
      ru->smap_done = {};
      ru->tmap_done = {};
      ru->smap_nack = 0;
      ru->tmap_nack = 0;
      ru->sync_start_held = 0;
      ru->li_conn_state = ZU_LI_CSTATE_READY2CONN;
      // A unit that goes while its CG waits for a map step's answers counts
      // as not having answered.
      if (const map_step *s = step_waiting_in(old_state)) {
         aggregate_locked(cg, *s);
      }
      const uint32_t n = zu_cg_unit_slots(cg);
      for (uint32_t i = 0; i < n; i++) {
         const zu_ru_t *other = cg->svd_ctxt[i];
         if (other != nullptr && other->li_conn_state != ZU_LI_CSTATE_READY2CONN) {
            last = false;
            break;
         }
      }
      if (last) {
         ZU_LOG_INFO("cg %s: all LIs disconnected", cg->cg_uuid_str);
         cg->wg_state = ZU_WG_TOBE_DELETED;
      }
   }
   // The poll's callback takes cg_mutex: removed only now.
   if (poll != nullptr) {
      VMIOF_PollRemove(poll);
   }
   if (sock >= 0) {
      close(sock);
   }
   if (!last) {
      ZU_LOG_INFO("cg %s, svd_ndx %d: svd cleanup done", cg->cg_uuid_str,
                  static_cast<int>(ru->svd_ndx));
   }
}

void zu_handle_li_disconnect_all(zu_cg_t *cg)
{
   ZU_LOG_INFO("cg %s, Disconnecting all LIs", cg->cg_uuid_str);
   zu_for_each_unit(
      cg, [](const zu_ru_t *ru) { return ru->li_conn_state == ZU_LI_CSTATE_CONNECTED; },
      [](zu_ru_t *ru) {
         ZU_LOG_INFO("svd %d, Disconnecting LI", static_cast<int>(ru->svd_ndx));
         zu_handle_li_disconnect(ru);
      });
   ZU_LOG_INFO("cg %s, Disconnect called for all LIs", cg->cg_uuid_str);
}
