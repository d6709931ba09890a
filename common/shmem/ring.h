// The shared-memory ring of a CG: header ring of zu_iomsg_t records and the
// data ring they point into (layout in shm_format.h).
//
// Who calls what.  Producers (the filter's disks, all in one process) take the
// filter's producer lock around zu_enqueue_io and the stamping of the record's
// fields, drop it, copy the data to zu_shm_addr(meta, rec->data_off) and call
// zu_iomsg_set_ready last.  The consumer (the daemon's worker of the CG, one at
// a time) walks with zu_hdr_queue_get_first / zu_hdr_queue_get_next, stops at
// the first record that zu_iomsg_is_ready says is not ready, releases each
// record's data in walk order with zu_queue_release_data, and records from the
// head with zu_dequeue_io.  The ring code takes no lock.
//
// Ordering between the two processes: a header record is zero-filled before
// the new tail is published (release); READY is set with release after every
// field and all data; the consumer loads tail and then flags with acquire
// before it reads a record or its data.  The consumer publishes head with
// release only after it has finished with what it releases, and the producer
// loads head with acquire before it writes into freed space.
//
// Status values: 0 success, -1 refused.
#ifndef ZU_SHMEM_RING_H
#define ZU_SHMEM_RING_H

#include <atomic>
#include <cstdint>

#include "common/shmem/shm_format.h"

// A reservation leaves at least this many bytes between the new tail and the
// head ahead of it, so that a full ring never looks empty.
constexpr uint64_t ZU_SHM_SLACK = 40;
// A record with data is reserved only while the header ring has more free
// bytes than this: then the header record after the data always fits, and no
// data reservation is left without its record.
constexpr uint64_t ZU_SHM_HDR_RESERVE_MIN = 4040;

// The segment set up last in this process (the filter's one segment; the
// daemon sets it on each attach and uses it for nothing else).  Cleared when
// that segment is detached.
extern std::atomic<zu_shm_meta_t *> shm_meta;
// Whether this process has recorded the fill time of the current statistics
// period (each process keeps its own).
extern std::atomic<int> zu_shm_fill_recorded;

// Write the layout of a segment of size bytes with both rings empty, then
// start the statistics (zu_shmem_set_flag 1).  The header ring takes
// floor(size / 50) rounded down to a multiple of 48 bytes after the 96-byte
// header, the data ring the rest.  Called by the segment's creator and again
// by the daemon when it attaches, before any record is written.
void zu_shmem_setup_layout(zu_shm_meta_t *meta, uint64_t size);

// The address of a segment offset.
inline void *zu_shm_addr(zu_shm_meta_t *meta, uint64_t offset)
{
   return reinterpret_cast<char *>(meta) + static_cast<uintptr_t>(offset);
}

// Producer: reserve datalen bytes of data (none for 0) and one zeroed header
// record with datalen and data_off filled in.  Null when a ring has no room
// or meta is null.
zu_iomsg_t *zu_enqueue_io(zu_shm_meta_t *meta, int32_t datalen);

// True when zu_enqueue_io(meta, datalen) would find room now; false for a
// null meta.  A consumer's look: the producer may take the room meanwhile.
bool zu_shmem_has_room(zu_shm_meta_t *meta, uint32_t datalen);

// True when the header ring has more than ZU_SHM_HDR_RESERVE_MIN free bytes.
bool zu_can_reserve_hdr(zu_shm_queue_t *hdrq);

// Reserve len bytes of ring q of segment meta; the record's offset from the
// segment start goes to *offset.  0, or -1 when there is no room (nothing
// changes then, except that tail may have moved to start when the bytes
// before end were too few for len).  A 48-byte header record is zero-filled
// before tail moves past it.
int zu_queue_reserve(zu_shm_meta_t *meta, zu_shm_queue_t *q, uint32_t len, uint64_t *offset);

// Consumer walk: the record at head, or null when the header ring is empty;
// the record after record, or null when that is the tail.  The walk does not
// look at READY; see zu_iomsg_is_ready.
zu_iomsg_t *zu_hdr_queue_get_first(zu_shm_meta_t *meta);
zu_iomsg_t *zu_hdr_queue_get_next(zu_shm_meta_t *meta, zu_iomsg_t *record);

// The same walk for a consumer that must not trust the segment: the
// producer's process can overwrite any byte of it at any time.  The header
// ring's bounds are those zu_shmem_setup_layout lays out for a segment of
// size bytes, never read from the segment; head and tail are each read once
// and used only when they stand on a record slot of that ring (head may also
// stand at its end).  Otherwise null with *broken set (and an ERR line); a
// null without *broken set means the ring holds nothing more.
zu_iomsg_t *zu_hdr_queue_first_in(zu_shm_meta_t *meta, uint64_t size, bool *broken);
zu_iomsg_t *zu_hdr_queue_next_in(zu_shm_meta_t *meta, uint64_t size, zu_iomsg_t *record,
                                 bool *broken);

// Bytes of the header ring of a segment of size bytes.
uint64_t zu_shmem_hdr_ring_len(uint64_t size);

// Release len bytes at offset, which must be head or (after a wrap) start.
// 0, or -1 (with an ERR ASSERT line, nothing changed) when offset or len
// break the ring's invariant.
int zu_queue_release(zu_shm_queue_t *q, int32_t len, uint64_t offset);

// Release a record's data and set its data_off to 0.  -1 for a null record,
// and for a record whose data_off is 0 (no data, or released already):
// check data_off first for markers without data.
int zu_queue_release_data(zu_shm_meta_t *meta, zu_iomsg_t *record);

// Release a record (the one at head), and its data first when not released.
// -1 for a null record.
int zu_dequeue_io(zu_shm_meta_t *meta, zu_iomsg_t *record);

// Empty both rings, dropping every record ready or not.  Only while no
// producer writes.  The consumer then starts again from get_first.
void zu_queue_flush(zu_shm_meta_t *meta);

// True when the header ring is empty, and for a null meta.
bool zu_is_queue_empty(zu_shm_meta_t *meta);

// True when at least 50 % of the data ring and 30 % of the header ring are free.
bool zu_shmem_is_avail(zu_shm_meta_t *meta);

// Free bytes of a ring (one computation under two names).
uint64_t zu_shmem_hdr_space_left(zu_shm_queue_t *q);
uint64_t zu_shmem_data_space_left(zu_shm_queue_t *q);

// Fill-time statistics: flag 1 starts a measurement, flag 2 records (once per
// measurement in this process) the seconds the ring took to fill.
void zu_shmem_set_flag(zu_shm_meta_t *meta, int32_t flag);
// {fill time, fill seconds, data free, header free}; a null out does nothing.
void zu_shmem_get_stats(zu_shm_meta_t *meta, zu_shm_stats_t *out);

// Record flags across the processes.
inline uint32_t zu_iomsg_flags(zu_iomsg_t *record)
{
   return std::atomic_ref<uint32_t>(record->flags).load(std::memory_order_acquire);
}
inline bool zu_iomsg_is_ready(zu_iomsg_t *record)
{
   return (zu_iomsg_flags(record) & ZU_IOMSG_READY) != 0;
}
// Producer, last: publishes every field and all data of the record.
inline void zu_iomsg_set_ready(zu_iomsg_t *record)
{
   std::atomic_ref<uint32_t>(record->flags).fetch_or(ZU_IOMSG_READY, std::memory_order_release);
}
// Consumer: a marker or statistics record it has handled.
inline void zu_iomsg_set_processed(zu_iomsg_t *record)
{
   std::atomic_ref<uint32_t>(record->flags).fetch_or(ZU_IOMSG_PROCESSED, std::memory_order_relaxed);
}

#endif
