// The guest's I/O road through a disk's filter: start_io, then the disk (at
// once, or when the filter continues a held I/O), then the filter's
// completion callback and the guest's completion.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "host/vmiof.h"
#include "host/vmiof/diskio.h"
#include "host/vmiof/internal.h"
#include "host/vmiof_host.h"

using vmiofi::HostIO;

extern "C" VMIOF_Status vmiofHostGuestIOStart(VMIOF_DiskHandle disk, const vmiofHostGuestRequest *req,
                                              vmiofHostGuestDoneFn done, void *ctx,
                                              VMIOF_DiskIO **ioOut)
{
   // The element count is capped at 1 << 20 before anything uses it, which also bounds the size
   // host_io_size computes for the copied element array.
   if (disk == nullptr || req == nullptr || req->numElems == 0 || req->elems == nullptr ||
       req->numElems > (1u << 20)) {
      return VMIOF_BAD_PARAM;
   }
   // One block holds the HostIO and, after it, a copy of the caller's elements, so req and its
   // array need not outlive this call.
   void *mem = ::operator new(vmiofi::host_io_size(req->numElems), std::nothrow);
   if (mem == nullptr) {
      return VMIOF_NO_MEMORY;
   }
   HostIO *h = new (mem) HostIO{};
   h->magic = vmiofi::kHostIOMagic;
   h->guest = true;
   h->disk = disk;
   h->done = done;
   h->done_ctx = ctx;
   VMIOF_DiskSGElem *elems = vmiofi::host_io_elems(h);
   memcpy(elems, req->elems, static_cast<size_t>(req->numElems) * sizeof *elems);
   h->io.resetId = req->resetId;
   h->io.flags = req->flags;
   h->io.offset = req->offset;
   h->io.numElems = req->numElems;
   h->io.elems = elems;
   // Nothing has been counted, listed or given a slot yet, so a refused range only needs the magic
   // cleared and the construction and block undone.
   if (!vmiofi::io_range_ok(disk, &h->io)) {
      h->magic = 0;
      h->~HostIO();
      ::operator delete(mem);
      return VMIOF_BAD_PARAM;
   }
   // As a host makes a guest do: no more outstanding than the limit.
   vmiofi::disk_guest_slot_take(disk);
   // The caller's pointer is written before the I/O is handed on, because once it is queued or
   // passed to start_io it may already have completed.
   if (ioOut != nullptr) {
      *ioOut = &h->io;
   }
   // Counted before anything can complete the I/O, so the matching disk_io_end cannot come first;
   // guest_track lists it for the abort and reset walks.
   vmiofi::disk_io_begin(disk);
   vmiofi::guest_track(h);

   const VMIOF_DiskFilterClass *cls = vmiofi::disk_filter(disk);
   // A disk whose filter has no start_io sends the I/O straight to the transfer step.
   if (cls == nullptr || cls->ops == nullptr || cls->ops->startIO == nullptr) {
      h->state.store(vmiofi::IO_IN_HOST, std::memory_order_relaxed);
      h->step = vmiofi::STEP_TRANSFER;
      vmiofi::io_queue(h);
      return VMIOF_SUCCESS;
   }
   // Marked as at the filter before start_io runs, so an abort walk sees it there, and the filter
   // may continue or complete it even before start_io returns.
   h->state.store(vmiofi::IO_AT_FILTER, std::memory_order_release);
   const VMIOF_Status st = cls->ops->startIO(disk, &h->io);
   if (st == VMIOF_ASYNC) {
      // Held: the filter continues or completes it, perhaps already has;
      // either way it is no longer ours to touch here.
      return VMIOF_SUCCESS;
   }
   vmiofi::IoState expect = vmiofi::IO_AT_FILTER;
   // The host moves the I/O on only if it is still at the filter. A filter that returned a status
   // and also passed the I/O on now owns it, so the status is only logged.
   if (!h->state.compare_exchange_strong(expect, vmiofi::IO_IN_HOST)) {
      VMIOF_Log(VMIOF_LOG_ERROR,
                "vmiof: start_io of I/O %p returned %d but also passed the I/O on\n",
                static_cast<void *>(&h->io), st);
      return VMIOF_SUCCESS;
   }
   if (st == VMIOF_SUCCESS) {
      h->step = vmiofi::STEP_TRANSFER;
   } else {
      // A refusal skips the disk: the I/O goes straight to delivery, carrying the filter's status.
      h->status = st;
      h->step = vmiofi::STEP_DELIVER;
   }
   vmiofi::io_queue(h);
   // Success here means only that the I/O is on its way; its result reaches done.
   return VMIOF_SUCCESS;
}

namespace {

struct Waiter {
   std::mutex mu;
   std::condition_variable cv;
   bool done = false;
   // Stays VMIOF_FAILURE unless wake runs, and is read only after done is seen under mu.
   VMIOF_Status status = VMIOF_FAILURE;
};

// The done callback of vmiofHostGuestIOWait; ctx is the Waiter on the waiting thread's stack,
// which outlives the wait.
void wake(void *ctx, VMIOF_Status status)
{
   auto *w = static_cast<Waiter *>(ctx);
   std::lock_guard<std::mutex> lock(w->mu);
   w->status = status;
   w->done = true;
   w->cv.notify_all();
}

} // namespace

extern "C" VMIOF_Status vmiofHostGuestIOWait(VMIOF_DiskHandle disk, const vmiofHostGuestRequest *req)
{
   Waiter w;
   const VMIOF_Status st = vmiofHostGuestIOStart(disk, req, wake, &w, nullptr);
   if (st != VMIOF_SUCCESS) {
      return st;
   }
   std::unique_lock<std::mutex> lock(w.mu);
   // The predicate covers a wake that came before the wait began, as well as spurious wakeups.
   w.cv.wait(lock, [&w] { return w.done; });
   return w.status;
}

namespace {

VMIOF_Status one_buffer(VMIOF_DiskHandle disk, uint8_t flags, void *buf, uint64_t length,
                        uint64_t offset)
{
   // The buffer's address travels as the element's 64-bit address. The value-initialised request
   // leaves resetId zero.
   VMIOF_DiskSGElem e = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buf)), length};
   vmiofHostGuestRequest req = {};
   req.flags = flags;
   req.offset = offset;
   req.elems = &e;
   req.numElems = 1;
   return vmiofHostGuestIOWait(disk, &req);
}

} // namespace

extern "C" VMIOF_Status vmiofHostGuestWrite(VMIOF_DiskHandle disk, const void *buf,
                                            uint64_t length, uint64_t offset)
{
   // const is cast away only to fit the element type; the buffer is passed with VMIOF_IO_WRITE.
   return one_buffer(disk, VMIOF_IO_WRITE, const_cast<void *>(buf), length, offset);
}

extern "C" VMIOF_Status vmiofHostGuestRead(VMIOF_DiskHandle disk, void *buf, uint64_t length,
                                           uint64_t offset)
{
   return one_buffer(disk, VMIOF_IO_READ, buf, length, offset);
}
