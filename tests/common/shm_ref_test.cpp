// The filter's segment references: creation on first use, key mismatch, the
// reference limit, and the last unreference waiting for producers' pins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/common/shm_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using zutest::ShmTest;
constexpr uint64_t kMiB = 1ull << 20;

class ShmRef : public ShmTest {};

TEST_F(ShmRef, FirstReferenceCreatesLaterOnesCount)
{
   zutest::LogCapture log;
   key_t key = new_key();
   uint64_t size = 0;
   ASSERT_EQ(zu_ref_shared_mem(key, &size, 20), 0);
   EXPECT_EQ(size, 2 * kMiB);
   zu_shm_meta_t *meta = zu_shm.load();
   ASSERT_NE(meta, nullptr);
   EXPECT_EQ(shm_meta.load(), meta);
   EXPECT_EQ(zu_shm_key, key);
   EXPECT_EQ(zu_shm_attach_refcnt, 1);
   EXPECT_TRUE(log.contains("INFO SHM attached, zu_shm_key " + std::to_string(key) + "\n"));

   uint64_t untouched = 77;
   ASSERT_EQ(zu_ref_shared_mem(key, &untouched, 20), 0);
   EXPECT_EQ(untouched, 77u);
   EXPECT_EQ(zu_shm.load(), meta);
   EXPECT_EQ(zu_shm_attach_refcnt, 2);

   // Another key while this segment is held.
   key_t other = new_key();
   log.clear();
   EXPECT_EQ(zu_ref_shared_mem(other, &untouched, 20), -1);
   EXPECT_TRUE(log.contains("ERR SHM key mismatch, current key " + std::to_string(key) +
                            ", new key " + std::to_string(other) + "\n"));
   EXPECT_EQ(zu_shm_attach_refcnt, 2);

   int id = zu_shmid.load();
   zu_unref_shared_mem();
   EXPECT_EQ(zu_shm.load(), meta);
   EXPECT_EQ(attach_count(id), 1);
   zu_unref_shared_mem();
   EXPECT_EQ(zu_shm.load(), nullptr);
   EXPECT_EQ(shm_meta.load(), nullptr);
   EXPECT_EQ(zu_shm_key, 0);
   EXPECT_EQ(zu_shm_attach_refcnt, 0);
   EXPECT_TRUE(log.contains("INFO SHM detached, zu_shm_key " + std::to_string(key) + "\n"));
   // Detached, never deleted by the filter.
   EXPECT_EQ(attach_count(id), 0);

   // With no segment held, the other key is taken now.
   ASSERT_EQ(zu_ref_shared_mem(other, &size, 20), 0);
   EXPECT_EQ(zu_shm_key, other);
   zu_unref_shared_mem();
}

TEST_F(ShmRef, LimitAndUnderflow)
{
   zutest::LogCapture log;
   key_t key = new_key();
   uint64_t size = 0;
   for (int i = 0; i < ZU_SHM_MAX_REFS; i++) {
      ASSERT_EQ(zu_ref_shared_mem(key, &size, 10), 0) << i;
   }
   EXPECT_EQ(zu_ref_shared_mem(key, &size, 10), -1);
   EXPECT_TRUE(log.contains("ASSERT zu_shm_attach_refcnt < 256\n"));
   EXPECT_EQ(zu_shm_attach_refcnt, 256);
   for (int i = 0; i < ZU_SHM_MAX_REFS; i++) {
      zu_unref_shared_mem();
   }
   EXPECT_EQ(zu_shm.load(), nullptr);

   log.clear();
   zu_unref_shared_mem();
   EXPECT_TRUE(log.contains("ERR protocol error, shm_attach_refcnt is less than 0\n"));
   EXPECT_EQ(zu_shm_attach_refcnt, 0);
   EXPECT_FALSE(log.contains("shmdt failed"));
}

TEST_F(ShmRef, FailedCreationTakesNoReference)
{
   key_t key = new_key();
   make_segment(key, kMiB, false);  // the key is taken
   uint64_t size = 0;
   EXPECT_EQ(zu_ref_shared_mem(key, &size, 10), -1);
   EXPECT_EQ(zu_shm.load(), nullptr);
   EXPECT_EQ(zu_shm_attach_refcnt, 0);
   EXPECT_EQ(size, 0u);
}

TEST_F(ShmRef, LastUnreferenceWaitsForPins)
{
   key_t key = new_key();
   uint64_t size = 0;
   ASSERT_EQ(zu_ref_shared_mem(key, &size, 10), 0);
   int id = zu_shmid.load();
   // Removed now (it stays while attached), so that a crash leaves nothing.
   shmctl(id, IPC_RMID, nullptr);

   zu_shm_meta_t *pinned = zu_shm_pin();
   ASSERT_NE(pinned, nullptr);
   std::atomic<bool> done{false};
   std::thread unref([&] {
      zu_unref_shared_mem();
      done = true;
   });
   // Once zu_shm is cleared, new pins get nothing, but the pinned segment stays
   // mapped and writable.
   while (zu_shm.load() != nullptr) {
      std::this_thread::yield();
   }
   EXPECT_EQ(zu_shm_pin(), nullptr);
   std::this_thread::sleep_for(std::chrono::milliseconds(20));
   EXPECT_FALSE(done.load());
   EXPECT_EQ(attach_count(id), 1);
   zu_iomsg_t *rec = zu_enqueue_io(pinned, 4096);
   ASSERT_NE(rec, nullptr);
   memset(zu_shm_addr(pinned, rec->data_off), 0xab, 4096);
   zu_iomsg_set_ready(rec);

   zu_shm_unpin();
   unref.join();
   EXPECT_TRUE(done.load());
   // Gone with its last attachment: the filter has detached it.
   EXPECT_FALSE(segment_exists(id));
   EXPECT_EQ(shm_meta.load(), nullptr);
}

// Producers write continuously through pins while the segment is referenced
// and unreferenced again and again: none ever touches an unmapped segment
// (that would crash the test).
TEST_F(ShmRef, ProducersSurviveTheLastUnreference)
{
   std::atomic<bool> stop{false};
   std::atomic<long> written{0};
   auto producer = [&] {
      std::vector<unsigned char> src(8192, 0x3c);
      while (!stop.load()) {
         zu_shm_meta_t *meta = zu_shm_pin();
         if (meta == nullptr) {
            std::this_thread::yield();
            continue;
         }
         // The flush stands in for the consumer, but drops every record, so
         // it must not run while the other producer still fills one.
         static std::mutex producer_lock;
         {
            std::lock_guard<std::mutex> lock(producer_lock);
            zu_iomsg_t *rec = zu_enqueue_io(meta, static_cast<int32_t>(src.size()));
            if (rec == nullptr) {
               zu_queue_flush(meta);
            } else {
               rec->flags = ZU_IOMSG_IO;
               memcpy(zu_shm_addr(meta, rec->data_off), src.data(), src.size());
               zu_iomsg_set_ready(rec);
               written++;
            }
         }
         zu_shm_unpin();
      }
   };
   std::thread a(producer);
   std::thread b(producer);
   for (int round = 0; round < 20; round++) {
      uint64_t size = 0;
      ASSERT_EQ(zu_ref_shared_mem(new_key(), &size, 10), 0);
      shmctl(zu_shmid.load(), IPC_RMID, nullptr);
      long before = written.load();
      while (written.load() < before + 50) {
         std::this_thread::yield();
      }
      zu_unref_shared_mem();
   }
   stop = true;
   a.join();
   b.join();
   EXPECT_EQ(zu_shm.load(), nullptr);
}

} // namespace
