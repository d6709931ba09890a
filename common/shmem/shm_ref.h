// The filter's one segment per process: created at the first healthy
// connection, one reference per connected healthy disk, detached at the last.
//
// Producers reach the segment only through a pin:
//
//    zu_shm_meta_t *meta = zu_shm_pin();
//    if (meta != nullptr) {
//       ... zu_enqueue_io(meta, len) under the producer lock, stamp, unlock,
//       ... copy the data, zu_iomsg_set_ready
//       zu_shm_unpin();
//    }
//
// The last unreference clears zu_shm first, so that no new pin gets the
// segment, and unmaps it only when no pin is left; a producer in the middle of
// a copy therefore never writes into unmapped memory.  A pinning thread must
// not take conn_mutex or zu_shm_attach_refcnt_mut (the unreference waits for
// pins while holding them), nor call zu_unref_shared_mem before it unpins.
#ifndef ZU_SHMEM_SHM_REF_H
#define ZU_SHMEM_SHM_REF_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/shmem/shm_format.h"

// References a process may hold on its segment.
constexpr int ZU_SHM_MAX_REFS = 256;

// Serialises references, unreferences and the creation of the segment; it
// guards zu_shm_key and zu_shm_attach_refcnt.  Lock order: a disk's conn_mutex
// before this one, this one before zu_shm_file_mut.
extern std::mutex zu_shm_attach_refcnt_mut;
// The process's attached segment, null when none.
extern std::atomic<zu_shm_meta_t *> zu_shm;
// Its key, 0 when none.
extern key_t zu_shm_key;
// Disks referencing it, 0 to ZU_SHM_MAX_REFS.
extern int zu_shm_attach_refcnt;

// Create the segment of key (sized for ram_mb MiB of VM memory; *size
// receives its size) when the process holds none, then add a reference.
// *size is written only when this call creates the segment.  0, or -1 when
// creation fails, when the process holds a segment of another key, or when
// ZU_SHM_MAX_REFS references are held already.
int zu_ref_shared_mem(key_t key, uint64_t *size, uint64_t ram_mb);

// Drop one reference; the last one detaches the segment (never deletes it)
// once no producer holds a pin.
void zu_unref_shared_mem(void);

// The process's segment with a pin that keeps it mapped, or null (nothing to
// unpin then).
zu_shm_meta_t *zu_shm_pin(void);
void zu_shm_unpin(void);

#endif
