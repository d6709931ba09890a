// Disk I/O: the filter's own I/Os and the host's side of held guest I/Os.
// Transfers and completions run on the host's threads, never on the caller's.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "host/vmiof.h"
#include "host/vmiof/diskio.h"
#include "host/vmiof/internal.h"
#include "host/vmiof_host.h"

namespace vmiofi {

// Accepts an I/O only when its flags are exactly a read or a write, it has at least one element,
// every element with a length has a nonzero address, each address and length fit the host's
// pointer and size types, the summed length cannot wrap, and offset plus total stays within the
// disk's capacity. Example: capacity 4096, offset 4000 and elements of 64 and 32 bytes give a
// total of 96, and 96 <= 4096 - 4000 passes; one more byte fails.
bool io_range_ok(VMIOF_DiskHandle disk, const VMIOF_DiskIO *io)
{
   if ((io->flags != VMIOF_IO_READ && io->flags != VMIOF_IO_WRITE) || io->numElems == 0 ||
       io->elems == nullptr) {
      return false;
   }
   uint64_t total = 0;
   for (uint32_t i = 0; i < io->numElems; i++) {
      const VMIOF_DiskSGElem &e = io->elems[i];
      // The wrap test compares against UINT64_MAX - total before the addition on the next line, so
      // the running sum itself never overflows.
      if ((e.addr == 0 && e.length != 0) || e.length > UINT64_MAX - total ||
          e.addr > UINTPTR_MAX || e.length > SIZE_MAX) {
         return false;
      }
      total += e.length;
   }
   const uint64_t capacity = disk_capacity(disk);
   // Checking offset <= capacity first makes capacity - offset safe, which avoids computing offset
   // + total.
   return io->offset <= capacity && total <= capacity - io->offset;
}

namespace {

// One process-wide slot for an optional transfer observer: its function, its context, and a
// counter that gives each observed transfer its place.
struct Observer {
   std::atomic<vmiofHostTransferFn> fn{nullptr};
   std::atomic<void *> ctx{nullptr};
   std::atomic<uint64_t> order{0};
};

Observer &observer()
{
   static Observer o;
   return o;
}

// Re-checks the range, then walks the elements in order with pread or pwrite from the disk's data
// offset, resuming after short transfers and retrying on EINTR. A failure returns errno itself as
// the status, so the caller may see an errno value rather than a VMIOF status.
VMIOF_Status transfer(HostIO *h)
{
   VMIOF_Status st;
   // An injected fault returns its status without touching the file.
   if (fault_hit(VMIOF_FAULT_DISK_TRANSFER, h->disk, &st)) {
      return st;
   }
   if (!io_range_ok(h->disk, &h->io)) {
      // The disk shrank under a held write, or the filter changed the I/O.
      return VMIOF_BAD_PARAM;
   }
   const int fd = disk_fd(h->disk);
   const bool write = h->io.flags == VMIOF_IO_WRITE;
   // A single position advances across all elements, so element i lands on disk right after
   // element i-1.
   off_t at = static_cast<off_t>(disk_data_offset(h->disk) + h->io.offset);
   for (uint32_t i = 0; i < h->io.numElems; i++) {
      char *p = reinterpret_cast<char *>(static_cast<uintptr_t>(h->io.elems[i].addr));
      size_t left = static_cast<size_t>(h->io.elems[i].length);
      while (left > 0) {
         const ssize_t n = write ? pwrite(fd, p, left, at) : pread(fd, p, left, at);
         if (n < 0) {
            if (errno == EINTR) {
               continue;
            }
            return errno;
         }
         if (n == 0) {
            // A read past the end of a file shorter than its capacity: the
            // disk reads as zeros there.
            memset(p, 0, left);
            // Advancing by the whole remainder keeps the next element's file position right even
            // though nothing was read.
            at += static_cast<off_t>(left);
            break;
         }
         p += n;
         left -= static_cast<size_t>(n);
         at += n;
      }
   }
   return VMIOF_SUCCESS;
}

} // namespace

// With no observer this is a plain transfer. With one, the observer is called on this thread after
// the transfer, before its status is returned, and sees the I/O's range, elements, status and
// place.
VMIOF_Status io_transfer(HostIO *h)
{
   Observer &o = observer();
   const vmiofHostTransferFn fn = o.fn.load(std::memory_order_acquire);
   if (fn == nullptr) {
      return transfer(h);
   }
   // A read's place is drawn before it reads, a write's after it wrote:
   // sequentially consistent, so a higher place means a later transfer.
   const bool write = h->io.flags == VMIOF_IO_WRITE;
   // A write takes 0 here and draws its place after transferring. Example: a write that finishes
   // and draws 5, followed by a read that then draws 6, tells the observer the read saw that
   // write's data.
   uint64_t order = write ? 0 : o.order.fetch_add(1) + 1;
   const VMIOF_Status st = transfer(h);
   if (write) {
      order = o.order.fetch_add(1) + 1;
   }
   vmiofHostTransfer t = {};
   t.disk = h->disk;
   t.flags = h->io.flags;
   t.offset = h->io.offset;
   t.elems = h->io.elems;
   t.numElems = h->io.numElems;
   t.guest = h->guest ? 1 : 0;
   // A filter's own I/O is reported with a null guest context.
   t.guestCtx = h->guest ? h->done_ctx : nullptr;
   t.order = order;
   t.status = st;
   fn(o.ctx.load(std::memory_order_acquire), &t);
   return st;
}

namespace {

// Clears the magic first so host_io rejects the pointer from then on, then destroys the record and
// releases it with the global operator delete rather than a filter heap.
void free_guest(HostIO *h)
{
   h->magic = 0;
   h->~HostIO();
   ::operator delete(h);
}

} // namespace

// The filter's own I/O is set idle, its callback runs, and disk_io_end balances the disk_io_begin
// in VMIOF_DiskIOSubmit. A guest I/O gives the filter's callback only when it went through a
// transfer, then leaves the disk's list, is freed, gives back its slot, and tells the guest.
void io_complete(HostIO *h)
{
   // Status and disk are copied because h is freed, or may be resubmitted by the filter's
   // callback, before they are used again.
   const VMIOF_Status status = h->status;
   VMIOF_DiskHandle disk = h->disk;
   if (!h->guest) {
      VMIOF_DiskIOCompletionFn cb = h->cb;
      void *data = h->cb_data;
      // Idle before the callback: the filter frees or resubmits it there.
      h->state.store(IO_IDLE, std::memory_order_release);
      if (cb != nullptr) {
         cb(disk, &h->io, data, status);
      }
      disk_io_end(disk);
      return;
   }
   // A guest I/O the filter completed itself (STEP_DELIVER) does not call the filter back.
   if (h->step == STEP_TRANSFER && h->cb != nullptr) {
      h->cb(disk, &h->io, h->cb_data, status);
   }
   // Copied before free_guest destroys the record.
   vmiofHostGuestDoneFn done = h->done;
   void *ctx = h->done_ctx;
   guest_untrack(h);
   free_guest(h);
   // The slot is free before the guest hears of it, so a guest that issues
   // its next I/O from its completion does not wait for itself.
   disk_guest_slot_give(disk);
   if (done != nullptr) {
      done(ctx, status);
   }
   disk_io_end(disk);
}

} // namespace vmiofi

using vmiofi::HostIO;

// The context is stored before the new function with release order, so a transfer whose acquire
// load sees the new function also sees its context. A null function turns observation off.
extern "C" void vmiofHostSetTransferObserver(vmiofHostTransferFn fn, void *ctx)
{
   vmiofi::Observer &o = vmiofi::observer();
   o.fn.store(nullptr, std::memory_order_release);
   o.ctx.store(ctx, std::memory_order_release);
   o.fn.store(fn, std::memory_order_release);
}

// Rejects null arguments and more than 1 << 20 elements. One heap block holds the HostIO with its
// zeroed elements right after it; the caller gets the embedded io, which host_io maps back because
// io is the record's first field.
extern "C" VMIOF_Status VMIOF_DiskIOAlloc(VMIOF_DiskHandle disk, VMIOF_HeapHandle heap,
                                          uint32_t numElems, VMIOF_DiskIO **io)
{
   VMIOF_Status st;
   if (disk == nullptr || heap == nullptr || io == nullptr || numElems > (1u << 20)) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_DiskIOAlloc", disk, &st)) {
      return st;
   }
   // Zero elements pass here, but io_range_ok refuses such an I/O at submit.
   void *mem = vmiofi::heap_alloc_own(heap, vmiofi::host_io_size(numElems));
   if (mem == nullptr) {
      return VMIOF_NO_MEMORY;
   }
   HostIO *h = new (mem) HostIO{};
   h->magic = vmiofi::kHostIOMagic;
   h->guest = false;
   // A new I/O starts idle, so it can be submitted or freed at once.
   h->state.store(vmiofi::IO_IDLE, std::memory_order_relaxed);
   h->disk = disk;
   h->heap = heap;
   VMIOF_DiskSGElem *elems = vmiofi::host_io_elems(h);
   memset(elems, 0, static_cast<size_t>(numElems) * sizeof *elems);
   h->io.elems = elems;
   h->io.numElems = numElems;
   *io = &h->io;
   return VMIOF_SUCCESS;
}

// A null pointer is ignored. Guest I/Os and I/Os still in flight are logged and left alone.
// Otherwise the magic is cleared before the record goes back to the heap it came from.
extern "C" void VMIOF_DiskIOFree(VMIOF_DiskIO *io)
{
   if (io == nullptr) {
      return;
   }
   HostIO *h = vmiofi::host_io(io);
   if (h == nullptr || h->guest) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: VMIOF_DiskIOFree: %p is not an I/O from VMIOF_DiskIOAlloc\n",
                static_cast<void *>(io));
      return;
   }
   if (h->state.load(std::memory_order_acquire) != vmiofi::IO_IDLE) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: VMIOF_DiskIOFree: I/O %p is still in flight\n",
                static_cast<void *>(io));
      return;
   }
   VMIOF_HeapHandle heap = h->heap;
   h->magic = 0;
   h->~HostIO();
   VMIOF_HeapFree(heap, h);
}

// Works on any host I/O of this disk, guest ones included; a null function is kept, and
// io_complete then skips the callback.
extern "C" VMIOF_Status VMIOF_DiskIOCompletionCallbackSet(VMIOF_DiskHandle disk, VMIOF_DiskIO *io,
                                                          VMIOF_DiskIOCompletionFn fn, void *data)
{
   HostIO *h = vmiofi::host_io(io);
   if (disk == nullptr || h == nullptr || h->disk != disk) {
      return VMIOF_BAD_PARAM;
   }
   h->cb = fn;
   h->cb_data = data;
   return VMIOF_SUCCESS;
}

// Only an idle I/O the filter allocated for this disk may be submitted. The compare-and-swap from
// idle to in-host refuses a second submit of the same I/O, and the range is checked here and again
// at transfer.
extern "C" VMIOF_Status VMIOF_DiskIOSubmit(VMIOF_DiskHandle disk, VMIOF_DiskIO *io)
{
   VMIOF_Status st;
   HostIO *h = vmiofi::host_io(io);
   if (disk == nullptr || h == nullptr || h->guest || h->disk != disk) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_DiskIOSubmit", disk, &st)) {
      return st;
   }
   if (!vmiofi::io_range_ok(disk, io)) {
      return VMIOF_BAD_PARAM;
   }
   vmiofi::IoState expect = vmiofi::IO_IDLE;
   if (!h->state.compare_exchange_strong(expect, vmiofi::IO_IN_HOST)) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: VMIOF_DiskIOSubmit: I/O %p is already in flight\n",
                static_cast<void *>(io));
      return VMIOF_BAD_PARAM;
   }
   // Counted before queuing because a completion thread may call disk_io_end as soon as the I/O is
   // queued.
   vmiofi::disk_io_begin(disk);
   h->step = vmiofi::STEP_TRANSFER;
   vmiofi::io_queue(h);
   return VMIOF_SUCCESS;
}

// Sends a held guest I/O on to the transfer. Since this call and VMIOF_DiskIOComplete both need
// the swap out of IO_AT_FILTER, at most one of them takes a given hold.
extern "C" VMIOF_Status VMIOF_DiskIOContinue(VMIOF_DiskHandle disk, VMIOF_DiskIO *io)
{
   VMIOF_Status st;
   HostIO *h = vmiofi::host_io(io);
   if (disk == nullptr || h == nullptr || !h->guest || h->disk != disk) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_DiskIOContinue", disk, &st)) {
      return st;
   }
   vmiofi::IoState expect = vmiofi::IO_AT_FILTER;
   if (!h->state.compare_exchange_strong(expect, vmiofi::IO_IN_HOST)) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: VMIOF_DiskIOContinue: I/O %p is not held by the filter\n",
                static_cast<void *>(io));
      return VMIOF_BAD_PARAM;
   }
   h->step = vmiofi::STEP_TRANSFER;
   vmiofi::io_queue(h);
   return VMIOF_SUCCESS;
}

// Finishes a held guest I/O with the filter's status and no transfer. Returning nothing, it can
// only log misuse.
extern "C" void VMIOF_DiskIOComplete(VMIOF_DiskHandle disk, VMIOF_DiskIO *io, VMIOF_Status status)
{
   HostIO *h = vmiofi::host_io(io);
   vmiofi::IoState expect = vmiofi::IO_AT_FILTER;
   if (disk == nullptr || h == nullptr || !h->guest || h->disk != disk ||
       !h->state.compare_exchange_strong(expect, vmiofi::IO_IN_HOST)) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: VMIOF_DiskIOComplete: I/O %p is not held by the filter\n",
                static_cast<void *>(io));
      return;
   }
   if (status == VMIOF_IO_ABORTED) {
      vmiofi::disk_guests(disk)->aborted.fetch_add(1, std::memory_order_relaxed);
   }
   h->status = status;
   // STEP_DELIVER makes the I/O thread skip the transfer, and io_complete skip the filter's
   // callback.
   h->step = vmiofi::STEP_DELIVER;
   vmiofi::io_queue(h);
}
