// Segment keys, sizes, creation with the halving fallback, attachment,
// detachment and deletion, on real System V segments.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/errno_words.h"
#include "tests/common/shm_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using zutest::ShmTest;
// One mebibyte, used to express segment sizes and the half-MiB units below.
constexpr uint64_t kMiB = 1ull << 20;

class SegmentKeys : public ShmTest {};

// 257 keys show a cycle of 256: the 257th repeats the first and the first 256 are all distinct.
TEST_F(SegmentKeys, CycleThrough256AndComeFromTheRootedPath)
{
   struct stat st;
   // The inode of the keys' path is read first so that each key's low bits can be compared with
   // it.
   ASSERT_EQ(stat(host_path("/tmp/").c_str(), &st), 0);
   std::vector<key_t> keys;
   for (int i = 0; i < 257; i++) {
      keys.push_back(new_key());
   }
   EXPECT_EQ(keys[256], keys[0]);
   EXPECT_EQ(std::set<key_t>(keys.begin(), keys.end() - 1).size(), 256u);
   for (key_t k : keys) {
      // ftok keeps the path's inode in the low bits.
      EXPECT_EQ(static_cast<unsigned>(k) & 0xffffu, static_cast<unsigned>(st.st_ino) & 0xffffu);
   }
}

TEST_F(SegmentKeys, FailedFtokDoesNotAdvanceTheCounter)
{
   zutest::LogCapture log;
   // Keys taken before and after the failed call are compared, so any counter step taken by the
   // failure would show.
   key_t before = new_key();
   EXPECT_EQ(zu_get_shared_mem_key("/no/such/folder/"), -1);
   // The failed ftok returns -1 and logs its errno both as a number and as a name with text.
   EXPECT_TRUE(log.contains("ERR ftok failed errno = 2 (ENOENT: No such file or directory)\n"));
   key_t after = new_key();
   // The id byte of ftok is n: one step on, not two.
   EXPECT_EQ((static_cast<unsigned>(after) >> 24) & 0xffu,
             ((static_cast<unsigned>(before) >> 24) + 1) & 0xffu);
}

TEST(SegmentSize, FromVmMemory)
{
   // zu_min_shm_sz is a global, so it is saved and put back; EXPECT does not abort, so the restore
   // always runs.
   uint64_t saved = zu_min_shm_sz;
   zu_min_shm_sz = 256 * kMiB;
   struct Case {
      uint64_t ram_mb;
      uint64_t size;
   };
   // The size is ram_mb / 10 in whole MiB, kept between the 256 MiB minimum and 2048 MiB: 2569
   // gives 256, 2570 gives 257, 20489 gives 2048, and very large inputs stay at the cap without
   // overflowing.
   const Case cases[] = {
      {9000, 900 * kMiB},
      {2000, 256 * kMiB},
      {40000, 2048 * kMiB},
      {0, 256 * kMiB},
      {2569, 256 * kMiB},
      {2570, 257 * kMiB},
      {20489, 2048 * kMiB},
      {20490, 2048 * kMiB},
      {4294967295ull, 2048 * kMiB},
      {~0ull, 2048 * kMiB},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(zu_shm_size_for_ram(c.ram_mb), c.size) << c.ram_mb;
   }
   zu_min_shm_sz = saved;
}

class SegmentSetup : public ShmTest {};

TEST_F(SegmentSetup, CreatorMakesAPrivateSegmentWithEmptyRings)
{
   zutest::LogCapture log;
   key_t key = new_key();
   zu_shm_meta_t *meta = nullptr;
   int id = -1;
   uint64_t size = 0;
   // 30 MB of RAM gives 3 MiB; the segment is created with mode 0600 and its rings are laid out
   // exactly as zu_shmem_setup_layout lays them out.
   ASSERT_EQ(zu_setup_shared_mem(1, key, &meta, &id, &size, 30, 0), 0);
   remember_mapping(meta);
   EXPECT_EQ(size, 3 * kMiB);
   // Setup also publishes the id and the mapping in the globals zu_shmid and shm_meta.
   EXPECT_EQ(zu_shmid.load(), id);
   EXPECT_EQ(shm_meta.load(), meta);

   struct shmid_ds ds;
   ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
   EXPECT_EQ(ds.shm_segsz, 3 * kMiB);
   EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);

   zu_shm_meta_t expected{};
   zu_shmem_setup_layout(&expected, 3 * kMiB);
   EXPECT_EQ(memcmp(&meta->hdrq, &expected.hdrq, sizeof expected.hdrq), 0);
   EXPECT_EQ(memcmp(&meta->dataq, &expected.dataq, sizeof expected.dataq), 0);
   EXPECT_TRUE(zu_is_queue_empty(meta));

   EXPECT_TRUE(log.contains("INFO called with shm_key " + std::to_string(key) + ", ram_in_mb 30\n"));
   EXPECT_TRUE(log.contains("INFO shared mem size = 3145728\n"));
   EXPECT_TRUE(log.contains("shmid = " + std::to_string(id) + "\n"));
   EXPECT_TRUE(log.contains("INFO SHM starting stats collection."));

   // A second creator of the same key is refused.
   zu_shm_meta_t *again = nullptr;
   uint64_t size2 = 0;
   // Creating an existing key returns a negative errno, leaves the output pointer null, and
   // accepts a null id pointer.
   EXPECT_EQ(zu_setup_shared_mem(1, key, &again, nullptr, &size2, 30, 0), -EEXIST);
   EXPECT_EQ(again, nullptr);
   EXPECT_TRUE(log.contains("ERR shmget failed errno = 17 (EEXIST: File exists)\n"));
}

TEST_F(SegmentSetup, AttacherRewritesTheLayoutWithTheGivenSize)
{
   key_t key = new_key();
   zu_shm_meta_t *creator = nullptr;
   uint64_t size = 0;
   ASSERT_EQ(zu_setup_shared_mem(1, key, &creator, nullptr, &size, 20, 0), 0);
   remember_mapping(creator);
   ASSERT_NE(zu_enqueue_io(creator, 100), nullptr);
   ASSERT_FALSE(zu_is_queue_empty(creator));

   zu_shm_meta_t *daemon = nullptr;
   int id = -1;
   uint64_t attach_size = size;
   // The attacher passes the creator's size and last argument 1; it lays out the header again, so
   // the record the creator enqueued is gone for both mappings.
   ASSERT_EQ(zu_setup_shared_mem(0, key, &daemon, &id, &attach_size, 0, 1), 0);
   remember_mapping(daemon);
   EXPECT_NE(daemon, creator);
   EXPECT_EQ(attach_size, size);
   EXPECT_EQ(shm_meta.load(), daemon);
   // Two attachments: the creator's and the attacher's.
   EXPECT_EQ(attach_count(id), 2);
   // Both mappings see the same emptied rings.
   EXPECT_TRUE(zu_is_queue_empty(creator));
   EXPECT_EQ(creator->dataq.head, creator->dataq.start);

   // An attacher never creates, and asks for no more than the segment has.
   zu_shm_meta_t *none = nullptr;
   uint64_t too_big = size * 2;
   // Asking for twice the segment's size gives -EINVAL, and a key with no segment gives -ENOENT,
   // since an attacher does not create.
   EXPECT_EQ(zu_setup_shared_mem(0, key, &none, nullptr, &too_big, 0, 1), -EINVAL);
   key_t unused = new_key();
   uint64_t any = size;
   EXPECT_EQ(zu_setup_shared_mem(0, unused, &none, nullptr, &any, 0, 1), -ENOENT);
}

// Bytes of the mapping at addr that this process has in its page tables
// (the Rss of its /proc/self/smaps entry); -1 when not found.
long long resident_bytes(const void *addr)
{
   std::ifstream in("/proc/self/smaps");
   char head[32];
   // smaps prints a mapping's start address as lowercase hex without 0x followed by '-', so this
   // prefix finds the entry for addr.
   snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(addr));
   bool ours = false;
   for (std::string line; std::getline(in, line);) {
      // A header line starts with a hex digit and has its '-' before the first space; attribute
      // lines such as AnonHugePages start with a hex letter but fail the other tests, and every
      // header line resets ours.
      if (line.find('-') != std::string::npos && isxdigit(static_cast<unsigned char>(line[0])) &&
          line.find(' ') > line.find('-')) {
         ours = line.compare(0, strlen(head), head) == 0;
      } else if (ours && line.compare(0, 4, "Rss:") == 0) {
         // Rss is given in kB; atoll stops at the unit, and the value is returned in bytes.
         return atoll(line.c_str() + 4) * 1024;
      }
   }
   return -1;
}

// Whether this kernel takes the populate advices (5.14 and later).
bool kernel_populates()
{
#if defined(MADV_POPULATE_WRITE) && UINTPTR_MAX > 0xffffffffu
   void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
   // A one-page private mapping tried with MADV_POPULATE_WRITE; if madvise succeeds, the advice is
   // supported.
   const bool yes = p != MAP_FAILED && madvise(p, 4096, MADV_POPULATE_WRITE) == 0;
   if (p != MAP_FAILED) {
      munmap(p, 4096);
   }
   return yes;
#else
   return false;
#endif
}

// A fresh segment's pages cost a fault each on first touch, which held the
// first lap of a new ring below the guest's rate: the creator has them
// allocated and the attacher has them mapped at set-up.
TEST_F(SegmentSetup, CreatorAndAttacherHaveEveryPageAtSetup)
{
   // Without the advice, pages arrive only when first touched, so a resident-size check would mean
   // nothing.
   if (!kernel_populates()) {
      GTEST_SKIP() << "no MADV_POPULATE_WRITE here: pages come at first touch";
   }
   key_t key = new_key();
   zu_shm_meta_t *creator = nullptr;
   uint64_t size = 0;
   ASSERT_EQ(zu_setup_shared_mem(1, key, &creator, nullptr, &size, 80, 0), 0);
   remember_mapping(creator);
   // 80 MB of RAM gives 8 MiB, and the whole of it must already be resident right after setup, in
   // both mappings.
   ASSERT_EQ(size, 8 * kMiB);
   EXPECT_EQ(resident_bytes(creator), static_cast<long long>(size));

   zu_shm_meta_t *daemon = nullptr;
   uint64_t attach_size = size;
   ASSERT_EQ(zu_setup_shared_mem(0, key, &daemon, nullptr, &attach_size, 0, 1), 0);
   remember_mapping(daemon);
   EXPECT_EQ(resident_bytes(daemon), static_cast<long long>(size));
}

// The creation's System V calls fail as a table says.
struct Injected {
   // Failures are injected only above this size, so halving can bring a request below it and
   // succeed.
   uint64_t fail_above;  // shmget/shmat fail for sizes above this
   int shmget_errno;     // 0: shmget does not fail
   int shmat_errno;      // 0: shmat does not fail
};
// Set per case by the test, then read by the two fakes.
Injected g_injected;
// Every size requested, in call order, whether or not it failed.
std::vector<uint64_t> g_tried;
// Ids of segments really created, checked after success to show that the ones left behind were
// deleted.
std::vector<int> g_ids;

// Stands in for shmget; records each requested size before deciding whether to fail, then hands
// the rest to the real call.
int fake_shmget(key_t key, size_t size, int flags)
{
   g_tried.push_back(size);
   if (g_injected.shmget_errno != 0 && size > g_injected.fail_above) {
      errno = g_injected.shmget_errno;
      return -1;
   }
   int id = shmget(key, size, flags);
   g_ids.push_back(id);
   return id;
}

// shmat has no size argument, so the segment's size is read with IPC_STAT to apply the same
// threshold.
void *fake_shmat(int id, const void *addr, int flags)
{
   struct shmid_ds ds;
   shmctl(id, IPC_STAT, &ds);
   if (g_injected.shmat_errno != 0 && ds.shm_segsz > g_injected.fail_above) {
      errno = g_injected.shmat_errno;
      return reinterpret_cast<void *>(-1);
   }
   return shmat(id, addr, flags);
}

TEST_F(SegmentSetup, HalvesWhileMemoryIsShort)
{
   struct Case {
      const char *name;
      int create;
      uint64_t min_size;
      uint64_t ram_mb;  // or the attacher's size in MiB
      Injected inject;
      std::vector<uint64_t> tried;  // MiB / 2 units: sizes in half-MiB
      int result;
      const char *last_error;
   };
   // Sizes are in half-MiB units: 30 MB gives 3 MiB (6), whose half, 1.5 MiB (3), is tried once
   // even below the 2 MiB minimum before giving up; any shmget error, and ENOMEM or EPERM from
   // shmat, leads to a smaller try, while EINVAL from shmat and any failure for an attacher do
   // not.
   const Case cases[] = {
      {"400 -> 200 then give up (scaled: min 2, 3 -> 1.5)", 1, 2 * kMiB, 30, {0, ENOMEM, 0},
       {6, 3}, -ENOMEM, "ERR shmget failed errno = 12 (ENOMEM: Cannot allocate memory)\n"},
      {"4 -> 2 -> 1 succeeds", 1, kMiB, 40, {3 * kMiB / 2, ENOMEM, 0}, {8, 4, 2}, 0, nullptr},
      {"any shmget failure halves", 1, kMiB, 20, {kMiB, ENOSPC, 0}, {4, 2}, 0, nullptr},
      {"the minimum itself is not halved", 1, kMiB, 5, {0, ENOMEM, 0}, {2}, -ENOMEM,
       "ERR shmget failed errno = 12 (ENOMEM: Cannot allocate memory)\n"},
      {"shmat short of memory: deleted and halved", 1, kMiB, 20, {kMiB, 0, ENOMEM}, {4, 2}, 0,
       nullptr},
      {"shmat refused for good", 1, kMiB, 20, {0, 0, EPERM}, {4, 2}, -EPERM,
       "ERR shmat failed errno = 1 (EPERM: Operation not permitted)\n"},
      {"other shmat failure: no retry", 1, kMiB, 20, {0, 0, EINVAL}, {4}, -EINVAL,
       "ERR shmat failed errno = 22 (EINVAL: Invalid argument)\n"},
      {"an attacher never halves", 0, kMiB, 2, {0, ENOMEM, 0}, {4}, -ENOMEM,
       "ERR shmget failed errno = 12 (ENOMEM: Cannot allocate memory)\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      zutest::LogCapture log;
      key_t key = new_key();
      zu_min_shm_sz = c.min_size;
      g_injected = c.inject;
      g_tried.clear();
      g_ids.clear();
      zu_shmget_call = fake_shmget;
      zu_shmat_call = fake_shmat;
      if (c.create == 0) {
         // An attacher needs an existing segment of the size it names.
         make_segment(key, c.ram_mb * kMiB, false);
      }
      zu_shm_meta_t *meta = nullptr;
      // A creator passes 0 and gets its size from ram_mb; an attacher passes the segment's size.
      uint64_t size = c.create ? 0 : c.ram_mb * kMiB;
      int ret = zu_setup_shared_mem(c.create, key, &meta, nullptr, &size, c.ram_mb, 0);
      // The real calls go back in place right away, before any check, so later cases and tests
      // never see the fakes.
      zu_shmget_call = shmget;
      zu_shmat_call = shmat;

      EXPECT_EQ(ret, c.result);
      std::vector<uint64_t> tried;
      for (uint64_t s : g_tried) {
         tried.push_back(s / (kMiB / 2));
      }
      EXPECT_EQ(tried, c.tried);
      if (ret == 0) {
         remember_mapping(meta);
         EXPECT_EQ(size, c.tried.back() * (kMiB / 2));
         // Segments that could not be attached were deleted on the way.
         for (size_t i = 0; i + 1 < g_ids.size(); i++) {
            EXPECT_FALSE(segment_exists(g_ids[i]));
         }
      } else {
         EXPECT_EQ(meta, nullptr);
         EXPECT_TRUE(log.contains(c.last_error));
      }
      if (c.inject.shmget_errno != 0 && c.create) {
         // The warning names the first size tried and zu_shmid -1, since shmget made no segment.
         EXPECT_TRUE(log.contains("WARN create shm of sz = " + std::to_string(g_tried.front()) +
                                  " failed with errno = " + std::to_string(c.inject.shmget_errno) +
                                  " (" + zu_errno_words(c.inject.shmget_errno).text +
                                  ") op = shmget zu_shmid -1\n"));
      }
      if (c.inject.shmat_errno == ENOMEM) {
         // When shmat fails, the warning names the id of the first segment created.
         EXPECT_TRUE(log.contains(" op = shmat zu_shmid " + std::to_string(g_ids.front()) + "\n"));
      }
   }
}

class SegmentDelete : public ShmTest {};

TEST_F(SegmentDelete, ResultCodes)
{
   zutest::LogCapture log;
   key_t attached_key = new_key();
   key_t free_key = new_key();
   key_t small_key = new_key();
   key_t missing_key = new_key();
   int attached = make_segment(attached_key, kMiB, true);
   int unattached = make_segment(free_key, kMiB, false);
   // Smaller than the minimum: found by key whatever its size.
   int small = make_segment(small_key, 4096, false);

   // An attached segment is not removed; the call returns 22, the same value as EINVAL, and only
   // the log line tells the two apart.
   EXPECT_EQ(zu_mark_shared_mem_for_del(attached, 0), 22);
   EXPECT_TRUE(log.contains("INFO shared mem (shmid " + std::to_string(attached) +
                            ") is still in use. nattach = 1\n"));
   EXPECT_TRUE(segment_exists(attached));
   EXPECT_EQ(zu_mark_shared_mem_for_del_by_key(attached_key, 0), 22);

   EXPECT_EQ(zu_mark_shared_mem_for_del(unattached, 0), 0);
   EXPECT_FALSE(segment_exists(unattached));
   // The id is gone now: the status query fails with its errno (EINVAL).
   log.clear();
   // The id is gone, so the status query's errno is returned as a positive value.
   EXPECT_EQ(zu_mark_shared_mem_for_del(unattached, 0), EINVAL);
   EXPECT_TRUE(log.contains("ERR shmctl failed for shmid " + std::to_string(unattached) +
                            ", errno = 22 (EINVAL: Invalid argument), ret = -1\n"));

   // A segment far under the minimum size is still found by its key and removed.
   EXPECT_EQ(zu_mark_shared_mem_for_del_by_key(small_key, 0), 0);
   EXPECT_FALSE(segment_exists(small));

   log.clear();
   // A missing key returns 2.
   EXPECT_EQ(zu_mark_shared_mem_for_del_by_key(missing_key, 0), 2);
   EXPECT_TRUE(log.contains("ERR There is no shared mem with the key " +
                            std::to_string(missing_key) + "\n"));
   // Key 0 names no shared segment; looking it up must not make one.
   EXPECT_EQ(zu_mark_shared_mem_for_del_by_key(IPC_PRIVATE, 0), 2);
}

// The test holds zu_shm_file_mut across the call, so the test passes only if the call made with 1
// does not lock it again.
TEST_F(SegmentDelete, CallerMayHoldTheLock)
{
   key_t key = new_key();
   int id = make_segment(key, kMiB, false);
   std::lock_guard<std::mutex> lock(zu_shm_file_mut);
   EXPECT_EQ(zu_mark_shared_mem_for_del_by_key(key, 1), 0);
   EXPECT_FALSE(segment_exists(id));
}

TEST_F(SegmentSetup, DetachClearsThePointerAndShmMeta)
{
   zutest::LogCapture log;
   key_t key = new_key();
   zu_shm_meta_t *first = nullptr;
   zu_shm_meta_t *second = nullptr;
   int id = -1;
   uint64_t size = 0;
   // 10 MB of RAM gives 1 MiB; the attacher reuses that size with last argument 0, and shm_meta
   // then points at the later mapping.
   ASSERT_EQ(zu_setup_shared_mem(1, key, &first, &id, &size, 10, 0), 0);
   ASSERT_EQ(zu_setup_shared_mem(0, key, &second, nullptr, &size, 0, 0), 0);
   ASSERT_EQ(shm_meta.load(), second);

   // Detaching another segment leaves shm_meta alone.
   EXPECT_EQ(zu_detach_shared_mem(&first), 0);
   EXPECT_EQ(first, nullptr);
   EXPECT_EQ(shm_meta.load(), second);
   // Detaching the mapping held in shm_meta also clears shm_meta.
   EXPECT_EQ(zu_detach_shared_mem(&second), 0);
   EXPECT_EQ(second, nullptr);
   EXPECT_EQ(shm_meta.load(), nullptr);
   EXPECT_EQ(attach_count(id), 0);

   // second is null now, so shmdt fails with EINVAL and detach returns -1.
   EXPECT_EQ(zu_detach_shared_mem(&second), -1);
   EXPECT_TRUE(log.contains("ERR shmdt failed errno = 22 (EINVAL: Invalid argument)\n"));
}

} // namespace
