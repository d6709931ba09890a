/*
 * Runs the two rings that a producer process and a consumer process share in one segment.
 * Positions are byte offsets from the segment start, read and written through atomic_ref. The
 * producer moves tail through zu_queue_reserve, which zu_enqueue_io drives: data ring first, then
 * one header slot. The consumer moves head through zu_queue_release, via zu_dequeue_io and
 * zu_queue_release_data. plan_reserve decides where a reservation lands and whether it wraps, and
 * the *_in walk checks every position against bounds derived from the segment size.
 */
#include "common/shmem/ring.h"

#include <cstring>
#include <ctime>

#include "common/debug.h"

// Only stored and read by other code: every function here takes meta as an argument instead.
std::atomic<zu_shm_meta_t *> shm_meta{nullptr};
// zu_shmem_set_flag resets this to 0 on flag 1 and claims it by compare-exchange on flag 2, so
// each process records a fill time at most once per measurement.
std::atomic<int> zu_shm_fill_recorded{0};

namespace {

// Positions are shared with the other process: read and written whole.
uint64_t load_acquire(uint64_t &v)
{
   return std::atomic_ref<uint64_t>(v).load(std::memory_order_acquire);
}
uint64_t load_relaxed(uint64_t &v)
{
   return std::atomic_ref<uint64_t>(v).load(std::memory_order_relaxed);
}
void store_release(uint64_t &v, uint64_t x)
{
   std::atomic_ref<uint64_t>(v).store(x, std::memory_order_release);
}

// Statistics fields are written by both processes at any time; only whole
// values matter, not their order.
int64_t load_i64(int64_t &v)
{
   return std::atomic_ref<int64_t>(v).load(std::memory_order_relaxed);
}
void store_i64(int64_t &v, int64_t x)
{
   std::atomic_ref<int64_t>(v).store(x, std::memory_order_relaxed);
}

// Example for a ring [96, 1096): head 200 and tail 500 leave 1000 − 300 = 700 free, and head 500
// with tail 200 leaves 300. head == tail is empty, all 1000 free. The slack and the bytes a wrap
// skips are not subtracted.
uint64_t space_left(zu_shm_queue_t *q)
{
   uint64_t head = load_acquire(q->head);
   uint64_t tail = load_acquire(q->tail);
   if (tail < head) {
      return head - tail;
   }
   return (q->end - q->start) - (tail - head);
}

uint64_t record_offset(zu_shm_meta_t *meta, zu_iomsg_t *record)
{
   return static_cast<uint64_t>(reinterpret_cast<char *>(record) - reinterpret_cast<char *>(meta));
}

zu_iomsg_t *record_at(zu_shm_meta_t *meta, uint64_t offset)
{
   return static_cast<zu_iomsg_t *>(zu_shm_addr(meta, offset));
}

} // namespace

// Example: size 1,000,000 gives q = 20,000, and 20,000 − 20,000 % 48 = 19,968 bytes, 416 slots. A
// size below 2,400 gives 0 bytes.
uint64_t zu_shmem_hdr_ring_len(uint64_t size)
{
   const uint64_t q = size / 50;
   return q - q % sizeof(zu_iomsg_t);
}

void zu_shmem_setup_layout(zu_shm_meta_t *meta, uint64_t size)
{
   const uint64_t base = sizeof(zu_shm_meta_t);
   const uint64_t hlen = zu_shmem_hdr_ring_len(size);

   meta->hdrq.start = base;
   meta->hdrq.end = base + hlen;
   store_release(meta->hdrq.head, base);
   store_release(meta->hdrq.tail, base);

   meta->dataq.start = base + hlen;
   meta->dataq.end = size;
   store_release(meta->dataq.head, base + hlen);
   store_release(meta->dataq.tail, base + hlen);

   zu_shmem_set_flag(meta, 1);
}

bool zu_can_reserve_hdr(zu_shm_queue_t *hdrq)
{
   return space_left(hdrq) > ZU_SHM_HDR_RESERVE_MIN;
}

namespace {

// Where a reservation of n bytes goes in a ring [start, end) whose producer
// stands at t and consumer at h.  Refused reservations may still give up the
// bytes before end (tail_to_start).
struct reserve_plan {
   bool ok;
   bool tail_to_start;  // tail moves to start first
   uint64_t at;
   uint64_t new_tail;
};

// Example with start 1000, end 2000, slack 40, head 1500 and tail 1900. n = 50 fits before end
// (1990 ≤ 2000), so it goes at 1900 with tail 1950. n = 80 fits only without slack, so it goes at
// 1900 with tail straight to 1000. n = 150 goes to 1000, since 1500 ≥ 1000 + 150 + 40. n = 500
// moves tail to 1000 and is refused.
reserve_plan plan_reserve(uint64_t start, uint64_t end, uint64_t t, uint64_t h, uint64_t n)
{
   if (t < h) {
      // Wrapped: the producer is behind the consumer.
      return {t + n + ZU_SHM_SLACK <= h, false, t, t + n};
   }
   if (t + n + ZU_SHM_SLACK <= end) {
      return {true, false, t, t + n};
   }
   if (t + n <= end && h >= start + ZU_SHM_SLACK) {
      // Fits before end only without the slack: skip the few bytes behind it.
      return {true, false, t, start};
   }
   if (h >= start + ZU_SHM_SLACK) {
      // The bytes before end are given up, whether or not the record then
      // fits at start.
      return {h >= start + n + ZU_SHM_SLACK, true, start, start + n};
   }
   // Head lies within SLACK of start, so after a wrap not even 0 bytes could leave the slack
   // before head. Nothing moves until the consumer advances.
   return {false, false, 0, 0};
}

} // namespace

int zu_queue_reserve(zu_shm_meta_t *meta, zu_shm_queue_t *q, uint32_t len, uint64_t *offset)
{
   // Tail is the producer's own position, so a relaxed load serves. Head needs acquire, so freed
   // space is not written before the consumer has finished with it.
   const reserve_plan p =
      plan_reserve(q->start, q->end, load_relaxed(q->tail), load_acquire(q->head), len);
   // This is stored even when the plan is refused: the retry then plans from start, and the bytes
   // before end are lost for this lap.
   if (p.tail_to_start) {
      store_release(q->tail, q->start);
   }
   if (!p.ok) {
      return -1;
   }
   if (q == &meta->hdrq && len == sizeof(zu_iomsg_t)) {
      // The consumer must never see a stale READY from the slot's last lap.
      memset(zu_shm_addr(meta, p.at), 0, sizeof(zu_iomsg_t));
   }
   // The release store makes the zeroed slot visible before any consumer can see a tail beyond it.
   store_release(q->tail, p.new_tail);
   *offset = p.at;
   return 0;
}

// This plans on the current positions without moving tail, so a plan that could only give up the
// bytes before end counts as no room. Tail is loaded with acquire because this look is the
// consumer's.
bool zu_shmem_has_room(zu_shm_meta_t *meta, uint32_t datalen)
{
   if (meta == nullptr) {
      return false;
   }
   auto fits = [](zu_shm_queue_t *q, uint64_t n) {
      return plan_reserve(q->start, q->end, load_acquire(q->tail), load_acquire(q->head), n).ok;
   };
   if (datalen != 0 && (!zu_can_reserve_hdr(&meta->hdrq) || !fits(&meta->dataq, datalen))) {
      return false;
   }
   return fits(&meta->hdrq, sizeof(zu_iomsg_t));
}

zu_iomsg_t *zu_enqueue_io(zu_shm_meta_t *meta, int32_t datalen)
{
   if (meta == nullptr) {
      ZU_LOG_ERR("shm_meta is null");
      return nullptr;
   }
   if (datalen < 0) {
      ZU_LOG_ERR_ASSERT();
      return nullptr;
   }
   // data_off stays 0 for a record without data: the value that zu_dequeue_io and
   // zu_queue_release_data read as nothing to release.
   uint64_t data_off = 0;
   if (datalen != 0) {
      if (!zu_can_reserve_hdr(&meta->hdrq)) {
         ZU_LOG_ERR("couldn't reserve hdr");
         return nullptr;
      }
      if (zu_queue_reserve(meta, &meta->dataq, static_cast<uint32_t>(datalen), &data_off) != 0) {
         return nullptr;
      }
   }
   uint64_t hdr_off = 0;
   if (zu_queue_reserve(meta, &meta->hdrq, sizeof(zu_iomsg_t), &hdr_off) != 0) {
      ZU_LOG_ERR("couldn't reserve hdr for packet datalen = %d", datalen);
      return nullptr;
   }
   zu_iomsg_t *record = record_at(meta, hdr_off);
   record->datalen = static_cast<uint64_t>(datalen);
   record->data_off = data_off;
   return record;
}

zu_iomsg_t *zu_hdr_queue_get_first(zu_shm_meta_t *meta)
{
   if (meta == nullptr) {
      ZU_LOG_ERR("shm_meta is null");
      return nullptr;
   }
   zu_shm_queue_t *q = &meta->hdrq;
   uint64_t head = load_relaxed(q->head);
   uint64_t tail = load_acquire(q->tail);
   if (head == tail) {
      return nullptr;
   }
   // Head can rest at end, where zu_queue_release leaves it when tail stood there too, and tail
   // may move on afterwards. The record at head then lies at start.
   return record_at(meta, head == q->end ? q->start : head);
}

zu_iomsg_t *zu_hdr_queue_get_next(zu_shm_meta_t *meta, zu_iomsg_t *record)
{
   if (record == nullptr) {
      ZU_LOG_ERR("iomsg is null");
      return nullptr;
   }
   if (meta == nullptr) {
      ZU_LOG_ERR("shm_meta is null");
      return nullptr;
   }
   zu_shm_queue_t *q = &meta->hdrq;
   uint64_t next = record_offset(meta, record) + sizeof(zu_iomsg_t);
   if (next >= q->end) {
      next = q->start;
   }
   if (next == load_acquire(q->tail)) {
      ZU_LOG_DEBUG(46, "already last hdr in queue");
      return nullptr;
   }
   return record_at(meta, next);
}

namespace {

// The header ring's bounds for a segment of size bytes, and whether a
// position read from the segment stands on one of its record slots (or, with
// at_end, at its end).
struct hdr_ring {
   uint64_t start;
   uint64_t end;
   explicit hdr_ring(uint64_t size)
      : start(sizeof(zu_shm_meta_t)), end(sizeof(zu_shm_meta_t) + zu_shmem_hdr_ring_len(size))
   {
   }
   // Example for size 1,000,000: start 96 and end 20,064. 144 is a slot, 150 is not, and 20,064
   // passes only as head.
   bool slot(uint64_t pos, bool at_end) const
   {
      if (pos < start || pos > end || (pos - start) % sizeof(zu_iomsg_t) != 0) {
         return false;
      }
      return pos < end || at_end;
   }
};

zu_iomsg_t *broken_ring(const char *what, uint64_t pos, bool *broken)
{
   ZU_LOG_ERR("the header ring's %s %llu is not a record slot of the ring", what,
              static_cast<unsigned long long>(pos));
   *broken = true;
   return nullptr;
}

} // namespace

zu_iomsg_t *zu_hdr_queue_first_in(zu_shm_meta_t *meta, uint64_t size, bool *broken)
{
   *broken = false;
   if (meta == nullptr) {
      ZU_LOG_ERR("shm_meta is null");
      return nullptr;
   }
   // The bounds come from size, not from hdrq.start and hdrq.end. Head and tail are each loaded
   // once into locals, so the checked values are the ones used.
   const hdr_ring ring(size);
   const uint64_t head = load_relaxed(meta->hdrq.head);
   const uint64_t tail = load_acquire(meta->hdrq.tail);
   if (!ring.slot(head, true)) {
      return broken_ring("head", head, broken);
   }
   if (!ring.slot(tail, false)) {
      return broken_ring("tail", tail, broken);
   }
   if (head == tail || ring.start == ring.end) {
      return nullptr;
   }
   return record_at(meta, head == ring.end ? ring.start : head);
}

zu_iomsg_t *zu_hdr_queue_next_in(zu_shm_meta_t *meta, uint64_t size, zu_iomsg_t *record,
                                 bool *broken)
{
   *broken = false;
   if (record == nullptr || meta == nullptr) {
      ZU_LOG_ERR("iomsg or shm_meta is null");
      return nullptr;
   }
   const hdr_ring ring(size);
   // record is taken as one this walk returned: its offset is not checked, only the freshly read
   // tail.
   uint64_t next = record_offset(meta, record) + sizeof(zu_iomsg_t);
   if (next >= ring.end) {
      next = ring.start;
   }
   const uint64_t tail = load_acquire(meta->hdrq.tail);
   if (!ring.slot(tail, false)) {
      return broken_ring("tail", tail, broken);
   }
   if (next == tail) {
      ZU_LOG_DEBUG(46, "already last hdr in queue");
      return nullptr;
   }
   return record_at(meta, next);
}

int zu_queue_release(zu_shm_queue_t *q, int32_t len, uint64_t offset)
{
   // The start case also covers a record placed at start by a wrap while head still stood before
   // end, on bytes plan_reserve gave up. Releasing it steps head over them.
   uint64_t head = load_relaxed(q->head);
   // Releases come in reservation order: at head, or at start after a wrap.
   // Anything else (or a length past end) would move head over live records.
   if ((offset != head && offset != q->start) || len < 0 ||
       offset + static_cast<uint64_t>(len) > q->end) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   uint64_t new_head = offset + static_cast<uint64_t>(len);
   // Example in a header ring [96, 20,064): releasing 48 bytes at 20,016 gives 20,064. Head goes
   // to 96 unless tail is at 20,064 too. In that case moving head would make an empty ring look
   // non-empty, since head would differ from tail.
   if (new_head == q->end && new_head != load_acquire(q->tail)) {
      new_head = q->start;
   }
   store_release(q->head, new_head);
   return 0;
}

int zu_queue_release_data(zu_shm_meta_t *meta, zu_iomsg_t *record)
{
   if (record == nullptr) {
      ZU_LOG_ERR("nothing to release data, iomsg NULL");
      return -1;
   }
   if (meta == nullptr) {
      ZU_LOG_ERR("shm_meta is null");
      return -1;
   }
   // Offset 0 is the segment header, never data: releasing there would move
   // the data ring's head outside the ring.
   if (record->data_off == 0) {
      ZU_LOG_ERR_ASSERT();
      return -1;
   }
   if (zu_queue_release(&meta->dataq, static_cast<int32_t>(record->datalen), record->data_off) != 0) {
      return -1;
   }
   // Cleared only after a successful release, so a second call is refused instead of moving head
   // again.
   record->data_off = 0;
   return 0;
}

int zu_dequeue_io(zu_shm_meta_t *meta, zu_iomsg_t *record)
{
   if (record == nullptr) {
      ZU_LOG_ERR("iomsg is null, nothing to dequeue");
      return -1;
   }
   if (meta == nullptr) {
      ZU_LOG_ERR("shm_meta is null");
      return -1;
   }
   // Data is released first, in reservation order; a record whose data_off is already 0 goes
   // straight to its header slot.
   if (record->data_off != 0 && zu_queue_release_data(meta, record) != 0) {
      return -1;
   }
   return zu_queue_release(&meta->hdrq, sizeof(zu_iomsg_t), record_offset(meta, record));
}

void zu_queue_flush(zu_shm_meta_t *meta)
{
   if (meta == nullptr) {
      ZU_LOG_ERR("shm_meta is null");
      return;
   }
   // Head takes tail's value as loaded here, so anything reserved after these loads stays in the
   // ring.
   store_release(meta->hdrq.head, load_acquire(meta->hdrq.tail));
   store_release(meta->dataq.head, load_acquire(meta->dataq.tail));
}

bool zu_is_queue_empty(zu_shm_meta_t *meta)
{
   if (meta == nullptr) {
      ZU_LOG_ERR("shm_meta is null");
      return true;
   }
   return load_acquire(meta->hdrq.head) == load_acquire(meta->hdrq.tail);
}

uint64_t zu_shmem_hdr_space_left(zu_shm_queue_t *q)
{
   return space_left(q);
}

uint64_t zu_shmem_data_space_left(zu_shm_queue_t *q)
{
   return space_left(q);
}

bool zu_shmem_is_avail(zu_shm_meta_t *meta)
{
   if (meta == nullptr) {
      ZU_LOG_ERR("shm_meta is null");
      return false;
   }
   // 64-bit products: a 2 GiB ring times 50 does not fit in 32 bits.
   uint64_t data_total = meta->dataq.end - meta->dataq.start;
   uint64_t data_free = space_left(&meta->dataq);
   // Example: a 1,000,000-byte data ring needs 500,000 free, and a 19,968-byte header ring needs
   // 5,990.
   uint64_t data_needed = data_total * 50 / 100;
   uint64_t hdr_total = meta->hdrq.end - meta->hdrq.start;
   uint64_t hdr_free = space_left(&meta->hdrq);
   uint64_t hdr_needed = hdr_total * 30 / 100;
   ZU_LOG_DEBUG(45,
                "SHM data_total %lld, data_available %lld, required %lld"
                "hdr_total %lld, hdr_available %lld, required %lld",
                static_cast<long long>(data_total), static_cast<long long>(data_free),
                static_cast<long long>(data_needed), static_cast<long long>(hdr_total),
                static_cast<long long>(hdr_free), static_cast<long long>(hdr_needed));
   return data_free >= data_needed && hdr_free >= hdr_needed;
}

void zu_shmem_set_flag(zu_shm_meta_t *meta, int32_t flag)
{
   if (meta == nullptr) {
      ZU_LOG_ERR("shm_meta is null");
      return;
   }
   struct timespec now;
   clock_gettime(CLOCK_REALTIME, &now);
   long long hdr_free = static_cast<long long>(space_left(&meta->hdrq));
   long long data_free = static_cast<long long>(space_left(&meta->dataq));
   std::atomic_ref<uint64_t> fill_secs(meta->fill_secs);

   if (flag == 1) {
      store_i64(meta->stats_start.tv_sec, now.tv_sec);
      store_i64(meta->stats_start.tv_nsec, now.tv_nsec);
      fill_secs.store(0, std::memory_order_relaxed);
      zu_shm_fill_recorded.store(0);
      ZU_LOG_INFO("SHM starting stats collection. hdrq space left %lld dataq space left %lld "
                  "timestamp %lld",
                  hdr_free, data_free, static_cast<long long>(now.tv_sec));
   } else if (flag == 2) {
      int64_t started = load_i64(meta->stats_start.tv_sec);
      int expected = 0;
      // Only the first flag 2 after a start in this process stores the elapsed seconds, and later
      // calls log the stored value. A clock stepped back gives 0, not a negative count.
      if (zu_shm_fill_recorded.compare_exchange_strong(expected, 1)) {
         int64_t secs = static_cast<int64_t>(now.tv_sec) - started;
         fill_secs.store(secs > 0 ? static_cast<uint64_t>(secs) : 0, std::memory_order_relaxed);
      }
      uint64_t took = fill_secs.load(std::memory_order_relaxed);
      ZU_LOG_INFO("SHM took %lld to fill. hdrq space left %lld dataq space left %lld "
                  "timestamp %lld",
                  static_cast<long long>(took), hdr_free, data_free,
                  static_cast<long long>(started + static_cast<int64_t>(took)));
   } else {
      ZU_LOG_ERR("SHM illegal flags passed");
   }
}

void zu_shmem_get_stats(zu_shm_meta_t *meta, zu_shm_stats_t *out)
{
   if (out == nullptr) {
      return;
   }
   if (meta == nullptr) {
      ZU_LOG_ERR("shm_meta is null");
      return;
   }
   uint64_t fill = std::atomic_ref<uint64_t>(meta->fill_secs).load(std::memory_order_relaxed);
   // Before any flag 2 the fill seconds are 0, so fill_time equals the start second.
   out->fill_time = static_cast<uint64_t>(load_i64(meta->stats_start.tv_sec)) + fill;
   out->fill_secs = fill;
   out->data_space_left = space_left(&meta->dataq);
   out->hdr_space_left = space_left(&meta->hdrq);
}
