// Disk events: what the host tells the filter besides I/O.  A snapshot and a
// VM migration are recorded in the sidecar header's event field and pause
// the LI (PAUSE_EVENT) while they are prepared, with a 10 ms timer that
// reports to the host how far the held writes have drained; a collapse is
// recorded; a clone ends a storage migration by recording the disk's new
// path; a grow resizes the sidecars and their maps; deleted blocks are only
// logged.
//
// Every operation but grow first passes through a disk in no-op mode (0), a
// disk without an instance (1) and a detached one (0).  Grow also runs for a
// disk in whole-disk no-op mode, through a temporary instance of its own.
//
// Locks: each progress record's mutex guards the record; its timer is removed
// with the mutex released (the callback takes it), except by the callback
// itself.  The host's progress and completion functions are called with no
// filter lock held; such a call is listed, and FAIL, a new PREPARE and close
// wait for it to return (the host is promised no completion once it answered
// FAIL), unless they are themselves made from inside such a call: then they
// wait for none, since the host may be answering from two calls at once,
// each for the other's event.
#ifndef ZU_FILTER_DISK_EVENTS_H
#define ZU_FILTER_DISK_EVENTS_H

#include <cstdint>

#include "filter/disk_records.h"
#include "host/vmiof.h"

// The progress timer's period.
#define ZU_EVENT_PROGRESS_PERIOD_US 10000u

// Snapshot: PREPARE pauses the LI for the event and records SNAPSHOT; with a
// completion function it arms the progress timer and answers 4 (the
// completion comes with 0 once no write is held and the LI is paused for the
// event); without one it answers 0, or 1 while writes are held.  NOTIFY and
// FAIL (FAIL first cancels the timer) set the event back to 0.  An unknown
// phase is refused with 3.  Otherwise 0 or the failing header write's status.
extern "C" VMIOF_Status zu_disk_snapshot(VMIOF_DiskHandle disk, const VMIOF_DiskSnapshotInfo *info);

// VM migration (kind 2, or 3 for its storage only): PREPARE pauses the LI
// for the event, records MIGRATE, arms the progress timer and answers 4; FAIL
// cancels the timer and sets the event back to 0.  An unknown phase is
// refused with 3.
extern "C" VMIOF_Status zu_vm_migration(VMIOF_DiskHandle disk, const VMIOF_VmMigrationInfo *info);

// Records SNAPSHOT_COLLAPSE.  0 or the header write's status.
extern "C" VMIOF_Status zu_disk_collapse(VMIOF_DiskHandle disk, const VMIOF_DiskCollapseInfo *info);

// The end of a storage migration found at open: the header takes the disk's
// current path and the event 0.  0, 1 without an instance, or the header
// write's status (the migration then stays pending for the next unstun).
extern "C" VMIOF_Status zu_disk_clone(VMIOF_DiskHandle disk, const VMIOF_DiskCloneInfo *info);

// The disk grows to info->newCapacity: the sidecars take the new size (those
// already resized go back when one fails), the maps' new chunks are zeroed,
// the in-core dirty-region log grows to cover the whole disk, and the
// header's and the SVD context's capacity become the new one.  A live disk
// that was opened for business then connects to the daemon again, to
// announce its new size (a pause with PAUSE_DAEMON_DISC, queued before the
// grow returns).  A capacity below the current one is refused with 1; the
// same one changes nothing.  0, 1, 2 or the failing host status.
extern "C" VMIOF_Status zu_disk_grow(VMIOF_DiskHandle disk, const VMIOF_DiskGrowInfo *info);

// Logs only: the maps keep the deleted blocks' bits.
extern "C" void zu_disk_deleted_blocks(VMIOF_DiskHandle disk, const VMIOF_DiskDeletedBlocksInfo *info);

// The progress timer's callback (data: the snapshot's or the migration's
// zu_event_progress_t).
void zu_event_progress_timer_cb(void *data);

// End an event's reports to the host, as FAIL does (close, with freeing
// true, before the record is freed): once this returns, no call decides on a
// completion and no tick of the record's timer follows.  Made from outside
// every call of the host's progress or completion functions, it also waits
// until no such call of the record runs.  Made from inside one (FAIL or
// close answered from within the host's function, for this record or
// another), it waits for no call: those still running call no completion
// unless they had decided on it before, and, when freeing, no longer touch
// the record.
void zu_event_progress_end(zu_event_progress_t *progress, bool freeing);

// The percentage one tick reports with n writes pending: 100 once nothing
// was pending at the start or 100 was reported; else 100 - n * 100 /
// pending_at_start, truncated.  A percentage below the last one reported is
// reported again instead, and *pending_at_start is re-based so that n stands
// for it.  The caller stores the result in last_pct.
int32_t zu_event_progress_pct(int64_t *pending_at_start, int32_t last_pct, uint64_t n);

#endif
