/*
 * Gives daemon tests a client end of the LI link and a System V segment to feed. FakeLi owns one
 * socket from cim_connect, closed on a failed hello, by close or by the destructor; each read
 * keeps to one deadline. FakeSegment creates a new segment with IPC_EXCL, attaches it and lays it
 * out. It then enqueues records under its producer_ mutex, stamped from one process-wide counter,
 * and the destructor detaches and removes the segment.
 */
#include "tests/support/fake_li.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/shmem/ring.h"
#include "tests/support/cim_client.h"

namespace zutest {

FakeLi::FakeLi(const std::string &path, bool hello)
{
   fd_ = cim_connect(path);
   if (fd_ >= 0 && hello) {
      uint32_t word = HELLO_LI;
      // A failed HELLO_LI write closes the socket, so ok() reports false.
      if (!send_raw(&word, sizeof word)) {
         close();
      }
   }
}

FakeLi::~FakeLi()
{
   close();
}

void FakeLi::close()
{
   if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
   }
}

bool FakeLi::send_raw(const void *bytes, size_t len)
{
   return fd_ >= 0 && send_bytes(fd_, bytes, len);
}

bool FakeLi::send_msg(uint32_t type, const void *payload, size_t len, uint64_t data_len)
{
   std::string buf = li_msg_bytes(type, payload, len);
   if (data_len != UINT64_MAX) {
      // The header's data_len starts at byte 4, after the 32-bit type. Overwriting it announces a
      // length that differs from the bytes that follow.
      memcpy(&buf[4], &data_len, sizeof data_len);
   }
   return send_raw(buf.data(), buf.size());
}

std::string FakeLi::read(size_t len, int timeout_ms)
{
   using clock = std::chrono::steady_clock;
   const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
   std::string out;
   char buf[4096];
   while (fd_ >= 0 && out.size() < len) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      // The time left is checked before each poll, so the call ends at the deadline even if EINTR
      // keeps repeating.
      if (left.count() <= 0) {
         break;
      }
      struct pollfd pfd = {fd_, POLLIN, 0};
      int r = poll(&pfd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r <= 0) {
         break;
      }
      // Caps each recv at 4096 bytes and at what is still wanted, leaving later bytes unread.
      size_t want = len - out.size() < sizeof buf ? len - out.size() : sizeof buf;
      ssize_t n = recv(fd_, buf, want, 0);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         break;
      }
      out.append(buf, static_cast<size_t>(n));
   }
   return out;
}

bool FakeLi::ends(int timeout_ms, std::string *extra)
{
   bool closed = false;
   // Without a socket nothing is read and closed stays false.
   std::string rest = fd_ >= 0 ? read_until_eof(fd_, timeout_ms, &closed) : std::string();
   if (extra != nullptr) {
      *extra = rest;
   }
   // Any byte before the close makes the result false, though *extra still receives them.
   return closed && rest.empty();
}

bool FakeLi::quiet_for(int ms)
{
   struct pollfd pfd = {fd_, POLLIN, 0};
   // 0 from poll means the time passed with nothing readable; a hang-up also counts as readable,
   // so a close makes this false.
   return fd_ >= 0 && poll(&pfd, 1, ms) == 0;
}

std::string li_msg_bytes(uint32_t type, const void *payload, size_t len)
{
   zu_li_msg_hdr_t hdr;
   hdr.msg_type = type;
   // The length is always the payload's own; send_msg rewrites it when told to.
   hdr.data_len = len;
   std::string out(reinterpret_cast<const char *>(&hdr), sizeof hdr);
   if (len > 0) {
      out.append(static_cast<const char *>(payload), len);
   }
   return out;
}

FakeSegment::FakeSegment(key_t key, uint64_t size)
{
   // IPC_EXCL makes this fail when the key already names a segment, leaving shmid_ -1 and ok()
   // false rather than using that segment.
   shmid_ = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
   if (shmid_ < 0) {
      return;
   }
   void *p = shmat(shmid_, nullptr, 0);
   // shmat reports failure with (void *)-1. shmid_ is already set then, so the destructor still
   // removes the segment.
   if (p == reinterpret_cast<void *>(-1)) {
      return;
   }
   meta_ = static_cast<zu_shm_meta_t *>(p);
   // Lays out empty rings for size bytes before any record is put.
   zu_shmem_setup_layout(meta_, size);
}

FakeSegment::~FakeSegment()
{
   detach();
   if (shmid_ >= 0) {
      shmctl(shmid_, IPC_RMID, nullptr);
   }
}

void FakeSegment::detach()
{
   if (meta_ != nullptr) {
      shmdt(meta_);
      meta_ = nullptr;
   }
}

namespace {

// One counter for every record this process puts, as the filter's producers
// share theirs.
uint64_t g_seqno = 0;

} // namespace

bool FakeSegment::put_writes(int count, uint32_t svd, int32_t len)
{
   std::string data(static_cast<size_t>(len), 'w');
   for (int i = 0; i < count; i++) {
      // Sectors run 0, 8, 16 and so on, one per record. Stops at the first record the ring cannot
      // take, leaving the earlier ones queued.
      if (put_write(svd, static_cast<uint64_t>(i) * 8, data.data(), len) == nullptr) {
         return false;
      }
   }
   return true;
}

zu_iomsg_t *FakeSegment::put(uint32_t svd, uint32_t kind, uint32_t marker, uint64_t sector,
                             const void *data, int32_t len, bool ready)
{
   // Serializes enqueueing and stamping, including the shared g_seqno increment.
   std::lock_guard<std::mutex> lock(producer_);
   zu_iomsg_t *rec = meta_ != nullptr ? zu_enqueue_io(meta_, len) : nullptr;
   if (rec == nullptr) {
      return nullptr;
   }
   rec->svd_index = svd;
   rec->marker = marker;
   rec->seqno = g_seqno++;
   rec->sector = sector;
   if (len > 0) {
      if (data != nullptr) {
         memcpy(zu_shm_addr(meta_, rec->data_off), data, static_cast<size_t>(len));
      } else {
         // Null data zero-fills the record's data.
         memset(zu_shm_addr(meta_, rec->data_off), 0, static_cast<size_t>(len));
      }
   }
   // The kind bit is OR'd in atomically, so flags already in the word are kept. Ready is set last,
   // after every field and the data are written.
   std::atomic_ref<uint32_t>(rec->flags).fetch_or(kind, std::memory_order_relaxed);
   if (ready) {
      zu_iomsg_set_ready(rec);
   }
   return rec;
}

zu_iomsg_t *FakeSegment::put_write(uint32_t svd, uint64_t sector, const void *data, int32_t len,
                                   bool ready)
{
   return put(svd, ZU_IOMSG_IO, 0, sector, data, len, ready);
}

zu_iomsg_t *FakeSegment::put_marker(uint32_t svd, uint32_t marker, const void *data, bool ready)
{
   // The data length follows from the marker kind; when it is 0, no data is written.
   return put(svd, ZU_IOMSG_MARKER, marker, 0, data,
              static_cast<int32_t>(zu_li_marker_data_len(marker)), ready);
}

zu_iomsg_t *FakeSegment::put_sync_stats(uint32_t svd, uint64_t pending)
{
   zu_li_sync_stats_data_t d{};
   d.svd_pending_sync_bytes = pending;
   return put(svd, ZU_IOMSG_SYNC_STATS, 0, 0, &d, sizeof d, true);
}

void FakeSegment::set_ready(zu_iomsg_t *rec)
{
   zu_iomsg_set_ready(rec);
}

bool FakeSegment::ring_empty() const
{
   return zu_is_queue_empty(meta_);
}

bool segment_exists(int shmid)
{
   struct shmid_ds ds;
   // A negative id is false without a call; otherwise IPC_STAT succeeds only while the id names an
   // existing segment.
   return shmid >= 0 && shmctl(shmid, IPC_STAT, &ds) == 0;
}

} // namespace zutest
