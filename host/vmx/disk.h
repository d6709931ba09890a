// A disk the VM has open, and the guest's writes to it.
//
// The guest runs on a disk only while the host holds no stun on it.  Every
// guest write is counted in `in_flight` under `mu` before it is issued, and
// only while the disk runs; so once a stun (or close) has raised `stuns` (or
// set `closing`) and seen `in_flight` reach 0, no guest write is left
// anywhere between the guest and the disk.
#ifndef VMX_DISK_H
#define VMX_DISK_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/vmiof.h"

namespace vmx {

class Recorder;
class Workload;

constexpr uint64_t kSector = 512;
// The largest single guest write vmx issues.
constexpr uint64_t kMaxWrite = 64ull << 20;

struct Disk {
   std::string path;  // absolute descriptor path: the disk's name
   std::string uuid;  // the descriptor's ddb.uuid as text, "-" when it has none
   VMIOF_DiskHandle handle = nullptr;
   uint64_t capacity = 0;  // bytes; a change of it is made under mu (workloads read it there)
   uint64_t reset_id = 0;  // carried by each guest write, for the host's reset of them

   // Guards what follows; cv is notified on every change of it.
   std::mutex mu;
   std::condition_variable cv;
   uint32_t stuns = 1;       // stuns not undone yet: an opened disk waits for its first unstun
   bool closing = false;     // close has begun: no write may start
   uint32_t in_flight = 0;   // guest writes issued and not yet completed
   uint32_t workloads = 0;   // workloads of the disk that have not ended
};

// Whether a guest write may start now (caller holds d.mu).
inline bool disk_running(const Disk &d)
{
   return d.stuns == 0 && !d.closing;
}

// "" when a descriptor exists at path, else the error.  (Given a path where
// there is none, the stand-in would make a new disk.)
std::string disk_missing(const std::string &path);

// "(status N): why" for a disk the host would not take (vmiofHostDiskNew
// failed with st on this thread).
std::string disk_refusal(VMIOF_Status st);

// One guest write of vmx's: where it goes, its bytes, and whom its completion
// tells.
struct GuestWrite {
   Disk *disk = nullptr;
   Recorder *recorder = nullptr;  // null: not recorded
   Workload *workload = nullptr;  // null: a write whose issuer waits for it
   uint64_t offset = 0;
   uint64_t length = 0;
   std::unique_ptr<uint8_t[]> data;
   // Its place in the host's order of transfers, once on the disk (set on
   // the transfer thread before its completion runs; 0: never transferred).
   uint64_t order = 0;
   // A waited-for write's result, under disk->mu.
   bool done = false;
   VMIOF_Status status = VMIOF_FAILURE;
};

// Issues w, which the caller has counted in w->disk->in_flight.  Its
// completion (with the disk's status, or the issue's when the host refuses
// it) records it, uncounts it and tells its workload, which then frees it,
// or marks it done for its waiting issuer.
void write_issue(GuestWrite *w);

// The same completion, for a write that fails before it is issued.
void write_completed(GuestWrite *w, VMIOF_Status status);

// Writes length bytes of seed's pattern at offset and waits for the write:
// "" or why it failed.  The disk must run.
std::string write_wait(Disk &disk, Recorder *recorder, uint64_t offset, uint64_t length,
                       uint64_t seed);

} // namespace vmx

#endif
