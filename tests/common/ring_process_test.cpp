// A producer and a consumer in two processes over one System V segment.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "common/shmem/ring.h"

namespace {

constexpr uint64_t kSegSize = 1 << 20;  // 436 header records, ~1 MiB of data
constexpr uint64_t kRecords = 20000;

// Everything a record carries is derived from its sequence number, so the
// consumer can check every byte.
uint32_t length_of(uint64_t seq)
{
   if (seq % 13 == 0) {
      return 0;  // a marker without data
   }
   return static_cast<uint32_t>(1 + (seq * 2654435761u) % 16000);
}

unsigned char byte_of(uint64_t seq, uint64_t i)
{
   return static_cast<unsigned char>((seq * 31 + i * 7 + (i >> 8)) & 0xff);
}

// The child: produce kRecords records, retrying while the ring is full.
int produce(zu_shm_meta_t *meta)
{
   for (uint64_t seq = 0; seq < kRecords; seq++) {
      uint32_t len = length_of(seq);
      zu_iomsg_t *rec = nullptr;
      while ((rec = zu_enqueue_io(meta, static_cast<int32_t>(len))) == nullptr) {
         std::this_thread::yield();
      }
      rec->svd_index = static_cast<uint32_t>(seq % 7);
      rec->flags = len == 0 ? ZU_IOMSG_MARKER : ZU_IOMSG_IO;
      rec->marker = len == 0 ? 5 : 0;
      rec->seqno = seq;
      rec->sector = seq * 8;
      unsigned char *data = static_cast<unsigned char *>(zu_shm_addr(meta, rec->data_off));
      // Fill from the end so that a consumer racing the READY bit would see
      // the first bytes still stale.
      for (uint64_t i = len; i-- > 0;) {
         data[i] = byte_of(seq, i);
      }
      zu_iomsg_set_ready(rec);
   }
   return 0;
}

struct Failure {
   uint64_t seq;
   std::string what;
};

// The parent: walk in batches as the daemon does (release data in walk order,
// then the records from the head), checking order, fields and every byte.
std::vector<Failure> consume(zu_shm_meta_t *meta, pid_t child, bool *timed_out)
{
   std::vector<Failure> failures;
   uint64_t expected = 0;
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   std::vector<zu_iomsg_t *> batch;
   while (expected < kRecords && failures.size() < 10) {
      if (std::chrono::steady_clock::now() > deadline) {
         *timed_out = true;
         break;
      }
      batch.clear();
      zu_iomsg_t *rec = zu_hdr_queue_get_first(meta);
      while (rec != nullptr && batch.size() < 20 && zu_iomsg_is_ready(rec)) {
         batch.push_back(rec);
         rec = zu_hdr_queue_get_next(meta, rec);
      }
      if (batch.empty()) {
         int status = 0;
         if (waitpid(child, &status, WNOHANG) == child) {
            failures.push_back({expected, "producer ended early"});
            break;
         }
         std::this_thread::yield();
         continue;
      }
      for (zu_iomsg_t *r : batch) {
         uint64_t seq = expected++;
         uint32_t len = length_of(seq);
         if (r->seqno != seq) {
            failures.push_back({seq, "seqno " + std::to_string(r->seqno)});
            continue;
         }
         uint32_t kind = zu_iomsg_flags(r) & ~ZU_IOMSG_READY;
         if (kind != (len == 0 ? ZU_IOMSG_MARKER : ZU_IOMSG_IO) || r->datalen != len ||
             r->sector != seq * 8 || r->svd_index != seq % 7 || r->marker != (len == 0 ? 5u : 0u)) {
            failures.push_back({seq, "fields"});
         }
         if (len != 0) {
            const unsigned char *data =
               static_cast<const unsigned char *>(zu_shm_addr(meta, r->data_off));
            for (uint64_t i = 0; i < len; i++) {
               if (data[i] != byte_of(seq, i)) {
                  failures.push_back({seq, "data byte " + std::to_string(i)});
                  break;
               }
            }
            if (zu_queue_release_data(meta, r) != 0) {
               failures.push_back({seq, "release_data"});
            }
         } else {
            zu_iomsg_set_processed(r);
         }
      }
      for (zu_iomsg_t *r : batch) {
         if (zu_dequeue_io(meta, r) != 0) {
            failures.push_back({r->seqno, "dequeue"});
         }
      }
   }
   return failures;
}

TEST(RingAcrossProcesses, ConsumerSeesEveryRecordInOrderAndWhole)
{
   int id = shmget(IPC_PRIVATE, kSegSize, IPC_CREAT | 0600);
   ASSERT_GE(id, 0) << "shmget errno " << errno;
   void *addr = shmat(id, nullptr, 0);
   // Removed at once: the segment lives until both processes have detached,
   // whatever happens to the test.
   shmctl(id, IPC_RMID, nullptr);
   ASSERT_NE(addr, reinterpret_cast<void *>(-1)) << "shmat errno " << errno;
   auto *meta = static_cast<zu_shm_meta_t *>(addr);
   zu_shmem_setup_layout(meta, kSegSize);

   pid_t child = fork();
   ASSERT_GE(child, 0);
   if (child == 0) {
      alarm(60);
      _exit(produce(meta));
   }

   bool timed_out = false;
   std::vector<Failure> failures = consume(meta, child, &timed_out);
   if (timed_out || !failures.empty()) {
      kill(child, SIGKILL);
   }
   int status = 0;
   waitpid(child, &status, 0);
   shmdt(addr);

   EXPECT_FALSE(timed_out);
   for (const Failure &f : failures) {
      ADD_FAILURE() << "record " << f.seq << ": " << f.what;
   }
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   EXPECT_TRUE(failures.empty());
}

} // namespace
