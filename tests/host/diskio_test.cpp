// Disk I/O: the filter's own I/Os and the guest's road through a filter,
// against a real disk file; completions run on host I/O threads.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/host/host_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

using hosttest::eventually;

namespace {

// 4 MiB. Offsets and lengths below are chosen against this, for example kCapacity - 2048 to run
// past the end.
constexpr uint64_t kCapacity = 4 << 20;

// Byte i is (i * 31 + seed) mod 256; for example seed 5 gives 5, 36, 67, … Different seeds give
// different contents, so data written at the wrong offset or from the wrong buffer is caught.
std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
   std::vector<unsigned char> v(n);
   for (size_t i = 0; i < n; i++) {
      v[i] = static_cast<unsigned char>(i * 31 + seed);
   }
   return v;
}

// Completion of an I/O, as seen by the test.
struct Done {
   // Guards all the fields below. mark and wait both take it, so a reader that has waited sees the
   // values mark stored.
   std::mutex mu;
   std::condition_variable cv;
   int calls = 0;
   // -1 means no completion has been seen yet; mark replaces it with the real status.
   VMIOF_Status status = -1;
   // The thread that ran the completion, which tests compare with the test thread and with other
   // threads.
   std::thread::id thread;

   // Callable from any host I/O thread. It counts calls, so a second completion would show up as
   // calls > 1.
   void mark(VMIOF_Status st)
   {
      std::lock_guard<std::mutex> lock(mu);
      calls++;
      status = st;
      thread = std::this_thread::get_id();
      cv.notify_all();
   }
   bool wait()
   {
      std::unique_lock<std::mutex> lock(mu);
      // The predicate handles spurious wakeups and a completion that came before the wait. After 5
      // seconds it returns false, so an ASSERT_TRUE fails instead of the test hanging.
      return cv.wait_for(lock, std::chrono::seconds(5), [this] { return calls > 0; });
   }
};

// Adapts the guest completion's C callback, which carries only a context pointer, to the Done
// passed to vmiofHostGuestIOStart.
void guest_done(void *ctx, VMIOF_Status st)
{
   static_cast<Done *>(ctx)->mark(st);
}

// A filter whose start_io does what the test asks.
struct FilterState {
   // What filter_start returns for each I/O: success passes it on, VMIOF_ASYNC holds it, and any
   // other status fails it.
   std::atomic<VMIOF_Status> start_result{VMIOF_SUCCESS};
   std::atomic<int> starts{0};
   std::atomic<int> completions{0};
   std::atomic<VMIOF_Status> completion_status{-1};
   // Set by filter_done to whether the guest completion had already run, which checks that the
   // filter sees the completion first.
   std::atomic<bool> guest_done_before_filter{false};
   // Only some tests set this. When it is null, filter_done skips the ordering check.
   Done *guest = nullptr;
   std::mutex mu;
   // I/Os the filter returned VMIOF_ASYNC for, guarded by mu. abortIO, resetIOs and the tests take
   // I/Os out of it to complete or continue them.
   std::vector<VMIOF_DiskIO *> held;
   std::thread::id completion_thread;
};
// The start, abort and reset ops get no context pointer, so they reach the fixture's state through
// this. SetUp sets it and TearDown clears it.
FilterState *g_filter = nullptr;

// Runs as the disk completion of each I/O the filter started. It reads the guest's call count
// under the guest's own mutex, the same lock mark takes.
VMIOF_Status filter_done(VMIOF_DiskHandle, VMIOF_DiskIO *, void *data, VMIOF_Status st)
{
   auto *f = static_cast<FilterState *>(data);
   if (f->guest != nullptr) {
      std::lock_guard<std::mutex> lock(f->guest->mu);
      f->guest_done_before_filter = f->guest->calls > 0;
   }
   {
      std::lock_guard<std::mutex> lock(f->mu);
      f->completion_thread = std::this_thread::get_id();
   }
   f->completion_status = st;
   f->completions++;
   return VMIOF_SUCCESS;
}

VMIOF_Status filter_start(VMIOF_DiskHandle disk, VMIOF_DiskIO *io)
{
   FilterState *f = g_filter;
   f->starts++;
   // The callback is set on every I/O, before deciding its fate, so filter_done sees each one the
   // disk completes.
   EXPECT_EQ(VMIOF_DiskIOCompletionCallbackSet(disk, io, filter_done, f), VMIOF_SUCCESS);
   const VMIOF_Status r = f->start_result.load();
   if (r == VMIOF_ASYNC) {
      std::lock_guard<std::mutex> lock(f->mu);
      // The I/O is put in held before returning VMIOF_ASYNC, so an abort or reset that follows
      // immediately can find it.
      f->held.push_back(io);
   }
   return r;
}

// Completes the I/O only if the filter still holds it, and removes it first so that it is never
// completed twice. An I/O not in held is left alone, and a status other than VMIOF_IO_ABORTED
// comes back.
VMIOF_Status filter_abort(VMIOF_DiskHandle disk, VMIOF_DiskIO *io)
{
   std::lock_guard<std::mutex> lock(g_filter->mu);
   for (auto it = g_filter->held.begin(); it != g_filter->held.end(); ++it) {
      if (*it == io) {
         g_filter->held.erase(it);
         VMIOF_DiskIOComplete(disk, io, VMIOF_IO_ABORTED);
         return VMIOF_IO_ABORTED;
      }
   }
   return 11;
}

void filter_reset(VMIOF_DiskHandle disk, uint64_t resetId)
{
   std::lock_guard<std::mutex> lock(g_filter->mu);
   // erase returns the next position, so matches can be removed while the loop runs. Every held
   // I/O tagged with this reset id is completed as aborted, and the others stay held.
   for (auto it = g_filter->held.begin(); it != g_filter->held.end();) {
      if ((*it)->resetId == resetId) {
         VMIOF_DiskIOComplete(disk, *it, VMIOF_IO_ABORTED);
         it = g_filter->held.erase(it);
      } else {
         ++it;
      }
   }
}

// Built in a lambda so the table starts zeroed: the three ops set here are filled in, and every
// other op stays null.
const VMIOF_DiskOps kOps = [] {
   VMIOF_DiskOps ops = {};
   ops.startIO = filter_start;
   ops.abortIO = filter_abort;
   ops.resetIOs = filter_reset;
   return ops;
}();
const VMIOF_DiskFilterClass kFilter = {"testfilter", "ZUV", "1", "replication", &kOps};

class DiskIO : public ::testing::Test {
protected:
   void SetUp() override
   {
      path_ = root_.path() + "/disk.vmdk";
      ASSERT_EQ(vmiofHostDiskNew(path_.c_str(), kCapacity, nullptr, &disk_), VMIOF_SUCCESS);
      // A 1 MiB heap that filter I/Os are allocated from. The tests check its live allocation
      // count to see that I/Os come back.
      ASSERT_EQ(VMIOF_HeapCreate(1 << 20, &heap_), VMIOF_SUCCESS);
      // The disk's bytes, as the test sees them: its flat file.
      fd_ = open(vmiofHostDiskDataPath(disk_), O_RDWR);
      ASSERT_GE(fd_, 0);
      g_filter = &filter_;
   }
   void TearDown() override
   {
      // The disk is freed before the heap, because freeing waits for held writes and I/Os may
      // still be using the heap until then.
      vmiofHostDiskFree(disk_);
      VMIOF_HeapDestroy(heap_);
      close(fd_);
      g_filter = nullptr;
      vmiofHostFaultClear();
   }
   std::vector<unsigned char> file_bytes(uint64_t off, size_t n)
   {
      std::vector<unsigned char> v(n);
      // pread leaves the descriptor's file offset alone, and a short read fails the test.
      EXPECT_EQ(pread(fd_, v.data(), n, static_cast<off_t>(off)), static_cast<ssize_t>(n));
      return v;
   }
   void use_filter(VMIOF_Status start_result)
   {
      // Set before the filter is attached, so the very first start sees the intended result.
      filter_.start_result = start_result;
      vmiofHostDiskSetFilter(disk_, &kFilter);
   }
   // Sends one guest write with one scatter-gather element over data. data must stay alive until
   // done reports completion. Held writes return their I/O so the test can continue or complete
   // it.
   VMIOF_DiskIO *start_write(const std::vector<unsigned char> &data, uint64_t off, Done *done,
                             uint64_t resetId = 0)
   {
      VMIOF_DiskSGElem e = {reinterpret_cast<uintptr_t>(data.data()), data.size()};
      vmiofHostGuestRequest req = {VMIOF_IO_WRITE, off, &e, 1, resetId};
      VMIOF_DiskIO *io = nullptr;
      EXPECT_EQ(vmiofHostGuestIOStart(disk_, &req, guest_done, done, &io), VMIOF_SUCCESS);
      return io;
   }

   zutest::TempRoot root_;
   std::string path_;
   VMIOF_DiskHandle disk_ = nullptr;
   VMIOF_HeapHandle heap_ = nullptr;
   int fd_ = -1;
   FilterState filter_;
};

// ------------------------------------------------------ the filter's own I/O

struct OwnIO {
   Done done;
   // When true, the completion frees the I/O itself, as the synchronous read path does.
   bool free_in_callback = false;
};

VMIOF_Status own_done(VMIOF_DiskHandle, VMIOF_DiskIO *io, void *data, VMIOF_Status st)
{
   auto *o = static_cast<OwnIO *>(data);
   if (o->free_in_callback) {
      // The free happens before mark, so by the time the waiting test wakes up the I/O is already
      // back in its heap, and the heap count check does not race it.
      VMIOF_DiskIOFree(io);
   }
   o->done.mark(st);
   return VMIOF_SUCCESS;
}

TEST_F(DiskIO, SubmittedReadCompletesOnAnotherThreadWithTheDiskData)
{
   const auto data = pattern(65536, 5);
   // The data is placed straight into the flat file at 1 MiB, so the read must take it from the
   // disk and not from some copy.
   ASSERT_EQ(pwrite(fd_, data.data(), data.size(), 1 << 20), static_cast<ssize_t>(data.size()));
   std::vector<unsigned char> buf(data.size());
   VMIOF_DiskIO *io = nullptr;
   ASSERT_EQ(VMIOF_DiskIOAlloc(disk_, heap_, 1, &io), VMIOF_SUCCESS);
   io->flags = VMIOF_IO_READ;
   io->offset = 1 << 20;
   io->elems[0] = {reinterpret_cast<uintptr_t>(buf.data()), buf.size()};
   OwnIO o;
   o.free_in_callback = true;  // as the sync read does
   ASSERT_EQ(VMIOF_DiskIOCompletionCallbackSet(disk_, io, own_done, &o), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_DiskIOSubmit(disk_, io), VMIOF_SUCCESS);
   ASSERT_TRUE(o.done.wait());
   EXPECT_EQ(o.done.status, VMIOF_SUCCESS);
   EXPECT_NE(o.done.thread, std::this_thread::get_id());
   EXPECT_EQ(buf, data);
   vmiofHostHeapInfo info;
   ASSERT_EQ(vmiofHostHeapInfoGet(heap_, &info), VMIOF_SUCCESS);
   // This is zero only because own_done freed the I/O. With free_in_callback false, the count
   // would still be one here.
   EXPECT_EQ(info.count, 0u) << "the I/O did not go back to its heap";
}

TEST_F(DiskIO, SubmittedWriteOfSeveralElementsLandsBackToBack)
{
   const auto a = pattern(4096, 1);
   const auto b = pattern(512, 2);
   const auto c = pattern(1024, 3);
   VMIOF_DiskIO *io = nullptr;
   // The three elements (4096 + 512 + 1024 = 5632 bytes) must land one after another starting at
   // 8192, with no gaps.
   ASSERT_EQ(VMIOF_DiskIOAlloc(disk_, heap_, 3, &io), VMIOF_SUCCESS);
   io->flags = VMIOF_IO_WRITE;
   io->offset = 8192;
   io->elems[0] = {reinterpret_cast<uintptr_t>(a.data()), a.size()};
   io->elems[1] = {reinterpret_cast<uintptr_t>(b.data()), b.size()};
   io->elems[2] = {reinterpret_cast<uintptr_t>(c.data()), c.size()};
   OwnIO o;
   ASSERT_EQ(VMIOF_DiskIOCompletionCallbackSet(disk_, io, own_done, &o), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_DiskIOSubmit(disk_, io), VMIOF_SUCCESS);
   ASSERT_TRUE(o.done.wait());
   EXPECT_EQ(o.done.status, VMIOF_SUCCESS);
   std::vector<unsigned char> want = a;
   want.insert(want.end(), b.begin(), b.end());
   want.insert(want.end(), c.begin(), c.end());
   EXPECT_EQ(file_bytes(8192, want.size()), want);
   VMIOF_DiskIOFree(io);
}

TEST_F(DiskIO, AllocationTakesFromTheGivenHeapAndItsBudget)
{
   VMIOF_DiskIO *io = nullptr;
   ASSERT_EQ(VMIOF_DiskIOAlloc(disk_, heap_, 2, &io), VMIOF_SUCCESS);
   EXPECT_EQ(io->numElems, 2u);
   // Elements of a new I/O start zeroed, so a missing element assignment shows up as a null
   // address rather than garbage.
   EXPECT_EQ(io->elems[1].addr, 0u);
   vmiofHostHeapInfo info;
   ASSERT_EQ(vmiofHostHeapInfoGet(heap_, &info), VMIOF_SUCCESS);
   EXPECT_EQ(info.count, 1u);
   VMIOF_DiskIOFree(io);
   ASSERT_EQ(vmiofHostHeapInfoGet(heap_, &info), VMIOF_SUCCESS);
   EXPECT_EQ(info.count, 0u);

   VMIOF_HeapHandle tiny = nullptr;
   // Just 64 bytes beyond the fixed overhead, which is too little for even a one-element I/O, so
   // allocation fails cleanly with NO_MEMORY.
   ASSERT_EQ(VMIOF_HeapCreate(VMIOF_HEAP_FIXED_OVERHEAD + 64, &tiny), VMIOF_SUCCESS);
   EXPECT_EQ(VMIOF_DiskIOAlloc(disk_, tiny, 1, &io), VMIOF_NO_MEMORY);
   VMIOF_HeapDestroy(tiny);
}

TEST_F(DiskIO, SubmitRefusesWhatCannotBeDoneAndTransferFailuresComeBack)
{
   zutest::LogCapture logs;
   std::vector<unsigned char> buf(4096);
   VMIOF_DiskIO *io = nullptr;
   ASSERT_EQ(VMIOF_DiskIOAlloc(disk_, heap_, 1, &io), VMIOF_SUCCESS);
   io->flags = VMIOF_IO_READ;
   io->elems[0] = {reinterpret_cast<uintptr_t>(buf.data()), buf.size()};
   // 4096 bytes starting 2048 before the end would end 2048 past it. Submit refuses it at once,
   // with no completion.
   io->offset = kCapacity - 2048;  // runs past the end
   EXPECT_EQ(VMIOF_DiskIOSubmit(disk_, io), VMIOF_BAD_PARAM);
   io->offset = 0;
   // Flags with neither read nor write are refused in the same way.
   io->flags = 0;
   EXPECT_EQ(VMIOF_DiskIOSubmit(disk_, io), VMIOF_BAD_PARAM);
   // Continue and complete are for held guest I/Os only.
   EXPECT_EQ(VMIOF_DiskIOContinue(disk_, io), VMIOF_BAD_PARAM);
   // Completing an I/O the filter does not hold only logs an error. There is no status to check,
   // so the log is what proves it was refused.
   VMIOF_DiskIOComplete(disk_, io, 0);
   EXPECT_TRUE(logs.contains("is not held by the filter", VMIOF_LOG_ERROR));

   io->flags = VMIOF_IO_WRITE;
   const auto data = pattern(4096, 9);
   io->elems[0] = {reinterpret_cast<uintptr_t>(data.data()), data.size()};
   OwnIO o;
   ASSERT_EQ(VMIOF_DiskIOCompletionCallbackSet(disk_, io, own_done, &o), VMIOF_SUCCESS);
   // Unlike the refusals above, a failed transfer is accepted by submit, and its status 5 comes
   // back through the completion.
   ASSERT_EQ(vmiofHostFaultSet(VMIOF_FAULT_DISK_TRANSFER, 0, 1, 5), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_DiskIOSubmit(disk_, io), VMIOF_SUCCESS);
   ASSERT_TRUE(o.done.wait());
   EXPECT_EQ(o.done.status, 5);
   EXPECT_EQ(file_bytes(0, 4096), std::vector<unsigned char>(4096, 0));
   VMIOF_DiskIOFree(io);
}

// ---------------------------------------------------------- the guest's road

TEST_F(DiskIO, GuestWriteWithoutAFilterGoesStraightToTheDisk)
{
   const auto data = pattern(8192, 4);
   ASSERT_EQ(vmiofHostGuestWrite(disk_, data.data(), data.size(), 65536), VMIOF_SUCCESS);
   EXPECT_EQ(file_bytes(65536, data.size()), data);
   std::vector<unsigned char> back(data.size());
   ASSERT_EQ(vmiofHostGuestRead(disk_, back.data(), back.size(), 65536), VMIOF_SUCCESS);
   EXPECT_EQ(back, data);
   // 8192 bytes starting 4096 before the end run past the disk, so the guest path refuses it as
   // submit does.
   EXPECT_EQ(vmiofHostGuestWrite(disk_, data.data(), data.size(), kCapacity - 4096),
             VMIOF_BAD_PARAM);
}

TEST_F(DiskIO, StartIOZeroPassesTheWriteOnThenFilterThenGuestCompletion)
{
   // A filter whose start returns success passes each write on to the disk at once.
   use_filter(VMIOF_SUCCESS);
   Done done;
   filter_.guest = &done;
   const auto data = pattern(4096, 6);
   start_write(data, 4096, &done);
   ASSERT_TRUE(done.wait());
   EXPECT_EQ(done.status, VMIOF_SUCCESS);
   EXPECT_NE(done.thread, std::this_thread::get_id());
   EXPECT_EQ(filter_.starts.load(), 1);
   EXPECT_EQ(filter_.completions.load(), 1);
   EXPECT_EQ(filter_.completion_status.load(), VMIOF_SUCCESS);
   // The filter's completion must come first and on the same I/O thread; only after it does the
   // guest see its completion.
   EXPECT_FALSE(filter_.guest_done_before_filter.load());
   EXPECT_EQ(filter_.completion_thread, done.thread);
   EXPECT_EQ(file_bytes(4096, data.size()), data);
}

TEST_F(DiskIO, HeldWriteReachesTheDiskOnlyWhenContinued)
{
   use_filter(VMIOF_ASYNC);
   Done done;
   filter_.guest = &done;
   const auto data = pattern(4096, 7);
   VMIOF_DiskIO *io = start_write(data, 0, &done);
   ASSERT_NE(io, nullptr);
   EXPECT_EQ(io->flags, VMIOF_IO_WRITE);
   EXPECT_EQ(io->numElems, 1u);
   // After 10 ms the held write has neither completed nor touched the file: it waits for the
   // filter.
   hosttest::sleep_ms(10);
   EXPECT_EQ(done.calls, 0);
   EXPECT_EQ(file_bytes(0, 4096), std::vector<unsigned char>(4096, 0));

   // Continued from a thread of the filter's own, as a flush job would.
   std::thread worker([&] { EXPECT_EQ(VMIOF_DiskIOContinue(disk_, io), VMIOF_SUCCESS); });
   // The worker is joined only after the comparison: a joined thread's id
   // may be given to the next thread, the completion thread among them.
   const std::thread::id worker_id = worker.get_id();
   const bool completed = done.wait();
   worker.join();
   ASSERT_TRUE(completed);
   EXPECT_EQ(done.status, VMIOF_SUCCESS);
   // Continue only queues the write, so the completion comes on a host I/O thread and not on the
   // caller's thread.
   EXPECT_NE(done.thread, worker_id);
   EXPECT_NE(done.thread, std::this_thread::get_id());
   EXPECT_EQ(filter_.completions.load(), 1);
   EXPECT_EQ(file_bytes(0, 4096), data);
}

TEST_F(DiskIO, HeldWriteCompletedByTheFilterNeverReachesTheDisk)
{
   use_filter(VMIOF_ASYNC);
   Done done;
   const auto data = pattern(4096, 8);
   VMIOF_DiskIO *io = start_write(data, 0, &done);
   // Completing a held write finishes it for the guest with that status and without any disk I/O.
   VMIOF_DiskIOComplete(disk_, io, VMIOF_IO_ABORTED);
   ASSERT_TRUE(done.wait());
   EXPECT_EQ(done.status, VMIOF_IO_ABORTED);
   EXPECT_NE(done.thread, std::this_thread::get_id());
   EXPECT_EQ(filter_.completions.load(), 0) << "the filter's disk completion ran without a disk I/O";
   EXPECT_EQ(file_bytes(0, 4096), std::vector<unsigned char>(4096, 0));
}

TEST_F(DiskIO, StartIOFailureFailsTheGuestWithoutTheDisk)
{
   use_filter(5);
   const auto data = pattern(4096, 9);
   VMIOF_DiskSGElem e = {reinterpret_cast<uintptr_t>(data.data()), data.size()};
   vmiofHostGuestRequest req = {VMIOF_IO_WRITE, 0, &e, 1, 0};
   // vmiofHostGuestIOWait blocks and returns the guest's status, which is the start result 5 here.
   // The disk never sees the write, so the filter's disk completion never runs.
   EXPECT_EQ(vmiofHostGuestIOWait(disk_, &req), 5);
   EXPECT_EQ(filter_.completions.load(), 0);
   EXPECT_EQ(file_bytes(0, 4096), std::vector<unsigned char>(4096, 0));
}

TEST_F(DiskIO, AbortAndResetReachTheFilterWhichCompletesHeldWrites)
{
   use_filter(VMIOF_ASYNC);
   const auto data = pattern(4096, 10);
   Done a, b, c;
   // Reset id 1 for the first write and 2 for the other two, so the reset below has to choose
   // among held writes by id.
   VMIOF_DiskIO *ia = start_write(data, 0, &a, 1);
   start_write(data, 4096, &b, 2);
   start_write(data, 8192, &c, 2);
   // The abort goes through filter_abort, which completes the I/O itself, and its return value
   // reaches the caller.
   EXPECT_EQ(vmiofHostOpAbortIO(disk_, ia), VMIOF_IO_ABORTED);
   ASSERT_TRUE(a.wait());
   EXPECT_EQ(a.status, VMIOF_IO_ABORTED);
   // The reset goes through filter_reset and completes both id-2 writes. Afterwards all three 4
   // KiB blocks (12288 bytes) are still zero.
   vmiofHostOpResetIOs(disk_, 2);
   ASSERT_TRUE(b.wait());
   ASSERT_TRUE(c.wait());
   EXPECT_EQ(b.status, VMIOF_IO_ABORTED);
   EXPECT_EQ(c.status, VMIOF_IO_ABORTED);
   EXPECT_EQ(file_bytes(0, 12288), std::vector<unsigned char>(12288, 0));
}

// The work item is given only the I/O pointer, so the disk it continues on is kept here.
VMIOF_DiskHandle g_disk = nullptr;

void continue_item(void *data)
{
   EXPECT_EQ(VMIOF_DiskIOContinue(g_disk, static_cast<VMIOF_DiskIO *>(data)), VMIOF_SUCCESS);
}

VMIOF_Status queue_continue_start(VMIOF_DiskHandle, VMIOF_DiskIO *io);
VMIOF_WorkGroupHandle g_group = nullptr;

// Holds every write and hands the continue to a work group, so continues run on that group's
// threads, not on the thread that started the write.
VMIOF_Status queue_continue_start(VMIOF_DiskHandle, VMIOF_DiskIO *io)
{
   // The continue may run before start_io has returned.
   EXPECT_EQ(VMIOF_WorkQueue(g_group, continue_item, io), VMIOF_SUCCESS);
   return VMIOF_ASYNC;
}

TEST_F(DiskIO, ManyWritesContinuedFromAWorkGroupAllLandAndComplete)
{
   VMIOF_DiskOps ops = {};
   ops.startIO = queue_continue_start;
   const VMIOF_DiskFilterClass cls = {"queued", "ZUV", "1", "replication", &ops};
   // The group must exist before the filter is attached, since the first start queues work on it.
   ASSERT_EQ(VMIOF_WorkGroupAlloc(1, &g_group), VMIOF_SUCCESS);
   g_disk = disk_;
   vmiofHostDiskSetFilter(disk_, &cls);
   constexpr int kWrites = 256;
   // The buffers must outlive their writes, which are continued later from the work group.
   std::vector<std::vector<unsigned char>> data;
   std::vector<Done> done(kWrites);
   for (int i = 0; i < kWrites; i++) {
      data.push_back(pattern(4096, static_cast<unsigned>(i)));
   }
   for (int i = 0; i < kWrites; i++) {
      // 256 writes of 4 KiB at consecutive offsets fill the first 1 MiB of the 4 MiB disk.
      start_write(data[i], static_cast<uint64_t>(i) * 4096, &done[i]);
   }
   for (int i = 0; i < kWrites; i++) {
      ASSERT_TRUE(done[i].wait());
      EXPECT_EQ(done[i].status, VMIOF_SUCCESS);
   }
   // Every 37th block is sampled: blocks 0, 37, … 222, seven in all.
   for (int i = 0; i < kWrites; i += 37) {
      EXPECT_EQ(file_bytes(static_cast<uint64_t>(i) * 4096, 4096), data[i]) << i;
   }
   // The filter comes off before the group is freed, so no later start can queue work on a freed
   // group.
   vmiofHostDiskSetFilter(disk_, nullptr);
   VMIOF_WorkGroupFree(g_group);
}

TEST_F(DiskIO, AGuestIssuingMoreThanTheOutstandingLimitWaitsForASlotOfItsDisk)
{
   // The limit is host-wide, but slots are counted per disk; the test sets it back to 0 at the end
   // so later tests see 32 again.
   vmiofHostSetMaxOutstandingIOs(4);
   use_filter(VMIOF_ASYNC);
   const auto data = pattern(4096, 12);
   std::vector<Done> done(5);
   for (int i = 0; i < 4; i++) {
      start_write(data, static_cast<uint64_t>(i) * 4096, &done[i]);
   }
   std::atomic<bool> issued{false};
   // The fifth write is started from its own thread because, with four writes held, starting it
   // blocks until a slot frees.
   std::thread fifth([&] {
      start_write(data, 4 * 4096, &done[4]);
      issued = true;
   });
   hosttest::sleep_ms(50);
   // 50 ms give the fifth write time to get through if it wrongly could; starts is still 4, so the
   // filter never saw it.
   EXPECT_FALSE(issued.load()) << "a fifth I/O went out while four were held";
   EXPECT_EQ(filter_.starts.load(), 4);

   // Another disk has slots of its own.
   VMIOF_DiskHandle other = nullptr;
   ASSERT_EQ(vmiofHostDiskNew((root_.path() + "/other.vmdk").c_str(), kCapacity, nullptr, &other),
             VMIOF_SUCCESS);
   // This disk has no filter, and its writes count against its own slots, so it completes while
   // the first disk is full.
   EXPECT_EQ(vmiofHostGuestWrite(other, data.data(), data.size(), 0), VMIOF_SUCCESS);
   vmiofHostDiskFree(other);

   // One held write passed on frees the slot the waiting guest gets.
   VMIOF_DiskIO *first = nullptr;
   {
      std::lock_guard<std::mutex> lock(filter_.mu);
      first = filter_.held.front();
      filter_.held.erase(filter_.held.begin());
   }
   // Continuing one held write frees its slot once it completes. The blocked start then gets that
   // slot, and joining the thread shows it returned.
   ASSERT_EQ(VMIOF_DiskIOContinue(disk_, first), VMIOF_SUCCESS);
   fifth.join();
   EXPECT_TRUE(issued.load());
   EXPECT_EQ(filter_.starts.load(), 5);
   std::vector<VMIOF_DiskIO *> rest;
   {
      std::lock_guard<std::mutex> lock(filter_.mu);
      // Taken under mu, this includes the fifth write, which filter_start held after the first
      // write was continued.
      rest.swap(filter_.held);
   }
   for (VMIOF_DiskIO *io : rest) {
      ASSERT_EQ(VMIOF_DiskIOContinue(disk_, io), VMIOF_SUCCESS);
   }
   for (Done &d : done) {
      ASSERT_TRUE(d.wait());
      EXPECT_EQ(d.status, VMIOF_SUCCESS);
   }
   vmiofHostSetMaxOutstandingIOs(0);
}

TEST_F(DiskIO, DiskFreeWaitsForAHeldWrite)
{
   use_filter(VMIOF_ASYNC);
   Done done;
   const auto data = pattern(4096, 11);
   VMIOF_DiskIO *io = start_write(data, 0, &done);
   std::atomic<bool> freed{false};
   VMIOF_DiskHandle disk = disk_;
   // The free runs on another thread because it blocks while a write is still held.
   std::thread t([&] {
      vmiofHostDiskFree(disk);
      freed = true;
   });
   hosttest::sleep_ms(20);
   // Two writes still outstanding keep the free from returning.
   EXPECT_FALSE(freed.load());
   ASSERT_EQ(VMIOF_DiskIOContinue(disk, io), VMIOF_SUCCESS);
   t.join();
   EXPECT_TRUE(freed.load());
   EXPECT_EQ(done.status, VMIOF_SUCCESS);
   // TearDown must not free it again.
   ASSERT_EQ(vmiofHostDiskNew(path_.c_str(), kCapacity, nullptr, &disk_), VMIOF_SUCCESS);
   EXPECT_EQ(file_bytes(0, 4096), data);
}

} // namespace
