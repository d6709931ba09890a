// The daemon's live CG objects: the global list, the search that also frees
// torn-down CGs, the teardown and release of a CG, and its worker's state
// (`wg_state`) with the operations that stop, start and wake the worker.
//
// Locks.  zu_cg_list_lock guards the list links and every CG's list_holds
// and joining, and is held only for a walk of the list (or, by an address
// change, to take its task record back while the VM's CG joins): never
// across a wait for a worker or an exchange with an LI or the gateway.  A CG stays valid
// while the finder keeps the list lock, or while a zu_cg_hold keeps the CG:
// the search frees a torn-down CG only when nobody holds it.  A CG's cg_mutex
// guards wg_state, wg_requeue, worker_runs, its poll and timer handles and its
// units' connection fields.
//
// A VM's first LI lists its new CG, marked joining, before its exchange with
// the daemon (connection reply, acknowledgement, segment set-up): a request
// that looks for the VM's CG then finds it, and waits for the join, instead
// of taking the VM for one without a CG.  Until the join ends only the
// handshake changes the CG (its worker is queued as the join ends), and the
// list and info answers leave it out.
//
// Order: zu_cg_list_lock, then waiting for a CG's work group (the search
// frees) or taking its cg_mutex; cg_mutex before zu_shm_file_mut.  Hence no CG
// work item ever takes zu_cg_list_lock.
#ifndef ZU_DAEMON_CG_LIST_H
#define ZU_DAEMON_CG_LIST_H

#include <mutex>

#include "common/config/cg.h"

// Holds a CG's cg_mutex for its scope.
class zu_cg_mutex_guard {
public:
   explicit zu_cg_mutex_guard(zu_cg_t *cg) : mu_(&cg->cg_mutex) { pthread_mutex_lock(mu_); }
   ~zu_cg_mutex_guard() { pthread_mutex_unlock(mu_); }
   zu_cg_mutex_guard(const zu_cg_mutex_guard &) = delete;
   zu_cg_mutex_guard &operator=(const zu_cg_mutex_guard &) = delete;

private:
   pthread_mutex_t *mu_;
};

// The unit slots in use, 0..RU_COUNT-1 (never past the slot array).
inline uint32_t zu_cg_unit_slots(const zu_cg_t *cg)
{
   return cg->n_rus < ZU_MAX_RUS ? cg->n_rus : ZU_MAX_RUS;
}

// Calls f(ru) for every unit of the CG for which pred(ru), tested under
// cg_mutex, holds; f runs without the mutex.
template <typename Pred, typename F>
void zu_for_each_unit(zu_cg_t *cg, Pred pred, F f)
{
   const uint32_t n = zu_cg_unit_slots(cg);
   for (uint32_t i = 0; i < n; i++) {
      zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr) {
         continue;
      }
      bool take;
      {
         zu_cg_mutex_guard lock(cg);
         take = pred(ru);
      }
      if (take) {
         f(ru);
      }
   }
}

extern zu_cg_t *zu_cg_list;  // newest first
extern std::mutex zu_cg_list_lock;

// Pushes cg at the head of the list; takes zu_cg_list_lock.
void zu_add_cg_to_list(zu_cg_t *cg);
// The same for a caller that holds zu_cg_list_lock.
void zu_add_cg_to_list_locked(zu_cg_t *cg);
// Unlinks cg; takes zu_cg_list_lock.
void zu_remove_cg_from_list(zu_cg_t *cg);

// The caller holds zu_cg_list_lock, and the result is valid only while it
// keeps holding it (or holds the CG, below).  Walks the list, freeing the CGs
// marked ZU_WG_DELETE that nobody holds and whose join has ended; a held or
// joining one stays listed, never found, for a later walk.  Without a disk
// uuid (null) the first CG of the VM is returned; with one, the last CG of
// the VM, and *index (may be null) receives the slot of the disk among its
// units or -1.  Null when the VM has no CG.
zu_cg_t *zu_find_cg_in_list(const zu_uuid_t *vm_uuid, const zu_uuid_t *vmdk_uuid, int *index);

// A listed CG kept from being freed while this lives, without the list
// lock: for work that waits (a worker stop, an exchange with the LIs or the
// gateway) on a CG found in the list.  The CG may still be torn down
// meanwhile (its wg_state says so); it is freed by the first search after the
// last hold is given back.
class zu_cg_hold {
public:
   zu_cg_hold() = default;
   // The caller holds zu_cg_list_lock and cg is listed (or null).
   explicit zu_cg_hold(zu_cg_t *cg);
   ~zu_cg_hold() { release(); }
   zu_cg_hold(zu_cg_hold &&other) noexcept : cg_(other.cg_) { other.cg_ = nullptr; }
   zu_cg_hold &operator=(zu_cg_hold &&other) noexcept;
   zu_cg_hold(const zu_cg_hold &) = delete;
   zu_cg_hold &operator=(const zu_cg_hold &) = delete;

   zu_cg_t *get() const { return cg_; }
   explicit operator bool() const { return cg_ != nullptr; }
   // Gives the hold back now; takes zu_cg_list_lock.
   void release();

private:
   zu_cg_t *cg_ = nullptr;
};

// zu_find_cg_in_list with zu_cg_list_lock taken for the walk only; the CG
// found comes held.
zu_cg_hold zu_hold_cg_in_list(const zu_uuid_t *vm_uuid, const zu_uuid_t *vmdk_uuid = nullptr,
                              int *index = nullptr);
// The same without the search's lines (a CG freed on the way is still
// logged): for a search made again every few milliseconds whose first one
// logged them.
zu_cg_hold zu_hold_cg_in_list_quietly(const zu_uuid_t *vm_uuid, const zu_uuid_t *vmdk_uuid,
                                      int *index);

// zu_hold_cg_in_list by VM uuid, waiting up to wait_us while the VM's CG is
// joining.  *joining tells whether the CG held is still joining when the
// wait ran out: such a CG is only looked at, never changed.
zu_cg_hold zu_hold_joined_cg_in_list(const zu_uuid_t *vm_uuid, uint64_t wait_us, bool *joining);

// Lists a CG that its first LI's connection handshake built, marked joining.
void zu_add_joining_cg_to_list(zu_cg_t *cg);
// Its join is over.  Joined, it stays listed like any CG.  Otherwise it
// leaves the list: freed now, or, while somebody holds it, marked
// ZU_WG_DELETE for the search to free.  Either way the requests waiting for
// it look again.
void zu_end_cg_join(zu_cg_t *cg, bool joined);

// Releases a CG that is out of the list (or about to be unlinked by the
// caller): waits for its work group and frees it, then the units, the
// gateway record and the object, to the daemon heap.
void zu_free_cg(zu_cg_t *cg);

// Tears the CG's links down: its LI polls and sockets, its ring-check timer,
// its gateway polls, timer and link (after a flush marker unless no_flush),
// and its segment.  The LIs see their sockets close.
void zu_cg_cleanup(zu_cg_t *cg, int no_flush);

// For a CG on its way out (ZU_WG_TOBE_DELETED, or every LI gone, see
// zu_lis_gone_locked), whose worker may still send the ring's last records,
// wait for the flush marker's answer or wait on the gateway with its LIs'
// closes unread: marks the drain cut -- the worker drops what is left and
// the link, and tears the CG down without a flush -- and shuts the link
// down under it, so that whatever the worker waits for on the link ends at
// once and what the socket still holds is discarded (the teardown closes it
// with a reset) rather than delivered later.  Says what this call cut, when
// no link was cut before.
// Takes cg_mutex; the caller holds the CG.
enum zu_cg_cut_t {
   ZU_CG_CUT_NONE,        // no socket, or one cut before
   ZU_CG_CUT_LINK,        // a link that was up (a timed-out one too)
   ZU_CG_CUT_SETTING_UP,  // a link whose handshake had not been answered yet
};
zu_cg_cut_t zu_cg_cut_drain(zu_cg_t *cg);

// Stops the CG's worker and waits for the run under way to end: whatever it
// waits for on the gateway link ends within the finish budget (a message
// partly sent is finished first, or the link dropped; a connection or
// handshake under way is dropped at once, see zu_gw_stop_check): 0 when
// stopped, -1 when the CG is being or has been torn down.  A CG on its
// way out (ZU_WG_TOBE_DELETED or ZU_WG_DELETE) gives -1, at once or as soon
// as it turns so during the wait (its last LI left): its worker may be
// sending the ring's last records for a long time, and nobody waits for that.
int zu_stop_cg_worker(zu_cg_t *cg);
// Starts a stopped worker again (ZU_WG_TASK_IN_PROGRESS and queued).  A CG
// whose last LI left meanwhile (ZU_WG_TOBE_DELETED) has its worker queued as
// it is, to send the ring's last records and tear the CG down (here, when
// the worker cannot be queued); a torn-down one (ZU_WG_DELETE) is left
// alone.
void zu_start_cg_worker(zu_cg_t *cg);

// The wake rule; the caller holds cg_mutex.  ZU_WG_WAITING (and ZU_WG_INIT
// when from_init, for the connection handshake): set ZU_WG_TASK_IN_PROGRESS
// and queue the worker.  ZU_WG_TASK_IN_PROGRESS: set wg_requeue.  Any other
// state: nothing.  Returns 0, or the status of a failed queueing, which the
// caller logs with its own text.  After a failed queueing the worker is left
// ZU_WG_WAITING with wg_requeue set -- a wake-up owed -- so that
// zu_retry_cg_worker_wake on the next timer tick queues it.
VMIOF_Status zu_wake_cg_worker(zu_cg_t *cg, int from_init);

// For the CG's timer ticks; the caller holds cg_mutex.  Queues the worker
// when a wake-up is owed (see above).  0, or the status of a failed queueing.
VMIOF_Status zu_retry_cg_worker_wake(zu_cg_t *cg);

#endif
