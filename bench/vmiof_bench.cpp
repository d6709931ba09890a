// The framework stand-in's hot calls: heap blocks per I/O, work queue round
// trips, poll re-registration, and a guest write through a pass-through filter.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/vmiof.h"
#include "host/vmiof_host.h"

namespace {

// Each benchmark thread creates, uses and destroys its own 64 MiB heap. The timed loop is one
// allocate and one free of the given size.
void BM_HeapAllocateFree(benchmark::State &state)
{
   VMIOF_HeapHandle h = nullptr;
   VMIOF_HeapCreate(64 << 20, &h);
   const size_t size = static_cast<size_t>(state.range(0));
   for (auto _ : state) {
      void *p = VMIOF_HeapAllocate(h, size);
      benchmark::DoNotOptimize(p);
      VMIOF_HeapFree(h, p);
   }
   VMIOF_HeapDestroy(h);
}
BENCHMARK(BM_HeapAllocateFree)->Arg(40)->Arg(256)->ThreadRange(1, 4);

struct Flag {
   std::mutex mu;
   std::condition_variable cv;
   bool set = false;
};

// Sets the flag while holding the mutex, so a waiter cannot check it and go to sleep in between
// and miss the wakeup.
void raise_flag(void *data)
{
   auto *f = static_cast<Flag *>(data);
   std::lock_guard<std::mutex> lock(f->mu);
   f->set = true;
   f->cv.notify_one();
}

void BM_WorkQueueRoundTrip(benchmark::State &state)
{
   VMIOF_WorkGroupHandle g = nullptr;
   VMIOF_WorkGroupAlloc(1, &g);
   Flag f;
   for (auto _ : state) {
      // One iteration is one full trip: the item is queued to the work group, a worker runs
      // raise_flag, and the loop waits until the flag is set.
      f.set = false;
      VMIOF_WorkQueue(g, raise_flag, &f);
      std::unique_lock<std::mutex> lock(f.mu);
      f.cv.wait(lock, [&f] { return f.set; });
   }
   VMIOF_WorkGroupFree(g);
}
BENCHMARK(BM_WorkQueueRoundTrip);

void nothing(void *) {}

// The socketpair gives a real descriptor to register. The callback does nothing, and the handle is
// removed right after it is added.
void BM_PollAddRemove(benchmark::State &state)
{
   int fds[2];
   socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
   for (auto _ : state) {
      VMIOF_PollHandle p = nullptr;
      VMIOF_PollAdd(fds[0], VMIOF_POLL_READ, nothing, nullptr, &p);
      VMIOF_PollRemove(p);
   }
   close(fds[0]);
   close(fds[1]);
}
BENCHMARK(BM_PollAddRemove);

// Passes every I/O through untouched, so the timing covers only the host's write path.
VMIOF_Status pass(VMIOF_DiskHandle, VMIOF_DiskIO *)
{
   return VMIOF_SUCCESS;
}

void BM_GuestWritePassThrough(benchmark::State &state)
{
   char tmpl[] = "/tmp/zubenchXXXXXX";
   if (mkdtemp(tmpl) == nullptr) {
      state.SkipWithError("mkdtemp");
      return;
   }
   const std::string path = std::string(tmpl) + "/disk";
   VMIOF_DiskHandle disk = nullptr;
   VMIOF_DiskOps ops = {};
   ops.startIO = pass;
   const VMIOF_DiskFilterClass cls = {"bench", "ZUV", "1", "replication", &ops};
   vmiofHostDiskNew(path.c_str(), 64 << 20, nullptr, &disk);
   vmiofHostDiskSetFilter(disk, &cls);
   const size_t size = static_cast<size_t>(state.range(0));
   std::vector<char> buf(size, 'w');
   uint64_t off = 0;
   for (auto _ : state) {
      vmiofHostGuestWrite(disk, buf.data(), size, off);
      // Offsets wrap within the 64 MiB disk. For 65536-byte writes, the 1024th write goes back to
      // offset 0.
      off = (off + size) % (64 << 20);
   }
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
   vmiofHostDiskFree(disk);
   std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_GuestWritePassThrough)->Arg(4096)->Arg(65536);

} // namespace
