// The daemon's side of an LI's connection handshake.
//
// After HELLO_LI the LI may ask for its disk's configuration, then for its
// CG's pending tasks, and then asks to connect; the daemon finds or creates
// the live CG of the LI's VM, gives the disk its unit slot, records a new
// CG's segment key in the keys file and attaches the segment the LI made, and
// hands the connected unit to the CG's worker.  Every read of the exchange is
// bounded by zu_li_peer_timeout_s (daemon/li_exchange.h), so a silent LI
// cannot hold the other LIs' handshakes, which run one at a time.  The CG
// list's lock is taken only to find the CG and to list a new one, and no lock
// of a listed CG is held while the LI answers: a slow LI holds up neither the
// management requests nor any worker.  The one other wait is bounded too: an
// LI whose VM's old CG is still being torn down waits for that teardown,
// holding no lock, up to zu_li_teardown_wait_ms from when the first LI of
// that VM began to wait for it.
#ifndef ZU_DAEMON_LI_CONN_H
#define ZU_DAEMON_LI_CONN_H

#include <atomic>
#include <cstdint>

// Milliseconds a connection request of a VM whose old CG is still being torn
// down (the VM was started again at once: its old CG sends the ring's last
// records, the flush marker, drops its segment) waits for that teardown to
// end; the LI is then taken by a new CG, as if it had come a moment later,
// rather than turned away to try again a minute later.  Handshakes run one
// at a time, and a CG may drain for minutes: past this the LI is turned away
// as before.  The wait is given once to each old CG, whichever of its VM's
// disks come: a VM of many disks holds the other VMs' handshakes for one
// wait, not one per disk.  A variable so that tests can shorten it, also
// while handshakes run.
constexpr uint32_t ZU_LI_TEARDOWN_WAIT_MS = 10000;
extern std::atomic<uint32_t> zu_li_teardown_wait_ms;
// Once that long has passed since the old CG's wait ran out, its VM's disks
// (the filter tries again each minute) are given a wait again: a CG that
// drains for minutes gives one wait to each round of the VM's tries, not
// one in its whole life.  A variable so that tests can shorten it.
constexpr uint32_t ZU_LI_TEARDOWN_REARM_MS = 30000;
extern std::atomic<uint32_t> zu_li_teardown_rearm_ms;

// Work item of the connection work group; its argument is the accepted
// socket (an int carried in the pointer), which it owns from then on: it
// becomes the unit's LI socket, or is closed ("returning, ERROR").
void zu_li_conn_handshake(void *sock);

#endif
