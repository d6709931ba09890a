// The gateway side of the daemon, behind the worker's seam (daemon/gw_link.h):
// the operations its files share, and the budgets and limits tests may
// change.  Everything runs in the CG's worker (or in whoever has stopped it
// or tears the CG down), without cg_mutex unless a comment says otherwise;
// the timer and poll callbacks run on host threads and take cg_mutex.
//
// Files: gw_conn.cpp (connection, handshake, the 30 s timer, polls, close),
// gw_xfer.cpp (IO messages, reading the gateway, packet acknowledgements),
// gw_records.cpp (checking ring records, markers and statistics records),
// gw_ctl.cpp (markers, the flush marker, statistics, heartbeats, persist
// ids), gw_persist.cpp (the persist-id cycle), gw_profile.cpp (profile
// records), gw_transport.cpp (bytes on the link).
#ifndef ZU_DAEMON_GW_PARTS_H
#define ZU_DAEMON_GW_PARTS_H

#include <cstdint>

#include "common/config/cg.h"
#include "daemon/gateway/gw_msg.h"

// ------------------------------------------------------------------ budgets

// Seconds a blocking send of a control message (handshake, marker,
// statistics, persist id, the rest of a profile record) may wait for a
// gateway that does not read, and seconds the gateway may take to finish a
// message it has begun; past it the link is dropped.
extern int32_t zu_gw_io_timeout_s;
// Seconds the gateway may take to answer the handshake.
extern int32_t zu_gw_reply_timeout_s;
// Seconds the whole wait for the flush marker's acknowledgement may take.
extern int32_t zu_gw_flush_timeout_s;
// Seconds of gateway silence after which the link is declared dead.
extern int zu_gw_hb_tmo;
// Seconds a TCP connect to one of the gateway's addresses may take; an
// address that never answers must not hold the CG's worker for the system's
// connect timeout (minutes).
constexpr int32_t ZU_GW_CONNECT_BUDGET_S = 10;
extern int32_t zu_gw_connect_timeout_s;
// Seconds a worker on its way out gives a gateway that takes nothing (one
// that heart-beats but never reads is not silent): stopped with an IO message
// partly sent, it finishes the message within them, and whatever else it
// waits for on the link ends within them of the stop (gw_transport.h);
// draining the ring of a CG whose last LI has gone, the gateway takes
// something within each of them.  Past them the link is dropped.
constexpr int32_t ZU_GW_FINISH_BUDGET_S = 60;
extern int32_t zu_gw_finish_timeout_s;

// The gateway timer: period, and the seconds each tick counts.
constexpr uint64_t ZU_GW_TIMER_PERIOD_US = 30000000ull;
constexpr uint32_t ZU_GW_TIMER_STEP_S = 30;
// A link that ends within ZU_GW_SHORT_LINK_US of its handshake makes the next
// attempt wait, on a timer: ZU_GW_RETRY_FIRST_WAIT_US after the first such
// link, twice as long after each next one, up to the gateway timer's period
// (what a failed connect waits).  A link that lasts longer ends the waits.
// Otherwise a gateway that takes each link and closes it at once would get
// the next one a few milliseconds later, handshake and sync start included,
// for as long as it goes on.
constexpr int64_t ZU_GW_SHORT_LINK_US = 5000000;
constexpr uint64_t ZU_GW_RETRY_FIRST_WAIT_US = 1000000ull;
// Send-buffer size a new link gets at least.
constexpr int ZU_GW_MIN_SNDBUF = 0x200000;
// Ring records one transfer call handles.
constexpr int ZU_GW_XFER_BATCH = 20;
// Profile records one call sends.
constexpr int ZU_GW_PROFILE_MAX = 2048;

// A zeroed block of the daemon heap (null when the heap is short), given
// back at the end of its scope.
struct zu_heap_block {
   explicit zu_heap_block(size_t size);
   ~zu_heap_block();
   zu_heap_block(const zu_heap_block &) = delete;
   zu_heap_block &operator=(const zu_heap_block &) = delete;
   void *p;
};

// A message context and a zeroed build buffer of `capacity` bytes from the
// daemon heap, for one message; when the heap is short ok() is false and the
// shortage has been logged.
struct zu_gw_heap_msg {
   zu_gw_heap_msg(const zu_cg_t *cg, uint64_t capacity);
   bool ok() const { return pmsg.p != nullptr && ostream.p != nullptr; }
   zu_gw_msg_ctx *ctx() const { return static_cast<zu_gw_msg_ctx *>(pmsg.p); }
   uint8_t *buf() const { return static_cast<uint8_t *>(ostream.p); }
   zu_heap_block pmsg;
   zu_heap_block ostream;
};

// --------------------------------------------------------------- connection

// Resolves the gateway, connects (addresses in resolver order), sizes the
// send buffer, makes the socket non-blocking and runs TLS when asked.  0 with
// the record's socket (and TLS session) set, -1.
int zu_connect_gw(zu_cg_t *cg);
// The gateway handshake on the connected link: fills sync_start and resets
// the persist-id cycle.  0, or -1.
int zu_do_gw_handshake(zu_cg_t *cg);

// Host callbacks; their argument is the CG.  The 30 s timer counts the
// gateway's silence and marks statistics due; the one-shot polls wake the
// worker.
void zu_gw_conn_timer(void *cg);
// The timer of the wait after a short link: the wait has ended.
void zu_gw_retry_timer(void *cg);
void zu_gw_poll_handler(void *cg);
void zu_gw_wrt_poll_handler(void *cg);

// The link is lost: raises ZU_CG_EVENT_GW_DISCONNECTED (which closes it) and
// sets *more (may be null) so that the worker reacts at once.
void zu_gw_link_lost(zu_cg_t *cg, int *more);

// ------------------------------------------------------------ data transfer

// Starts the IO message of a write record and sends what the link takes.
// `checked` is the record as zu_gw_check_record passed it (the producer may
// write the ring meanwhile: only the checked copy is used).  0 sent, 11 the
// link is full (the rest goes later), -1 link lost.
int zu_send_data_to_gw(zu_cg_t *cg, zu_iomsg_t *rec, const zu_iomsg_t *checked, int *more);
// Sends the rest of the IO message in flight; results as above.
int zu_send_data_to_gw_low_level(zu_cg_t *cg, int *more);
// A packet acknowledgement: releases the processed markers and statistics
// records at the ring's front, then the records through the acknowledged
// write.  An acknowledgement of anything but a write sent whole and not yet
// acknowledged (a duplicate, a late one, one out of turn) releases nothing
// more and is logged and ignored.  0, or -1 when the ring refused a release
// or its positions are not record slots of the header ring (logged; the ring
// is broken and the caller drops the link).
int zu_handle_gw_pkt_ack(zu_cg_t *cg, const zu_gw_msg_hdr *hdr);

// --------------------------------------------------------------- ring records

// 0 when a copy of a ring record (flags included) can be used: its unit is a
// slot of the CG, the data it carries lies inside the data ring and the
// segment where the ring's order puts the next data (a kind without data
// carries none), and a write's range lies inside its unit's disk as the
// link's handshake announced it.  -1 (logged) otherwise: the record is never
// sent.
int zu_gw_check_record(zu_cg_t *cg, const zu_iomsg_t *rec);
// A marker record (rec in the ring, `checked` its checked copy): the units'
// and the CG's view of synchronisation.  Returns the CG marker
// (zu_cg_marker_t) to send, 0 for none.
uint32_t zu_process_li_marker(zu_cg_t *cg, zu_iomsg_t *rec, const zu_iomsg_t *checked);
// A sync-statistics record, likewise.
void zu_process_li_sync_stats(zu_cg_t *cg, zu_iomsg_t *rec, const zu_iomsg_t *checked);

// --------------------------------------------------------- control messages

// Sends a built message whole with the link's blocking send within
// zu_gw_io_timeout_s.  Refused while an IO message is partly sent (the
// stream never interleaves).  0, or -1.
int zu_gw_send_msg(zu_cg_t *cg, zu_gw_msg_ctx *ctx);

// Each sends one message with the link's blocking send within
// zu_gw_io_timeout_s; 0, or -1.
int zu_send_marker(zu_cg_t *cg, uint32_t marker, uint64_t seqno);
int zu_send_stats_to_gw(zu_cg_t *cg);
int zu_send_HB_to_gw(zu_cg_t *cg);
// `type` ZU_GW_MSG_SOURCE_PERSIST_ID or ZU_GW_MSG_TARGET_PERSIST_ID.
int zu_send_persist_id_to_gw(zu_cg_t *cg, uint32_t type);
// A CG marker that a ring record produced, with seqno 0; a failure drops the
// link (*more set).  0, or -1.
int zu_send_marker_to_gw(zu_cg_t *cg, uint32_t marker, int *more);

// ---------------------------------------------------------- persist-id cycle

// Starts a due map switch or clean on every LI (sets the handshake states
// that the control exchange turns into messages).  Takes cg_mutex.
void zu_check_persist_id_tasks(zu_cg_t *cg);
// The same for a caller that holds cg_mutex.
void zu_check_persist_id_tasks_locked(zu_cg_t *cg);
// A US ack from the gateway.
void zu_gw_us_ack(zu_cg_t *cg);
// A persist-id acknowledgement of `type` (8 or 9) carrying id (has_id false:
// the payload held none).  True when it matched the id awaited.
bool zu_gw_persist_ack(zu_cg_t *cg, uint32_t type, bool has_id, uint32_t id);
// Sends the target, then the source persist id once every unit has marked
// the switch in the ring (or refused it).  0, or -1 when a send failed (the
// link was dropped, *more set).
int zu_gw_persist_step(zu_cg_t *cg, int *more);

// ---------------------------------------------------------- profile records

// A record stamped now (milliseconds of the real-time clock).
void zu_gw_profile_rec(zu_li_profile_rec_t *rec, const char *name, uint64_t value);
// Queues one of the daemon's own records while the link is up.  Takes
// cg_mutex.
void add_gw_profile_data(zu_cg_t *cg, const zu_li_profile_rec_t *rec);
// Sends the queued records (the LIs', then the daemon's), then the n extra
// ones, each without blocking; a record the link does not take at all is
// dropped, one it took in part is finished within zu_gw_io_timeout_s.  0,
// or -1 when the link can carry nothing more (the caller drops it).
int zu_send_profile_data_to_gw(zu_cg_t *cg, const zu_li_profile_rec_t *extra, int n);

#endif
