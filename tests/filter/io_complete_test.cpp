// Completed writes into a real ring segment, the notifications on a real
// socket, and what a full ring or a lost daemon do to the LI.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filter/flow/io_complete.h"
#include "filter/li_profile.h"
#include "tests/filter/li_fixture.h"

namespace {

using filtertest::DaemonEnd;
using filtertest::kGiB;
using filtertest::kKiB;
using filtertest::kMiB;
using filtertest::LiMsg;
using filtertest::LiTest;
using filtertest::TestDisk;
using zutest::eventually;

// Adds two helpers to LiTest: one sets the sequence number the next ring record will take, and one
// pulls profile record names out of the messages the daemon end received.
class Completion : public LiTest {
protected:
   // The next record's sequence number.
   static void set_seq(uint64_t seq)
   {
      // zu_shm_record_seq is written under zu_shmq_lock, so the change is ordered with anything
      // else that holds that lock.
      std::lock_guard<std::mutex> lock(zu_shmq_lock);
      zu_shm_record_seq = seq;
   }

   // Profile record names among the messages.
   static std::vector<std::string> profile_names(const std::vector<LiMsg> &msgs)
   {
      std::vector<std::string> out;
      for (const LiMsg &m : msgs) {
         // Only PROFILE_DATA messages whose payload is exactly one zu_li_profile_rec_t are
         // counted; the memcpy copies the bytes into a local record instead of casting the message
         // buffer.
         if (m.type == PROFILE_DATA && m.payload.size() == sizeof(zu_li_profile_rec_t)) {
            zu_li_profile_rec_t rec;
            memcpy(&rec, m.payload.data(), sizeof rec);
            out.emplace_back(rec.name);
         }
      }
      return out;
   }
};

TEST_F(Completion, ScatterGatherPiecesLandBackToBackInOneRecord)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_ACTIVE);
   const std::vector<std::string> pieces = {std::string(4096, 'a'), std::string(512, 'b'), std::string(1024, 'c')};
   // The offset is sector aligned: (3 * 1048576 + 1536) / 512 = 6147. The three pieces add up to
   // 4096 + 512 + 1024 = 5632 bytes, which is the length read back below.
   const uint64_t off = 3 * kMiB + 1536;
   ASSERT_EQ(d.write_pieces(off, pieces), VMIOF_SUCCESS);

   const auto recs = records();
   ASSERT_EQ(recs.size(), 1u);
   EXPECT_EQ(recs[0].flags, 0x401u);
   EXPECT_EQ(recs[0].svd_index, 3u);
   EXPECT_EQ(recs[0].marker, 0u);
   EXPECT_EQ(recs[0].sector, off / 512);
   // The pieces are checked both ways: joined in their given order inside the single record, and
   // on the disk itself.
   EXPECT_EQ(recs[0].data, pieces[0] + pieces[1] + pieces[2]);
   EXPECT_EQ(d.disk_bytes(off, 5632), pieces[0] + pieces[1] + pieces[2]);
}

TEST_F(Completion, IoNtfFollowsTheRecordsWhoseNumberEndsAFifty)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_ACTIVE);
   set_seq(46);
   std::vector<uint64_t> notified;  // seqno of the record each IO_NTF followed
   // This makes 55 writes, taking seqnos 46 to 100. The daemon's messages are read after each
   // write, so every notification is tied to the write that has just completed.
   for (uint64_t seq = 46; seq < 101; seq++) {
      ASSERT_EQ(d.write(seq * 4096, 4096), VMIOF_SUCCESS);
      for (uint32_t t : daemon.types()) {
         EXPECT_EQ(t, static_cast<uint32_t>(IO_NTF));
         notified.push_back(seq);
      }
   }
   // Of seqnos 46 to 100, only 49 and 99 drew an IO_NTF.
   EXPECT_EQ(notified, (std::vector<uint64_t>{49, 99}));

   // Seqno 149 falls on a marker: no notification for it, nor for 150.
   set_seq(149);
   // The marker takes seqno 149, so the write after it gets 150, as checked below. Neither the
   // marker nor that write drew a notification.
   ASSERT_EQ(zu_send_marker_to_daemon(d.id, LI_PAUSED), 0);
   ASSERT_EQ(d.write(0, 4096), VMIOF_SUCCESS);
   EXPECT_TRUE(daemon.types().empty());
   EXPECT_EQ(records().back().seqno, 150u);
}

// A test parameter: a name and a pair of hooks that make the daemon connection busy and then free
// it again.
struct Busy {
   const char *name;
   std::function<void(TestDisk &, DaemonEnd &)> hold;     // make the connection busy
   std::function<void(TestDisk &, DaemonEnd &)> release;  // and free it again
};

// gtest prints only the case name for this parameter.
void PrintTo(const Busy &b, std::ostream *os)
{
   *os << b.name;
}

class IoNtfNeverWaits : public Completion, public ::testing::WithParamInterface<Busy> {};

TEST_P(IoNtfNeverWaits, DropsTheNotificationAndCompletesTheWrite)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_ACTIVE);
   // With the sequence at 49, the next write is the one whose notification is due.
   set_seq(49);
   GetParam().hold(d, daemon);
   filtertest::GuestWrite &w = d.write_async(0, 4096);
   const bool completed = eventually([&] { return w.done.load() == 1; }, std::chrono::milliseconds(2000));
   // The connection is freed before the ASSERT. If it were not, a failing case would leave the
   // mutex locked or the socket full for teardown.
   GetParam().release(d, daemon);
   ASSERT_TRUE(completed);
   EXPECT_EQ(w.status.load(), VMIOF_SUCCESS);
   EXPECT_TRUE(daemon.types().empty());
   EXPECT_EQ(records().size(), 1u);
   EXPECT_EQ(d.state(), static_cast<uint32_t>(LI_STATE_ACTIVE));
   EXPECT_FALSE(d.quiesced());
}

// There are two cases: the test thread holds conn_mutex, or the filter's side of the socket is
// filled. An ASSERT inside a hook returns only from that hook.
INSTANTIATE_TEST_SUITE_P(
   Cases, IoNtfNeverWaits,
   ::testing::Values(
      Busy{"conn_mutex_held", [](TestDisk &d, DaemonEnd &) { pthread_mutex_lock(&d.svd->conn_mutex); },
           [](TestDisk &d, DaemonEnd &) { pthread_mutex_unlock(&d.svd->conn_mutex); }},
      Busy{"socket_full", [](TestDisk &, DaemonEnd &daemon) { ASSERT_GT(daemon.fill_filter_side(), 0u); },
           [](TestDisk &, DaemonEnd &daemon) { daemon.drain(); }}),
   [](const ::testing::TestParamInfo<Busy> &i) { return std::string(i.param.name); });

TEST_F(Completion, DaemonGoneWhenIoNtfIsDuePausesWithDaemonDisc)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   keep_segment();
   d.set_state(LI_STATE_ACTIVE);
   // The daemon end is closed before the write whose notification is due at seqno 49.
   daemon.close_daemon();
   const uint32_t polls = vmiofHostPollsLive();
   set_seq(49);
   ASSERT_EQ(d.write(0, 4096), VMIOF_SUCCESS);
   EXPECT_TRUE(log.contains("ERR svd_ndx 3, send failed, daemon closed socket unexpectedly"));
   EXPECT_TRUE(log.contains("ERR svd_ndx 3: failed to send io to daemon, ret 32"));
   // One live host poll fewer than before the write.
   EXPECT_EQ(vmiofHostPollsLive(), polls - 1);  // the poll went with the socket
   EXPECT_EQ(d.svd->daemon_sockfd, -1);

   ASSERT_TRUE(eventually([&] { return d.quiesce_idle() && d.state() == LI_STATE_PAUSED; }));
   EXPECT_EQ(d.pause_type(), static_cast<uint32_t>(PAUSE_DAEMON_DISC));
   const auto recs = records();
   // The write's record stays published as ready, and the pause marker comes after it.
   ASSERT_EQ(recs.size(), 2u);  // the write stays in the ring, the pause follows it
   EXPECT_EQ(recs[0].flags, ZU_IOMSG_IO | ZU_IOMSG_READY);
   EXPECT_EQ(recs[1].marker, static_cast<uint32_t>(LI_PAUSED));
   EXPECT_EQ(d.svd->is_daemon_conn_timer_set, 1u);
   EXPECT_EQ(d.svd->is_shm_referenced, 0u);
   EXPECT_EQ(zu_shm_attach_refcnt, 1);
}

TEST_F(Completion, FullRingPausesWithMemCapAndSendsTheStatisticsOncePerEpisode)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_ACTIVE);
   // With the data ring full, the copy cannot reserve room. Even so, the guest write below still
   // returns success.
   fill_data_ring();
   ASSERT_EQ(d.write(0, 4096), VMIOF_SUCCESS);  // the write itself completes
   EXPECT_EQ(count("WARN svd_ndx: 3: could not copy io to shm, retry_cnt 5"), 1u);
   EXPECT_TRUE(log.contains("ERR svd_ndx 3: failed to send io to daemon, ret 12"));
   EXPECT_EQ(profile_names(daemon.messages()),
             (std::vector<std::string>{"zu_shm_time_taken", "zu_shm_data_space_left"}));
   // Zero here once the first episode has sent its statistics. The second full ring below sends
   // none.
   EXPECT_EQ(zu_shm_stats_armed.load(), 0);
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle() && d.state() == LI_STATE_PAUSED; }));
   EXPECT_EQ(d.pause_type(), static_cast<uint32_t>(PAUSE_MEM_CAP));
   EXPECT_EQ(markers(), std::vector<uint32_t>{LI_PAUSED});  // a marker needs no data room
   EXPECT_NE(d.svd->memcheck_timer, nullptr);

   // A second full ring before the memcheck timer found room: no statistics.
   d.set_state(LI_STATE_ACTIVE);
   ASSERT_EQ(d.write(4096, 4096), VMIOF_SUCCESS);
   EXPECT_EQ(count("could not copy io to shm"), 2u);
   EXPECT_TRUE(profile_names(daemon.messages()).empty());
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle(); }));
}

// A NoCopy row holds the LI state to set, the skip_shmem value, whether a disk transfer fault is
// injected, and the log text expected for that case.
struct NoCopy {
   const char *name;
   uint32_t state;
   uint16_t skip_shmem;
   bool disk_fails;
   const char *line;
};

void PrintTo(const NoCopy &c, std::ostream *os)
{
   *os << c.name;
}

class NothingCopied : public Completion, public ::testing::WithParamInterface<NoCopy> {};

TEST_P(NothingCopied, WriteCompletesAndItsCountDrops)
{
   const NoCopy &c = GetParam();
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   // PAUSE_DAEMON is given only to the paused rows; active rows get PAUSE_NONE.
   d.set_state(c.state, c.state == LI_STATE_PAUSED ? PAUSE_DAEMON : PAUSE_NONE);
   // skip_shmem is set under the I/O lock through io_locked. The lambda's returned value is not
   // used.
   d.io_locked([&](ZU_SVD_CONTEXT &s) { return s.skip_shmem = c.skip_shmem; });
   if (c.disk_fails) {
      // The 5 passed here is the status the write is expected to return below.
      vmiofHostFaultSet(VMIOF_FAULT_DISK_TRANSFER, 0, 1, 5);
   }
   EXPECT_EQ(d.write(kMiB, 4096), c.disk_fails ? 5 : VMIOF_SUCCESS);
   EXPECT_TRUE(records().empty());
   EXPECT_TRUE(log.contains(c.line));
   EXPECT_EQ(d.io_cnt(), 0u);
   EXPECT_EQ(d.tracked(), 0u);
   // In every row the write is driven on exactly once, yet nothing reaches the ring.
   EXPECT_EQ(d.continued(), 1);
   // skip_shmem is cleared again before the disk is torn down.
   d.io_locked([](ZU_SVD_CONTEXT &s) { return s.skip_shmem = 0; });
}

// The paused_write_failed row checks only the DEBUG-123 prefix of its log line.
INSTANTIATE_TEST_SUITE_P(
   Cases, NothingCopied,
   ::testing::Values(NoCopy{"paused", LI_STATE_PAUSED, 0, false, "DEBUG-123 svd_ndx 3: skipping iocopy to shmem, skip_shmem 0"},
                     NoCopy{"paused_write_failed", LI_STATE_PAUSED, 0, true, "DEBUG-123"},
                     NoCopy{"pause_queued", LI_STATE_ACTIVE, 1, false,
                            "DEBUG-123 svd_ndx 3: skipping iocopy to shmem, skip_shmem 1"},
                     NoCopy{"write_failed", LI_STATE_ACTIVE, 0, true, "ERR svd_ndx 3: write failed, status 5"}),
   [](const ::testing::TestParamInfo<NoCopy> &i) { return std::string(i.param.name); });

// A ring whose data positions point at the segment's start would give the
// write a data area over the segment header.  The record is never published
// (the daemon would ship whatever lies there as the write), nothing more is
// reserved in that ring, and the LI pauses with the write's dirty bits kept
// for the sync that follows.
TEST_F(Completion, RecordWhoseDataAreaIsTheSegmentStartIsNeverPublished)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   DaemonEnd daemon(d);
   d.set_state(LI_STATE_ACTIVE);
   // With both data positions at 0, the write's data area would start at the segment's start.
   meta->dataq.head = 0;
   meta->dataq.tail = 0;
   // The header tail is saved so the headers reserved after this point can be counted below.
   const uint64_t hdr_tail = meta->hdrq.tail;
   // 0x61 is ASCII 'a', which the disk contents are compared against.
   ASSERT_EQ(d.write(kMiB, 4096, 0x61), VMIOF_SUCCESS);
   EXPECT_EQ(d.disk_bytes(kMiB, 4096), std::string(4096, 'a'));

   // The first header in the queue is the write's record, and it must not be marked ready.
   zu_iomsg_t *first = zu_hdr_queue_get_first(meta);
   ASSERT_NE(first, nullptr);
   EXPECT_FALSE(zu_iomsg_is_ready(first)) << "a record without its data was published";
   EXPECT_EQ(count("ERR ASSERT"), 1u);
   ASSERT_TRUE(eventually([&] { return d.quiesce_idle() && d.state() == LI_STATE_PAUSED; }));
   EXPECT_EQ(d.pause_type(), static_cast<uint32_t>(PAUSE_MEM_CAP));
   // The write's record and the pause's marker: nothing more was reserved.
   EXPECT_EQ(meta->hdrq.tail, hdr_tail + 2 * sizeof(zu_iomsg_t));
   // The write's region stays marked for the differential sync.
   EXPECT_TRUE(filtertest::map_bit(d.map(ZU_SRC_MAP_A, 0, 4), kMiB / (64 * kKiB)));
}

TEST_F(Completion, CopyOfAnEmptyOrUnalignedWriteReservesNothingAndAlwaysSaysSo)
{
   TestDisk d(dir(), 4 * kGiB);
   attach_ring(d);
   char buf[512] = {};
   // A single 512-byte element is used. It is attached only to the unaligned write, whose offset
   // of 100 is not a multiple of 512.
   VMIOF_DiskSGElem e = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buf)), sizeof buf};
   VMIOF_DiskIO empty = {};
   empty.flags = VMIOF_IO_WRITE;
   VMIOF_DiskIO unaligned = {};
   unaligned.flags = VMIOF_IO_WRITE;
   unaligned.offset = 100;
   unaligned.numElems = 1;
   unaligned.elems = &e;
   const uint64_t tail = meta->hdrq.tail;
   // Logging is turned off around both calls, yet the two ASSERT lines must still show up at error
   // level.
   zu_log_enabled = 0;
   int notify = 0;
   EXPECT_EQ(zu_copy_io_to_shm(d.id, &empty, &notify), -1);
   EXPECT_EQ(zu_copy_io_to_shm(d.id, &unaligned, &notify), -1);
   zu_log_enabled = 1;
   EXPECT_TRUE(log.contains("ASSERT length of IO is zero\n", VMIOF_LOG_ERROR));
   EXPECT_TRUE(log.contains("ASSERT offset is not aligned with ZU_SECTOR_SIZE\n", VMIOF_LOG_ERROR));
   // Neither call moved the header tail, and neither touched notify, which stays 0.
   EXPECT_EQ(meta->hdrq.tail, tail);
   EXPECT_EQ(notify, 0);
}

} // namespace
