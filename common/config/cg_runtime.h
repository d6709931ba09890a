// The daemon's run-time vocabulary that a live CG record carries: worker,
// gateway-link, LI-connection and control-exchange states, pause flags, the
// persist-id triple, profile-record chains and the gateway message context.
//
// They live beside the records (common/config/cg.h) because `zu_cg_t` embeds
// them; what the daemon does with each value is the daemon's business.  These
// are in-process values only, never written to a file or a socket.
#ifndef ZU_CONFIG_CG_RUNTIME_H
#define ZU_CONFIG_CG_RUNTIME_H

#include <cstdint>

#include "common/network/li_proto.h"

// `wg_state`: where the CG's single worker stands.
enum zu_wg_state_t : uint32_t {
   ZU_WG_INIT = 0,              // CG just built by the connection handshake, not yet listed
   ZU_WG_WAITING = 1,           // a pass ended with nothing pending
   ZU_WG_TASK_IN_PROGRESS = 2,  // the worker is queued or running
   ZU_WG_STOPPED = 3,           // a management request stopped it
   ZU_WG_TOBE_DELETED = 4,      // the last LI is gone; a teardown follows
   ZU_WG_DELETE = 5,            // torn down; the next search frees the object
};

// `gw_conn_state`: the CG's gateway link.
enum zu_gw_cstate_t : uint32_t {
   ZU_GW_CSTATE_READY2CONN = 0,
   ZU_GW_CSTATE_CONNECTED = 1,
   ZU_GW_CSTATE_TIMED_OUT = 2,
   ZU_GW_CSTATE_DISCONNECTED = 3,
};

// `li_conn_state` of a unit.
enum zu_li_cstate_t : uint32_t {
   ZU_LI_CSTATE_READY2CONN = 0,    // no link; only here is a connect request accepted
   ZU_LI_CSTATE_CONNECTED = 1,
   ZU_LI_CSTATE_DISCONNECTED = 2,  // set by a CG teardown, never left
};

// `cg_pause_flags`: why a CG is paused (bits).
enum zu_cg_pause_flags_t : uint32_t {
   ZU_CG_PAUSE_USER_INITIATED = 1,
   ZU_CG_PAUSE_GW_DISCONNECTED = 2,
   ZU_CG_PAUSE_GW_FLOW_CONTROL = 4,
};

// `cg_plat_ctxt.cg_hshake_state`: the CG's step in the control exchange.
enum zu_cg_hstate_t : uint32_t {
   ZU_CG_HSTATE_SEND_TRACK_ON = 0,
   ZU_CG_HSTATE_ACKWAIT_TRACK_ON = 1,
   ZU_CG_HSTATE_SEND_SYNC_START = 2,
   ZU_CG_HSTATE_ACKWAIT_SYNC_START = 3,
   ZU_CG_HSTATE_HANDSHAKE_DONE = 4,
   ZU_CG_HSTATE_SEND_SMAP_SWITCH = 5,
   ZU_CG_HSTATE_ACKWAIT_SMAP_SWITCH = 6,
   ZU_CG_HSTATE_SEND_SMAP_CLEAN = 7,
   ZU_CG_HSTATE_ACKWAIT_SMAP_CLEAN = 8,
   ZU_CG_HSTATE_SEND_TMAP_SWITCH = 9,
   ZU_CG_HSTATE_ACKWAIT_TMAP_SWITCH = 10,
   ZU_CG_HSTATE_SEND_TMAP_CLEAN = 11,
   ZU_CG_HSTATE_ACKWAIT_TMAP_CLEAN = 12,
};

// `li_hshake_state`: a unit's step in the control exchange.
enum zu_li_hstate_t : uint32_t {
   ZU_LI_HSTATE_SEND_TRACK_ON = 0,
   ZU_LI_HSTATE_ACKWAIT_TRACK_ON = 1,
   ZU_LI_HSTATE_SEND_SYNC_START = 2,
   ZU_LI_HSTATE_ACKWAIT_SYNC_START = 3,
   ZU_LI_HSTATE_HANDSHAKE_DONE = 4,
   ZU_LI_HSTATE_SEND_SMAP_SWITCH = 5,
   ZU_LI_HSTATE_ACKWAIT_SMAP_SWITCH = 6,
   ZU_LI_HSTATE_RECVD_ACK_SMAP_SWITCH = 7,
   ZU_LI_HSTATE_RECVD_NACK_SMAP_SWITCH = 8,
   ZU_LI_HSTATE_SEND_SMAP_CLEAN = 9,
   ZU_LI_HSTATE_ACKWAIT_SMAP_CLEAN = 10,
   ZU_LI_HSTATE_RECVD_ACK_SMAP_CLEAN = 11,
   ZU_LI_HSTATE_RECVD_NACK_SMAP_CLEAN = 12,
   ZU_LI_HSTATE_SEND_TMAP_SWITCH = 13,
   ZU_LI_HSTATE_ACKWAIT_TMAP_SWITCH = 14,
   ZU_LI_HSTATE_RECVD_ACK_TMAP_SWITCH = 15,
   ZU_LI_HSTATE_RECVD_NACK_TMAP_SWITCH = 16,
   ZU_LI_HSTATE_SEND_TMAP_CLEAN = 17,
   ZU_LI_HSTATE_ACKWAIT_TMAP_CLEAN = 18,
   ZU_LI_HSTATE_RECVD_ACK_TMAP_CLEAN = 19,
   ZU_LI_HSTATE_RECVD_NACK_TMAP_CLEAN = 20,
};

// `persist_id_state` of a map pair's persist-id cycle.
enum zu_persist_id_state_t : uint32_t {
   ZU_PERSIST_ID_INIT = 0,
   ZU_PERSIST_ID_NEW = 1,
   ZU_PERSIST_ID_SEND_MAP_SWITCH = 2,
   ZU_PERSIST_ID_SEND_ID_TO_GW = 3,
   ZU_PERSIST_ID_ACKWAIT_ID = 4,
   ZU_PERSIST_ID_SEND_MAP_CLEAN = 5,
};

// `source_persist` / `target_persist`: one map pair's persist-id cycle.
struct zu_persist_t {
   uint32_t persist_id_state;    // zu_persist_id_state_t
   uint32_t persist_id;          // 1..100,000,000, then 1 again
   uint32_t map_switch_counter;
};

// One profile record waiting for the gateway.
struct zu_profile_node_t {
   zu_profile_node_t *next;
   zu_li_profile_rec_t rec;
};

// `li_profile_list` / `gw_profile_list`: records are pushed on the pending
// stack and handed over to the send chain whole, so the sender walks a chain
// that no pusher touches.
struct zu_profile_list_t {
   zu_profile_node_t *send;     // chain the next send walks
   zu_profile_node_t *pending;  // stack of records pushed since
};

// Slots of by-reference elements in one gateway message.
#define ZU_GW_MSG_MAX_REFS 8

// Builder and parser context of one gateway message (the daemon's framing
// module works on it; the log texts call it pmsg).
struct zu_gw_msg_ctx {
   uint64_t pos;           // next element to read or piece to send; 0 = from the start
   uint32_t piece;         // 1 while pos stands on a by-reference element whose data is due
   uint64_t msg_len;       // bytes laid out in buf so far, header included
   uint64_t capacity;      // bytes of buf
   uint8_t *buf;           // the message; its first 48 bytes are the header
   uint64_t refs[ZU_GW_MSG_MAX_REFS];  // buffer offsets of by-reference elements, 0 = empty
   uint64_t nrefs;         // slots of refs in use
};

#endif
