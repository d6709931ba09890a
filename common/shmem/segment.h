// System V segments that hold a CG's ring: keys, creation and attachment,
// detachment and deletion.
//
// The daemon draws a key per live CG; the filter creates the segment with it
// (sized from the VM's memory, halving when memory is short) and the daemon
// attaches it.  Only the daemon deletes segments, under zu_shm_file_mut.
// Segments are created and attached with mode 0600: only processes of the
// owning user can map the guest's writes.
#ifndef ZU_SHMEM_SEGMENT_H
#define ZU_SHMEM_SEGMENT_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/shmem/shm_format.h"

// Largest segment; every ring length then fits in an i32.
constexpr uint64_t zu_max_shm_sz = 2048ull << 20;
// Smallest segment the creator starts from (256 MiB); no halving starts below
// it.  A variable so that tests can use small segments.
extern uint64_t zu_min_shm_sz;

// The id of the last segment created or attached in this process (-1 after a
// failed attach).
extern std::atomic<int> zu_shmid;

// Daemon: guards the keys file and every segment deletion.  Functions with a
// `locked` argument take it themselves unless locked is non-zero (the caller
// holds it).  Lock order: a CG's cg_mutex before this one.
extern std::mutex zu_shm_file_mut;

// zu_shm_file_mut as such a function takes it: locked now unless `locked`,
// and unlocked at the end of the guard's scope only if taken here.
inline std::unique_lock<std::mutex> zu_shm_file_lock(int locked)
{
   std::unique_lock<std::mutex> lock(zu_shm_file_mut, std::defer_lock);
   if (!locked) {
      lock.lock();
   }
   return lock;
}

// The System V calls that creation goes through, so that tests can make them
// fail (for the halving fallback).  ::shmget and ::shmat by default.
using zu_shmget_fn = int (*)(key_t key, size_t size, int flags);
using zu_shmat_fn = void *(*)(int shmid, const void *addr, int flags);
extern zu_shmget_fn zu_shmget_call;
extern zu_shmat_fn zu_shmat_call;

// ftok of the fixed host path (rooted here: pass "/tmp/", not a rooted path)
// with n, a process-wide counter that starts at 0 and advances modulo 256
// after each success, so the 257th key equals the first.  -1 when ftok fails
// (the counter does not advance).
key_t zu_get_shared_mem_key(const char *path);

// The creator's size for a VM of ram_mb MiB: ram_mb / 10 MiB, at most
// zu_max_shm_sz and at least zu_min_shm_sz.
uint64_t zu_shm_size_for_ram(uint64_t ram_mb);

// Get and attach the segment of key, write its layout with empty rings and
// start its statistics; shm_meta then points at it.
//   create 1: a new segment (exclusive) of zu_shm_size_for_ram(ram_mb),
//             halved while memory is short and the size is above
//             zu_min_shm_sz; *size receives the final size.
//   create 0: the existing segment of *size bytes (the daemon's attach).
// *addr receives the address and *shmid (when not null) the id.  0, or the
// negated errno of the failing call (-EEXIST when the creator finds the key
// taken).  locked: the caller holds zu_shm_file_mut (for the deletion of a
// segment that could not be attached).
int zu_setup_shared_mem(int create, key_t key, zu_shm_meta_t **addr, int *shmid, uint64_t *size,
                        uint64_t ram_mb, int locked);

// shmdt(*addr); *addr := null in every case, and shm_meta too when it was
// this segment.  The shmdt result.
int zu_detach_shared_mem(zu_shm_meta_t **addr);

// Delete a segment no process has attached.  0 deleted; 22 still attached;
// the errno of a failed status query; -1 when the removal fails.
int zu_mark_shared_mem_for_del(int shmid, int locked);

// As above for the segment of key, whatever its size; 2 when there is none.
int zu_mark_shared_mem_for_del_by_key(key_t key, int locked);

#endif
