/*
 * Issues guest writes to an open disk through the host's guest I/O call and completes them. A
 * completion is recorded when a recorder is set, then uncounted from the disk's in_flight under
 * its mutex. It then goes to the write's workload, or is marked done for an issuer that waits, and
 * the disk's condition variable is notified. write_wait is the synchronous path: it builds the
 * write on its own stack, counts it only while the disk runs, issues it and sleeps on cv until the
 * completion marks it done. Two helpers put a missing descriptor and a refused disk into words.
 */
#include "host/vmx/disk.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "host/data_sum.h"
#include "host/vmiof_host.h"
#include "host/vmx/pattern.h"
#include "host/vmx/recorder.h"
#include "host/vmx/status.h"
#include "host/vmx/workload.h"

namespace vmx {

namespace {

// Trampoline for the host's completion callback: ctx is the GuestWrite that write_issue passed, so
// each host completion goes through write_completed.
void on_guest_done(void *ctx, VMIOF_Status status)
{
   write_completed(static_cast<GuestWrite *>(ctx), status);
}

} // namespace

std::string disk_missing(const std::string &path)
{
   struct stat st;
   // stat only tests that something exists at path; errno's text becomes the reason.
   if (stat(path.c_str(), &st) != 0) {
      return "no disk " + path + ": " + strerror(errno);
   }
   return "";
}

std::string disk_refusal(VMIOF_Status st)
{
   std::string text = "(status " + std::to_string(st) + ")";
   const std::string why = vmiofHostDiskNewWhy();
   if (!why.empty()) {
      text += ": " + why;
   }
   if (st == VMIOF_BAD_PARAM) {
      text += "; a disk is a descriptor naming one flat data file, as `qemu-img create -f vmdk "
              "-o subformat=monolithicFlat` makes it";
   }
   return text;
}

void write_completed(GuestWrite *w, VMIOF_Status status)
{
   Disk *disk = w->disk;
   // The record is made before the disk's lock is taken, with the checksum of the write's own
   // bytes.
   if (w->recorder != nullptr) {
      w->recorder->record(*disk, w->offset, w->length, status, w->order,
                          zuhost::data_sum(w->data.get(), w->length));
   }
   std::lock_guard<std::mutex> lock(disk->mu);
   disk->in_flight--;
   // A workload's write goes back to its workload, which frees it; otherwise status and done are
   // what write_wait's predicate reads under this same lock.
   if (w->workload != nullptr) {
      w->workload->write_done(w, status);
   } else {
      w->status = status;
      w->done = true;
   }
   // Under the lock: once it is released the issuer may free the disk.
   disk->cv.notify_all();
}

void write_issue(GuestWrite *w)
{
   VMIOF_DiskSGElem elem = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(w->data.get())),
                            w->length};
   vmiofHostGuestRequest req = {};
   req.flags = VMIOF_IO_WRITE;
   req.offset = w->offset;
   req.elems = &elem;
   req.numElems = 1;
   req.resetId = w->disk->reset_id;
   const VMIOF_Status st = vmiofHostGuestIOStart(w->disk->handle, &req, on_guest_done, w, nullptr);
   // A refused start is completed here on the issuing thread with the start's own status, so
   // in_flight is still uncounted and the waiter or workload is still told.
   if (st != VMIOF_SUCCESS) {
      write_completed(w, st);
   }
}

std::string write_wait(Disk &disk, Recorder *recorder, uint64_t offset, uint64_t length,
                       uint64_t seed)
{
   GuestWrite w;
   w.disk = &disk;
   w.recorder = recorder;
   w.offset = offset;
   w.length = length;
   w.data.reset(new uint8_t[length]);
   pattern_fill(seed, offset, w.data.get(), length);
   {
      std::lock_guard<std::mutex> lock(disk.mu);
      // The test and the count are one locked step, so a stun that has seen in_flight at 0 cannot
      // have this write slip in after it; a stunned disk returns before anything is counted or
      // issued.
      if (!disk_running(disk)) {
         return disk.path + " is stunned";
      }
      disk.in_flight++;
   }
   write_issue(&w);
   std::unique_lock<std::mutex> lock(disk.mu);
   // w lives on this stack, so the function must not return until the completion has marked it
   // done.
   disk.cv.wait(lock, [&w] { return w.done; });
   if (w.status != VMIOF_SUCCESS) {
      return "the write failed with " + status_words(w.status);
   }
   return "";
}

} // namespace vmx
