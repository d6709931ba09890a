// No-op mode: a disk whose replication cannot recover by itself lets its
// writes pass untracked and never replicates again until it is opened anew.
//
// The passage is deferred to the disk's 1 s no-op timer, which first pauses
// the LI (PAUSE_EVENT) and stops tracking new writes, then waits, one tick at
// a time, until no tapped write is in flight and the pause has happened; it
// then enters no-op mode for good, raises the host alert "iofilter-qorin is in
// noop mode" and removes itself.  A request while the timer is armed is
// absorbed by it.
//
//    healthy --request--> requested (timer armed) --first tick--> draining
//    (li_mode LI_NOOP) --no write in flight, paused--> no-op (alert, timer gone)
//
// Before its first untracked write a disk marks every region in its sync map
// (on the sidecar, so that a crash keeps it), and nothing narrows that map
// afterwards; a grow marks the new regions before the guest may write there.
// Close, once every write of the open is on the disk, sets the map
// again to the used extents (zu_li_change_state_to_stopped).  The next healthy
// open's sync, a differential one too, then sends the whole disk.
//
// A disk whose open failed is in whole-disk no-op mode instead: its private
// data is ZU_NOOP_MARK and it has no instance, and nothing records its
// writes.  Close ends a no-op timer still armed by entering no-op mode at
// once.
//
// Locks: noop_mutex guards only noop_timer_handle and noop_switching; the
// timer is armed while it is held and removed after it is released.  A
// request never waits and takes no other lock, so it may be made with any
// filter lock held.  The switch
// itself (a tick, zu_set_li_mode_noop) writes the mark under noop_mark_mutex,
// which comes before the map's locks (a chunk's bitmap_mutex, the sidecar's
// mutex): it is never made with one of those held.
#ifndef ZU_FILTER_NOOP_MODE_H
#define ZU_FILTER_NOOP_MODE_H

#include <atomic>
#include <cstdint>

#include "filter/disk_records.h"
#include "host/vmiof.h"

// The no-op timer's period.
#define ZU_NOOP_TIMER_PERIOD_US 1000000u

// Source file and line of the most recent request for the no-op timer, of any
// disk; only logged (last writer wins).
extern std::atomic<const char *> noop_file;
extern std::atomic<uint32_t> noop_line;

// Whether the sync map is being or has been set for every region before the
// disk's first untracked write: the map code then never narrows the sync map.
// Read under a map chunk's bitmap_mutex: a mark not seen there writes that
// chunk only later, over whatever the reader leaves in it.
inline bool zu_noop_sync_marked(zu_instance_id_t *p_id)
{
   return std::atomic_ref<uint32_t>(p_id->noop_sync_marked).load(std::memory_order_acquire) != 0;
}

// A disk that grew, called once its new capacity is in place and before the
// guest may write past the old end: a disk marked for no-op mode marks every
// region again, the new ones among them (the grow gave them zeroed map bits).
// Takes noop_mark_mutex and the map's locks: called with no filter lock held.
void zu_noop_mark_grown(zu_instance_id_t *p_id);

// li_mode (LI_HEALTHY or LI_NOOP), read on every write without a lock.
inline uint32_t zu_li_mode(zu_instance_id_t *p_id)
{
   return std::atomic_ref<uint32_t>(p_id->li_mode).load(std::memory_order_relaxed);
}
inline void zu_li_mode_set(zu_instance_id_t *p_id, uint32_t mode)
{
   std::atomic_ref<uint32_t>(p_id->li_mode).store(mode, std::memory_order_relaxed);
}

// Ask for no-op mode: arms the disk's no-op timer unless it is armed.  When
// the timer cannot be armed the request is handed to the disk's handshake
// work group (the caller may hold li_state_mutex, which the request's work
// takes), which tries to arm it once more and otherwise runs one tick itself;
// when even that cannot be queued, new writes stop being tracked at once.
void zu_set_li_mode_noop_timer(zu_instance_id_t *p_id, const char *file, uint32_t line);
#define ZU_REQUEST_NOOP(p_id) zu_set_li_mode_noop_timer((p_id), __FILE__, __LINE__)

// The no-op timer's callback (data: the disk handle).
void zu_li_mode_noop_timer(void *disk);

// Enter no-op mode at once and raise the alert: with an instance, li_mode
// LI_NOOP and the alert with the CG context's VM uuid; without one, the
// private data becomes ZU_NOOP_MARK and the alert names the host's VM uuid.
// A disk already marked raises nothing.
void zu_set_li_mode_noop(VMIOF_DiskHandle disk);

// Take the no-op timer's handle under noop_mutex and remove the timer after
// releasing it (nothing when none is armed).
void zu_reset_li_mode_noop_timer(zu_instance_id_t *p_id);

// End a pending request at once (close): when the timer is armed it is
// removed and the disk enters no-op mode with its alert.  A tick that is
// already switching the disk is waited for and the switch left to it; one
// that comes to it later gives way.  So the alert is raised once, and no tick
// runs on once this returns.  Whether a request was pending.
bool zu_end_li_mode_noop_timer(VMIOF_DiskHandle disk, zu_instance_id_t *p_id);

// Whether the disk is in no-op mode: the whole-disk mark, or an instance in
// LI_NOOP.
bool zu_is_li_mode_noop(VMIOF_DiskHandle disk);

// Raise the no-op alert for the disk: with the CG context's VM uuid when the
// instance has a CG context, else the host's.
void zu_raise_noop_alert(VMIOF_DiskHandle disk, zu_instance_id_t *p_id);

// Record a disk's no-op state for its CG in the CG's state file (when a
// datastore holds the CG's files) and mark the whole disk for
// synchronisation.  Close calls it for a writable disk in no-op mode.
void zu_li_change_state_to_stopped(zu_instance_id_t *p_id);

#endif
