// The in-core dirty-region log of a disk: it mirrors the source active map
// chunk by chunk and collects the writes that wait for their bits to reach the
// sidecar.
//
// Locks: a chunk's state_mutex before an I/O context's io_mutex;
// drl_mutex before a chunk's bitmap_mutex before a drl_disk_mutex.  The flush
// job never holds state_mutex together with bitmap_mutex or drl_mutex.  The
// update holds the state mutexes of every chunk a write touches at once, taken
// in ascending chunk order; nothing else holds two of them.
#ifndef ZU_FILTER_DBDRL_DRL_TYPES_H
#define ZU_FILTER_DBDRL_DRL_TYPES_H

#include <pthread.h>

#include <cstdint>

#include "filter/dbdrl/drl_format.h"
#include "host/vmiof.h"

struct zu_io_ctx;
struct zu_svd_context;
struct zu_instance_id;

// Chunk records a DRL is created with at the least, so that a disk growing
// while open (up to 64 TiB) gets its new chunks without the records moving
// under the threads that use them.
#define ZU_DRL_CHUNK_ROOM 1024u

// Chunk flags: exactly one is set; at most one flush job per chunk exists.
#define ZU_DRL_CHUNK_IDLE 1ull      // no flush queued or running; the request list is empty
#define ZU_DRL_CHUNK_QUEUED 2ull    // a flush job is queued
#define ZU_DRL_CHUNK_FLUSHING 4ull  // a flush job is running

// One write's share of one chunk, waiting for the chunk's next flush.
typedef struct zu_drl_req {
   struct zu_drl_req *next;
   struct zu_io_ctx *p_io_ctx;
   uint64_t start_bit;  // first bit of the write within the chunk
   uint64_t end_bit;    // last bit; the flush extends it
   uint32_t is_heap;    // 1: from the disk's heap, freed once passed on
} zu_drl_req_t;

typedef struct zu_drl_chunk {
   pthread_mutex_t state_mutex;   // n_flags and the request list
   pthread_mutex_t bitmap_mutex;  // bitmap against the flush, the load and the merges
   uint64_t n_index;
   zu_drl_req_t *req_head;        // in arrival order
   zu_drl_req_t *req_tail;
   uint64_t n_flags;              // ZU_DRL_CHUNK_*
   uint8_t *bitmap;               // n_chunk_size bytes of the source active map
} zu_drl_chunk_t;

typedef struct zu_drl {
   VMIOF_SidecarHandle drl_disk[ZU_N_SIDECARS];  // by map index
   uint32_t scar_state[ZU_N_SIDECARS];            // SCAR_*
   uint32_t src_active_map_idx;                   // 0 or 2
   uint32_t tgt_active_map_idx;                   // 3 or 4
   struct zu_svd_context *p_svd;
   alignas(8) uint64_t n_chunks;                  // read with zu_drl_n_chunks: a grow raises it
   uint64_t n_chunk_size;                         // map bytes per chunk
   zu_drl_chunk_t *p_chunks;                      // n_chunks_room records, never moved
   uint64_t n_chunks_room;                        // records allocated; those past n_chunks unused
   uint64_t n_map_off;                            // sidecar offset of the maps
   uint32_t drl_cleared;
   uint32_t drl_clear_in_progress;
   pthread_mutex_t drl_mutex;                     // source active map writes against the merge
   pthread_mutex_t drl_disk_mutex[ZU_N_SIDECARS]; // one per sidecar, for the sidecar wrappers
} zu_drl_t;

// The argument of one flush job; the job frees it.
typedef struct zu_drl_chunk_ctxt {
   zu_drl_t *p_drl;
   zu_drl_chunk_t *p_chunk;
   struct zu_instance_id *p_id;
   uint32_t is_heap;
} zu_drl_chunk_ctxt_t;

#endif
