// A disk whose LI is connected: the process's ring segment (a small real
// System V segment) referenced by the disk, and the daemon's end of the disk's
// LI socket, with the filter's end registered in a real poll as the
// connection code leaves it.
#ifndef ZU_TESTS_FILTER_LI_FIXTURE_H
#define ZU_TESTS_FILTER_LI_FIXTURE_H

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/network/li_proto.h"
#include "common/shmem/ring.h"
#include "common/shmem/shm_ref.h"
#include "filter/flow/li_state.h"
#include "filter/li_markers.h"
#include "tests/common/shm_fixture.h"
#include "tests/filter/disk_fixture.h"

namespace filtertest {

// A control message as the daemon reads it.
struct LiMsg {
   uint32_t type;
   std::string payload;
};

inline void quiet_poll(void *) {}

// The daemon's end of a disk's LI socket.
class DaemonEnd {
public:
   explicit DaemonEnd(TestDisk &d) : d_(d)
   {
      int fds[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      for (int fd : fds) {
         fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
      fd_ = fds[1];
      ZU_SVD_CONTEXT *svd = d.svd;
      pthread_mutex_lock(&svd->conn_mutex);
      svd->daemon_sockfd = fds[0];
      svd->is_daemon_poll_set = 1;
      pthread_mutex_unlock(&svd->conn_mutex);
      EXPECT_EQ(VMIOF_PollAdd(fds[0], VMIOF_POLL_READ, quiet_poll, nullptr, &svd->poll_handle), VMIOF_SUCCESS);
   }
   ~DaemonEnd() { lose(); }
   DaemonEnd(const DaemonEnd &) = delete;
   DaemonEnd &operator=(const DaemonEnd &) = delete;

   // The messages the filter has sent and the daemon has not read yet.
   std::vector<LiMsg> messages()
   {
      std::string bytes;
      char buf[4096];
      ssize_t n;
      while (fd_ >= 0 && (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
         bytes.append(buf, static_cast<size_t>(n));
      }
      pending_ += bytes;
      std::vector<LiMsg> out;
      size_t at = 0;
      while (pending_.size() - at >= sizeof(zu_li_msg_hdr_t)) {
         zu_li_msg_hdr_t hdr;
         memcpy(&hdr, pending_.data() + at, sizeof hdr);
         if (pending_.size() - at - sizeof hdr < hdr.data_len) {
            break;
         }
         out.push_back({hdr.msg_type, pending_.substr(at + sizeof hdr, static_cast<size_t>(hdr.data_len))});
         at += sizeof hdr + static_cast<size_t>(hdr.data_len);
      }
      pending_.erase(0, at);
      return out;
   }
   std::vector<uint32_t> types()
   {
      std::vector<uint32_t> out;
      for (const LiMsg &m : messages()) {
         out.push_back(m.type);
      }
      return out;
   }

   // The daemon was lost and a send found it so: the filter's socket closed,
   // its poll removed.
   void lose()
   {
      ZU_SVD_CONTEXT *svd = d_.svd;
      pthread_mutex_lock(&svd->conn_mutex);
      VMIOF_PollHandle poll = svd->poll_handle;
      const int fd = svd->daemon_sockfd;
      svd->poll_handle = nullptr;
      svd->is_daemon_poll_set = 0;
      svd->daemon_sockfd = -1;
      pthread_mutex_unlock(&svd->conn_mutex);
      if (poll != nullptr) {
         VMIOF_PollRemove(poll);
      }
      if (fd != -1) {
         close(fd);
      }
      close_daemon();
   }

   // The daemon goes away.
   void close_daemon()
   {
      if (fd_ >= 0) {
         close(fd_);
         fd_ = -1;
      }
   }

   // Fill the filter's socket until a send would block; bytes written.
   size_t fill_filter_side() { return fill_send_side(d_.svd->daemon_sockfd); }
   // Read and drop everything on the daemon's side (the filler included).
   void drain()
   {
      char buf[65536];
      while (fd_ >= 0 && recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      pending_.clear();
   }

   int fd() const { return fd_; }

private:
   TestDisk &d_;
   int fd_ = -1;
   std::string pending_;
};

// One ring record as the daemon sees it.
struct RingRec {
   uint32_t svd_index;
   uint32_t flags;
   uint32_t marker;
   uint64_t seqno;
   uint64_t sector;
   std::string data;
};

// Timers run faster for the life of the guard (the filter's 1 s and 500 ms
// periods in milliseconds).
struct TimerScale {
   explicit TimerScale(uint32_t divisor) { vmiofHostSetTimerScale(divisor); }
   ~TimerScale() { vmiofHostSetTimerScale(1); }
   TimerScale(const TimerScale &) = delete;
   TimerScale &operator=(const TimerScale &) = delete;
};

// Tests of a disk with an LI: the disk, its ring and its daemon.
class LiTest : public FilterTestBase<zutest::ShmTest> {
protected:
   LiTest()
   {
      // The quiesce, completion and LI-send debug lines.
      for (int id : {99, 100, 101, 103, 111, 112, 113, 114, 115, 116, 118, 119, 120, 121, 122, 123, 124, 165,
                     166, 167, 168}) {
         zu_msg_set(id, true);
      }
      zu_shm_stats_armed.store(1);
   }

   // Reference the process's segment (2 MiB, or ram_mb / 10 MiB) for the
   // disk, as its handshake does.
   void attach_ring(TestDisk &d, uint64_t ram_mb = 20)
   {
      uint64_t size = 0;
      ASSERT_EQ(zu_ref_shared_mem(new_key(), &size, ram_mb), 0);
      meta = zu_shm.load();
      pthread_mutex_lock(&d.svd->conn_mutex);
      d.svd->is_shm_referenced = 1;
      pthread_mutex_unlock(&d.svd->conn_mutex);
   }

   // A reference of another disk of the VM, which keeps the segment attached
   // when this disk drops its own.
   void keep_segment()
   {
      uint64_t size = 0;
      ASSERT_EQ(zu_ref_shared_mem(zu_shm_key, &size, 20), 0);
   }

   // The ready records from the header ring's head.
   std::vector<RingRec> records() const
   {
      std::vector<RingRec> out;
      for (zu_iomsg_t *r = zu_hdr_queue_get_first(meta); r != nullptr && zu_iomsg_is_ready(r);
           r = zu_hdr_queue_get_next(meta, r)) {
         RingRec rec = {r->svd_index, zu_iomsg_flags(r), r->marker, r->seqno, r->sector, {}};
         if (r->data_off != 0) {
            rec.data.assign(static_cast<const char *>(zu_shm_addr(meta, r->data_off)),
                            static_cast<size_t>(r->datalen));
         }
         out.push_back(rec);
      }
      return out;
   }
   // The marker kinds among the ready records.
   std::vector<uint32_t> markers() const
   {
      std::vector<uint32_t> out;
      for (const RingRec &r : records()) {
         if (r.flags & ZU_IOMSG_MARKER) {
            out.push_back(r.marker);
         }
      }
      return out;
   }
   // Free every record, as the daemon does after the gateway's acknowledgement.
   void drain_ring() const
   {
      zu_iomsg_t *r;
      while ((r = zu_hdr_queue_get_first(meta)) != nullptr) {
         zu_dequeue_io(meta, r);
      }
   }
   // Ready data records (of no kind) until the data ring has no room for
   // even 512 bytes; the header ring keeps room for records without data.
   void fill_data_ring() const
   {
      for (int32_t len : {64 * 1024, 4096, 512}) {
         zu_iomsg_t *r;
         while ((r = zu_enqueue_io(meta, len)) != nullptr) {
            zu_iomsg_set_ready(r);
         }
      }
   }

   void touch(const std::string &fixed) const { touch_rooted(host_path(fixed)); }

   std::string dir() const { return root_.path(); }

   zu_shm_meta_t *meta = nullptr;
};

} // namespace filtertest

#endif
