// The daemon started in the fuzz target's own process, as the daemon tests
// start it, and a CG of it that a target drives by hand.
#ifndef ZU_FUZZ_DAEMON_HOST_H
#define ZU_FUZZ_DAEMON_HOST_H

#include <cstdint>
#include <string>

#include "common/config/cg.h"
#include "common/shmem/shm_format.h"

namespace zufuzz {

// Starts the daemon once, under the target's root, with every peer budget
// cut to 2 s and the management requests' waits for a CG to settle cut to a
// few milliseconds, so that a peer that goes silent costs little (the
// targets' peers close their ends when their input is sent).  The daemon is
// stopped when the process exits.
void start_daemon();

// A live CG of `units` units (all slots taken) of the started daemon, kept
// out of its list and with its worker held (ZU_WG_STOPPED: the target calls
// the gateway operations itself).  Every unit's LI counts as connected and
// done with its handshake, the gateway is 127.0.0.1:gw_port, and the
// segment is a zeroed block of the process heap of seg_size bytes laid out
// as the daemon lays out a segment it attaches (a heap block, so that a
// read outside it is caught).  Its gateway link is closed when the process
// exits.
zu_cg_t *held_cg(unsigned units, uint16_t gw_port, uint64_t seg_size);

// A CG of the started daemon as the first connection of a VM's LI leaves
// it, put into its list: CG kCg of VM kVm (fuzz/support/ids.h) with `units`
// units all taken (disks of 1 GiB), gateway 127.0.0.1:4000 (never reached),
// no LI connected, its worker parked (ZU_WG_WAITING).
zu_cg_t *listed_cg(unsigned units);
// Takes every CG of VM kVm out of the daemon's list and frees it, as a
// management request that ends a CG does.
void end_listed_cgs();

// The CG as a new link finds it: ring flushed, no record in flight, the CG
// and its units done with their handshakes.
void reset_held_cg(zu_cg_t *cg);

// A ready record for unit svd, stamped as the filter stamps one: `kind` is
// ZU_IOMSG_IO, ZU_IOMSG_MARKER or ZU_IOMSG_SYNC_STATS, with len bytes of
// data (zeros when data is null).  Null when the ring is full.
zu_iomsg_t *put_record(zu_shm_meta_t *meta, uint32_t svd, uint32_t kind, uint32_t marker,
                       uint64_t seqno, uint64_t sector, const void *data, int32_t len);
// A write of len bytes.
zu_iomsg_t *put_write(zu_shm_meta_t *meta, uint32_t svd, uint64_t seqno, uint64_t sector,
                      int32_t len);

// The gateway's bytes on the wire for a successful handshake reply that
// asks for a full synchronisation, built by the daemon's own builder.
std::string ok_reply_bytes();

// A gateway on loopback that answers every connection's handshake with
// ok_reply_bytes() and then reads and drops everything until the daemon
// closes the link.  Started once; its port is returned.
uint16_t draining_gateway();

} // namespace zufuzz

#endif
