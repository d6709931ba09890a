// The keys file: adding, removing and the sweep against real segments.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/shmem/keys_file.h"
#include "host/vmiof_host.h"
#include "tests/common/shm_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using zutest::ShmTest;
// The size of every shared memory segment these tests make.
constexpr uint64_t kMiB = 1ull << 20;

class KeysFile : public ShmTest {
protected:
   // keys() returns the keys file's whole content. tmp_exists() tells whether the temporary file
   // of a rewrite was left behind. line() formats a key the way the file stores it: decimal, then
   // a newline.
   std::string keys() const { return read_file(ZU_SHM_KEYS_FILE); }
   bool tmp_exists() const { return access(host_path(ZU_SHM_KEYS_TMP_FILE).c_str(), F_OK) == 0; }
   static std::string line(key_t k) { return std::to_string(k) + "\n"; }
};

// A key is appended once, and negative keys are allowed. Adding it again returns 17 and logs "key
// exists". The file's size and nanosecond modification time stay the same, which shows that
// nothing was written.
TEST_F(KeysFile, PutAppendsOnceAndRefusesDuplicates)
{
   zutest::LogCapture log;
   EXPECT_EQ(zu_put_key_in_file(1234, 0), 0);  // creates the file
   EXPECT_EQ(zu_put_key_in_file(-56, 0), 0);
   EXPECT_EQ(keys(), "1234\n-56\n");
   EXPECT_TRUE(log.contains("INFO added -56\n"));
   EXPECT_FALSE(log.contains("open failed"));

   struct stat before;
   ASSERT_EQ(stat(host_path(ZU_SHM_KEYS_FILE).c_str(), &before), 0);
   EXPECT_EQ(zu_put_key_in_file(-56, 0), 17);
   EXPECT_EQ(zu_put_key_in_file(1234, 0), 17);
   EXPECT_TRUE(log.contains("INFO key exists!!!\n"));
   struct stat after;
   ASSERT_EQ(stat(host_path(ZU_SHM_KEYS_FILE).c_str(), &after), 0);
   EXPECT_EQ(keys(), "1234\n-56\n");
   EXPECT_EQ(after.st_size, before.st_size);
   EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Only a whole decimal line counts as a key. "12abc" does not match 12, so 12 is appended after
// the three existing lines.
TEST_F(KeysFile, LinesThatAreNoKeyNeverMatch)
{
   // "0", junk and a number with trailing text are not keys; the first would
   // otherwise read as key 0.
   write_file(ZU_SHM_KEYS_FILE, "junk\n0\n12abc\n");
   EXPECT_EQ(zu_put_key_in_file(12, 0), 0);
   EXPECT_EQ(keys(), "junk\n0\n12abc\n12\n");
}

TEST_F(KeysFile, PutFailsWhenTheFileCannotBeCreated)
{
   zutest::LogCapture log;
   // With this directory gone, the keys file cannot be created. The ENOENT is returned, and the
   // log line carries the errno in words.
   ASSERT_EQ(rmdir(host_path("/etc").c_str()), 0);
   EXPECT_EQ(zu_put_key_in_file(5, 0), ENOENT);
   EXPECT_TRUE(log.contains("ERR could not create the file errno = 2 (ENOENT: No such file or directory)\n"));
}

// Delete drops every line equal to the key, both 22s, and keeps 222, logging once per removed
// line. An absent key returns 0 and changes nothing. A missing file returns ENOENT. No case leaves
// the temporary file behind.
TEST_F(KeysFile, DeleteRewritesWithoutTheKey)
{
   zutest::LogCapture log;
   write_file(ZU_SHM_KEYS_FILE, "11\n22\n33\n22\n222\n");
   EXPECT_EQ(zu_del_key_from_file(22, 0), 0);
   EXPECT_EQ(keys(), "11\n33\n222\n");
   EXPECT_EQ(log.matching("INFO Key found !!!. removed 22\n").size(), 2u);
   EXPECT_FALSE(tmp_exists());

   EXPECT_EQ(zu_del_key_from_file(99, 0), 0);
   EXPECT_EQ(keys(), "11\n33\n222\n");

   ASSERT_EQ(unlink(host_path(ZU_SHM_KEYS_FILE).c_str()), 0);
   log.clear();
   EXPECT_EQ(zu_del_key_from_file(11, 0), ENOENT);
   EXPECT_TRUE(log.contains("ERR open failed errno 2 (ENOENT: No such file or directory)\n"));
   EXPECT_FALSE(tmp_exists());
}

// A line survives the sweep only if its segment still exists and is attached. The gone key and the
// junk line are dropped, and the unattached segment is removed along with its line.
TEST_F(KeysFile, SweepKeepsOnlyAttachedSegments)
{
   key_t gone = new_key();
   key_t attached = new_key();
   key_t unattached = new_key();
   make_segment(attached, kMiB, true);
   int unattached_id = make_segment(unattached, kMiB, false);
   write_file(ZU_SHM_KEYS_FILE, line(gone) + line(attached) + "not a key\n" + line(unattached));

   zu_refresh_keys_file(nullptr);
   EXPECT_EQ(keys(), line(attached));
   EXPECT_FALSE(segment_exists(unattached_id));
   EXPECT_FALSE(tmp_exists());

   // The next sweep tries again, and keeps the line while it stays attached.
   zu_refresh_keys_file(nullptr);
   EXPECT_EQ(keys(), line(attached));
}

// When every line is kept, the file is not replaced: the inode is the same.
TEST_F(KeysFile, SweepWithEverySegmentAttachedLeavesTheFileAlone)
{
   key_t a = new_key();
   key_t b = new_key();
   make_segment(a, kMiB, true);
   make_segment(b, kMiB, true);
   write_file(ZU_SHM_KEYS_FILE, line(a) + line(b));
   struct stat before;
   ASSERT_EQ(stat(host_path(ZU_SHM_KEYS_FILE).c_str(), &before), 0);

   zu_refresh_keys_file(nullptr);
   struct stat after;
   ASSERT_EQ(stat(host_path(ZU_SHM_KEYS_FILE).c_str(), &after), 0);
   EXPECT_EQ(after.st_ino, before.st_ino);
   EXPECT_EQ(keys(), line(a) + line(b));
   EXPECT_FALSE(tmp_exists());
}

TEST_F(KeysFile, SweepWithoutAFileDoesNothing)
{
   zutest::LogCapture log;
   zu_refresh_keys_file(nullptr);
   EXPECT_FALSE(tmp_exists());
   EXPECT_FALSE(log.contains("ERR"));
}

// The daemon arms the sweep as a 30-minute timer; here the stand-in's clock
// runs a million times faster.
TEST_F(KeysFile, SweepRunsAsAPeriodicTimer)
{
   // The scale is saved so it can be restored. swept() polls for up to 5 s of real time until the
   // segment is gone and the keys file is empty.
   const uint32_t saved_scale = vmiofHostTimerScale();
   vmiofHostSetTimerScale(1000000);
   auto swept = [this](int id) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < deadline) {
         if (!segment_exists(id) && keys().empty()) {
            return true;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
   };
   key_t first = new_key();
   int first_id = make_segment(first, kMiB, false);
   ASSERT_EQ(zu_put_key_in_file(first, 0), 0);
   // The second key is added only after the first sweep, so its removal shows that the timer fires
   // more than once.
   ASSERT_EQ(VMIOF_TimerAdd(ZU_SHM_KEYS_SWEEP_PERIOD_US, zu_refresh_keys_file, nullptr,
                            &zu_shm_timer_handlep),
             VMIOF_SUCCESS);
   EXPECT_TRUE(swept(first_id));

   key_t second = new_key();
   int second_id = make_segment(second, kMiB, false);
   ASSERT_EQ(zu_put_key_in_file(second, 0), 0);
   EXPECT_TRUE(swept(second_id));

   // The timer is removed before the scale is restored, so no sweep runs at the old speed.
   EXPECT_EQ(VMIOF_TimerRemove(zu_shm_timer_handlep), VMIOF_SUCCESS);
   vmiofHostSetTimerScale(saved_scale);
}

} // namespace
