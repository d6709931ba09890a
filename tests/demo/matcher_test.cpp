// The matcher behind zu-demo's verdict and zu-bench's lags: which lines of
// vmx's record and of the gateway's ack log prove that a write's bytes are at
// the gateway, and when.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "host/demo/matcher.h"
#include "host/demo/sync_history.h"

namespace zutest {
namespace {

using zudemo::Matcher;

const std::string kDisk = "6000c29a-0000-4000-8000-00000000d001";
const std::string kUnit = "6a7b8c9d-0000-4000-8000-00000000e001";
const std::string kOther = "6000c29a-0000-4000-8000-00000000d002";

// One line of vmx's record or of the ack log, in the files' own formats.
struct Line {
   enum Kind { Write, Read, Ack } kind;
   double when;
   uint64_t offset, length, order, sum;
   int status = 0;
   std::string disk = kDisk;
};

Line write(double when, uint64_t offset, uint64_t length, uint64_t order, uint64_t sum)
{
   return {Line::Write, when, offset, length, order, sum};
}

Line read(double when, uint64_t offset, uint64_t length, uint64_t order, uint64_t sum)
{
   return {Line::Read, when, offset, length, order, sum};
}

Line ack(double when, uint64_t offset, uint64_t length, uint64_t sum)
{
   return {Line::Ack, when, offset, length, 0, sum};
}

std::string text(const Line &l)
{
   char buf[256];
   if (l.kind == Line::Ack) {
      snprintf(buf, sizeof buf, "%.6f %s %llu %llu 7 %016llx", l.when, kUnit.c_str(),
               static_cast<unsigned long long>(l.offset), static_cast<unsigned long long>(l.length),
               static_cast<unsigned long long>(l.sum));
   } else {
      snprintf(buf, sizeof buf, "%.6f %s %llu %llu %d %s %llu %016llx /vm/disk0.vmdk", l.when,
               l.disk.c_str(), static_cast<unsigned long long>(l.offset),
               static_cast<unsigned long long>(l.length), l.status,
               l.kind == Line::Write ? "write" : "read", static_cast<unsigned long long>(l.order),
               static_cast<unsigned long long>(l.sum));
   }
   return buf;
}

Matcher feed(const std::vector<Line> &lines)
{
   Matcher m("/nonexistent/record", "/nonexistent/acks", {{kDisk, kUnit}});
   for (const Line &l : lines) {
      if (l.kind == Line::Ack) {
         m.on_ack_line(text(l));
      } else {
         m.on_record_line(text(l));
      }
   }
   return m;
}

struct Case {
   const char *name;
   std::vector<Line> lines;
   uint64_t proven;    // of the one or two writes
   uint64_t by_sync;
   double lag_max;     // seconds, the largest lag (when proven)
};

void PrintTo(const Case &c, std::ostream *os)
{
   *os << c.name;
}

class MatcherCases : public ::testing::TestWithParam<Case> {};

TEST_P(MatcherCases, ProvesAWriteOnlyByWhatCarriedItsBytesAfterIt)
{
   const Case &c = GetParam();
   const Matcher m = feed(c.lines);
   const zudemo::MatchTotals t = m.totals();
   EXPECT_EQ(t.proven, c.proven);
   EXPECT_EQ(t.by_sync, c.by_sync);
   EXPECT_EQ(t.by_own_ack + t.by_sync, t.proven);
   if (c.proven > 0) {
      EXPECT_NEAR(m.lag_quantile(1.0), c.lag_max, 1e-6);
   }
   EXPECT_EQ(t.all_proven(), c.proven == t.writes);
}

const Case kCases[] = {
   {"OwnAcknowledgement", {write(10.0, 0, 4096, 5, 0xa1), ack(10.020, 0, 4096, 0xa1)}, 1, 0, 0.020},
   {"AcknowledgementBeforeTheRecordLine",
    {ack(10.001, 0, 4096, 0xa1), write(10.003, 0, 4096, 5, 0xa1)}, 1, 0, 0},
   // An acknowledgement of an older write of the same place carries other
   // bytes: it proves nothing of the newer write.
   {"OlderWriteOfTheSamePlace",
    {write(10.0, 0, 4096, 5, 0xa1), write(10.1, 0, 4096, 9, 0xb2), ack(10.12, 0, 4096, 0xa1)}, 1,
    0, 0.12},
   // A sync read made before the write (lower order) and acknowledged after
   // its completion, even covering it, carried the old bytes.
   {"SyncReadMadeBeforeTheWrite",
    {read(9.9, 0, 65536, 4, 0xc3), write(10.0, 4096, 4096, 5, 0xa1), ack(10.2, 0, 65536, 0xc3)}, 0,
    0, 0},
   {"SyncReadMadeAfterTheWrite",
    {write(10.0, 4096, 4096, 5, 0xa1), read(10.5, 0, 65536, 8, 0xc3), ack(11.0, 0, 65536, 0xc3)}, 1,
    1, 1.0},
   // The read's line may come after its acknowledgement (the record is
   // buffered); the write still counts as carried at the acknowledgement.
   {"SyncReadLineAfterItsAcknowledgement",
    {write(10.0, 4096, 4096, 5, 0xa1), ack(11.0, 0, 65536, 0xc3), read(10.5, 0, 65536, 8, 0xc3)}, 1,
    1, 1.0},
   {"SyncReadAcknowledgedBeforeTheWriteLine",
    {read(10.5, 0, 65536, 8, 0xc3), ack(11.0, 0, 65536, 0xc3), write(10.0, 4096, 4096, 5, 0xa1)}, 1,
    1, 1.0},
   // Two reads each carry half of a write that straddles them: proven when
   // the second is acknowledged.
   {"TwoSyncReadsTogether",
    {write(10.0, 61440, 8192, 5, 0xa1), read(10.2, 0, 65536, 6, 0xc3), read(10.3, 65536, 65536, 7, 0xc4),
     ack(10.4, 0, 65536, 0xc3), ack(10.9, 65536, 65536, 0xc4)},
    1, 1, 0.9},
   {"HalfCoveredIsNotProven",
    {write(10.0, 61440, 8192, 5, 0xa1), read(10.2, 0, 65536, 6, 0xc3), ack(10.4, 0, 65536, 0xc3)}, 0,
    0, 0},
   // A larger IO over the write's place with other bytes (a later, larger
   // write's record) is not its proof.
   {"OverlappingIoWithOtherBytes",
    {write(10.0, 4096, 4096, 5, 0xa1), ack(10.1, 0, 65536, 0xd4)}, 0, 0, 0},
   // Whichever road proves it first: the own acknowledgement here...
   {"OwnAcknowledgementBeforeTheSync",
    {write(10.0, 0, 4096, 5, 0xa1), read(10.1, 0, 65536, 8, 0xc3), ack(10.2, 0, 4096, 0xa1),
     ack(10.3, 0, 65536, 0xc3)},
    1, 0, 0.2},
   // ...the sync here, when the ring's record came later.
   {"SyncBeforeTheOwnAcknowledgement",
    {write(10.0, 0, 4096, 5, 0xa1), read(10.1, 0, 65536, 8, 0xc3), ack(10.3, 0, 65536, 0xc3),
     ack(10.6, 0, 4096, 0xa1)},
    1, 1, 0.3},
   {"DuplicateAcknowledgementCountsOnce",
    {write(10.0, 0, 4096, 5, 0xa1), ack(10.1, 0, 4096, 0xa1), ack(10.2, 0, 4096, 0xa1)}, 1, 0, 0.1},
};

INSTANTIATE_TEST_SUITE_P(Lines, MatcherCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

TEST(Matcher, FailedWritesAndOtherDisksAreLeftOut)
{
   Line failed = write(10.0, 0, 4096, 5, 0xa1);
   failed.status = 5;
   Line other = write(10.0, 0, 4096, 6, 0xa2);
   other.disk = kOther;
   const Matcher m = feed({failed, other, write(10.1, 8192, 4096, 7, 0xa3)});
   const zudemo::MatchTotals t = m.totals();
   EXPECT_EQ(t.writes, 1u);
   EXPECT_EQ(t.failed, 1u);
   EXPECT_FALSE(t.all_proven());
   EXPECT_DOUBLE_EQ(t.oldest_waiting, 10.1);
}

TEST(Matcher, AcknowledgedBytesAreToldApartByWhatCarriedThem)
{
   const Matcher m = feed({write(10.0, 0, 4096, 5, 0xa1), ack(10.1, 0, 4096, 0xa1),
                           read(10.2, 0, 65536, 8, 0xc3), ack(10.3, 0, 65536, 0xc3),
                           ack(10.4, 1 << 20, 512, 0xee)});
   const zudemo::MatchTotals t = m.totals();
   EXPECT_EQ(t.acked_ios, 3u);
   EXPECT_EQ(t.acked_bytes, 4096u + 65536u + 512u);
   EXPECT_EQ(t.acked_write_bytes, 4096u);
   EXPECT_EQ(t.acked_read_bytes, 65536u);
   EXPECT_EQ(t.proven_bytes, 4096u);
   EXPECT_DOUBLE_EQ(t.last_proof, 10.1);
}

TEST(Matcher, LinesBeforeTheRunAreSkipped)
{
   Matcher m("/nonexistent/record", "/nonexistent/acks", {{kDisk, kUnit}});
   m.ignore_before(10.0);
   m.on_ack_line(text(ack(9.5, 0, 4096, 0xa1)));
   m.on_record_line(text(write(10.1, 0, 4096, 5, 0xa1)));
   EXPECT_EQ(m.totals().proven, 0u);
   m.on_ack_line(text(ack(10.2, 0, 4096, 0xa1)));
   EXPECT_EQ(m.totals().proven, 1u);
}

// The syncs the filter logged in vmx's log name what carried a write.
TEST(SyncHistory, NamesTheSyncOfAReadByItsDisksLastSyncAndWhyItPaused)
{
   zudemo::SyncHistory h;
   const std::string stamp = "2030-01-02 03:04:";
   const char *lines[] = {
      "05.000000 qorin(zu_handshake_with_daemon:288:1) INFO handle 0x1: svd_ndx 1, cgid c, ruid "
      "unit-b, shm_key 7",
      "05.000001 qorin(zu_handshake_with_daemon:288:1) INFO handle 0x2: svd_ndx 0, cgid c, ruid "
      "unit-a, shm_key 7",
      "06.000000 qorin(zu_sync_start:173:1) INFO svd_ndx 0: Starting full sync",
      "06.000000 qorin(zu_sync_start:173:1) INFO svd_ndx 1: Starting full sync",
      "08.000000 qorin(zu_li_change_state:114:1) INFO svd_ndx 0: Request to change LI state from "
      "LI_STATE_ACTIVE, pause PAUSE_NONE, sync 0 to LI_STATE_PAUSED, pause PAUSE_MEM_CAP, sync 0, "
      "reason 0",
      "08.500000 qorin(zu_li_change_state:114:1) INFO svd_ndx 0: Request to change LI state from "
      "LI_STATE_PAUSED, pause PAUSE_MEM_CAP, sync 0 to LI_STATE_PAUSED, pause PAUSE_DAEMON, sync "
      "0, reason 0",
      "09.000000 qorin(zu_sync_start:175:1) INFO svd_ndx 0: Starting diff sync",
      "10.000000 qorin(zu_li_change_state:114:1) INFO svd_ndx 1: Request to change LI state from "
      "LI_STATE_ACTIVE, pause PAUSE_NONE, sync 0 to LI_STATE_PAUSED, pause PAUSE_DAEMON, sync 0, "
      "reason 0",
      "11.000000 qorin(zu_sync_start:175:1) INFO svd_ndx 1: Starting diff sync",
   };
   for (const char *l : lines) {
      h.on_log_line(stamp + l);
   }
   const double at = zudemo::log_stamp_seconds(stamp + "00.000000 x");
   ASSERT_GT(at, 0);
   EXPECT_EQ(h.sync_of("unit-a", at + 7), "the first full sync");
   EXPECT_EQ(h.sync_of("unit-a", at + 9.5), "a differential sync after the ring filled");
   EXPECT_EQ(h.sync_of("unit-b", at + 9.5), "the first full sync");
   EXPECT_EQ(h.sync_of("unit-b", at + 12), "a differential sync after the gateway link was down");
   EXPECT_EQ(h.sync_of("unit-a", at + 1), "a sync");
}

// The filter reports a full ring once per time it fills (the statistics of
// the fill), however many writes found no room: that count is the times the
// ring filled.
TEST(SyncHistory, CountsTheRingFillsTheFilterReported)
{
   zudemo::SyncHistory h;
   const std::string stamp = "2030-01-02 03:04:";
   const char *lines[] = {
      "05.000000 qorin(zu_shmem_set_flag:408:1) INFO SHM starting stats collection. hdrq space "
      "left 5368704 dataq space left 263066656 timestamp 1893553445",
      "07.200000 qorin(zu_send_io_to_daemon:104:2) WARN svd_ndx: 1: could not copy io to shm, "
      "retry_cnt 5",
      "07.200100 qorin(zu_shmem_set_flag:416:2) INFO SHM took 2 to fill. hdrq space left 5280768 "
      "dataq space left 25600 timestamp 1893553447",
      "07.200200 qorin(zu_send_io_to_daemon:104:3) WARN svd_ndx: 0: could not copy io to shm, "
      "retry_cnt 5",
      "08.000000 qorin(zu_li_change_state:114:1) INFO svd_ndx 0: Request to change LI state from "
      "LI_STATE_ACTIVE, pause PAUSE_NONE, sync 0 to LI_STATE_PAUSED, pause PAUSE_MEM_CAP, sync 0, "
      "reason 0",
      "09.000000 qorin(zu_shmem_set_flag:408:1) INFO SHM starting stats collection. hdrq space "
      "left 5368704 dataq space left 263066656 timestamp 1893553449",
      "11.500000 qorin(zu_shmem_set_flag:416:4) INFO SHM took 2 to fill. hdrq space left 5280768 "
      "dataq space left 12800 timestamp 1893553451",
   };
   for (const char *l : lines) {
      h.on_log_line(stamp + l);
   }
   const double at = zudemo::log_stamp_seconds(stamp + "00.000000 x");
   ASSERT_EQ(h.ring_fills().size(), 2u);
   EXPECT_NEAR(h.ring_fills()[0], at + 7.2001, 1e-3);
   EXPECT_NEAR(h.ring_fills()[1], at + 11.5, 1e-3);
}

} // namespace
} // namespace zutest
