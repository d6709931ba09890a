// The CG worker's loop and passes, the LI poll callback and the CG's ring
// check.
#include "daemon/cg/cg_worker.h"

#include <chrono>
#include <ctime>

#include "common/config/todo_file.h"
#include "common/debug.h"
#include "common/shmem/ring.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cg/cg_names.h"
#include "daemon/cg/cg_state.h"
#include "daemon/daemon.h"
#include "daemon/gateway/gw_link.h"
#include "daemon/gateway/gw_parts.h"
#include "daemon/li/li_exchange.h"

std::atomic<void (*)(zu_cg_t *cg)> zu_cg_worker_pass_hook{nullptr};
int32_t zu_gw_drain_timeout_s = ZU_GW_DRAIN_BUDGET_S;

namespace {

enum class loop_step { pass, finish_only, end };

using Clock = std::chrono::steady_clock;

// What the gateway has taken: the last record handled, whether a message is
// in flight, and the bytes of its pieces sent.
struct sent_mark {
   const zu_iomsg_t *last;
   uint32_t valid;
   uint64_t bytes;
   bool operator==(const sent_mark &) const = default;
};

sent_mark mark_of(zu_cg_t *cg)
{
   zu_cg_mutex_guard lock(cg);
   sent_mark m = {cg->last_iomsg, cg->valid, 0};
   for (uint32_t i = 0; i < ZU_GW_SEND_PIECES; i++) {
      m.bytes += cg->send_done[i];
   }
   return m;
}

// A worker on its way out -- stopped with an IO message partly sent, or
// draining the ring of a CG whose last LI has gone -- waits only so long for
// a gateway: the message is finished within zu_gw_finish_timeout_s of the
// stop; a drain ends once the gateway has taken nothing for as long, and in
// any case zu_gw_drain_timeout_s after it began, since a gateway that keeps
// taking a little would otherwise keep the CG for as long as it does.  The
// link is then dropped, which ends both.  (A delete of the CG ends a drain at
// once: it shuts the link down under the worker, see zu_cim_cut_drain.)
enum class overdue { no, message, silent, drain };

class departure {
public:
   // After a transfer of such a worker that left work.
   overdue check(bool finish_only, bool progress)
   {
      const Clock::time_point now = Clock::now();
      if (!started_ || (!finish_only && progress)) {
         started_ = true;
         since_ = now;
      }
      if (!finish_only && !draining_) {
         draining_ = true;
         drain_since_ = now;
      }
      if (now - since_ > std::chrono::seconds(zu_gw_finish_timeout_s)) {
         return finish_only ? overdue::message : overdue::silent;
      }
      if (!finish_only && now - drain_since_ > std::chrono::seconds(zu_gw_drain_timeout_s)) {
         return overdue::drain;
      }
      return overdue::no;
   }

private:
   bool started_ = false;
   Clock::time_point since_;
   bool draining_ = false;
   Clock::time_point drain_since_;
};

// The loop test, under cg_mutex.
loop_step loop_test(zu_cg_t *cg, bool first, int *more)
{
   switch (cg->wg_state) {
   case ZU_WG_TASK_IN_PROGRESS:
      if (first || *more != 0 || cg->wg_requeue != 0) {
         *more = 0;
         cg->wg_requeue = 0;
         return loop_step::pass;
      }
      cg->wg_state = ZU_WG_WAITING;
      return loop_step::end;
   case ZU_WG_TOBE_DELETED:
      return loop_step::pass;
   case ZU_WG_STOPPED:
      // A gateway message that is partly sent is finished first.
      return cg->valid != 0 ? loop_step::finish_only : loop_step::end;
   case ZU_WG_DELETE:
      return loop_step::end;
   default:
      ZU_LOG_ERR("cg %s: invalid wg state %d", cg->cg_uuid_str, static_cast<int>(cg->wg_state));
      ZU_LOG_ERR_ASSERT();
      return loop_step::end;
   }
}

uint32_t wg_state_of(zu_cg_t *cg)
{
   zu_cg_mutex_guard lock(cg);
   return cg->wg_state;
}

bool drain_cut(zu_cg_t *cg)
{
   zu_cg_mutex_guard lock(cg);
   return cg->gw_drain_cut != 0;
}

void sleep_1ms(void)
{
   struct timespec ts = {0, 1000 * 1000};
   nanosleep(&ts, nullptr);
}

void tear_down(zu_cg_t *cg)
{
   // A CG deleted while it drained has had its link shut: nothing is
   // flushed on it.
   zu_cg_cleanup(cg, drain_cut(cg) ? 1 : 0);
   zu_cg_mutex_guard lock(cg);
   cg->wg_state = ZU_WG_DELETE;
}

// Opens the gateway link when every unit's LI is connected and healthy.
void connect_gateway(zu_cg_t *cg)
{
   int missing = -1;
   int noop = -1;
   bool gone = false;
   {
      zu_cg_mutex_guard lock(cg);
      const uint32_t n = zu_cg_unit_slots(cg);
      for (uint32_t i = 0; i < n; i++) {
         const zu_ru_t *ru = cg->svd_ctxt[i];
         if (ru == nullptr || ru->li_conn_state != ZU_LI_CSTATE_CONNECTED) {
            missing = static_cast<int>(i);
            break;
         }
         if (ru->li_mode == LI_NOOP) {
            noop = static_cast<int>(i);
            break;
         }
      }
      gone = missing < 0 && noop < 0 && zu_lis_gone_locked(cg);
   }
   // The LIs' closes are read later in this pass; until then the VM's task
   // file is not taken for delivered, nor a link made.
   if (gone) {
      ZU_LOG_INFO("cg %s: not initiating connect with gateway, the LIs have closed their "
                  "connections",
                  cg->cg_uuid_str);
      return;
   }
   if (missing >= 0) {
      ZU_LOG_WARN("cg %s: not initiating connect with gateway. LI (svd_ndx %d) is not connected "
                  "yet",
                  cg->cg_uuid_str, missing);
      return;
   }
   if (noop >= 0) {
      ZU_LOG_WARN("cg %s: not initiating connect with gateway. LI (svd_ndx %d) is in NOOP mode",
                  cg->cg_uuid_str, noop);
      return;
   }
   // The last link ended soon after its handshake: the next one waits.
   if (zu_gw_attempt_waits(cg)) {
      return;
   }
   char vm[ZU_UUID_STR_LEN];
   zu_uuid_to_string(&cg->vm_uuid, vm);
   zu_remove_todofile(vm);
   if (zu_gw_connect_and_handshake(cg) == 0) {
      zu_cg_state_update(cg, ZU_CG_EVENT_GW_CONNECTED);
   }
}

// The gateway link's care in a pass; returns the handshake state the CG
// aims at.
uint32_t gateway_care(zu_cg_t *cg)
{
   uint32_t link;
   {
      zu_cg_mutex_guard lock(cg);
      link = cg->gw_conn_state;
   }
   if (link == ZU_GW_CSTATE_TIMED_OUT) {
      zu_cg_state_update(cg, ZU_CG_EVENT_GW_DISCONNECTED);
      ZU_LOG_INFO("cg %s: gateway disconnected", cg->cg_uuid_str);
      zu_cg_mutex_guard lock(cg);
      link = cg->gw_conn_state;
   }
   if (link == ZU_GW_CSTATE_READY2CONN) {
      connect_gateway(cg);
   }
   zu_cg_mutex_guard lock(cg);
   return zu_cg_paused_locked(cg) ? ZU_CG_HSTATE_SEND_SYNC_START : ZU_CG_HSTATE_HANDSHAKE_DONE;
}

// A unit whose LI connected again while the CG rests at HANDSHAKE_DONE with
// its gateway link up waits in SEND_SYNC_START (its connection counts as
// having acknowledged TRACK_ON).  The CG's state equals its target, so
// nothing else would ever send it SYNC_START: its LI would only track, its
// writes would not reach the gateway, and the persist-id steps, which need
// every unit at HANDSHAKE_DONE, would wait until the link dropped.  It is sent
// SYNC_START with the CG's sync_start (a differential sync) like any unit.
bool rejoined_unit_waits(zu_cg_t *cg, uint32_t target)
{
   zu_cg_mutex_guard lock(cg);
   if (target != ZU_CG_HSTATE_HANDSHAKE_DONE ||
       cg->cg_plat_ctxt.cg_hshake_state != ZU_CG_HSTATE_HANDSHAKE_DONE) {
      return false;
   }
   for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru != nullptr && ru->li_conn_state == ZU_LI_CSTATE_CONNECTED &&
          ru->li_hshake_state == ZU_LI_HSTATE_SEND_SYNC_START) {
         return true;
      }
   }
   return false;
}

// One pass.  False when the pass tore the CG down and the run must end.
bool pass(zu_cg_t *cg, bool finish_only, departure *leaving, int *more)
{
   zu_gw_restart_if_due(cg, more);
   uint32_t state;
   {
      zu_cg_mutex_guard lock(cg);
      state = cg->cg_current_state;
   }
   ZU_LOG_DEBUG(171, "cg %s: cg_state %s", cg->cg_uuid_str, zu_daemon_cg_state_to_str(state));
   bool has_target = false;
   uint32_t target = ZU_CG_HSTATE_SEND_SYNC_START;
   switch (state) {
   case ZU_CG_STATE_UNCONFIGURED:
      ZU_LOG_ERR_ASSERT();
      break;
   case ZU_CG_STATE_CONFIGURED:
      ZU_LOG_INFO("cg %s: replication not started yet, no action", cg->cg_uuid_str);
      break;
   case ZU_CG_STATE_ACTIVE:
   case ZU_CG_STATE_PAUSED:
   case ZU_CG_STATE_SYNC:
      target = gateway_care(cg);
      has_target = true;
      break;
   case ZU_CG_STATE_STOPPED:
      has_target = true;
      break;
   default:
      ZU_LOG_ERR("cg %s: unexpected CG state %d", cg->cg_uuid_str, static_cast<int>(state));
      break;
   }

   if (has_target) {
      uint32_t hshake;
      uint32_t wg;
      {
         zu_cg_mutex_guard lock(cg);
         hshake = cg->cg_plat_ctxt.cg_hshake_state;
         wg = cg->wg_state;
      }
      if ((target != hshake || rejoined_unit_waits(cg, target)) && wg != ZU_WG_TOBE_DELETED) {
         zu_send_li_handshake(cg);
      }
   }

   uint32_t hshake;
   {
      zu_cg_mutex_guard lock(cg);
      hshake = cg->cg_plat_ctxt.cg_hshake_state;
   }
   // Every LI has acknowledged SYNC_START (or a map step runs): the ring
   // moves.  A CG whose last LI has gone first sends what the ring holds.  A
   // stopped worker finishes its message in flight whatever the handshake
   // state: the CG may have gone back to TRACK_ON meanwhile.
   if ((has_target && hshake > ZU_CG_HSTATE_ACKWAIT_SYNC_START) || finish_only) {
      const sent_mark before = mark_of(cg);
      int r = zu_transfer_data_to_gw(cg, finish_only ? 1 : 0, more);
      uint32_t wg = wg_state_of(cg);
      if (r != ZU_XFER_AGAIN && wg == ZU_WG_TOBE_DELETED) {
         tear_down(cg);
         return false;
      }
      if (wg == ZU_WG_STOPPED || wg == ZU_WG_TOBE_DELETED) {
         const overdue late = r == ZU_XFER_AGAIN
                                 ? leaving->check(finish_only, !(mark_of(cg) == before))
                                 : overdue::no;
         if (late == overdue::message) {
            ZU_LOG_ERR("cg %s: an IO message is still partly sent %d s into the worker's stop, "
                       "dropping the gateway link",
                       cg->cg_uuid_str, static_cast<int>(zu_gw_finish_timeout_s));
         } else if (late == overdue::silent) {
            ZU_LOG_ERR("cg %s: the gateway has taken nothing for %d s while the CG's last "
                       "records go, dropping the link",
                       cg->cg_uuid_str, static_cast<int>(zu_gw_finish_timeout_s));
         } else if (late == overdue::drain) {
            ZU_LOG_ERR("cg %s: the CG's last records are still going to the gateway %d s after "
                       "its last LI left, dropping the link",
                       cg->cg_uuid_str, static_cast<int>(zu_gw_drain_timeout_s));
         }
         if (late != overdue::no) {
            zu_cg_state_update(cg, ZU_CG_EVENT_GW_DISCONNECTED);
            *more = 1;
         }
         sleep_1ms();
      }
   } else if (wg_state_of(cg) == ZU_WG_TOBE_DELETED) {
      tear_down(cg);
      return false;
   }

   if (wg_state_of(cg) != ZU_WG_TOBE_DELETED) {
      zu_recv_li_msg(cg, more);
   }
   uint32_t link;
   {
      zu_cg_mutex_guard lock(cg);
      link = cg->gw_conn_state;
   }
   if (link == ZU_GW_CSTATE_CONNECTED) {
      zu_gw_recv_msg(cg, more);
   }
   return true;
}

} // namespace

void zu_cg_worker(void *arg)
{
   auto *cg = static_cast<zu_cg_t *>(arg);
   // Its gateway operations end early once it is stopped.
   const zu_gw_worker_run run(cg);
   ZU_LOG_DEBUG(170, "cg %s, p_cg %p: worker invoked with wg_state %s", cg->cg_uuid_str, arg,
                zu_wg_state_to_str(wg_state_of(cg)));
   bool first = true;
   int more = 0;
   departure leaving;
   while (zu_daemon_started.load() != 0) {
      loop_step step;
      {
         zu_cg_mutex_guard lock(cg);
         step = loop_test(cg, first, &more);
      }
      first = false;
      if (step == loop_step::end) {
         break;
      }
      if (auto *hook = zu_cg_worker_pass_hook.load(std::memory_order_acquire)) {
         hook(cg);
      }
      if (!pass(cg, step == loop_step::finish_only, &leaving, &more)) {
         break;
      }
   }
   uint32_t state;
   {
      zu_cg_mutex_guard lock(cg);
      state = cg->wg_state;
      cg->worker_runs--;
   }
   ZU_LOG_DEBUG(172, "cg %s, p_cg %p: cg worker exiting, wg_state %s", cg->cg_uuid_str, arg,
                zu_wg_state_to_str(state));
}

void zu_li_poll_handler(void *arg)
{
   auto *ru = static_cast<zu_ru_t *>(arg);
   zu_cg_t *cg = ru->cg;
   const int ndx = static_cast<int>(ru->svd_ndx);
   ZU_LOG_DEBUG(11, "cg %s, svd_ndx %d: called with p_data %p", cg->cg_uuid_str, ndx, arg);
   VMIOF_PollHandle own;
   {
      zu_cg_mutex_guard lock(cg);
      own = ru->li_poll;
      ru->li_poll = nullptr;
      VMIOF_Status st = zu_wake_cg_worker(cg, 0);
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR("cg %s, svd_ndx %d: failed to add task to cg worker work-group, status %d",
                    cg->cg_uuid_str, ndx, st);
      }
   }
   // One-shot: the worker polls again when it next finds nothing to read.
   // Removing the poll from its own callback returns at once.
   if (own != nullptr) {
      VMIOF_PollRemove(own);
   }
   ZU_LOG_DEBUG(12, "cg %s, svd_ndx %d: finished", cg->cg_uuid_str, ndx);
}

void zu_li_io_poll_timer(void *arg)
{
   auto *cg = static_cast<zu_cg_t *>(arg);
   ZU_LOG_DEBUG(161, "cg %s: called with p_data %p", cg->cg_uuid_str, arg);
   zu_cg_mutex_guard lock(cg);
   VMIOF_Status st;
   if (cg->shm_meta == nullptr || zu_is_queue_empty(cg->shm_meta)) {
      ZU_LOG_DEBUG(162, "cg %s: no data in SHM", cg->cg_uuid_str);
      st = zu_retry_cg_worker_wake(cg);
   } else {
      st = zu_wake_cg_worker(cg, 0);
   }
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("cg %s: failed to add task to cg worker work-group, status %d", cg->cg_uuid_str,
                 st);
   }
   ZU_LOG_DEBUG(163, "cg %s: finished", cg->cg_uuid_str);
}
