// A scripted LI for the daemon tests: it connects to a daemon's LI socket and
// writes and reads the link's words, records and messages byte for byte, and
// makes the System V segment an LI makes for its CG.  Every wait is bounded;
// sockets and segments are closed and removed when the objects go.
#ifndef ZU_TEST_FAKE_LI_H
#define ZU_TEST_FAKE_LI_H

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "common/network/li_proto.h"
#include "common/shmem/shm_format.h"

namespace zutest {

class FakeLi {
public:
   // Connects to the socket at path and, when hello, writes HELLO_LI.
   explicit FakeLi(const std::string &path, bool hello = true);
   ~FakeLi();
   FakeLi(const FakeLi &) = delete;
   FakeLi &operator=(const FakeLi &) = delete;

   bool ok() const { return fd_ >= 0; }
   int fd() const { return fd_; }

   bool send_raw(const void *bytes, size_t len);
   // A request word and its record in one write.
   template <typename T>
   bool request(uint32_t word, const T &rec)
   {
      std::string buf(reinterpret_cast<const char *>(&word), sizeof word);
      buf.append(reinterpret_cast<const char *>(&rec), sizeof rec);
      return send_raw(buf.data(), buf.size());
   }
   // A control message: header {type, data_len} and the payload; data_len
   // defaults to the payload's length.
   bool send_msg(uint32_t type, const void *payload = nullptr, size_t len = 0,
                 uint64_t data_len = UINT64_MAX);

   // Up to len bytes: fewer when the daemon closes its end or timeout_ms
   // passes first.
   std::string read(size_t len, int timeout_ms = 5000);
   // A record of the daemon's, read whole; false when it did not come.
   template <typename T>
   bool read_rec(T *out, int timeout_ms = 5000)
   {
      std::string b = read(sizeof *out, timeout_ms);
      if (b.size() != sizeof *out) {
         return false;
      }
      memcpy(out, b.data(), sizeof *out);
      return true;
   }
   // True when the daemon closes its end within timeout_ms without sending
   // anything more; the bytes it did send go to *extra (may be null).
   bool ends(int timeout_ms = 5000, std::string *extra = nullptr);
   // True when nothing arrives within ms (and the daemon keeps its end open).
   bool quiet_for(int ms);

   void close();

private:
   int fd_ = -1;
};

// The 12-byte header and payload the daemon sends for a message.
std::string li_msg_bytes(uint32_t type, const void *payload = nullptr, size_t len = 0);

// The segment an LI makes for a key (mode 0600), laid out with empty rings;
// detached and removed when the object goes.
class FakeSegment {
public:
   FakeSegment(key_t key, uint64_t size);
   ~FakeSegment();
   FakeSegment(const FakeSegment &) = delete;
   FakeSegment &operator=(const FakeSegment &) = delete;

   bool ok() const { return meta_ != nullptr; }
   int shmid() const { return shmid_; }
   zu_shm_meta_t *meta() const { return meta_; }
   // Detaches (the segment stays until removed); the object then only
   // removes it, if it still exists, when it goes.
   void detach();
   // Puts `count` ready write records of `len` bytes for unit svd.
   bool put_writes(int count, uint32_t svd, int32_t len = 512);
   bool ring_empty() const;

   // One record for unit svd, stamped with the next seqno of this process's
   // producer counter and made ready unless told otherwise; null when the
   // ring is full.  A write of len bytes at sector (data copied from `data`),
   // a marker with its data block (512 bytes from `data`, zeros when null)
   // when its kind carries one, or a sync-statistics record.  Producers on
   // several threads are kept apart by the segment's own lock.
   zu_iomsg_t *put_write(uint32_t svd, uint64_t sector, const void *data, int32_t len,
                         bool ready = true);
   zu_iomsg_t *put_marker(uint32_t svd, uint32_t marker, const void *data = nullptr,
                          bool ready = true);
   zu_iomsg_t *put_sync_stats(uint32_t svd, uint64_t pending);
   // Makes a record put with ready = false ready.
   void set_ready(zu_iomsg_t *rec);

private:
   zu_iomsg_t *put(uint32_t svd, uint32_t kind, uint32_t marker, uint64_t sector,
                   const void *data, int32_t len, bool ready);

   int shmid_ = -1;
   zu_shm_meta_t *meta_ = nullptr;
   std::mutex producer_;
};

// Whether a System V segment with this id exists.
bool segment_exists(int shmid);

} // namespace zutest

#endif
