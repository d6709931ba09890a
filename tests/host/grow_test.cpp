// Grows of one disk through several handles or threads of a process, against
// a filter of the test's own that holds a grow at its gate until the test
// lets it answer.  A grow the filter refuses gives the flat file back only
// the room it made itself: never what a grow that succeeded meanwhile, or
// whose filter still runs, needs, whichever handle that grow came through.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace {

using zutest::eventually;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kTiB = 1ull << 40;
// What the host logs when a grow waits for another change of the disk's size.
const char *const kWaits = "waiting for it to end";

uint64_t file_size(const std::string &path)
{
   struct stat st = {};
   return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The gate: each grow of the filter, by its new capacity, is recorded; a grow
// gated waits until the test answers it.
struct GrowCall {
   bool gated = false;
   bool entered = false;
   bool answered = false;
   VMIOF_Status answer = VMIOF_SUCCESS;
   uint64_t flat_at_entry = 0;   // the flat file's length when the filter was asked
   uint64_t flat_at_answer = 0;  // and when it answered
};

struct Gate {
   std::mutex mu;
   std::condition_variable cv;
   std::map<uint64_t, GrowCall> calls;
   std::string flat;

   void gate(uint64_t capacity)
   {
      std::lock_guard<std::mutex> lock(mu);
      calls[capacity].gated = true;
   }
   void answer(uint64_t capacity, VMIOF_Status st)
   {
      std::lock_guard<std::mutex> lock(mu);
      calls[capacity].answer = st;
      calls[capacity].answered = true;
      cv.notify_all();
   }
   bool entered(uint64_t capacity)
   {
      std::lock_guard<std::mutex> lock(mu);
      return calls[capacity].entered;
   }
   GrowCall call(uint64_t capacity)
   {
      std::lock_guard<std::mutex> lock(mu);
      return calls[capacity];
   }
};
Gate g_gate;

VMIOF_Status gated_grow(VMIOF_DiskHandle, const VMIOF_DiskGrowInfo *info)
{
   std::unique_lock<std::mutex> lock(g_gate.mu);
   GrowCall &c = g_gate.calls[info->newCapacity];
   c.entered = true;
   c.flat_at_entry = file_size(g_gate.flat);
   g_gate.cv.notify_all();
   g_gate.cv.wait(lock, [&c] { return !c.gated || c.answered; });
   c.flat_at_answer = file_size(g_gate.flat);
   return c.answer;
}

const VMIOF_DiskOps kOps = [] {
   VMIOF_DiskOps ops = {};
   ops.grow = gated_grow;
   return ops;
}();
const VMIOF_DiskFilterClass kFilter = {"gate", "ZUV", "1", "replication", &kOps};

class HostGrowTurns : public ::testing::Test {
protected:
   void SetUp() override { make_disk("disk"); }
   void TearDown() override { drop_disk(); }

   // A disk of 4 MiB at root/name.vmdk and two handles of it, both with the
   // gate as their filter.
   void make_disk(const std::string &name)
   {
      {
         std::lock_guard<std::mutex> lock(g_gate.mu);
         g_gate.calls.clear();
      }
      log_.clear();
      path_ = root_.path() + "/" + name + ".vmdk";
      ASSERT_EQ(vmiofHostDiskNew(path_.c_str(), 4 * kMiB, nullptr, &first_), VMIOF_SUCCESS);
      ASSERT_EQ(vmiofHostDiskNew(path_.c_str(), 0, nullptr, &second_), VMIOF_SUCCESS);
      flat_ = vmiofHostDiskDataPath(first_);
      g_gate.flat = flat_;
      vmiofHostDiskSetFilter(first_, &kFilter);
      vmiofHostDiskSetFilter(second_, &kFilter);
   }

   void drop_disk()
   {
      {
         // Nothing stays at the gate, whatever failed.
         std::lock_guard<std::mutex> lock(g_gate.mu);
         for (auto &call : g_gate.calls) {
            call.second.answered = true;
         }
         g_gate.cv.notify_all();
      }
      for (std::thread &t : threads_) {
         t.join();
      }
      threads_.clear();
      vmiofHostDiskFree(second_);
      vmiofHostDiskFree(first_);
      second_ = first_ = nullptr;
   }

   // A grow on a thread of its own; its status lands in *st and *done is set.
   void grow_on_thread(VMIOF_DiskHandle disk, uint64_t capacity, std::atomic<VMIOF_Status> *st,
                       std::atomic<bool> *done)
   {
      threads_.emplace_back([=] {
         st->store(vmiofHostDiskGrow(disk, capacity, nullptr));
         done->store(true);
      });
   }

   // The disk as a new handle sees it: its capacity, and the 4 KiB at offset.
   uint64_t fresh_capacity(uint64_t offset, std::string *bytes)
   {
      VMIOF_DiskHandle fresh = nullptr;
      EXPECT_EQ(vmiofHostDiskNew(path_.c_str(), 0, nullptr, &fresh), VMIOF_SUCCESS);
      if (fresh == nullptr) {
         return 0;
      }
      const uint64_t capacity = vmiofHostDiskCapacity(fresh);
      bytes->assign(4096, '\0');
      EXPECT_EQ(vmiofHostGuestRead(fresh, bytes->data(), bytes->size(), offset), VMIOF_SUCCESS);
      vmiofHostDiskFree(fresh);
      return capacity;
   }

   zutest::TempRoot root_;
   zutest::LogCapture log_;
   std::string path_;
   std::string flat_;
   VMIOF_DiskHandle first_ = nullptr;
   VMIOF_DiskHandle second_ = nullptr;
   std::vector<std::thread> threads_;
};

// Grow X starts first and its filter holds it; grow Y comes while it is held,
// through the same handle or another.  The filter refuses X once Y has
// succeeded (the guest has then written past X's start) or while Y's own
// filter runs.  Y must end with the disk at its size, its room never taken
// from under it, and the guest's data at 32 MiB kept.  (Where the host makes
// Y wait for X to end, Y's turn comes after the refusal.)
TEST_F(HostGrowTurns, ARefusedGrowGivesBackOnlyTheRoomItMadeItself)
{
   struct Case {
      const char *name;
      bool other_handle;    // Y through the second handle
      bool refuse_in_y;     // X refused while Y's filter runs, else once Y succeeded
      uint64_t x_capacity;
   };
   const Case cases[] = {
      {"one handle, refused after the other grow succeeded", false, false, 2 * kTiB},
      {"two handles, refused after the other grow succeeded", true, false, 8 * kMiB},
      {"one handle, refused while the other grow's filter runs", false, true, 8 * kMiB},
      {"two handles, refused while the other grow's filter runs", true, true, 8 * kMiB},
   };
   constexpr uint64_t kY = 64 * kMiB;
   constexpr uint64_t kAt = 32 * kMiB;
   const std::string written(4096, '\x7b');
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      drop_disk();
      make_disk("d" + std::to_string(n++));
      VMIOF_DiskHandle y_disk = c.other_handle ? second_ : first_;
      g_gate.gate(c.x_capacity);
      if (c.refuse_in_y) {
         g_gate.gate(kY);
      }
      std::atomic<VMIOF_Status> x_st{-1};
      std::atomic<VMIOF_Status> y_st{-1};
      std::atomic<bool> x_done{false};
      std::atomic<bool> y_done{false};
      grow_on_thread(first_, c.x_capacity, &x_st, &x_done);
      ASSERT_TRUE(eventually([&] { return g_gate.entered(c.x_capacity); }));
      grow_on_thread(y_disk, kY, &y_st, &y_done);
      ASSERT_TRUE(eventually([&] {
         return log_.contains(kWaits) || (c.refuse_in_y ? g_gate.entered(kY) : y_done.load());
      })) << log_.timed_text();
      bool wrote = false;
      if (y_done.load()) {
         ASSERT_EQ(y_st.load(), VMIOF_SUCCESS);
         ASSERT_EQ(vmiofHostGuestWrite(y_disk, written.data(), written.size(), kAt), VMIOF_SUCCESS);
         wrote = true;
      }
      g_gate.answer(c.x_capacity, VMIOF_NO_MEMORY);
      ASSERT_TRUE(eventually([&] { return x_done.load(); }));
      EXPECT_EQ(x_st.load(), VMIOF_NO_MEMORY);
      if (c.refuse_in_y) {
         g_gate.answer(kY, VMIOF_SUCCESS);
      }
      ASSERT_TRUE(eventually([&] { return y_done.load(); }));
      ASSERT_EQ(y_st.load(), VMIOF_SUCCESS);
      if (!wrote) {
         ASSERT_EQ(vmiofHostGuestWrite(y_disk, written.data(), written.size(), kAt), VMIOF_SUCCESS);
      }

      // Y's filter had its room from its call to its answer.
      const GrowCall y = g_gate.call(kY);
      EXPECT_GE(y.flat_at_entry, kY);
      EXPECT_GE(y.flat_at_answer, kY);
      EXPECT_EQ(file_size(flat_), kY);
      EXPECT_NE(zutest::read_file(path_).find("RW 131072 FLAT"), std::string::npos);
      EXPECT_EQ(vmiofHostDiskCapacity(y_disk), kY);
      std::string bytes;
      EXPECT_EQ(fresh_capacity(kAt, &bytes), kY);
      EXPECT_TRUE(bytes == written);
   }
}

// Whatever changes the descriptor outside the host's turns (a tool that knows
// nothing of them) is what the disk is: a grow refused after the descriptor
// was grown behind the host's back gives the flat file back no further than
// the size the descriptor names now.
TEST_F(HostGrowTurns, ARefusedGrowKeepsTheRoomTheDescriptorNamesNow)
{
   g_gate.gate(2 * kTiB);
   std::atomic<VMIOF_Status> st{-1};
   std::atomic<bool> done{false};
   grow_on_thread(first_, 2 * kTiB, &st, &done);
   ASSERT_TRUE(eventually([&] { return g_gate.entered(2 * kTiB); }));
   std::string text = zutest::read_file(path_);
   const size_t at = text.find("RW 8192 FLAT");
   ASSERT_NE(at, std::string::npos) << text;
   text.replace(at, 12, "RW 131072 FLAT");
   zutest::write_file(path_, text);
   g_gate.answer(2 * kTiB, VMIOF_NO_MEMORY);
   ASSERT_TRUE(eventually([&] { return done.load(); }));
   EXPECT_EQ(st.load(), VMIOF_NO_MEMORY);
   EXPECT_EQ(file_size(flat_), 64 * kMiB);
   EXPECT_EQ(zutest::read_file(path_), text);
}

// The other changes of a disk's descriptor come through other handles while
// a grow's filter runs: an adoption at attach, a new handle with a uuid, a
// new capacity.  Each waits for the grow to end and starts from the grown
// descriptor; none undoes the grow or is undone by it.
TEST_F(HostGrowTurns, OtherChangesOfTheDescriptorWaitForAGrowUnderWayAndKeepIt)
{
   static const VMIOF_UUID kUuid = {{0x60, 0x00, 0xc2, 0x9b, 0x69, 0x2f, 0xc9, 0x76, 0x74, 0xc4, 0x07,
                                     0x9e, 0x10, 0x87, 0x3b, 0xf9}};
   struct Case {
      const char *name;
      std::function<VMIOF_Status(VMIOF_DiskHandle other, const std::string &path)> change;
      const char *extent;  // the extent line the descriptor ends with
      bool uuid;           // and whether it has a ddb.uuid
   };
   const Case cases[] = {
      {"an attach adopts the disk",
       [](VMIOF_DiskHandle other, const std::string &) { return vmiofHostOpAttach(other, 0); },
       "RW 131072 FLAT", true},
      {"a new handle writes its uuid",
       [](VMIOF_DiskHandle, const std::string &path) {
          VMIOF_DiskHandle h = nullptr;
          const VMIOF_Status st = vmiofHostDiskNew(path.c_str(), 0, &kUuid, &h);
          vmiofHostDiskFree(h);
          return st;
       },
       "RW 131072 FLAT", true},
      {"a new capacity is set",
       [](VMIOF_DiskHandle other, const std::string &) {
          return vmiofHostDiskSetCapacity(other, 128 * kMiB);
       },
       "RW 262144 FLAT", false},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      drop_disk();
      make_disk("d" + std::to_string(n++));
      g_gate.gate(64 * kMiB);
      std::atomic<VMIOF_Status> grow_st{-1};
      std::atomic<bool> grown{false};
      grow_on_thread(first_, 64 * kMiB, &grow_st, &grown);
      ASSERT_TRUE(eventually([&] { return g_gate.entered(64 * kMiB); }));
      std::atomic<VMIOF_Status> change_st{-1};
      std::atomic<bool> changed{false};
      threads_.emplace_back([&, other = second_, path = path_] {
         change_st.store(c.change(other, path));
         changed.store(true);
      });
      ASSERT_TRUE(eventually([&] { return log_.contains(kWaits) || changed.load(); }))
         << log_.timed_text();
      g_gate.answer(64 * kMiB, VMIOF_SUCCESS);
      ASSERT_TRUE(eventually([&] { return grown.load() && changed.load(); }));
      EXPECT_EQ(grow_st.load(), VMIOF_SUCCESS) << log_.timed_text();
      EXPECT_EQ(change_st.load(), VMIOF_SUCCESS) << log_.timed_text();
      const std::string text = zutest::read_file(path_);
      EXPECT_NE(text.find(c.extent), std::string::npos) << text;
      EXPECT_EQ(text.find("ddb.uuid") != std::string::npos, c.uuid) << text;
      EXPECT_FALSE(std::filesystem::exists(path_ + ".vmiof-new"));
   }
}

// A handle made before another grew the disk still holds the old capacity;
// its grow to less than the disk has now must not write the smaller size
// into the descriptor (the disk would shrink under the other handle's guest).
TEST_F(HostGrowTurns, AGrowThroughAHandleThatMissedAnotherGrowNeverShrinksTheDisk)
{
   ASSERT_EQ(vmiofHostDiskGrow(first_, 64 * kMiB, nullptr), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostDiskGrow(second_, 8 * kMiB, nullptr), VMIOF_BAD_PARAM);
   EXPECT_FALSE(g_gate.entered(8 * kMiB));
   EXPECT_NE(zutest::read_file(path_).find("RW 131072 FLAT"), std::string::npos);
   EXPECT_EQ(file_size(flat_), 64 * kMiB);
   std::string bytes;
   EXPECT_EQ(fresh_capacity(0, &bytes), 64 * kMiB);
   // A grow past the other's goes through.
   EXPECT_EQ(vmiofHostDiskGrow(second_, 128 * kMiB, nullptr), VMIOF_SUCCESS);
   EXPECT_EQ(fresh_capacity(0, &bytes), 128 * kMiB);
}

// A data file whose extension fails part-way (the host ran out of room while
// it allocated the new end) is given back the length it had when the grow
// began -- not shorter, when an earlier grow left it longer than the disk --;
// the disk keeps its size and its descriptor, and the filter is never asked.
// The next grow then goes through.
TEST_F(HostGrowTurns, AnExtensionThatFailsPartWayGivesBackTheRoomItMade)
{
   struct Case {
      const char *name;
      uint64_t flat_before;  // the data file's length when the grow begins
   };
   const Case cases[] = {
      {"a data file as long as the disk", 4 * kMiB},
      {"a data file an earlier grow left longer", 6 * kMiB},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      drop_disk();
      make_disk("x" + std::to_string(n++));
      ASSERT_EQ(truncate(flat_.c_str(), static_cast<off_t>(c.flat_before)), 0);
      const std::string text = zutest::read_file(path_);
      ASSERT_EQ(vmiofHostFaultSetDisk(VMIOF_FAULT_DISK_EXTEND, first_, 0, 1, ENOSPC),
                VMIOF_SUCCESS);
      EXPECT_EQ(vmiofHostDiskGrow(first_, 64 * kMiB, nullptr), ENOSPC);
      vmiofHostFaultClear();
      EXPECT_TRUE(log_.contains("cannot extend its data file: No space left on device"))
         << log_.timed_text();
      EXPECT_EQ(file_size(flat_), c.flat_before);
      EXPECT_EQ(zutest::read_file(path_), text);
      EXPECT_EQ(vmiofHostDiskCapacity(first_), 4 * kMiB);
      EXPECT_FALSE(g_gate.entered(64 * kMiB));

      EXPECT_EQ(vmiofHostDiskGrow(first_, 64 * kMiB, nullptr), VMIOF_SUCCESS);
      EXPECT_EQ(file_size(flat_), 64 * kMiB);
      std::string bytes;
      EXPECT_EQ(fresh_capacity(0, &bytes), 64 * kMiB);
   }
}

} // namespace
