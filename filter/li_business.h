// Stun, unstun and the business state of a disk's LI.
//
// An LI is open for business when its dirty-region log is loaded and it is
// connected, or trying to connect, to the daemon; only a VM's own process
// ever opens one.  Every stun closes the LI for business (it pauses with
// PAUSE_LI_CLOSE and disconnects, and the stun returns once no tapped write
// is in flight); every unstun that brings the stun level to 0 opens it again.
//
// The stun level is -1 after open (never unstunned), +1 per stun (a stun at
// -1 counts from 0, so two stuns before the first unstun need two unstuns),
// -1 per unstun (an unstun at -1 gives 0, at 0 leaves 0):
//
//    event                      level      business afterwards
//    open                       -1         closed (paused, nothing loaded)
//    unstun at -1               0          open (log loaded, 50 ms timer)
//    stun at -1 or n >= 0       1 or n+1   closed
//    unstun from 1              0          open (the log stays loaded)
//    unstun from n > 1          n-1        still closed
//    unstun at 0                0          open again: returns at once when
//                                          connected or a timer is set
//    close or detach at 0       0          closed (disk_close.cpp)
//
// Unstun also ends a VM migration recorded in the sidecar header (only the
// first unstun after open may) and completes a storage migration found at
// open (only at level 0).
//
// The waits of close and open for business are bounded: when another pause
// wins (the LI ends up paused for another reason and no state change is
// left queued), or ZU_BUSINESS_WAIT_MAX_MS pass, they end with an error line
// instead of holding the host's thread.
#ifndef ZU_FILTER_LI_BUSINESS_H
#define ZU_FILTER_LI_BUSINESS_H

#include <cstdint>

#include "filter/disk_records.h"
#include "host/vmiof.h"

#define ZU_BUSINESS_WAIT_MAX_MS 60000u

// Stun and unstun of the operation table.  Stun always answers 0.
VMIOF_Status zu_disk_stun(VMIOF_DiskHandle disk, const VMIOF_DiskStunInfo *info);
void zu_disk_unstun(VMIOF_DiskHandle disk);

// Open the LI for business: load the dirty-region log (the first time),
// learn the disk's and VM's uuids and arm the 50 ms connection timer.  0, or
// the failure (its caller ignores it).
int zu_li_open_for_business(VMIOF_DiskHandle disk, zu_instance_id_t *p_id);
// Close the LI for business (pause with PAUSE_LI_CLOSE, drain the quiesce
// work, wait until no tapped write is in flight); is_detach 1 also sets
// detach_called.  0.
int zu_li_close_for_business(zu_instance_id_t *p_id, uint32_t is_detach);

#endif
