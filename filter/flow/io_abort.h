// The host's abort of one I/O and reset of all I/Os of an identifier.
//
// The only writes the filter keeps are those it holds (io_tap.h): in
// svd_waitq while the disk is quiesced, in svd_region_waitq while they
// overlap a sync region.  Such a write is completed to the host with 15 and
// its context dropped; a write held for the region is already counted in
// io_cnt, which then goes down as its completion would have taken it.  Writes
// the filter has continued are the host's to abort below the filter: their
// completion comes back by the normal road.
//
// A disk on its way into no-op mode still holds writes until its drain ends,
// so abort and reset look in the held queues whenever the disk has an
// instance that is not detached.
//
// Locks: the held queues are searched and changed under svd_io_mutex, and
// the host completion of a held write is issued under it; iotrackq is
// searched under its own mutex, never with svd_io_mutex held.
#ifndef ZU_FILTER_FLOW_IO_ABORT_H
#define ZU_FILTER_FLOW_IO_ABORT_H

#include <atomic>
#include <cstdint>

#include "host/vmiof.h"

// The counter of the "/etc/waitq" test hook on the reset side: the matches
// numbered 0, 37, 74, ... of the process go through zu_disk_abort_io.
extern std::atomic<uint64_t> zu_reset_hook_count;
#define ZU_RESET_HOOK_PERIOD 37

// 15: the filter held the write and has completed it with 15; 11: it does
// not hold it (continued, or already taken out by a concurrent unquiesce),
// or the disk has no instance or is in whole-disk no-op mode; 0: the disk is
// detached and everything passes through.
extern "C" VMIOF_Status zu_disk_abort_io(VMIOF_DiskHandle disk, VMIOF_DiskIO *io);

// Completes with 15 every held write whose host I/O carries reset_id.
extern "C" void zu_disk_reset_ios(VMIOF_DiskHandle disk, uint64_t reset_id);

#endif
