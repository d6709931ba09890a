// Internals of the framework stand-in shared by its source files.
#ifndef VMIOF_INTERNAL_H
#define VMIOF_INTERNAL_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>

#include "host/vmiof.h"

// What the host passes as a library entry's first argument: the query
// callback fills in the class record the library registers.
struct VMIOF_InitContext {
   const VMIOF_DiskFilterClass *filterClass = nullptr;
   const VMIOF_DaemonClass *daemonClass = nullptr;
};

namespace vmiofi {

// Fault injection (fault.cpp).  True when the call named `call` must fail now;
// *status then holds the status to fail with.  Costs one relaxed load while
// no fault is armed, so the hot calls check it unconditionally.  A call that
// concerns one disk names it, so that a setting aimed at a disk sees it.
bool fault_hit(const char *call, VMIOF_Status *status);
bool fault_hit(const char *call, VMIOF_DiskHandle disk, VMIOF_Status *status);

// A block of the stand-in's own from a caller's heap (heap.cpp): under the
// heap's budget like any block, but not a VMIOF_HeapAllocate call, so that
// the fault setting of that call does not count it.  Freed with
// VMIOF_HeapFree.
void *heap_alloc_own(VMIOF_HeapHandle heap, size_t size);

// Calls of plug-in code that no handle waits for (unowned_calls.cpp): a
// timer or poll callback that removed its own registration, from that removal
// until it returns, and the items of a work group freed from its own worker,
// until its last worker leaves; fn is the callback or work function.
// unowned_calls_wait returns once none of them runs code of the library
// loaded at base (logging once, naming the library, when it has to wait).
void unowned_call_begin(const void *fn);
void unowned_call_end(const void *fn);
void unowned_calls_wait(const void *base, const char *library);

// Timer periods as the timer thread applies them (timer.cpp).
uint64_t timer_scaled_period(uint64_t period_us);

// How Add writes a timer or poll handle to the caller's place: one release
// store, which a caller may watch from another thread with an acquire load.
template <typename Handle>
void publish_handle(Handle *place, Handle value)
{
   std::atomic_ref<Handle>(*place).store(value, std::memory_order_release);
}

// The disk's flat file, where the disk starts in it, its capacity and filter
// for the I/O, sidecar, extent and operation files (disk.cpp).
int disk_fd(VMIOF_DiskHandle disk);
uint64_t disk_data_offset(VMIOF_DiskHandle disk);
uint64_t disk_capacity(VMIOF_DiskHandle disk);
const char *disk_path(VMIOF_DiskHandle disk);
const VMIOF_DiskFilterClass *disk_filter(VMIOF_DiskHandle disk);
// Count of I/Os of the disk that the host has not finished yet; disk_io_end
// wakes a vmiofHostDiskFree waiting for the count to reach zero.
void disk_io_begin(VMIOF_DiskHandle disk);
void disk_io_end(VMIOF_DiskHandle disk);
// The host keeps each disk's guest I/Os within the outstanding-I/O limit:
// take waits until the disk has fewer than VMIOF_DiskMaxOutstandingIOsGet()
// outstanding and counts one more; give counts one less (disk.cpp).
void disk_guest_slot_take(VMIOF_DiskHandle disk);
void disk_guest_slot_give(VMIOF_DiskHandle disk);
// A scan of a disk held by vmiofHostDiskScanHold waits here for the next
// release (scan_hold.cpp).
void scan_hold_wait(VMIOF_DiskHandle disk);
// A disk without a uuid gets a fresh one, stored in its descriptor, as a host
// does when it adopts a disk; 0 when it has one, else the store's failure.
VMIOF_Status disk_adopt(VMIOF_DiskHandle disk);
// The disk's open sidecars (disk.cpp), so that vmiofHostDiskFree can close
// those the filter left open; sidecar_drop closes one without the fault
// point (sidecar.cpp).
void disk_sidecar_opened(VMIOF_DiskHandle disk, VMIOF_SidecarHandle sidecar);
void disk_sidecar_closed(VMIOF_DiskHandle disk, VMIOF_SidecarHandle sidecar);
void sidecar_drop(VMIOF_SidecarHandle sidecar);

// The process's hold of a flat file (hold.cpp), as vmiof_host.h describes
// holding a disk.  hold_take takes one for the file open as data_fd: 0,
// EWOULDBLOCK when another process holds the file in a way the hold
// conflicts with, or the errno of a failed file operation; hold_give gives
// it back.
struct DiskHold {
   dev_t dev = 0;
   ino_t ino = 0;
   bool shared = false;
   bool first = false;  // the process held the flat file by no handle before
};
int hold_take(int data_fd, bool shared, DiskHold *hold);
void hold_give(const DiskHold &hold);
// An exclusive hold of the disk for one call that changes its sidecars
// (attach, detach), beside any the process has (disk.cpp): 0, or the
// refusal, logged, and its reason kept for vmiofHostOpWhy.  Given back with
// hold_give.
VMIOF_Status disk_call_hold(VMIOF_DiskHandle disk, DiskHold *hold);
// The hold of the handle's opens (disk.cpp): disk_open_hold counts one more
// open, taking the hold for the first (0, or the refusal, as
// disk_call_hold's); disk_open_unhold counts one fewer (all: none), giving
// the hold back after the last.  A later open of the handle shares the
// first's hold, whatever its flags.
VMIOF_Status disk_open_hold(VMIOF_DiskHandle disk, bool shared);
void disk_open_unhold(VMIOF_DiskHandle disk, bool all = false);
// The holds vmiofHostDiskHold takes for its caller (disk.cpp), exclusive:
// one more (0, or the refusal, as disk_call_hold's), one fewer (all: none).
VMIOF_Status disk_caller_hold(VMIOF_DiskHandle disk);
void disk_caller_unhold(VMIOF_DiskHandle disk, bool all);
// The reason vmiofHostOpWhy gives (diskops.cpp).
void op_why_set(const std::string &why);

} // namespace vmiofi

#endif
