// The host's side of a VMIOF_DiskIO, shared by the I/O files of the stand-in.
#ifndef VMIOF_DISKIO_H
#define VMIOF_DISKIO_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "host/vmiof.h"
#include "host/vmiof_host.h"

namespace vmiofi {

// Where an I/O is; every hand-over between the filter and the host is one
// compare-and-swap, so a held write that is both continued and completed, or
// an I/O freed while the host still works on it, is caught and logged.
enum IoState : uint8_t {
   IO_IDLE,       // the filter's own I/O, not submitted
   IO_AT_FILTER,  // a guest I/O inside start_io or held by the filter
   IO_IN_HOST,    // queued for, or being done by, the I/O threads
};

// What the I/O thread does with it next.
enum IoStep : uint8_t {
   STEP_TRANSFER,  // read or write the disk file, then complete
   STEP_DELIVER,   // complete to the guest with `status`, no transfer
};

struct HostIO {
   VMIOF_DiskIO io;  // first: the filter's VMIOF_DiskIO * is this record
   uint32_t magic;
   bool guest;
   IoStep step;
   std::atomic<IoState> state;
   VMIOF_Status status;
   VMIOF_DiskHandle disk;
   VMIOF_HeapHandle heap;  // the filter's own I/O: the heap it came from
   VMIOF_DiskIOCompletionFn cb;
   void *cb_data;
   vmiofHostGuestDoneFn done;
   void *done_ctx;
   HostIO *next;  // the I/O threads' queue
   // The disk's guest I/Os in flight (GuestList), from issue to completion.
   HostIO *guest_prev;
   HostIO *guest_next;
};

// A disk's guest I/Os in flight, for the host's abort and reset of them.  An
// I/O joins before the filter's start_io and leaves after its completions
// have run, just before it is freed; so while mu is held no listed I/O is
// freed.  No filter lock is ever held around mu, so the abort may call the
// filter with mu held.
struct GuestList {
   std::mutex mu;
   HostIO *head = nullptr;
   // Guest I/Os the filter completed itself with 15 (VMIOF_DiskIOComplete).
   std::atomic<uint32_t> aborted{0};
};

// The disk's list (disk.cpp).
GuestList *disk_guests(VMIOF_DiskHandle disk);
// Join and leave the list of h's disk (inflight.cpp).
void guest_track(HostIO *h);
void guest_untrack(HostIO *h);

constexpr uint32_t kHostIOMagic = 0x44494f48;  // "HOID"

inline HostIO *host_io(VMIOF_DiskIO *io)
{
   HostIO *h = reinterpret_cast<HostIO *>(io);
   return h != nullptr && h->magic == kHostIOMagic ? h : nullptr;
}

// Bytes for a HostIO followed by its n elements.
inline size_t host_io_size(uint32_t n)
{
   return sizeof(HostIO) + static_cast<size_t>(n) * sizeof(VMIOF_DiskSGElem);
}

inline VMIOF_DiskSGElem *host_io_elems(HostIO *h)
{
   return reinterpret_cast<VMIOF_DiskSGElem *>(h + 1);
}

// Hands the I/O to the host's threads, which run its step (iopool.cpp): a
// transfer on a transfer thread, then the completion on a completion thread;
// a delivery straight on a completion thread.
void io_queue(HostIO *h);

// The transfer of one I/O to or from the disk's flat file: 0 or the errno of
// the failed transfer (diskio.cpp).
VMIOF_Status io_transfer(HostIO *h);
// The completion of one I/O with h->status: the filter's callback, the
// guest's completion (diskio.cpp).
void io_complete(HostIO *h);

// Total bytes of the I/O; false when the elements or the range are unusable.
bool io_range_ok(VMIOF_DiskHandle disk, const VMIOF_DiskIO *io);

} // namespace vmiofi

#endif
