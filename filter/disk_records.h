// The filter's records of one open disk (an SVD) and of one tapped write.
//
// A disk's private data word (VMIOF_DiskFilterPrivateDataGet) is null (no
// instance: before the first open and after close), ZU_NOOP_MARK (whole-disk
// no-op: open failed, everything passes through) or the disk's
// zu_instance_id_t.  The instance owns its heap, and everything below comes
// from that heap: sidecar_hdr, p_drltbl, both work groups, the SVD context
// (which owns p_drl and sync_buf) and the CG context (which owns the ten pool
// buffers).  An I/O context lives from the tap of its write to the write's
// completion.
//
// Guards: stun_mutex, noop_mutex, sync_timer_mutex, sidecar_hdr_mutex and the
// progress mutexes in the instance; li_state_mutex, conn_mutex, svd_io_mutex
// and the iotrackq mutex in the SVD context; chunk_pool_mutex in the CG
// context; io_mutex per write.  Fields set once before the disk is in use
// (disk_handle, heap, p_svd_ctxt, p_cg_ctxt, the work groups) are read without
// a lock.
//
// Per-disk lock order: li_state_mutex before conn_mutex, zu_shmq_lock and
// sync_timer_mutex; conn_mutex before zu_shm_attach_refcnt_mut,
// sidecar_hdr_mutex, a sidecar mutex and svd_io_mutex; svd_io_mutex before a
// chunk's state mutex, before an I/O context's io_mutex; the DRL mutex before
// a chunk's bitmap mutex, before a sidecar mutex.  sidecar_hdr_mutex comes
// after li_state_mutex, conn_mutex, stun_mutex and a progress mutex, and
// before a sidecar mutex (the header's write takes sidecar 1's), the only one
// taken with it held.  Timers and polls are added and removed with
// conn_mutex released.
#ifndef ZU_FILTER_DISK_RECORDS_H
#define ZU_FILTER_DISK_RECORDS_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "common/infra/platinfra.h"
#include "common/network/li_proto.h"
#include "common/uuid.h"
#include "filter/dbdrl/drl_types.h"
#include "host/vmiof.h"

// Private data of a disk whose open failed: whole-disk no-op.
#define ZU_NOOP_MARK ((uintptr_t)0xdeadbeefu)

// The header block of sidecar 1 (defined with the sidecar header code).
struct zu_sidecar;

// svd_flags.
#define ZU_SVD_FLAG_QUIESCED 0x1ull
#define ZU_SVD_FLAG_REGION_QUIESCE 0x2ull
#define ZU_SVD_FLAG_REGION_QUIESCED 0x4ull
#define ZU_SVD_FLAG_CLOSE_WAITING 0x20ull
#define ZU_SVD_FLAG_DISCONNECT_WAITING 0x40ull
// Set while the LI closes for business (stun, close, detach): a connection
// attempt ends at once, as for a disconnect (daemon_conn.h).
#define ZU_SVD_FLAG_BUSINESS_CLOSING 0x80ull
// Set while a snapshot's or a VM migration's pause is queued and has not run:
// a connection attempt, or an exchange the daemon leaves waiting, ends at
// once as for a close for business (daemon_conn.h).
#define ZU_SVD_FLAG_EVENT_PAUSING 0x100ull

// abort_flag.
#define ZU_ABORT_REQUESTED 1u
#define ZU_ABORT_SYNC_DONE 2u
#define ZU_ABORT_DRL_CLEAR_DONE 4u

// The chunk buffers the CG context lends to the map code.
#define ZU_CHUNK_POOL_SLOTS 10
// The buffer sync reads land in.
#define ZU_SYNC_BUF_SIZE 0x100000u

// Room for the disk's path and its NUL.
#define ZU_VMDK_PATH_MAX 4096

// Progress of a snapshot or a VM migration.
typedef struct zu_event_progress {
   pthread_mutex_t mutex;                   // guards the rest
   VMIOF_TimerHandle timer_handle;          // the 10 ms progress timer, 0 when none
   int64_t pending_at_start;                // held writes when the event began
   VMIOF_EventProgressFn progressFunc;
   VMIOF_EventCompletionFn completionFunc;
   struct zu_instance_id *p_id;
   int32_t last_pct;                        // last percentage reported
   uint32_t serial;                         // one more at each cancel (FAIL, PREPARE, close)
   // Ends removing a timer they took from the record, under the calls' own
   // mutex (filter/disk_snapshot.cpp): a tick that meets one may be of that
   // timer and must not take a newer one for its own.
   uint32_t timer_removals;
} zu_event_progress_t;

// What a disk knows of its consistency group.
typedef struct zu_chunk_pool_slot {
   void *buf;        // 128 KiB, 4096-aligned
   uint32_t in_use;
} zu_chunk_pool_slot_t;

typedef struct zu_cg_context {
   zu_uuid_t cg_uuid;
   zu_uuid_t vm_uuid;
   pthread_mutex_t chunk_pool_mutex;
   zu_chunk_pool_slot_t chunk_pool[ZU_CHUNK_POOL_SLOTS];
} ZU_CG_CONTEXT;

// The replication state of one disk.
typedef struct zu_svd_context {
   // Common part.
   uint64_t capacity;                   // bytes; set at open, updated by grow
   zu_drl_t *p_drl;                     // published by zu_config_and_load_dbdrl; see zu_svd_drl
   ZU_CG_CONTEXT *p_cg_ctxt;            // set when the LI is opened for business
   // ZU_SVD_FLAG_*, changed under svd_io_mutex; read and changed as an atomic
   // word (zu_svd_flags), since the connection code reads it without the mutex.
   alignas(8) uint64_t svd_flags;

   // Platform part: LI state and daemon connection.
   zu_uuid_t disk_uuid;
   pthread_mutex_t li_state_mutex;      // li_state, pause_type, sync_type, switches, sync flags
   uint32_t li_state;                   // zu_li_state_t
   uint32_t pause_type;                 // zu_li_pause_type_t
   uint32_t sync_type;                  // zu_sync_type_t
   zu_li_map_switch_t source_switch;    // last source map switch
   zu_li_map_switch_t target_switch;    // last target map switch
   pthread_mutex_t conn_mutex;          // the connection fields below
   int32_t daemon_sockfd;               // -1 when none
   int32_t daemon_down_secs;
   uint32_t is_daemon_conn_timer_set;
   VMIOF_TimerHandle conn_timer_handle;
   uint32_t is_daemon_poll_set;
   VMIOF_PollHandle poll_handle;
   VMIOF_TimerHandle memcheck_timer;    // the 500 ms ring-space timer, 0 when none
   uint32_t is_shm_referenced;
   // 1 from the firing of conn_timer until its attempt starts on the
   // handshake work group (or a disconnect cancels it).
   uint32_t is_conn_attempt_queued;
   // The poll of a socket found gone by a send made with li_state_mutex
   // held: removed once that mutex is released (zu_remove_stale_daemon_poll).
   VMIOF_PollHandle stale_poll;
   // Calls of the daemon poll's callback running now.  A call that finds the
   // daemon gone removes its own poll and goes on: a removal no longer waits
   // for it, so the disconnect waits for this count.
   uint32_t daemon_poll_calls;

   // I/O part: held writes, quiesce, sync.
   uint64_t svd_region_off;
   uint64_t svd_region_len;
   pthread_mutex_t svd_io_mutex;
   zu_nolock_queue_t svd_waitq;
   zu_nolock_queue_t svd_region_waitq;
   zu_nolock_queue_t svd_insync_q;
   uint64_t inflight_writers;
   uint64_t io_cnt;
   uint64_t synced_bytes;
   uint64_t synced_bytes_to_clean;
   uint64_t last_clean_synced_bytes;
   uint64_t svd_total_sync_bytes;
   uint64_t svd_pending_sync_bytes;
   uint64_t svd_last_pending_sync_bytes;
   uint32_t sync_map_cleaned;
   uint32_t whole_disk_provisioned : 1;
   uint64_t sync_io_off;
   uint64_t sync_io_len;
   uint64_t sync_chunk;
   uint64_t sync_chunk_read;
   uint64_t synced_blocks;
   void *sync_map_buf;                  // 128 KiB chunk buffer of the sync map
   uint32_t sync_map_pool_id;           // pool slot 1..10, 0 from the heap
   uint32_t is_sync_in_progress;
   uint32_t sync_io_in_progress;
   uint64_t sync_first_failure_time;    // seconds, 0 none
   zu_nolock_queue_t taskq;
   zu_nolock_queue_t region_taskq;
   uint16_t skip_shmem;
   // Writes completed in ACTIVE or SYNC whose data did not reach the ring,
   // and their number when the last SMAP_SWITCH was taken: a source switch
   // must not run over such a write.
   uint64_t copy_skips;
   uint64_t smap_switch_copy_skips;
   VMIOF_TimerHandle quiesce_timer;
   uint32_t is_quiesce_timer_set;
   uint16_t quiesce_worker_cnt;
   // Event pauses queued and not yet run: ZU_SVD_FLAG_EVENT_PAUSING is set
   // while this is not 0.
   uint32_t event_pauses;
   void *sync_buf;                      // ZU_SYNC_BUF_SIZE bytes

   // Identity part.
   zu_uuid_t svd_id;                    // the RU uuid
   zu_uuid_t cg_id;
   zu_queue_t iotrackq;                 // every tapped write in flight
} ZU_SVD_CONTEXT;

// One open disk.
typedef struct zu_instance_id {
   VMIOF_DiskHandle disk_handle;
   VMIOF_HeapHandle heap;
   VMIOF_SidecarHandle sidecar_hdl[ZU_N_SIDECARS];  // index = key - 1; 0 when not open
   struct zu_sidecar *sidecar_hdr;                  // 8192 bytes, 4096-aligned
   // Every change of *sidecar_hdr with the write that stores it, and the
   // reads of fields other threads change (sidecar_hdr.h).
   pthread_mutex_t sidecar_hdr_mutex;
   zu_event_progress_t snap_progress;
   uint32_t is_storage_migration;
   zu_event_progress_t migr_progress;
   char curr_vmdk_path[ZU_VMDK_PATH_MAX + 1];
   VMIOF_TimerHandle sync_timer;
   pthread_mutex_t sync_timer_mutex;
   uint32_t is_sync_delay_timer_set;
   int32_t stunLevel;                               // -1 after open
   pthread_mutex_t stun_mutex;
   uint8_t open_flags;                              // VMIOF_OPEN_*
   uint32_t abort_flag;                             // ZU_ABORT_*
   int32_t svd_ndx;                                 // slot in the CG, -1 before the first handshake
   ZU_SVD_CONTEXT *p_svd_ctxt;
   ZU_CG_CONTEXT *p_cg_ctxt;
   ZU_DRL_TABLE *p_drltbl;                          // 16 KiB, 4096-aligned; null until open for business
   VMIOF_WorkGroupHandle drl_wg;                    // one worker: the flush jobs
   VMIOF_WorkGroupHandle handshake_wg;              // one worker: connection attempts, quiesce worker
   uint32_t li_mode;                                // zu_li_mode_t, read and written atomically
   VMIOF_TimerHandle noop_timer_handle;
   pthread_mutex_t noop_mutex;
   // 1 once a tick of the no-op timer switches the disk (under noop_mutex):
   // the handle stays set meanwhile, so that close, which takes it, waits
   // for that tick before it frees the instance, and switches nothing itself.
   uint32_t noop_switching;
   // 1 once the sync map has been set for every region before the disk's
   // first untracked write (noop_mode.cpp); set under noop_mark_mutex and
   // read atomically by the map code, which then never narrows the sync map.
   uint32_t noop_sync_marked;
   pthread_mutex_t noop_mark_mutex;
   int32_t n_scars;
   uint32_t detach_called;
} zu_instance_id_t;

// One tapped write.
typedef struct zu_io_ctx {
   VMIOF_DiskIO *p_io;
   zu_queue_entry_t iotrack_link;   // in iotrackq
   zu_queue_entry_t wait_link;      // in svd_waitq, svd_region_waitq or svd_insync_q
   ZU_SVD_CONTEXT *p_svd;
   uint64_t start_sector;           // byte offset / 512
   uint64_t end_sector;             // last sector, inclusive
   uint64_t io_len;                 // bytes
   zu_drl_req_t drl_req[2];         // the first and second chunk the write touches
   zu_instance_id_t *p_id;
   uint64_t n_ref_cnt;              // dirty-region requests not yet passed on, under io_mutex
   pthread_mutex_t io_mutex;
   uint32_t io_status;
   uint32_t is_completed;
} zu_io_ctx_t;

// Fill the instance's SVD context (p_svd_ctxt) with zero bytes, initialise
// iotrackq, then zu_init_plat_svd_context and zu_init_svd_sub_context.  The
// first non-zero result, else 0.
int zu_init_svd_context(zu_instance_id_t *p_id);
// Zero the platform part (disk_uuid through stale_poll).  0.
int zu_init_plat_svd_context(zu_instance_id_t *p_id);
// Zero the I/O part, create svd_io_mutex, initialise the queues and allocate
// sync_buf from the disk's heap.  0, or 2 without the buffer.
int zu_init_svd_sub_context(zu_instance_id_t *p_id);
// Free sync_buf and destroy svd_io_mutex and the iotrackq mutex: the
// counterpart of zu_init_svd_context for close and a failed open.
void zu_free_svd_sub_context(zu_instance_id_t *p_id);

// Zero the CG context, create chunk_pool_mutex and fill the pool
// (zu_init_cg_sub_context).  0 or 2.
int zu_init_cg_context(ZU_CG_CONTEXT *cg, VMIOF_HeapHandle heap);
// Allocate the ten pool buffers.  On the first failure: 2, with the buffers
// already allocated left in the pool (zu_free_cg_sub_context frees them).
int zu_init_cg_sub_context(ZU_CG_CONTEXT *cg, VMIOF_HeapHandle heap);
// Free the pool buffers and destroy chunk_pool_mutex.
void zu_free_cg_sub_context(ZU_CG_CONTEXT *cg, VMIOF_HeapHandle heap);

// An I/O context from heap: io_mutex created, both links on no queue,
// is_completed 0, n_ref_cnt 0; the caller fills the rest.  Null when the heap
// is full (logged).
zu_io_ctx_t *zu_create_io_context(VMIOF_HeapHandle heap);
// Destroy io_mutex and free the context to heap.
void zu_free_io_context(VMIOF_HeapHandle heap, zu_io_ctx_t *p_io_ctx);

// The disk's in-core DRL once it is loaded, null before: the tap reads it
// without a lock while open for business publishes it.
inline zu_drl_t *zu_svd_drl(ZU_SVD_CONTEXT *svd)
{
   return std::atomic_ref<zu_drl_t *>(svd->p_drl).load(std::memory_order_acquire);
}
inline void zu_svd_drl_publish(ZU_SVD_CONTEXT *svd, zu_drl_t *drl)
{
   std::atomic_ref<zu_drl_t *>(svd->p_drl).store(drl, std::memory_order_release);
}

// svd_flags as an atomic word.
inline std::atomic_ref<uint64_t> zu_svd_flags(ZU_SVD_CONTEXT *svd)
{
   return std::atomic_ref<uint64_t>(svd->svd_flags);
}

// The disk's slot in its CG, for log lines (-1 without an instance).  The
// handshake sets svd_ndx while other threads log it: write it with a relaxed
// atomic store.
inline int zu_svd_ndx(zu_instance_id_t *p_id)
{
   return p_id != nullptr ? std::atomic_ref<int32_t>(p_id->svd_ndx).load(std::memory_order_relaxed)
                          : -1;
}

#endif
