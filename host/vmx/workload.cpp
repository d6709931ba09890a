/*
 * Runs one planned workload of guest writes on a disk. prepare checks the plan against the disk,
 * start launches run on a thread of its own, and cancel and join stop it. run holds the disk's
 * mutex except while it fills and issues a write: it paces each write, draws its size and offset,
 * waits until the disk runs, the queue has room and the range is free, then records the write as
 * in flight. write_done, called under the same mutex, counts the result, releases the range and
 * frees the write; run ends only after every write it issued has been counted.
 */
#include "host/vmx/workload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/vmx/disk.h"
#include "host/vmx/pattern.h"

namespace vmx {

namespace {

// Random offsets are drawn at 4 KiB boundaries when the sizes allow it.
constexpr uint64_t kPage = 4096;
// How often a random write whose range is in flight is drawn again before
// it waits for a completion instead.
constexpr int kRedraws = 8;

} // namespace

void WorkloadTotals::add(const WorkloadTotals &o)
{
   workloads += o.workloads;
   writes += o.writes;
   bytes += o.bytes;
   failed += o.failed;
   // Durations are not summed: the total keeps the longest single one.
   seconds = std::max(seconds, o.seconds);
}

Workload::Workload(Disk &disk, const WorkloadPlan &plan, Recorder *recorder)
   : disk_(disk), spec_(plan), recorder_(recorder), rng_(mix64(plan.seed))
{
}

Workload::~Workload()
{
   // Cancelling first wakes a run blocked on the disk's condition variable; without it join could
   // wait out the whole count or duration. The file is closed only after join because run's fill
   // still reads it.
   cancel();
   join();
   if (fd_ >= 0) {
      close(fd_);
   }
}

std::string Workload::prepare()
{
   const uint64_t cap = disk_.capacity;
   if (spec_.depth == 0 || spec_.depth > kMaxDepth) {
      return "the depth must be 1 to " + std::to_string(kMaxDepth);
   }
   // A zero size_min would make draw_size return 0-length writes.
   if (spec_.size_min == 0 || spec_.size_min % kSector != 0 || spec_.size_max % kSector != 0 ||
       spec_.size_max > kMaxWrite) {
      return "write sizes must be multiples of 512 of at most " + std::to_string(kMaxWrite) +
             " bytes";
   }
   // draw_offset computes capacity - length, which this keeps from wrapping below zero.
   if (spec_.size_max > cap) {
      return "the write size is larger than " + disk_.path;
   }
   if (spec_.kind == WorkloadKind::File) {
      // File pieces sit at n * size_max, so every piece but the last needs the same size.
      if (spec_.size_min != spec_.size_max) {
         return "a file is written in pieces of one size";
      }
      fd_ = open(spec_.file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (fd_ < 0 || fstat(fd_, &st) != 0) {
         return "cannot read " + spec_.file + ": " + strerror(errno);
      }
      file_size_ = static_cast<uint64_t>(st.st_size);
      if (file_size_ > cap) {
         return spec_.file + " is larger than " + disk_.path;
      }
      return "";
   }
   if (spec_.seconds <= 0 && spec_.count == 0) {
      return "give a count of writes or a duration";
   }
   // Example: sizes 4096 to 65536 on a disk whose capacity is a multiple of 4096 give a granule of
   // 4096; a size_min of 512 keeps it at 512.
   if (spec_.size_min % kPage == 0 && spec_.size_max % kPage == 0 && cap % kPage == 0) {
      granule_ = kPage;
   }
   return "";
}

void Workload::start()
{
   {
      std::lock_guard<std::mutex> lock(disk_.mu);
      disk_.workloads++;
   }
   start_ = Clock::now();
   thread_ = std::thread([this] { run(); });
}

void Workload::cancel()
{
   std::lock_guard<std::mutex> lock(disk_.mu);
   // Storing under the disk's mutex means a waiter that has just found stopping() false cannot
   // miss this notify.
   cancelled_.store(true, std::memory_order_relaxed);
   disk_.cv.notify_all();
}

void Workload::join()
{
   if (thread_.joinable()) {
      thread_.join();
   }
}

WorkloadTotals Workload::totals() const
{
   WorkloadTotals t;
   t.workloads = 1;
   t.writes = writes_.load(std::memory_order_relaxed);
   t.bytes = bytes_.load(std::memory_order_relaxed);
   t.failed = failed_.load(std::memory_order_relaxed);
   // -1 means run has not ended, so the time is measured up to now.
   int64_t us = elapsed_us_.load(std::memory_order_acquire);
   if (us < 0) {
      us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
   }
   t.seconds = static_cast<double>(us) / 1e6;
   return t;
}

bool Workload::stopping() const
{
   return cancelled_.load(std::memory_order_relaxed) || disk_.closing;
}

bool Workload::overlaps_in_flight(uint64_t offset, uint64_t length) const
{
   for (const auto &[o, l] : ranges_) {
      // Half-open ranges: [0,4096) and [4096,8192) do not overlap, since 4096 < 4096 is false.
      if (offset < o + l && o < offset + length) {
         return true;
      }
   }
   return false;
}

uint64_t Workload::draw(uint64_t bound)
{
   rng_ += 0x9e3779b97f4a7c15ull;
   // bound must be nonzero; every caller passes at least 1.
   return mix64(rng_) % bound;
}

uint64_t Workload::draw_size()
{
   if (spec_.size_min == spec_.size_max) {
      return spec_.size_min;
   }
   const uint64_t lo = spec_.size_min / granule_;
   const uint64_t hi = spec_.size_max / granule_;
   // Example: sizes 4096 to 16384 with granule 4096 give lo 1 and hi 4, so draw(4) yields 0 to 3
   // and sizes of 4096 to 16384.
   return (lo + draw(hi - lo + 1)) * granule_;
}

uint64_t Workload::draw_offset(uint64_t length)
{
   if (spec_.kind == WorkloadKind::Sequential) {
      // The sequential cursor wraps to 0 when the write would pass the disk's end.
      if (seq_next_ + length > disk_.capacity) {
         seq_next_ = 0;
      }
      const uint64_t offset = seq_next_;
      seq_next_ += length;
      return offset;
   }
   // Example: capacity 1048576, length 65536, granule 4096 give 241 choices, offsets 0 to 983040,
   // the last ending exactly at the disk's end.
   return draw((disk_.capacity - length) / granule_ + 1) * granule_;
}

Workload::Clock::time_point Workload::due(uint64_t n, uint64_t issued_bytes) const
{
   double at = 0;
   if (spec_.rate_iops != 0) {
      // Due times count from the start, so a write issued late is followed by writes that are
      // already due. Example: 100 writes a second puts write 250 at 2.5 s; the byte limit can only
      // push it later.
      at = static_cast<double>(n) / static_cast<double>(spec_.rate_iops);
   }
   if (spec_.rate_bytes != 0) {
      at = std::max(at, static_cast<double>(issued_bytes) / static_cast<double>(spec_.rate_bytes));
   }
   return start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
}

int Workload::fill(GuestWrite *w, uint64_t n)
{
   if (spec_.kind != WorkloadKind::File) {
      pattern_fill(workload_write_seed(spec_.seed, n), w->offset, w->data.get(), w->length);
      return 0;
   }
   // The last piece ends at the file's end, padded with zeros to a sector.
   const uint64_t want = std::min(w->length, file_size_ - w->offset);
   memset(w->data.get() + want, 0, w->length - want);
   uint64_t done = 0;
   while (done < want) {
      const ssize_t r = pread(fd_, w->data.get() + done, want - done,
                              static_cast<off_t>(w->offset + done));
      if (r < 0 && errno == EINTR) {
         continue;
      }
      // A read of 0 bytes means the file ended early; it fails with EIO.
      if (r <= 0) {
         return r < 0 ? errno : EIO;
      }
      done += static_cast<uint64_t>(r);
   }
   return 0;
}

void Workload::run()
{
   // A file workload ignores seconds and writes each piece once.
   const bool by_time = spec_.kind != WorkloadKind::File && spec_.seconds > 0;
   const Clock::time_point until =
      by_time ? start_ + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(spec_.seconds))
              : Clock::time_point::max();
   // Pieces round up: a 10000-byte file in 4096-byte pieces takes 3 writes.
   const uint64_t count = spec_.kind == WorkloadKind::File
                             ? (file_size_ + spec_.size_max - 1) / spec_.size_max
                             : spec_.count;
   uint64_t issued_bytes = 0;
   std::unique_lock<std::mutex> lock(disk_.mu);
   for (uint64_t n = 0; by_time || n < count; n++) {
      const Clock::time_point at = due(n, issued_bytes);
      // wait_until returns true only when stopping() holds; a timeout just means the write is due.
      if (at > Clock::now() &&
          disk_.cv.wait_until(lock, std::min(at, until), [this] { return stopping(); })) {
         break;
      }
      if (Clock::now() >= until || stopping()) {
         break;
      }
      uint64_t length = spec_.kind == WorkloadKind::File
                           ? std::min(spec_.size_max,
                                      (file_size_ - n * spec_.size_max + kSector - 1) /
                                         kSector * kSector)
                           : draw_size();
      uint64_t offset = spec_.kind == WorkloadKind::File ? n * spec_.size_max
                                                         : draw_offset(length);
      // Wait for the guest to run, for a free place in the queue and, since a
      // guest never has two writes of one range in flight, for the range.
      int redraws = 0;
      for (;;) {
         if (stopping()) {
            break;
         }
         // Any completion or a change in the disk's state is expected to notify the disk's
         // condition variable and re-run these checks.
         if (!disk_running(disk_) || in_flight_ >= spec_.depth) {
            disk_.cv.wait(lock);
            continue;
         }
         if (!overlaps_in_flight(offset, length)) {
            break;
         }
         // Only random writes are redrawn, at most 8 times; sequential and file offsets are fixed,
         // so those wait for a completion.
         if (spec_.kind == WorkloadKind::Random && redraws++ < kRedraws) {
            offset = draw_offset(length);
            continue;
         }
         disk_.cv.wait(lock);
      }
      if (stopping() || Clock::now() >= until) {
         break;
      }
      // The range and counts are reserved before unlocking so the next draw sees this write as in
      // flight.
      disk_.in_flight++;
      in_flight_++;
      ranges_.emplace_back(offset, length);
      issued_bytes += length;
      // File reads and the issue run without the disk's mutex, so completions can take it
      // meanwhile.
      lock.unlock();

      auto *w = new GuestWrite;
      w->disk = &disk_;
      w->recorder = recorder_;
      w->workload = this;
      w->offset = offset;
      w->length = length;
      w->data.reset(new uint8_t[length]);
      // A failed fill completes the write with its errno instead of issuing it.
      if (const int err = fill(w, n); err != 0) {
         write_completed(w, err);
      } else {
         write_issue(w);
      }
      lock.lock();
   }
   disk_.cv.wait(lock, [this] { return in_flight_ == 0; });
   // The release store comes before ended_ is set, so a reader that sees ended() also sees the
   // final time.
   elapsed_us_.store(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count(),
      std::memory_order_release);
   disk_.workloads--;
   ended_.store(true, std::memory_order_release);
   disk_.cv.notify_all();
}

void Workload::write_done(GuestWrite *w, VMIOF_Status status)
{
   if (status == VMIOF_SUCCESS) {
      writes_.fetch_add(1, std::memory_order_relaxed);
      bytes_.fetch_add(w->length, std::memory_order_relaxed);
   } else {
      failed_.fetch_add(1, std::memory_order_relaxed);
   }
   for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
      // Overlapping writes are never in flight together, so at most one entry matches.
      if (it->first == w->offset && it->second == w->length) {
         ranges_.erase(it);
         break;
      }
   }
   in_flight_--;
   delete w;
}

} // namespace vmx
