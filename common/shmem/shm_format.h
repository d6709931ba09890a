// The shared-memory segment of a CG: its 96-byte header and the records of
// its two rings.
//
// The filter (the producers, in the virtual machine's process) and the daemon
// (the one consumer) map the same segment at their own addresses, so every
// position is a byte offset from the segment start.  All integers are in host
// byte order.  The layout is byte for byte the same on x86-64 and i386: every
// u64 is 8-aligned explicitly (i386 would align it to 4), because the ring
// positions and record flags are read and written as lock-free atomics by two
// processes (see ring.h for the ordering).
#ifndef ZU_SHMEM_SHM_FORMAT_H
#define ZU_SHMEM_SHM_FORMAT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// A ring descriptor: byte offsets from the segment start.  head == tail means
// empty; tail never equals end.  The producer writes only tail, the consumer
// only head.
struct zu_shm_queue_t {
   alignas(8) uint64_t start;  // first byte of the ring's area
   alignas(8) uint64_t end;    // one past the last byte of the ring's area
   alignas(8) uint64_t head;   // first byte not yet released (consumer)
   alignas(8) uint64_t tail;   // where the next reservation begins (producer)
};

// CLOCK_REALTIME time as two i64, whatever the process's own timespec is.
struct zu_shm_time_t {
   alignas(8) int64_t tv_sec;
   alignas(8) int64_t tv_nsec;
};

// Segment bytes 0 to 95.
struct zu_shm_meta_t {
   alignas(8) uint64_t reserved;  // never written; zero in a new segment
   zu_shm_time_t stats_start;     // last start of the fill-time measurement
   alignas(8) uint64_t fill_secs; // seconds the rings took to fill; 0 until recorded
   zu_shm_queue_t hdrq;           // the header ring of zu_iomsg_t records
   zu_shm_queue_t dataq;          // the data ring the records point into
};

// One header-ring record: a write, a marker or a statistics block.
struct zu_iomsg_t {
   uint32_t svd_index;            // the disk's slot in its CG
   uint32_t flags;                // ZU_IOMSG_* bits
   uint32_t marker;               // marker kind of a marker record, else 0
   uint32_t reserved;             // zero
   alignas(8) uint64_t seqno;     // stamped by the producer
   alignas(8) uint64_t datalen;   // bytes in the data ring, 0 when none
   alignas(8) uint64_t sector;    // first 512-byte sector of a write, else 0
   alignas(8) uint64_t data_off;  // data offset from the segment start; 0 when
                                  // none or already released
};

// Bits of zu_iomsg_t.flags.  A record carries exactly one kind bit; a record
// with neither MARKER nor SYNC_STATS is write data.
constexpr uint32_t ZU_IOMSG_READY = 0x1;        // producer, last: all fields and data written
constexpr uint32_t ZU_IOMSG_MARKER = 0x100;     // marker record, kind in marker
constexpr uint32_t ZU_IOMSG_SYNC_STATS = 0x200; // synchronisation statistics
constexpr uint32_t ZU_IOMSG_IO = 0x400;         // write data
constexpr uint32_t ZU_IOMSG_PROCESSED = 0x800;  // consumer: marker/statistics handled

// What zu_shmem_get_stats hands out (in-process only).
struct zu_shm_stats_t {
   uint64_t fill_time;       // stats_start seconds + fill_secs
   uint64_t fill_secs;
   uint64_t data_space_left; // free bytes of the data ring
   uint64_t hdr_space_left;  // free bytes of the header ring
};

static_assert(std::is_standard_layout_v<zu_shm_queue_t>);
static_assert(sizeof(zu_shm_queue_t) == 32 && alignof(zu_shm_queue_t) == 8);
static_assert(offsetof(zu_shm_queue_t, start) == 0);
static_assert(offsetof(zu_shm_queue_t, end) == 8);
static_assert(offsetof(zu_shm_queue_t, head) == 16);
static_assert(offsetof(zu_shm_queue_t, tail) == 24);

static_assert(std::is_standard_layout_v<zu_shm_time_t>);
static_assert(sizeof(zu_shm_time_t) == 16);
static_assert(offsetof(zu_shm_time_t, tv_sec) == 0);
static_assert(offsetof(zu_shm_time_t, tv_nsec) == 8);

static_assert(std::is_standard_layout_v<zu_shm_meta_t>);
static_assert(sizeof(zu_shm_meta_t) == 96 && alignof(zu_shm_meta_t) == 8);
static_assert(offsetof(zu_shm_meta_t, reserved) == 0);
static_assert(offsetof(zu_shm_meta_t, stats_start) == 8);
static_assert(offsetof(zu_shm_meta_t, fill_secs) == 24);
static_assert(offsetof(zu_shm_meta_t, hdrq) == 32);
static_assert(offsetof(zu_shm_meta_t, dataq) == 64);

static_assert(std::is_standard_layout_v<zu_iomsg_t>);
static_assert(sizeof(zu_iomsg_t) == 48 && alignof(zu_iomsg_t) == 8);
static_assert(offsetof(zu_iomsg_t, svd_index) == 0);
static_assert(offsetof(zu_iomsg_t, flags) == 4);
static_assert(offsetof(zu_iomsg_t, marker) == 8);
static_assert(offsetof(zu_iomsg_t, reserved) == 12);
static_assert(offsetof(zu_iomsg_t, seqno) == 16);
static_assert(offsetof(zu_iomsg_t, datalen) == 24);
static_assert(offsetof(zu_iomsg_t, sector) == 32);
static_assert(offsetof(zu_iomsg_t, data_off) == 40);

// Two processes share these fields; a lock-based atomic would lock only
// within one process.
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::required_alignment <= 8);
static_assert(std::atomic_ref<uint32_t>::required_alignment <= alignof(uint32_t));

#endif
