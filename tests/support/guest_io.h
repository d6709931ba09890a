// A guest write that a test starts and does not wait for, for tests of what
// the host and the filter do to the I/Os in flight.
#ifndef ZU_TEST_GUEST_IO_H
#define ZU_TEST_GUEST_IO_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "host/vmiof.h"
#include "host/vmiof_host.h"

namespace zutest {

// One 4 KiB write and what the guest's completion said.  It must stay where
// it is until done (the host writes into it), so tests keep them in a deque.
struct GuestIo {
   static constexpr uint64_t kBytes = 4096;

   std::vector<uint8_t> data;
   VMIOF_DiskIO *io = nullptr;  // the host's I/O until done, for an abort
   std::atomic<int> done{0};
   std::atomic<VMIOF_Status> status{-1};

   // 4 KiB of fill at offset, carrying reset_id for a reset of the disk's
   // I/Os.  The host's answer: 0 when done will come.
   VMIOF_Status start(VMIOF_DiskHandle disk, uint64_t offset, uint8_t fill, uint64_t reset_id = 0)
   {
      data.assign(kBytes, fill);
      VMIOF_DiskSGElem e = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data.data())), kBytes};
      vmiofHostGuestRequest req = {};
      req.flags = VMIOF_IO_WRITE;
      req.offset = offset;
      req.elems = &e;
      req.numElems = 1;
      req.resetId = reset_id;
      return vmiofHostGuestIOStart(disk, &req, completed, this, &io);
   }

private:
   static void completed(void *ctx, VMIOF_Status st)
   {
      auto *g = static_cast<GuestIo *>(ctx);
      g->status.store(st);
      g->done.fetch_add(1);
   }
};

} // namespace zutest

#endif
