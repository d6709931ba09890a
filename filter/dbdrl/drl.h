// The in-core dirty-region log of a disk (zu_drl_t, drl_types.h): creation,
// loading, the update a tapped write runs, the flush job that writes the bits
// to the source active map before the writes continue, the chunk-buffer pool
// and the zeroing of maps.
//
// What the write road is promised: a tapped write continues to the disk only
// after every bit of its regions is set in the source active map on the
// sidecar, or after that bitmap write has failed and the disk has been sent
// towards no-op mode.
#ifndef ZU_FILTER_DBDRL_DRL_H
#define ZU_FILTER_DBDRL_DRL_H

#include <atomic>
#include <cstdint>

#include "filter/dbdrl/drl_format.h"
#include "filter/dbdrl/drl_types.h"
#include "filter/disk_records.h"
#include "host/vmiof.h"

// ----------------------------------------------------------- life of the DRL

// Build the DRL at open for business: write the disk's entry into the table
// copy, then (unless the context already has a DRL: it lives from the first
// open for business to close) create it, give it the five sidecar handles and
// read the source active map from sidecar index 0.  The context's p_drl is
// published only once all that has succeeded; on a failure the DRL is
// destroyed again and p_drl stays null (the caller sends the disk to no-op
// mode).  0 or the failing step's status.
int zu_config_and_load_dbdrl(VMIOF_HeapHandle heap, ZU_SVD_CONTEXT *svd, ZU_DRL_TABLE *table,
                             VMIOF_SidecarHandle sidecars[ZU_N_SIDECARS]);

// A DRL with zeroed bitmaps covering capacity, chunk_size map bytes per chunk
// (a multiple of 8; 0x20000 in the system), every chunk IDLE, source active
// map 0, target active map 3.  The caller fills drl_disk, p_svd and
// n_map_off.  0, 1 (bad argument) or 2 (no memory; nothing is left
// allocated, *out is null).
int zu_dbdrl_create(VMIOF_HeapHandle heap, zu_drl_t **out, uint64_t capacity, uint64_t chunk_size);

// Free the DRL, after the disk's DRL work group has been drained.
void zu_dbdrl_destroy(VMIOF_HeapHandle heap, zu_drl_t *drl);

// The chunks in use.  A grow publishes a larger count only once the new
// chunks are ready, so a reader may use every chunk below what it read.
inline uint64_t zu_drl_n_chunks(zu_drl_t *drl)
{
   return std::atomic_ref<uint64_t>(drl->n_chunks).load(std::memory_order_acquire);
}

// Grow the DRL to cover capacity: the chunks it lacks get zeroed bitmaps (as
// the grown maps on the sidecars are) in the spare records.  Chunks in use
// are not touched, so writes and flushes go on meanwhile; one grow at a time.
// 0 (also when it already covers capacity), 1 (more chunks than the records
// allocated) or 2 (no memory: nothing changes).
int zu_dbdrl_grow(VMIOF_HeapHandle heap, zu_drl_t *drl, uint64_t capacity);

// Read every chunk of the map that the table's entry for (cg_id, svd_id)
// locates from sidecar into the chunk bitmaps, and take the entry's map
// offset.  0, 1 (missing argument), 3 (no such entry) or the read's status.
int zu_dbdrl_read_drl_from_disk(zu_drl_t *drl, VMIOF_SidecarHandle sidecar, ZU_DRL_TABLE *table,
                                const zu_uuid_t *cg_id, const zu_uuid_t *svd_id);

// ------------------------------------------------------------- the write road

// The tap's entry: zu_dbdrl_update of the disk's DRL for the write of the
// context (its byte offset, start_sector * 512, and io_len).
int zu_update_persistent_drl(zu_io_ctx_t *p_io_ctx);

// Mark the write [offset, offset + length) in the DRL.  The context needs
// p_id and, for the logs, start_sector and io_len.  Results:
//   0  every region was already on the sidecar (or the flush jobs have already
//      passed the write's requests on): the caller continues the write;
//   4  held: the last flush job to pass one of its requests on continues it;
//   1  refused (no DRL, no length, no context, or past the DRL's last chunk);
//   2  no memory, or the work group's status when a flush job could not be
//      queued.
// With 1, 2 or a queue status nothing of the write stays queued and nothing
// will continue it: the caller fails the write, once.
int zu_dbdrl_update(zu_drl_t *drl, uint64_t offset, uint64_t length, zu_io_ctx_t *p_io_ctx);

// Append a request of the write to the chunk's list (caller holds the chunk's
// state_mutex): n_ref_cnt + 1 under the context's io_mutex.
void zu_enqueue_drl_req(zu_drl_chunk_t *chunk, zu_drl_req_t *req, zu_io_ctx_t *p_io_ctx,
                        uint64_t start_bit, uint64_t end_bit);

// Pass a list of requests on, in order: each write's n_ref_cnt - 1, and the
// write whose count reaches 0 is continued.  A non-zero status is logged as an
// aborted update (the write still continues: its disk is on its way to no-op
// mode).  Heap requests are freed.
void zu_dbdrl_pass_io_to_next_layer(zu_instance_id_t *p_id, zu_drl_chunk_t *chunk,
                                    zu_drl_req_t *list, int status);

// The flush job on the disk's DRL work group (argument: a
// zu_drl_chunk_ctxt_t from the heap, freed by the job).
void zu_flush_drl_chunk_job(void *arg);

// ---------------------------------------------------------------- map helpers

// Set the bits of a byte range in the in-core chunks only.  0, or 1 (no DRL,
// or the range ends past the last chunk: nothing is set).
int zu_set_dbdrl_incore_bits(zu_drl_t *drl, uint64_t offset, uint64_t length);

// Write every in-core chunk whole to the source active map, stopping at the
// first failure, then clear drl_cleared.  The write's status.
int zu_flush_drl_chunks(zu_instance_id_t *p_id);

// Borrow a 128 KiB buffer (4096-aligned): a free slot of the CG context's
// pool (*slot 1 to 10) or, with all ten lent, one from the disk's heap
// (*slot 0).  0, or 2 (no memory, or the marker file
// "/etc/chunk_alloc_failure").
int zu_dbdrl_get_chunk_buf(zu_instance_id_t *p_id, void **buf, uint32_t *slot);
// Give it back with the slot it came with; *buf is cleared.
void zu_dbdrl_put_chunk_buf(zu_instance_id_t *p_id, void **buf, uint32_t slot);

// Zero every chunk of all five maps (sidecar creation).  The DRL gives the
// handles, n_chunks, n_chunk_size and n_map_off.  0, 2 (no memory) or the
// first failed write's status.
int zu_dbdrl_init_map(VMIOF_HeapHandle heap, zu_drl_t *drl);

// Zero the chunks a disk growth from old_capacity to new_capacity adds, in the
// maps of every sidecar handle given (a null handle, a sidecar the disk does
// not have, is skipped; the sidecars must already have their new size).  With
// a DRL its sidecar mutexes are taken.  The in-core DRL keeps its chunk count
// (zu_dbdrl_grow grows it).  0, 2 or the first failed write's status.
int zu_dbdrl_extend_drlmap(VMIOF_HeapHandle heap, uint64_t new_capacity, uint64_t old_capacity,
                           VMIOF_SidecarHandle sidecars[ZU_N_SIDECARS], zu_drl_t *drl);

#endif
