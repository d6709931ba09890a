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
// management requests nor any worker.  An LI whose VM's old CG is still
// being torn down (the VM was started again at once), or whose every LI has
// closed its socket while its worker waits on the gateway and has not read
// that yet, is set aside rather than waited for or turned away: the other
// LIs' handshakes go on meanwhile, and the LI is looked at again every
// ZU_LI_ASIDE_RECHECK_US, in the order the LIs came -- quietly: that it was
// set aside, why, and how its wait ended are each logged once.
#ifndef ZU_DAEMON_LI_CONN_H
#define ZU_DAEMON_LI_CONN_H

#include <atomic>
#include <cstdint>

// Milliseconds a connection request of a VM whose old CG is still being torn
// down waits for that teardown, set aside; the LI is then taken by a new CG,
// as if it had come a moment later, rather than turned away to try again a
// minute later.  The request cuts the old CG's drain -- the ring's last
// records and the link are dropped, since the disks' dirty-region logs keep
// them marked until a gateway has acknowledged them, and the new CG's sync
// sends them -- so the teardown ends within moments unless something else
// holds the old CG (a management request that stopped its worker).  Past
// this the LI is turned away as before.  Each try of each LI gets this wait:
// it holds no other LI.  A variable so that tests can shorten it, also while
// handshakes run.
constexpr uint32_t ZU_LI_TEARDOWN_WAIT_MS = 10000;
extern std::atomic<uint32_t> zu_li_teardown_wait_ms;
// How often the LIs set aside are looked at again (a timer's period).
constexpr uint64_t ZU_LI_ASIDE_RECHECK_US = 10000;

// Work item of the connection work group; its argument is the accepted
// socket (an int carried in the pointer), which it owns from then on: it
// becomes the unit's LI socket, or is closed ("returning, ERROR").
void zu_li_conn_handshake(void *sock);

// For the daemon's stop, once zu_daemon_started is clear and before the
// connection work group is drained: the LIs set aside are turned away (their
// sockets closed) and none is looked at again.
void zu_li_conn_stop(void);

#endif
