// Markers and synchronisation statistics in a real segment, the abort
// acknowledgement, and profile messages on a real socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/li_markers.h"
#include "filter/li_profile.h"
#include "filter/noop_mode.h"
#include "tests/common/shm_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// An instance with just what the producers read.
struct Disk {
   // Sets only the index and context pointer the producers read; daemon_sockfd starts at -1, so a
   // profile send finds no socket until a test puts one there.
   explicit Disk(int32_t ndx)
   {
      id.svd_ndx = ndx;
      id.p_svd_ctxt = &svd;
      pthread_mutex_init(&svd.conn_mutex, nullptr);
      svd.daemon_sockfd = -1;
   }
   ~Disk()
   {
      // A no-op request of a test armed the real no-op timer.
      zu_reset_li_mode_noop_timer(&id);
      pthread_mutex_destroy(&svd.conn_mutex);
   }
   // Zero-initialised, so abort_flag is 0 and poll_handle is null unless a test sets them.
   zu_instance_id_t id = {};
   ZU_SVD_CONTEXT svd = {};
};

class LiMarkers : public zutest::ShmTest {
protected:
   // Clears noop_file so each test can see whether a failing send asked for no-op mode, then
   // references a segment under a fresh key and keeps its metadata for the ring helpers below.
   LiMarkers()
   {
      noop_file.store(nullptr);
      uint64_t size = 0;
      EXPECT_EQ(zu_ref_shared_mem(new_key(), &size, 20), 0);
      meta = zu_shm.load();
   }

   // Walks every record from the head of the header ring, whether or not it is marked ready.
   std::vector<zu_iomsg_t *> records() const
   {
      std::vector<zu_iomsg_t *> out;
      for (zu_iomsg_t *r = zu_hdr_queue_get_first(meta); r != nullptr; r = zu_hdr_queue_get_next(meta, r)) {
         out.push_back(r);
      }
      return out;
   }
   // For a record without data, datalen is 0 and the result is empty, as the LI_PAUSED and
   // DRL_SYNC_END rows expect.
   std::string data(zu_iomsg_t *r) const
   {
      return std::string(static_cast<const char *>(zu_shm_addr(meta, r->data_off)),
                         static_cast<size_t>(r->datalen));
   }
   // First takes 4096-byte records until the data ring refuses, then zero-length ones until the
   // header ring refuses. After that, neither a record with data nor one without fits. None is
   // marked ready.
   void fill_ring() const
   {
      while (zu_enqueue_io(meta, 4096) != nullptr) {
      }
      while (zu_enqueue_io(meta, 0) != nullptr) {
      }
   }
   // Pads the value with zeros to ZU_LI_RING_DATA_LEN, the length a marker's or statistic's data
   // has in the ring; for example, zu_li_map_switch_t{7, 3} becomes its own bytes followed by
   // zeros.
   template <typename T>
   static std::string block(const T &v)
   {
      std::string b(ZU_LI_RING_DATA_LEN, '\0');
      memcpy(b.data(), &v, sizeof v);
      return b;
   }

   zu_shm_meta_t *meta = nullptr;
   zutest::LogCapture log;
};

// zu_shm_record_seq is one counter shared by disks 4 and 9 and by every record kind, so six sends
// advance it by exactly six.
TEST_F(LiMarkers, RecordsCarryTheirDataAndOneSequenceAcrossDisksAndKinds)
{
   Disk a(4);
   Disk b(9);
   a.svd.svd_total_sync_bytes = 1000;
   a.svd.svd_pending_sync_bytes = 600;
   // The source pair must reappear in the SMAP_SWITCH_DONE data and the target pair in the
   // TMAP_SWITCH_DONE data.
   a.svd.source_switch = {7, 3};
   a.svd.target_switch = {8, 5};
   b.svd.svd_pending_sync_bytes = 123456789;
   const uint64_t seq = zu_shm_record_seq;

   ASSERT_EQ(zu_send_marker_to_daemon(&a.id, FULL_SYNC_START), 0);
   ASSERT_EQ(zu_send_sync_stats_to_daemon(&b.id), 0);
   ASSERT_EQ(zu_send_marker_to_daemon(&a.id, SMAP_SWITCH_DONE), 0);
   ASSERT_EQ(zu_send_marker_to_daemon(&b.id, LI_PAUSED), 0);
   ASSERT_EQ(zu_send_marker_to_daemon(&a.id, TMAP_SWITCH_DONE), 0);
   ASSERT_EQ(zu_send_marker_to_daemon(&a.id, DRL_SYNC_END), 0);
   EXPECT_EQ(zu_shm_record_seq, seq + 6);

   // FULL_SYNC_START carries disk 4's total and pending counts; the statistics record carries disk
   // 9's pending count alone.
   zu_li_sync_marker_data_t sync = {};
   sync.svd_total_sync_bytes = 1000;
   sync.svd_pending_sync_bytes = 600;
   zu_li_sync_stats_data_t stats = {};
   stats.svd_pending_sync_bytes = 123456789;
   const struct {
      uint32_t svd_index;
      uint32_t flags;
      uint32_t marker;
      std::string data;
   } expect[] = {
      {4, ZU_IOMSG_MARKER, FULL_SYNC_START, block(sync)},
      {9, ZU_IOMSG_SYNC_STATS, 0, block(stats)},
      {4, ZU_IOMSG_MARKER, SMAP_SWITCH_DONE, block(zu_li_map_switch_t{7, 3})},
      {9, ZU_IOMSG_MARKER, LI_PAUSED, ""},
      {4, ZU_IOMSG_MARKER, TMAP_SWITCH_DONE, block(zu_li_map_switch_t{8, 5})},
      {4, ZU_IOMSG_MARKER, DRL_SYNC_END, ""},
   };
   const std::vector<zu_iomsg_t *> recs = records();
   ASSERT_EQ(recs.size(), 6u);
   for (size_t i = 0; i < recs.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(recs[i]->seqno, seq + i);
      EXPECT_EQ(recs[i]->svd_index, expect[i].svd_index);
      // Each record has the ready flag on top of its kind.
      EXPECT_EQ(zu_iomsg_flags(recs[i]), expect[i].flags | ZU_IOMSG_READY);
      EXPECT_EQ(recs[i]->marker, expect[i].marker);
      // Markers and statistics are not I/O, so their sector stays 0.
      EXPECT_EQ(recs[i]->sector, 0u);
      EXPECT_EQ(data(recs[i]), expect[i].data);
   }
}

TEST_F(LiMarkers, FullRingFailsAndOnlyMarkersWithoutDataAskForNoop)
{
   Disk a(4);
   fill_ring();
   const uint64_t seq = zu_shm_record_seq;

   // A marker that carries data fails without entering no-op mode.
   EXPECT_EQ(zu_send_marker_to_daemon(&a.id, FULL_SYNC_START), -1);
   EXPECT_TRUE(log.contains("ERR svd_ndx: 4: could not enqueue marker 8 to SHM"));
   EXPECT_EQ(noop_file.load(), nullptr);

   // A marker without data that finds no room does set noop_file.
   EXPECT_EQ(zu_send_marker_to_daemon(&a.id, LI_PAUSED), -1);
   EXPECT_TRUE(log.contains("ERR svd_ndx: 4: could not enqueue marker 4 to SHM"));
   EXPECT_NE(noop_file.load(), nullptr);

   // Statistics that find no room are a full ring for their caller, which
   // pauses the LI until space returns: no no-op mode.
   noop_file.store(nullptr);
   EXPECT_EQ(zu_send_sync_stats_to_daemon(&a.id), -1);
   EXPECT_TRUE(log.contains("ASSERT zu_enqueue_io failed"));
   EXPECT_EQ(noop_file.load(), nullptr);
   // Failed enqueues take no sequence number.
   EXPECT_EQ(zu_shm_record_seq, seq);
}

TEST_F(LiMarkers, NoSegmentMeansNoRoom)
{
   Disk a(4);
   // Drops the fixture's only reference, so the segment detaches and both producers must return -1
   // rather than read it.
   zu_unref_shared_mem();
   ASSERT_EQ(zu_shm.load(), nullptr);
   EXPECT_EQ(zu_send_marker_to_daemon(&a.id, DRL_SYNC_START), -1);
   EXPECT_EQ(zu_send_sync_stats_to_daemon(&a.id), -1);
}

// A done bit is added only when ZU_ABORT_REQUESTED is already set; the last row shows a done bit
// without a request left as it was.
TEST(AbortAck, SetsTheDoneBitOfItsTaskOnlyWhenAnAbortIsPending)
{
   const struct {
      uint32_t before;
      int task;
      uint32_t after;
   } cases[] = {
      {0, ZU_ABORT_TASK_SYNC, 0},
      {0, ZU_ABORT_TASK_MAP_CLEAN, 0},
      {ZU_ABORT_REQUESTED, ZU_ABORT_TASK_SYNC, ZU_ABORT_REQUESTED | ZU_ABORT_SYNC_DONE},
      {ZU_ABORT_REQUESTED, ZU_ABORT_TASK_MAP_CLEAN, ZU_ABORT_REQUESTED | ZU_ABORT_DRL_CLEAR_DONE},
      {ZU_ABORT_REQUESTED | ZU_ABORT_SYNC_DONE, ZU_ABORT_TASK_MAP_CLEAN, 7},
      {ZU_ABORT_SYNC_DONE, ZU_ABORT_TASK_MAP_CLEAN, ZU_ABORT_SYNC_DONE},
   };
   zutest::LogCapture log;
   for (const auto &c : cases) {
      // A fresh Disk for each case, so every flag starts from its row's value and the destructor
      // runs per case.
      Disk d(2);
      d.id.abort_flag = c.before;
      zu_reset_and_signal(&d.id, c.task);
      EXPECT_EQ(d.id.abort_flag, c.after) << c.before << " " << c.task;
   }
   EXPECT_TRUE(log.contains("INFO svd_ndx 2: Called with abort_flag = 1, task = 2"));
}

class Profile : public ::testing::Test {
protected:
   Profile()
   {
      // fds[0] is the filter's end and fds[1] the daemon's.
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      // The daemon's end is non-blocking, so received() returns an empty string when nothing waits
      // instead of hanging.
      fcntl(fds[1], F_SETFL, O_NONBLOCK);
   }
   ~Profile() override
   {
      close(fds[0]);
      close(fds[1]);
   }
   // Bytes waiting at the daemon's end.
   std::string received() const
   {
      char buf[256];
      const ssize_t n = recv(fds[1], buf, sizeof buf, 0);
      return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
   }
   int fds[2] = {-1, -1};
};

TEST_F(Profile, SentOnlyOnASocketWithARegisteredPoll)
{
   Disk d(5);
   // The first send has no socket; the second has a socket but a null poll_handle. Neither puts
   // bytes on the wire.
   zu_send_profile(&d.id, 1234, "zu_flush_drl_chunk", 17);
   d.svd.daemon_sockfd = fds[0];
   zu_send_profile(&d.id, 1234, "zu_flush_drl_chunk", 17);
   EXPECT_EQ(received(), "");

   // Any non-null handle lets the send go out.
   d.svd.poll_handle = reinterpret_cast<VMIOF_PollHandle>(0x1);
   zu_send_profile(&d.id, 1234, "zu_flush_drl_chunk", 17);
   const std::string msg = received();
   // 92 bytes: a 12-byte header followed by the 80-byte record read at offset 12.
   ASSERT_EQ(msg.size(), 92u);
   zu_li_msg_hdr_t hdr;
   memcpy(&hdr, msg.data(), sizeof hdr);
   EXPECT_EQ(hdr.msg_type, static_cast<uint32_t>(PROFILE_DATA));
   EXPECT_EQ(hdr.data_len, 80u);
   zu_li_profile_rec_t rec;
   memcpy(&rec, msg.data() + 12, sizeof rec);
   EXPECT_EQ(rec.timestamp_ms, 1234u);
   EXPECT_STREQ(rec.name, "zu_flush_drl_chunk");
   EXPECT_EQ(rec.value, 17u);
}

TEST_F(Profile, AMessageThatWouldBlockIsDropped)
{
   Disk d(5);
   d.svd.daemon_sockfd = fds[0];
   d.svd.poll_handle = reinterpret_cast<VMIOF_PollHandle>(0x1);
   // The filter's end is made non-blocking so the filling loops below stop at EAGAIN instead of
   // hanging.
   fcntl(fds[0], F_SETFL, O_NONBLOCK);
   int sndbuf = 4096;
   // A small send buffer keeps the fill short.
   setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
   // Fill the socket until a message no longer fits.
   const std::string filler(4096, 'x');
   while (send(fds[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
   }
   // Single bytes top up whatever room the 4096-byte sends left, so the profile message cannot
   // fit.
   while (send(fds[0], "x", 1, MSG_DONTWAIT) > 0) {
   }
   zu_send_profile(&d.id, 1, "dropped", 2);  // returns at once
   std::string all;
   // Reads until recv yields nothing, collecting the filler; the dropped message's name must not
   // be among it.
   for (std::string got = received(); !got.empty(); got = received()) {
      all += got;
   }
   EXPECT_EQ(all.find("dropped"), std::string::npos);
}

} // namespace
