// The ring on a plain buffer laid out like a segment: reservation cases,
// wrap-around, enqueue thresholds, release, flush, availability, statistics.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "common/shmem/ring.h"
#include "tests/support/log_capture.h"

namespace {

// A segment of size bytes in ordinary memory.
struct Segment {
   // aligned_alloc wants a size that is a multiple of the 4096 alignment, so the request is
   // rounded up (kSmall 100000 becomes 102400); only the first size bytes are zeroed, and they are
   // zeroed before zu_shmem_setup_layout writes the header, so every ring byte starts at 0.
   explicit Segment(uint64_t size) : bytes(size), mem(std::aligned_alloc(4096, (size + 4095) & ~4095ull))
   {
      memset(mem, 0, size);
      zu_shmem_setup_layout(meta(), size);
   }
   // mem is owned by this object and freed here; copying is deleted so two objects can never free
   // the same buffer.
   ~Segment() { std::free(mem); }
   Segment(const Segment &) = delete;
   Segment &operator=(const Segment &) = delete;

   // The meta header sits at the first byte of the buffer, so ring offsets such as start, head and
   // tail are counted from mem.
   zu_shm_meta_t *meta() { return static_cast<zu_shm_meta_t *>(mem); }
   zu_shm_queue_t &hdrq() { return meta()->hdrq; }
   zu_shm_queue_t &dataq() { return meta()->dataq; }
   // Byte offset of p from the buffer's start, in the same units as the ring fields, so a record
   // pointer can be compared with head, tail, start or end.
   uint64_t off(const void *p) const
   {
      return static_cast<uint64_t>(static_cast<const char *>(p) - static_cast<const char *>(mem));
   }

   // The size asked for, before rounding; the layout uses this value, not the rounded allocation.
   uint64_t bytes;
   void *mem;
};

// Too small for data records: its header ring never has more than 4040 free
// bytes.
constexpr uint64_t kSmall = 100000;      // header ring 1968 bytes (41 records)
// Both header ring lengths are whole numbers of 48-byte records: 1968 = 41 × 48 and 5232 = 109 ×
// 48.
constexpr uint64_t kMedium = 256 * 1024; // header ring 5232 bytes (109 records)

// Each header length in the table equals 2% of the size rounded down to a multiple of 48 (100000 ×
// 2% = 2000, 41 × 48 = 1968; 2400 × 2% = 48), and the data ring takes what is left after the
// 96-byte header and the header ring.
TEST(RingLayout, WorkedSizes)
{
   struct Case {
      uint64_t size;
      uint64_t hdr_len;
      uint64_t data_len;
   };
   const Case cases[] = {
      {256ull << 20, 5368704, 263066656},
      {2048ull << 20, 42949632, 2104533920},
      {kSmall, 1968, kSmall - 96 - 1968},
      {2400, 48, 2400 - 96 - 48},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.size);
      // The layout lives in the 96-byte header alone.
      zu_shm_meta_t meta{};
      // setup_layout only writes offsets into the header, so a zeroed meta with no ring memory
      // behind it is enough here.
      zu_shmem_setup_layout(&meta, c.size);
      EXPECT_EQ(meta.hdrq.start, 96u);
      EXPECT_EQ(meta.hdrq.end - meta.hdrq.start, c.hdr_len);
      EXPECT_EQ(meta.hdrq.head, 96u);
      EXPECT_EQ(meta.hdrq.tail, 96u);
      EXPECT_EQ(meta.dataq.start, 96 + c.hdr_len);
      EXPECT_EQ(meta.dataq.end, c.size);
      EXPECT_EQ(meta.dataq.end - meta.dataq.start, c.data_len);
      EXPECT_EQ(meta.dataq.head, meta.dataq.start);
      EXPECT_EQ(meta.dataq.tail, meta.dataq.start);
      // 96 % 48 is 0, so the header ring ends on a record boundary and its last slot never runs
      // past end.
      EXPECT_EQ(meta.hdrq.end % 48, 96u % 48);
   }
}

// A fresh segment has no records, a fully free data ring, a fully free header ring, a set start
// time and no fill time yet.
TEST(RingLayout, NewSegmentIsEmptyAndStatisticsStarted)
{
   zutest::LogCapture log;
   Segment seg(kSmall);
   EXPECT_EQ(zu_hdr_queue_get_first(seg.meta()), nullptr);
   EXPECT_TRUE(zu_is_queue_empty(seg.meta()));
   // 97936 = 100000 - 96 - 1968, the data length that also shows up in the log line below.
   EXPECT_EQ(zu_shmem_data_space_left(&seg.dataq()), seg.dataq().end - seg.dataq().start);
   EXPECT_EQ(zu_shmem_hdr_space_left(&seg.hdrq()), 1968u);
   EXPECT_TRUE(zu_shmem_is_avail(seg.meta()));
   EXPECT_NE(seg.meta()->stats_start.tv_sec, 0);
   EXPECT_EQ(seg.meta()->fill_secs, 0u);
   EXPECT_EQ(seg.meta()->reserved, 0u);
   // The message ends in a timestamp, so only the text before it is matched.
   EXPECT_TRUE(log.contains("INFO SHM starting stats collection. hdrq space left 1968 dataq space left 97936 timestamp "));
}

// Reservation in the data ring with tail and head placed by hand; head never
// moves, and a failure leaves tail alone except in case 2.3.
// Each case also asks zu_shmem_has_room first, which must foresee the
// outcome without changing the ring (the header ring is empty).
TEST(RingReserve, Cases)
{
   Segment seg(kMedium);
   const uint64_t s = seg.dataq().start;
   const uint64_t e = seg.dataq().end;
   // offset is compared only when result is 0; tail_after is compared in every case, including
   // refusals.
   struct Case {
      const char *name;
      uint64_t tail, head;
      uint32_t len;
      int result;
      uint64_t offset;  // checked on success
      uint64_t tail_after;
   };
   // The cases show a 40-byte gap the reserve keeps before head: with tail 100 and head 1000, 900
   // bytes are free but only 860 can be taken; a reservation from e - 140 may reach e - 40; a wrap
   // to start needs head at least 40 bytes past the new tail (s + 200 needs head ≥ s + 240); and
   // tail may not be moved to start when head is under s + 40.
   const Case cases[] = {
      {"1 fits up to the slack", s + 100, s + 1000, 860, 0, s + 100, s + 960},
      {"1 one byte into the slack", s + 100, s + 1000, 861, -1, 0, s + 100},
      {"2.1 empty ring", s, s, 1000, 0, s, s + 1000},
      {"2.1 exactly to end less slack", e - 140, s + 10, 100, 0, e - 140, e - 40},
      {"2.2 fits without slack", e - 100, s + 40, 80, 0, e - 100, s},
      {"2.2 ends exactly at end", e - 100, s + 40, 100, 0, e - 100, s},
      {"2.3 wraps to start", e - 100, s + 500, 200, 0, s, s + 200},
      {"2.3 wraps to start exactly to head less slack", e - 100, s + 240, 200, 0, s, s + 200},
      {"2.3 no room at start: tail left at start", e - 100, s + 239, 200, -1, 0, s},
      {"2.4 head too close to start", e - 100, s + 39, 200, -1, 0, e - 100},
      {"2.4 would fit before end but head too close", e - 100, s + 39, 80, -1, 0, e - 100},
      {"2.4 head at start", e - 100, s, 80, -1, 0, e - 100},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Rings are set by hand for each case, so no case depends on the one before it.
      seg.dataq().tail = c.tail;
      seg.dataq().head = c.head;
      // has_room is asked first and must predict the reserve's result while leaving tail where it
      // is, which the next line checks.
      EXPECT_EQ(zu_shmem_has_room(seg.meta(), c.len), c.result == 0);
      EXPECT_EQ(seg.dataq().tail, c.tail);
      uint64_t offset = 0;
      EXPECT_EQ(zu_queue_reserve(seg.meta(), &seg.dataq(), c.len, &offset), c.result);
      if (c.result == 0) {
         EXPECT_EQ(offset, c.offset);
      }
      // In case 2.3 a failed reserve still leaves tail at start, which is why tail_after differs
      // from tail there.
      EXPECT_EQ(seg.dataq().tail, c.tail_after);
      EXPECT_EQ(seg.dataq().head, c.head);
   }
}

TEST(RingReserve, HeaderRecordIsZeroedBeforeItIsPublished)
{
   Segment seg(kSmall);
   uint64_t t = seg.hdrq().tail;
   // Two slots are filled with 0xff first, so any byte the enqueue fails to clear shows up as
   // nonzero.
   memset(zu_shm_addr(seg.meta(), t), 0xff, 2 * sizeof(zu_iomsg_t));
   // A length of 0 takes a header record only, so the data ring plays no part here.
   zu_iomsg_t *rec = zu_enqueue_io(seg.meta(), 0);
   ASSERT_NE(rec, nullptr);
   EXPECT_EQ(seg.off(rec), t);
   const unsigned char *p = reinterpret_cast<const unsigned char *>(rec);
   for (size_t i = 0; i < sizeof(zu_iomsg_t); i++) {
      ASSERT_EQ(p[i], 0) << "byte " << i;
   }
   // The slot after it is not touched.
   EXPECT_EQ(p[sizeof(zu_iomsg_t)], 0xff);
}

TEST(RingWalk, HeaderRingWrapsFromItsLastSlot)
{
   Segment seg(kSmall);
   zu_shm_queue_t &h = seg.hdrq();
   // With head and tail both on the last slot, the header ring is empty and the next record goes
   // into that slot.
   const uint64_t last = h.end - sizeof(zu_iomsg_t);
   h.head = last;
   h.tail = last;

   zu_iomsg_t *a = zu_enqueue_io(seg.meta(), 0);
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(seg.off(a), last);
   // After the last slot, tail moves to start rather than to end, so end is never used as a
   // position.
   EXPECT_EQ(h.tail, h.start);
   EXPECT_EQ(zu_hdr_queue_get_first(seg.meta()), a);
   // The only record has no successor, so the walk ends with nullptr.
   EXPECT_EQ(zu_hdr_queue_get_next(seg.meta(), a), nullptr);

   zu_iomsg_t *b = zu_enqueue_io(seg.meta(), 0);
   ASSERT_NE(b, nullptr);
   EXPECT_EQ(seg.off(b), h.start);
   // The second record sits at start, and tail moves one record past it.
   EXPECT_EQ(h.tail, h.start + sizeof(zu_iomsg_t));
   // get_next follows the wrap from the last slot to start.
   EXPECT_EQ(zu_hdr_queue_get_next(seg.meta(), a), b);
   EXPECT_EQ(zu_hdr_queue_get_next(seg.meta(), b), nullptr);

   // Releasing the last slot moves head to start, not to end.
   EXPECT_EQ(zu_dequeue_io(seg.meta(), a), 0);
   EXPECT_EQ(h.head, h.start);
   EXPECT_EQ(zu_hdr_queue_get_first(seg.meta()), b);
   EXPECT_EQ(zu_dequeue_io(seg.meta(), b), 0);
   EXPECT_TRUE(zu_is_queue_empty(seg.meta()));
   EXPECT_EQ(zu_hdr_queue_get_first(seg.meta()), nullptr);
}

// A data record that leaves fewer than 40 bytes before end still sends tail to start; releasing it
// must stop at its own end and leave the next release to begin at start.
TEST(RingWalk, DataThatSkipsTheLastBytesIsReleasedBackToStart)
{
   Segment seg(kMedium);
   zu_shm_queue_t &d = seg.dataq();
   const uint64_t s = d.start;
   const uint64_t e = d.end;
   // Data ring emptied up to 100 bytes before end: head = tail = e - 100.
   d.head = e - 100;
   // head equal to tail means the data ring is empty, just 100 bytes short of end.
   d.tail = e - 100;

   zu_iomsg_t *a = zu_enqueue_io(seg.meta(), 80);  // case 2.2: 20 bytes skipped
   ASSERT_NE(a, nullptr);
   EXPECT_EQ(a->data_off, e - 100);
   EXPECT_EQ(a->datalen, 80u);
   // 80 bytes from e - 100 end at e - 20, and tail is moved to start instead of e - 20.
   EXPECT_EQ(d.tail, s);
   zu_iomsg_t *b = zu_enqueue_io(seg.meta(), 500);
   ASSERT_NE(b, nullptr);
   EXPECT_EQ(b->data_off, s);
   EXPECT_EQ(d.tail, s + 500);

   EXPECT_EQ(zu_queue_release_data(seg.meta(), a), 0);
   // A release sets data_off to 0, which later makes a repeated release fail and lets dequeue skip
   // the data.
   EXPECT_EQ(a->data_off, 0u);
   EXPECT_EQ(d.head, e - 20);  // short of end
   // b's offset is start rather than head (e - 20); the release accepts start as a valid offset,
   // which carries head over the 20 skipped bytes.
   EXPECT_EQ(zu_queue_release_data(seg.meta(), b), 0);
   EXPECT_EQ(d.head, s + 500);
   EXPECT_EQ(d.head, d.tail);
   // dequeue skips the data already released
   EXPECT_EQ(zu_dequeue_io(seg.meta(), a), 0);
   EXPECT_EQ(zu_dequeue_io(seg.meta(), b), 0);
   EXPECT_TRUE(zu_is_queue_empty(seg.meta()));
}

TEST(RingWalk, NullArguments)
{
   zutest::LogCapture log;
   Segment seg(kSmall);
   struct Case {
      const char *what;
      bool null_result;
      const char *text;
   };
   zu_iomsg_t *none = nullptr;
   // Every call runs while this table is built, so all messages are already in the log when the
   // loop checks them; the loop itself makes no calls.
   const Case cases[] = {
      {"enqueue", zu_enqueue_io(nullptr, 10) == nullptr, "ERR shm_meta is null"},
      {"get_first", zu_hdr_queue_get_first(nullptr) == nullptr, "ERR shm_meta is null"},
      {"get_next", zu_hdr_queue_get_next(seg.meta(), none) == nullptr, "ERR iomsg is null"},
      {"release_data", zu_queue_release_data(seg.meta(), none) == -1,
       "ERR nothing to release data, iomsg NULL"},
      {"dequeue", zu_dequeue_io(seg.meta(), none) == -1, "ERR iomsg is null, nothing to dequeue"},
      {"is_empty", zu_is_queue_empty(nullptr), "ERR shm_meta is null"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_TRUE(c.null_result);
      EXPECT_TRUE(log.contains(c.text));
   }
   // flush is called as a statement, so its only outcome checked is the log line; clearing first
   // makes sure the line comes from flush.
   log.clear();
   zu_queue_flush(nullptr);
   EXPECT_TRUE(log.contains("ERR shm_meta is null"));
}

// A record with data is placed only if more than 4040 header bytes are free; a record without data
// needs just 88, its 48 bytes plus the 40-byte gap.
TEST(RingEnqueue, DataNeedsMoreThan4040FreeHeaderBytes)
{
   zutest::LogCapture log;
   Segment seg(kMedium);
   zu_shm_queue_t &h = seg.hdrq();
   const uint64_t hlen = h.end - h.start;
   // The cases below need a head up to 4521 bytes past start (480 + 4041), which fits in 5232.
   ASSERT_EQ(hlen, 5232u);
   struct Case {
      uint64_t hdr_free;
      int32_t datalen;
      bool placed;
      const char *error;
   };
   const Case cases[] = {
      {4040, 100, false, "ERR couldn't reserve hdr\n"},
      {4041, 100, true, nullptr},
      // A record without data needs only its 48 bytes and the slack.
      {4040, 0, true, nullptr},
      {88, 0, true, nullptr},
      {87, 0, false, "ERR couldn't reserve hdr for packet datalen = 0\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.hdr_free << " free, datalen " << c.datalen);
      log.clear();
      // Wrapped header ring: tail on a record slot, head exactly hdr_free
      // bytes ahead of it.
      h.tail = h.start + 10 * 48;
      h.head = h.tail + c.hdr_free;
      ASSERT_EQ(zu_shmem_hdr_space_left(&h), c.hdr_free);
      // Both tails are saved so a refusal can be shown to touch neither ring.
      uint64_t data_tail = seg.dataq().tail;
      uint64_t tail = h.tail;
      zu_iomsg_t *rec = zu_enqueue_io(seg.meta(), c.datalen);
      EXPECT_EQ(rec != nullptr, c.placed);
      if (rec != nullptr) {
         EXPECT_EQ(seg.off(rec), tail);
         EXPECT_EQ(h.tail, tail + 48);
         EXPECT_EQ(rec->datalen, static_cast<uint64_t>(c.datalen));
         // A record without data carries data_off 0, the same value a released record has.
         EXPECT_EQ(rec->data_off, c.datalen != 0 ? data_tail : 0u);
         EXPECT_EQ(seg.dataq().tail, data_tail + static_cast<uint64_t>(c.datalen));
      } else {
         EXPECT_EQ(h.tail, tail);
         EXPECT_EQ(seg.dataq().tail, data_tail);
         EXPECT_TRUE(log.contains(c.error));
      }
      // Emptying the data ring lets every case start with all data free, so only header space
      // decides the result.
      seg.dataq().head = seg.dataq().tail;
   }
}

// Data space is checked before a header record is taken, and this refusal is silent, unlike the
// header refusals above.
TEST(RingEnqueue, FullDataRingTakesNoHeaderRecordAndLogsNothing)
{
   Segment seg(kMedium);
   zutest::LogCapture log;
   zu_shm_queue_t &d = seg.dataq();
   d.tail = d.start + 100;
   d.head = d.start + 1000;  // 900 bytes free, 860 usable
   uint64_t hdr_tail = seg.hdrq().tail;
   EXPECT_EQ(zu_enqueue_io(seg.meta(), 861), nullptr);
   EXPECT_EQ(seg.hdrq().tail, hdr_tail);
   EXPECT_EQ(d.tail, d.start + 100);
   EXPECT_TRUE(log.lines().empty());
   // One byte less fits, which marks 860 as the boundary.
   EXPECT_NE(zu_enqueue_io(seg.meta(), 860), nullptr);
}

TEST(RingEnqueue, NegativeLengthIsRefused)
{
   zutest::LogCapture log;
   Segment seg(kSmall);
   uint64_t data_tail = seg.dataq().tail;
   // -1 is refused with an ERR ASSERT line, and neither ring moves.
   EXPECT_EQ(zu_enqueue_io(seg.meta(), -1), nullptr);
   EXPECT_EQ(seg.dataq().tail, data_tail);
   EXPECT_EQ(seg.hdrq().tail, seg.hdrq().start);
   EXPECT_TRUE(log.contains("ERR ASSERT"));
}

TEST(RingRelease, DataOffsetZeroReleasesNothing)
{
   zutest::LogCapture log;
   Segment seg(kMedium);
   zu_iomsg_t *marker = zu_enqueue_io(seg.meta(), 0);
   zu_iomsg_t *write = zu_enqueue_io(seg.meta(), 300);
   ASSERT_NE(marker, nullptr);
   ASSERT_NE(write, nullptr);
   // A copy of the whole header, compared with memcmp below, proves that a refused release changed
   // no field.
   const zu_shm_meta_t before = *seg.meta();

   // The marker has data_off 0, so there is nothing to release.
   EXPECT_EQ(zu_queue_release_data(seg.meta(), marker), -1);
   EXPECT_TRUE(log.contains("ERR ASSERT"));
   EXPECT_EQ(memcmp(&before, seg.meta(), sizeof before), 0);

   // Released once; a second release is refused the same way.
   EXPECT_EQ(zu_queue_release_data(seg.meta(), write), 0);
   const zu_shm_meta_t after_one = *seg.meta();
   log.clear();
   // The first release cleared data_off, so the second is refused just like the marker.
   EXPECT_EQ(zu_queue_release_data(seg.meta(), write), -1);
   EXPECT_TRUE(log.contains("ERR ASSERT"));
   EXPECT_EQ(memcmp(&after_one, seg.meta(), sizeof after_one), 0);
}

TEST(RingRelease, DequeueReleasesTheDataFirstAndKeepsTheRecordWhenThatIsRefused)
{
   zutest::LogCapture log;
   Segment seg(kMedium);
   zu_iomsg_t *rec = zu_enqueue_io(seg.meta(), 300);
   ASSERT_NE(rec, nullptr);
   const zu_shm_meta_t before = *seg.meta();
   // A data offset the data ring refuses to release: neither its head nor its
   // start.  The record must stay at the head of the header ring, or the
   // producer could reuse its slot before its data is freed.
   const uint64_t data_off = rec->data_off;
   // 48 bytes past the real offset is neither the data head nor start, so release refuses it.
   rec->data_off = data_off + 48;
   EXPECT_EQ(zu_dequeue_io(seg.meta(), rec), -1);
   EXPECT_EQ(seg.hdrq().head, before.hdrq.head) << "the header went before its data";
   EXPECT_EQ(seg.dataq().head, before.dataq.head);
   EXPECT_TRUE(log.contains("ERR ASSERT"));

   // With the real offset restored, dequeue frees the data and then the record, and both rings end
   // up empty.
   rec->data_off = data_off;
   EXPECT_EQ(zu_dequeue_io(seg.meta(), rec), 0);
   EXPECT_EQ(seg.dataq().head, seg.dataq().tail);
   EXPECT_EQ(seg.hdrq().head, seg.hdrq().tail);
   EXPECT_TRUE(zu_is_queue_empty(seg.meta()));
}

TEST(RingRelease, OffsetNeitherHeadNorStartIsRefused)
{
   zutest::LogCapture log;
   Segment seg(kSmall);
   zu_shm_queue_t &d = seg.dataq();
   d.head = d.start + 1000;
   d.tail = d.start + 5000;
   struct Case {
      uint64_t offset;
      int32_t len;
      int result;
      uint64_t head_after;
   };
   // The cases share d and run in order: the three refusals leave head at s + 1000, the fourth
   // moves it to s + 1100, and the fifth starts from start and moves head to s + 100. Refused are
   // an offset that is neither head nor start, a negative length, and a length equal to the whole
   // ring.
   const Case cases[] = {
      {d.start + 1200, 100, -1, d.start + 1000},
      {d.start + 1000, -5, -1, d.start + 1000},
      {d.start + 1000, static_cast<int32_t>(d.end - d.start), -1, d.start + 1000},
      {d.start + 1000, 100, 0, d.start + 1100},
      {d.start, 100, 0, d.start + 100},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.offset - d.start);
      log.clear();
      EXPECT_EQ(zu_queue_release(&d, c.len, c.offset), c.result);
      EXPECT_EQ(d.head, c.head_after);
      // Every refusal logs ERR ASSERT and a success logs none.
      EXPECT_EQ(log.contains("ERR ASSERT"), c.result != 0);
   }
}

TEST(RingFlush, DropsReadyAndUnreadyRecords)
{
   Segment seg(kMedium);
   // Five records of 1000 to 1004 bytes, with only the even ones marked ready, so flush is seen to
   // drop records whatever their state.
   for (int i = 0; i < 5; i++) {
      zu_iomsg_t *rec = zu_enqueue_io(seg.meta(), 1000 + i);
      ASSERT_NE(rec, nullptr);
      if (i % 2 == 0) {
         zu_iomsg_set_ready(rec);
      }
   }
   EXPECT_FALSE(zu_is_queue_empty(seg.meta()));
   zu_queue_flush(seg.meta());
   EXPECT_TRUE(zu_is_queue_empty(seg.meta()));
   EXPECT_EQ(zu_hdr_queue_get_first(seg.meta()), nullptr);
   EXPECT_EQ(seg.dataq().head, seg.dataq().tail);
   // After flush, both rings count their full length as free.
   EXPECT_EQ(zu_shmem_data_space_left(&seg.dataq()), seg.dataq().end - seg.dataq().start);
   EXPECT_EQ(zu_shmem_hdr_space_left(&seg.hdrq()), seg.hdrq().end - seg.hdrq().start);
   // The rings go on from where the producer stood.
   zu_iomsg_t *next = zu_enqueue_io(seg.meta(), 10);
   ASSERT_NE(next, nullptr);
   EXPECT_EQ(zu_hdr_queue_get_first(seg.meta()), next);
}

TEST(RingAvailability, ThresholdsAreHalfTheDataAnd30PercentOfTheHeaders)
{
   Segment seg(kMedium);
   zu_shm_queue_t &d = seg.dataq();
   zu_shm_queue_t &h = seg.hdrq();
   // 256816 = 262144 - 96 - 5232.
   const uint64_t dtotal = d.end - d.start;  // 256816
   const uint64_t htotal = h.end - h.start;  // 5232
   const uint64_t dneed = dtotal / 2;
   // 5232 × 30 / 100 = 1569.6, truncated to 1569 by integer division.
   const uint64_t hneed = htotal * 30 / 100;  // 1569
   struct Case {
      uint64_t data_free, hdr_free;
      bool avail;
   };
   // Availability needs at least dneed free data bytes and at least hneed free header bytes; one
   // byte short on either side makes it false.
   const Case cases[] = {
      {dneed, hneed, true},
      {dneed - 1, hneed, false},
      {dneed, hneed - 1, false},
      {dtotal, htotal, true},
      {dneed + 1, hneed + 1, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.data_free << "/" << c.hdr_free);
      // head is kept off start so positions are not all zero; tail = head + used, leaving free =
      // total - used, and with everything free, tail equals head.
      d.head = d.start + 10;
      d.tail = d.head + (dtotal - c.data_free);
      h.head = h.start + 10;
      h.tail = h.head + (htotal - c.hdr_free);
      ASSERT_EQ(zu_shmem_data_space_left(&d), c.data_free);
      ASSERT_EQ(zu_shmem_hdr_space_left(&h), c.hdr_free);
      EXPECT_EQ(zu_shmem_is_avail(seg.meta()), c.avail);
   }
}

TEST(RingAvailability, TwoGigabyteRingDoesNotOverflow)
{
   // data total x 50 overflows 32 bits for a 2 GiB segment.
   zu_shm_meta_t meta{};
   // Only the header is read, so a meta with no memory behind it will do.
   zu_shmem_setup_layout(&meta, 2048ull << 20);
   const uint64_t dtotal = meta.dataq.end - meta.dataq.start;
   // dtotal is 2104533920, so free space is exactly dtotal / 2, the lowest value that is still
   // available; one more used byte makes it unavailable.
   meta.dataq.tail = meta.dataq.head + (dtotal - dtotal / 2);
   EXPECT_TRUE(zu_shmem_is_avail(&meta));
   meta.dataq.tail += 1;
   EXPECT_FALSE(zu_shmem_is_avail(&meta));
}

TEST(RingStatistics, FillTimeIsRecordedOncePerStart)
{
   zutest::LogCapture log;
   Segment seg(kSmall);
   zu_shm_meta_t *m = seg.meta();
   // Pretend the measurement started 5 s ago.
   m->stats_start.tv_sec -= 5;
   const int64_t started = m->stats_start.tv_sec;

   // Flag 2 records the time since stats_start as fill_secs; the range allows for a second
   // boundary being crossed during the call.
   zu_shmem_set_flag(m, 2);
   const uint64_t fill = m->fill_secs;
   EXPECT_GE(fill, 5u);
   EXPECT_LE(fill, 6u);
   // Moving the start back shows that a second flag 2 keeps the first value instead of measuring
   // again.
   m->stats_start.tv_sec -= 100;  // a second record would see 105 s
   zu_shmem_set_flag(m, 2);
   EXPECT_EQ(m->fill_secs, fill);

   const std::string took = "INFO SHM took " + std::to_string(fill) + " to fill. hdrq space left 1968 "
                            "dataq space left 97936 timestamp ";
   // Both flag 2 calls log the same stored fill value, and the timestamp equals stats_start +
   // fill_secs, so only the first line has the unshifted start.
   EXPECT_EQ(log.matching(took).size(), 2u);
   EXPECT_EQ(log.matching(took + std::to_string(started + static_cast<int64_t>(fill)) + "\n").size(), 1u);

   zu_shm_stats_t st{};
   zu_shmem_get_stats(m, &st);
   // fill_time is the current stats_start plus fill_secs, so it follows the 100-second shift.
   EXPECT_EQ(st.fill_time, static_cast<uint64_t>(m->stats_start.tv_sec) + fill);
   EXPECT_EQ(st.fill_secs, fill);
   EXPECT_EQ(st.data_space_left, 97936u);
   EXPECT_EQ(st.hdr_space_left, 1968u);
   // A null stats pointer is accepted without a crash.
   zu_shmem_get_stats(m, nullptr);

   // A new start clears the value and lets the next full ring record again.
   zu_shmem_set_flag(m, 1);
   EXPECT_EQ(m->fill_secs, 0u);
   m->stats_start.tv_sec -= 7;
   zu_shmem_set_flag(m, 2);
   EXPECT_GE(m->fill_secs, 7u);
   EXPECT_LE(m->fill_secs, 8u);

   log.clear();
   // 3 is neither 1 nor 2 and is refused with an error line.
   zu_shmem_set_flag(m, 3);
   EXPECT_TRUE(log.contains("ERR SHM illegal flags passed"));
}

// Random reservations and in-order releases: every live record and its data
// stay inside their ring and never overlap another live one, and
// zu_shmem_has_room foresees every reservation's outcome.
TEST(RingModel, LiveReservationsNeverOverlap)
{
   Segment seg(kMedium);
   // A fixed seed keeps the sequence, and any failing step number, repeatable.
   std::mt19937 rng(12345);
   struct Live {
      zu_iomsg_t *rec;
      uint64_t hdr_off;
      uint64_t data_off, datalen;
      uint32_t seqno;
   };
   std::vector<Live> live;
   size_t first = 0;
   uint32_t next_seq = 0;
   uint32_t next_expected = 0;
   auto overlaps = [](uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) {
      return a < b + blen && b < a + alen;
   };
   int placed = 0;
   int refused = 0;
   for (int step = 0; step < 20000; step++) {
      // 55% reservations against 45% releases keep the rings close to full, so refusals and wraps
      // happen often.
      if (rng() % 100 < 55) {
         // One reservation in eight has no data, which covers header-only records mixed with data
         // records.
         int32_t len = (rng() % 8 == 0) ? 0 : static_cast<int32_t>(1 + rng() % 9000);
         const bool room = zu_shmem_has_room(seg.meta(), static_cast<uint32_t>(len));
         zu_iomsg_t *rec = zu_enqueue_io(seg.meta(), len);
         ASSERT_EQ(rec != nullptr, room) << "step " << step;
         if (rec == nullptr) {
            refused++;
            continue;
         }
         placed++;
         Live l{rec, seg.off(rec), rec->data_off, rec->datalen, next_seq++};
         ASSERT_GE(l.hdr_off, seg.hdrq().start);
         ASSERT_LE(l.hdr_off + 48, seg.hdrq().end);
         if (len != 0) {
            ASSERT_GE(l.data_off, seg.dataq().start);
            ASSERT_LE(l.data_off + l.datalen, seg.dataq().end);
         }
         // Records before first have been dequeued, so only entries from first on are live and
         // checked for overlap.
         for (size_t i = first; i < live.size(); i++) {
            ASSERT_FALSE(overlaps(l.hdr_off, 48, live[i].hdr_off, 48)) << "step " << step;
            if (len != 0 && live[i].datalen != 0) {
               ASSERT_FALSE(overlaps(l.data_off, l.datalen, live[i].data_off, live[i].datalen))
                  << "step " << step;
            }
         }
         // The sequence number written into the record lets the release branch check that records
         // come out in the order they went in.
         rec->seqno = l.seqno;
         zu_iomsg_set_ready(rec);
         live.push_back(l);
      } else if (first < live.size()) {
         zu_iomsg_t *head = zu_hdr_queue_get_first(seg.meta());
         ASSERT_EQ(head, live[first].rec);
         ASSERT_EQ(head->seqno, next_expected++);
         // Half the time data is released separately first; otherwise dequeue releases it.
         // data_off 0 is skipped because release refuses it.
         if (rng() % 2 == 0 && head->data_off != 0) {
            ASSERT_EQ(zu_queue_release_data(seg.meta(), head), 0);
         }
         ASSERT_EQ(zu_dequeue_io(seg.meta(), head), 0);
         first++;
      }
   }
   // Both lower bounds make sure the run exercised successes and refusals alike.
   EXPECT_GT(placed, 5000);
   EXPECT_GT(refused, 100);
}

} // namespace
