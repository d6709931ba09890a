// The record of the disks' data moves (--record FILE): one line per completed
// guest write and per read the filter made of a disk (its synchronisation
// reads),
//   SECONDS.MICROSECONDS UUID OFFSET LENGTH STATUS KIND ORDER SUM PATH
// the time (the real-time clock: a write's completion as the guest saw it, a
// read's transfer), the disk's uuid, the byte offset and length, the status
// (0: done), KIND "write" or "read", the transfer's place in the host's order
// of transfers (a read whose ORDER is above a write's read that write's
// bytes), the data's checksum (host/data_sum.h, 16 hex digits) and the disk's
// descriptor path, so that what reached a replica can be matched with what
// the guest wrote.
#ifndef VMX_RECORDER_H
#define VMX_RECORDER_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "host/vmiof.h"
#include "host/vmiof_host.h"

namespace vmx {

struct Disk;

class Recorder {
public:
   Recorder() = default;
   ~Recorder();
   Recorder(const Recorder &) = delete;
   Recorder &operator=(const Recorder &) = delete;

   // Appends to path (created when missing): "" or why not.
   std::string open(const std::string &path);
   // Any thread.  A guest write's line.
   void record(const Disk &disk, uint64_t offset, uint64_t length, VMIOF_Status status,
               uint64_t order, uint64_t sum);
   void flush();

   // The host's transfer observer (vmiofHostSetTransferObserver, ctx: the
   // Recorder): a guest write learns its place in the order, a read of the
   // filter's is recorded.
   static void on_transfer(void *ctx, const vmiofHostTransfer *t);

private:
   void line(const char *kind, const std::string &uuid, uint64_t offset, uint64_t length,
             VMIOF_Status status, uint64_t order, uint64_t sum, const std::string &path);

   std::mutex mu_;
   FILE *file_ = nullptr;
   // Lines go out at least this often, so that a reader follows closely.
   std::chrono::steady_clock::time_point flushed_;
};

// The disk's uuid as the record gives it, "-" when it has none.
std::string disk_uuid_text(VMIOF_DiskHandle handle);

} // namespace vmx

#endif
