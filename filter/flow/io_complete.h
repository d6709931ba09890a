// Completion of a tapped write: its data go into the CG's ring, from which
// the daemon ships them to the gateway.  The copy comes after the disk has
// accepted the write; the write's dirty bits were on the sidecar before it
// was continued (io_tap.h).  The same producer carries the data of sync reads.
//
// A record is reserved and stamped under zu_shmq_lock (li_markers.h) only;
// the scatter-gather elements are copied straight from the guest's buffers
// into the data ring outside the lock, and the ready bit is set last.
// IO_NTF follows every 50th record of the process, and never blocks a
// completion thread: it is dropped when conn_mutex is busy or the socket
// would block (the daemon's 2 s ring check covers it).  No allocation on this
// path.
#ifndef ZU_FILTER_FLOW_IO_COMPLETE_H
#define ZU_FILTER_FLOW_IO_COMPLETE_H

#include <atomic>
#include <cstdint>

#include "common/shmem/shm_format.h"
#include "filter/disk_records.h"
#include "host/vmiof.h"

// Copies of one write into the ring, 1 ms apart, before the LI pauses.
#define ZU_RING_COPY_TRIES 6
// IO_NTF after the record whose seqno + 1 is a multiple of this.
#define ZU_IO_NTF_EVERY 50

// Completed tapped writes of the process (debug id 124).
extern std::atomic<uint64_t> zu_io_completed_cnt;

// The completion callback of every tapped write (data: its I/O context).  0.
extern "C" VMIOF_Status zu_disk_done_io_cb(VMIOF_DiskHandle disk, VMIOF_DiskIO *io, void *data,
                                           VMIOF_Status status);

// The completion work (io_status set): the ring copy in ACTIVE and SYNC
// unless a pause is queued, the in-sync bookkeeping, io_cnt - 1, and the
// context freed.
void zu_io_complete(zu_io_ctx_t *p_io_ctx);

// Copy a write or a sync read into the ring (up to ZU_RING_COPY_TRIES tries)
// and send IO_NTF when due.  0; 12 the ring stayed full (the statistics go to
// the daemon once per episode), or gave a data area it cannot hold (at once,
// without another try); 32 the daemon socket is gone (the record is in the
// ring).
int zu_send_io_to_daemon(zu_instance_id_t *p_id, VMIOF_DiskIO *io);
// One try: 0 (and *notify set when this record asks for IO_NTF); -1 (no
// room, no segment, a zero length or an offset not on a sector; nothing
// reserved); ZU_RING_COPY_BROKEN (the record's data area was the segment's
// start: the record stays reserved and is never made ready).
#define ZU_RING_COPY_BROKEN (-2)
int zu_copy_io_to_shm(zu_instance_id_t *p_id, VMIOF_DiskIO *io, int *notify);
// The scatter-gather elements, back to back, into the record's data area.
// False, with an ERR ASSERT line and nothing copied, for a data offset of 0.
bool zu_copy_io_data(zu_shm_meta_t *meta, const VMIOF_DiskIO *io, zu_iomsg_t *record);
// The ring statistics as two profile records, once per ring-full episode.
void zu_send_shmem_stats(zu_instance_id_t *p_id);

#endif
