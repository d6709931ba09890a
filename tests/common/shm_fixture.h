// A fresh root for the segment tests (so keys drawn from its "/tmp/" and its
// keys file are the test's own), small segments, and removal of every segment
// the test made.
#ifndef ZU_TEST_SHM_FIXTURE_H
#define ZU_TEST_SHM_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/shmem/ring.h"
#include "common/shmem/segment.h"
#include "common/shmem/shm_ref.h"
#include "tests/support/temp_root.h"

namespace zutest {

class ShmTest : public ::testing::Test {
protected:
   static constexpr uint64_t kMiB = 1ull << 20;

   ShmTest()
   {
      saved_min_ = zu_min_shm_sz;
      zu_min_shm_sz = kMiB;
   }

   ~ShmTest() override
   {
      // Leave the filter's process state as it was found.
      while (zu_shm_attach_refcnt > 0) {
         zu_unref_shared_mem();
      }
      zu_shmget_call = shmget;
      zu_shmat_call = shmat;
      zu_min_shm_sz = saved_min_;
      for (void *p : mapped_) {
         shmdt(p);
      }
      for (key_t key : keys_) {
         int id = shmget(key, 0, 0);
         if (id >= 0) {
            shmctl(id, IPC_RMID, nullptr);
         }
      }
   }

   // A key of this test's root, removed with its segment afterwards.
   key_t new_key()
   {
      key_t key = zu_get_shared_mem_key("/tmp/");
      EXPECT_NE(key, -1);
      keys_.push_back(key);
      return key;
   }

   // A segment of key made directly, attached (when attach) until the end.
   int make_segment(key_t key, uint64_t size, bool attach)
   {
      int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
      EXPECT_GE(id, 0) << "errno " << errno;
      if (attach && id >= 0) {
         void *p = shmat(id, nullptr, 0);
         EXPECT_NE(p, reinterpret_cast<void *>(-1));
         mapped_.push_back(p);
      }
      return id;
   }

   // Forget an address the test detached itself.
   void forget_mapping(void *p) { std::erase(mapped_, p); }
   void remember_mapping(void *p) { mapped_.push_back(p); }

   static bool segment_exists(int id)
   {
      struct shmid_ds ds;
      return shmctl(id, IPC_STAT, &ds) == 0;
   }
   static int attach_count(int id)
   {
      struct shmid_ds ds;
      return shmctl(id, IPC_STAT, &ds) == 0 ? static_cast<int>(ds.shm_nattch) : -1;
   }

   std::string host_path(const std::string &fixed) const { return root_.host_path(fixed); }

   std::string read_file(const std::string &fixed) const
   {
      std::ifstream in(host_path(fixed));
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
   }
   void write_file(const std::string &fixed, const std::string &text) const
   {
      std::ofstream(host_path(fixed)) << text;
   }

   TempRoot root_;

private:
   uint64_t saved_min_;
   std::vector<key_t> keys_;
   std::vector<void *> mapped_;
};

} // namespace zutest

#endif
