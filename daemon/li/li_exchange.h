// The daemon's half of the control exchange with a CG's connected LIs: what
// each unit is sent in each handshake state, reading and dispatching what
// the LIs send, combining the units' answers to a map switch or clean into
// one outcome for the CG, LI disconnects, and the LI profile records that
// wait for the gateway.
//
// Everything here runs in the CG's worker, except that the connection
// handshake applies a new connection's implicit ACK_TRACK_ON and a
// management request that has stopped the worker may disconnect LIs.  The
// units' connection and handshake fields and the CG's handshake state
// change only under cg_mutex; socket reads and writes happen without it,
// each bounded by zu_li_peer_timeout_s.
#ifndef ZU_DAEMON_LI_EXCHANGE_H
#define ZU_DAEMON_LI_EXCHANGE_H

#include <cstdint>

#include "common/config/cg.h"

// Seconds an LI may take to finish a record or message it has begun, and to
// take one the daemon sends; past it the LI is dropped, so a stalled LI never
// holds the connection work group or its CG's worker for good.  A variable
// so that tests can shorten it.
extern int32_t zu_li_peer_timeout_s;

// A message whose payload the daemon does not take is skipped, up to this
// many bytes; a longer one closes the LI.
#define ZU_LI_SKIP_MAX (64u * 1024u)

// Persist ids run from 1 to ZU_PERSIST_ID_MAX; the id after it is 1.
#define ZU_PERSIST_ID_MAX 100000000u

// The id after `id`: id + 1, or 1 for an id of ZU_PERSIST_ID_MAX or more (or 0).
uint32_t zu_persist_id_next(uint32_t id);

// Sends every unit in a SEND state what it is due.  0, or -1 when a send
// failed (that LI is then disconnected).
int zu_send_li_handshake(zu_cg_t *cg);
int zu_send_li_handshake_svd(zu_ru_t *ru);

// Reads the waiting messages of every connected unit, one control message per
// unit (IO_NTFs are drained), and registers a unit's readable poll when it
// has nothing to read.  Sets *more when it read anything.  0, or -1 when a
// unit was disconnected.
int zu_recv_li_msg(zu_cg_t *cg, int *more);

// Applies one acknowledgement from the unit's LI (reading its payload, for
// ACK_SYNC_START, from the socket).  0, or -1 when the payload read failed.
// Called without cg_mutex.
int zu_process_li_handshake_ack(zu_ru_t *ru, uint32_t msg_type);

// ACK_TRACK_ON for a unit, with cg_mutex held: the connection handshake
// counts a new connection as having acknowledged TRACK_ON.
void zu_process_li_track_on_ack_locked(zu_ru_t *ru);

// The aggregations of a map step's answers; the caller holds cg_mutex.
void zu_handle_source_map_switch_ack(zu_ru_t *ru);
void zu_handle_source_map_clean_ack(zu_ru_t *ru);
void zu_handle_target_map_switch_ack(zu_ru_t *ru);
void zu_handle_target_map_clean_ack(zu_ru_t *ru);

// Under cg_mutex: whether the CG has connected units and every one's LI has
// closed its socket -- the VM quit, or was stopped -- before the worker,
// which alone reads the LIs, has read that: a worker that waits on the
// gateway reads them only once that wait ends.
bool zu_lis_gone_locked(const zu_cg_t *cg);

// Disconnects a unit's LI (its poll removed and socket closed after
// cg_mutex is released); the last one marks the CG ZU_WG_TOBE_DELETED.
// Called without cg_mutex.
void zu_handle_li_disconnect(zu_ru_t *ru);
void zu_handle_li_disconnect_all(zu_cg_t *cg);

// Keeps an LI profile record for the gateway while the link is up.  Takes
// cg_mutex.
void add_li_profile_data(zu_cg_t *cg, const zu_li_profile_rec_t *rec);
// Frees every queued profile record of the CG; the caller holds cg_mutex or
// has the CG to itself.
void cleanup_profile_data_list(zu_cg_t *cg);

#endif
