// A guest workload on one disk: random or sequential writes of a size (or of
// sizes drawn from a range) with a number of them in flight, for a count or
// a duration, optionally paced; or the bytes of a file written from the
// disk's start.  It runs on a thread of its own, which issues the writes
// (the filter's start_io runs there) and, when the disk is stunned, waits
// for the unstun.
#ifndef VMX_WORKLOAD_H
#define VMX_WORKLOAD_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/vmiof.h"

namespace vmx {

struct Disk;
struct GuestWrite;
class Recorder;

enum class WorkloadKind { Random, Sequential, File };

constexpr uint32_t kMaxDepth = 1024;

struct WorkloadPlan {
   WorkloadKind kind = WorkloadKind::Random;
   uint64_t size_min = 4096;  // bytes per write, multiples of 512; each write
   uint64_t size_max = 4096;  // draws its size from [size_min, size_max]
   uint32_t depth = 1;        // writes in flight at most
   uint64_t count = 0;        // writes to issue, when seconds is 0
   double seconds = 0;        // or: issue writes for this long
   uint64_t seed = 0;         // offsets, sizes and data follow from it
   uint64_t rate_iops = 0;    // at most this many writes a second (0: no limit)
   uint64_t rate_bytes = 0;   // at most this many bytes a second (0: no limit)
   std::string file;          // WorkloadKind::File: the bytes to write
};

// What a workload (or several) did.
struct WorkloadTotals {
   uint64_t workloads = 0;
   uint64_t writes = 0;  // completed with success
   uint64_t bytes = 0;   // of those
   uint64_t failed = 0;  // completed with an error, or refused by the host
   double seconds = 0;   // from the start to the last completion (the longest one)

   void add(const WorkloadTotals &o);
};

class Workload {
public:
   Workload(Disk &disk, const WorkloadPlan &plan, Recorder *recorder);
   ~Workload();
   Workload(const Workload &) = delete;
   Workload &operator=(const Workload &) = delete;

   // Checks the plan against the disk (and opens the file): "" or why it
   // cannot run.
   std::string prepare();
   // Starts the thread; the disk counts the workload until it ends.
   void start();
   // Issues nothing more; the writes in flight still complete.  Any thread.
   void cancel();
   // Waits for the thread to end.
   void join();
   bool ended() const { return ended_.load(std::memory_order_acquire); }
   Disk &disk() { return disk_; }
   WorkloadTotals totals() const;

   // The completion of one of its writes, under the disk's mutex: counts it
   // and frees it.
   void write_done(GuestWrite *w, VMIOF_Status status);

private:
   using Clock = std::chrono::steady_clock;

   void run();
   // Under the disk's mutex: whether to stop issuing.
   bool stopping() const;
   bool overlaps_in_flight(uint64_t offset, uint64_t length) const;
   uint64_t draw(uint64_t bound);
   uint64_t draw_size();
   uint64_t draw_offset(uint64_t length);
   // When the next write may go, under the rate limits.
   Clock::time_point due(uint64_t n, uint64_t issued_bytes) const;
   // The write's bytes: the pattern, or the file's (0 or an errno).
   int fill(GuestWrite *w, uint64_t n);

   Disk &disk_;
   const WorkloadPlan spec_;
   Recorder *const recorder_;
   int fd_ = -1;               // WorkloadKind::File
   uint64_t file_size_ = 0;
   uint64_t rng_ = 0;
   uint64_t seq_next_ = 0;
   uint64_t granule_ = 512;  // sizes and random offsets are multiples of it
   std::thread thread_;
   Clock::time_point start_;
   std::atomic<bool> cancelled_{false};
   std::atomic<bool> ended_{false};

   // Under the disk's mutex.
   uint32_t in_flight_ = 0;
   std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // in flight: offset, length
   std::atomic<uint64_t> writes_{0};
   std::atomic<uint64_t> bytes_{0};
   std::atomic<uint64_t> failed_{0};
   std::atomic<int64_t> elapsed_us_{-1};  // set when it ends
};

} // namespace vmx

#endif
