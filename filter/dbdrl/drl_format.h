// The dirty-region log as it lies in a disk's sidecars.
//
// Every one of a disk's five sidecars has the same layout (byte offsets, host
// byte order):
//
//   [0, 8192)                      sidecar header block
//   [8192, 24576)                  dirty-region table (ZU_DRL_TABLE)
//   [24576, 24576 + ZU_DRL_SIZE)   this sidecar's map
//
// A map has one bit per 64 KiB of disk: bit b stands for disk bytes
// [b * 65536, (b + 1) * 65536), held in 64-bit little-endian words, least
// significant bit first.  Maps are read and written in chunks of 128 KiB
// (2^20 bits, 64 GiB of disk): chunk k lies at 24576 + k * 0x20000.
//
// Which sidecar holds which map (sidecar key = index + 1): 0 source map A,
// 1 sync map, 2 source map B, 3 target map A, 4 target map B.  Which map of a
// pair is active, and the map states, are kept in memory only.
//
// The table and the entry are the same bytes on x86-64 and i386.
#ifndef ZU_FILTER_DBDRL_DRL_FORMAT_H
#define ZU_FILTER_DBDRL_DRL_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/uuid.h"

#define ZU_N_SIDECARS 5

#define ZU_SIDECAR_HDR_SIZE 8192ull
#define ZU_DRL_TABLE_OFF 8192ull
#define ZU_DRL_TABLE_SIZE 16384ull
// Where the map begins in every sidecar, and what every table's
// n_new_entry_off and every entry's map_off hold.
#define ZU_DRL_MAP_OFF 24576ull

// Disk bytes per map bit.
#define ZU_DRL_BLOCK_SHIFT 16
#define ZU_DRL_BLOCK_SIZE (1ull << ZU_DRL_BLOCK_SHIFT)
// Map bytes per chunk, and the disk bytes one chunk covers.
#define ZU_DRL_CHUNK_SIZE 0x20000ull
#define ZU_DRL_CHUNK_DISK_SHIFT 36
// Map I/O of the flush is done in pages of this many bytes.
#define ZU_DRL_PAGE_SIZE 4096ull
#define ZU_DRL_PAGE_BITS (ZU_DRL_PAGE_SIZE * 8)
// Every buffer handed to the sidecar calls is aligned to this.
#define ZU_DRL_BUF_ALIGN 4096u

#define ZU_DRL_MAGIC 0x4C5244ull  // "DRL" and five zero bytes
#define ZU_DRL_VERSION 1ull

// Map states, per sidecar, in memory only.
#define SCAR_CLEAN 0u    // all bits known zero
#define SCAR_DIRTY 1u    // in use, may hold set bits
#define SCAR_UNKNOWN 2u  // content not known

// Sidecar indexes of the maps.
#define ZU_SRC_MAP_A 0u
#define ZU_SYNC_MAP 1u
#define ZU_SRC_MAP_B 2u
#define ZU_TGT_MAP_A 3u
#define ZU_TGT_MAP_B 4u

// One disk's entry in the table.
typedef struct zu_drl_table_entry {
   zu_uuid_t cg_id;        // the CG's uuid
   zu_uuid_t svd_id;       // the disk's RU uuid
   uint64_t map_off;       // sidecar offset of the disk's map (ZU_DRL_MAP_OFF)
   uint64_t map_off_copy;  // the same again; written, never read
   uint64_t map_size;      // ZU_DRL_SIZE of the capacity when the entry was written
} zu_drl_table_entry_t;

// Entries that fit in the table area after its counters.
#define ZU_DRL_TABLE_MAX_ENTRIES 288u

// The 16384-byte table area at sidecar offset 8192; every sidecar of a disk
// holds the same copy.  Only entry 0 is ever written.
typedef struct zu_drl_table {
   uint64_t drl_magic;        // ZU_DRL_MAGIC (not checked when read)
   uint64_t drl_version;      // ZU_DRL_VERSION
   uint64_t n_cg_entries;     // 1
   uint8_t reserved1[192];
   uint64_t n_table_entries;  // 0 after initialisation, 1 once the entry is written
   uint64_t n_new_entry_off;  // ZU_DRL_MAP_OFF
   zu_drl_table_entry_t entries[ZU_DRL_TABLE_MAX_ENTRIES];
   uint8_t reserved2[24];
} ZU_DRL_TABLE;

static_assert(std::is_standard_layout_v<zu_drl_table_entry_t>);
static_assert(sizeof(zu_drl_table_entry_t) == 56);
static_assert(offsetof(zu_drl_table_entry_t, cg_id) == 0);
static_assert(offsetof(zu_drl_table_entry_t, svd_id) == 16);
static_assert(offsetof(zu_drl_table_entry_t, map_off) == 32);
static_assert(offsetof(zu_drl_table_entry_t, map_off_copy) == 40);
static_assert(offsetof(zu_drl_table_entry_t, map_size) == 48);

static_assert(std::is_standard_layout_v<ZU_DRL_TABLE>);
static_assert(sizeof(ZU_DRL_TABLE) == ZU_DRL_TABLE_SIZE);
static_assert(offsetof(ZU_DRL_TABLE, drl_magic) == 0);
static_assert(offsetof(ZU_DRL_TABLE, drl_version) == 8);
static_assert(offsetof(ZU_DRL_TABLE, n_cg_entries) == 16);
static_assert(offsetof(ZU_DRL_TABLE, n_table_entries) == 216);
static_assert(offsetof(ZU_DRL_TABLE, n_new_entry_off) == 224);
static_assert(offsetof(ZU_DRL_TABLE, entries) == 232);

// Map bytes of a disk of `capacity` bytes: one byte per 512 KiB of disk,
// counting a last partial 512 KiB, rounded up to a whole MiB.  Rounding the
// byte count up (not down) gives the last chunk of a disk that ends just past
// a multiple of 512 GiB its room inside the sidecar.
constexpr uint64_t ZU_DRL_SIZE(uint64_t capacity)
{
   const uint64_t bytes = (capacity >> 19) + ((capacity & ((1ull << 19) - 1)) != 0 ? 1 : 0);
   return (bytes + 0xFFFFFull) & ~0xFFFFFull;
}

// Size of every sidecar of such a disk.
constexpr uint64_t MY_SIDECAR_SIZE(uint64_t capacity)
{
   return ZU_DRL_SIZE(capacity) + ZU_DRL_MAP_OFF;
}

// Chunks of 64 GiB that cover the capacity.
constexpr uint64_t SVD_NUM_CHUNKS(uint64_t capacity)
{
   const uint64_t mask = (1ull << ZU_DRL_CHUNK_DISK_SHIFT) - 1;
   return (capacity >> ZU_DRL_CHUNK_DISK_SHIFT) + ((capacity & mask) != 0 ? 1 : 0);
}

// Regions (map bits) of a disk of `capacity` bytes, a last partial one
// included; bits from here on carry no meaning.
constexpr uint64_t ZU_DRL_REGIONS(uint64_t capacity)
{
   return (capacity >> ZU_DRL_BLOCK_SHIFT) + ((capacity & (ZU_DRL_BLOCK_SIZE - 1)) != 0 ? 1 : 0);
}

static_assert(MY_SIDECAR_SIZE(100ull << 30) == 1073152);
static_assert(SVD_NUM_CHUNKS(64ull << 30) == 1 && SVD_NUM_CHUNKS((64ull << 30) + 1) == 2);
static_assert(ZU_DRL_SIZE((512ull << 30) + 1) >= SVD_NUM_CHUNKS((512ull << 30) + 1) * ZU_DRL_CHUNK_SIZE);

#endif
