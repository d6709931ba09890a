// The messages of the gateway protocol, built and parsed over caller buffers
// with the framing of daemon/gw_msg.h.  Pure functions: no socket, no CG.
//
// Daemon to gateway, with elements in the order they stand on the wire:
//   HANDSHAKE  CGID, CG_NUMSVD, per unit SVDID and SVD_SIZE, per unit
//              VMDK_UUID, VM_ID: 132 + 88 bytes per unit in all
//   IO         SVDID, START_SECTOR, IO_DATA (by reference); seqno = the ring
//              record's; a 120-byte first piece, then the data
//   MARKER     MARKER, and for sync markers with a non-zero total
//              TOTAL_SYNC_BYTES and PENDING_SYNC_BYTES; seqno 0 or the flush
//              seqno
//   SOURCE_PERSIST_ID / TARGET_PERSIST_ID  one u32 element of the same number
//   STATS      TOTAL_SYNC_BYTES, PENDING_SYNC_BYTES
//   PROFILE    TIMESTAMP_MS, PROFILE_NAME (64 bytes), PROFILE_VALUE
//   HB         no elements
// Gateway to daemon:
//   handshake reply  status byte 24 result (0 success), byte 25 sync flags;
//              GW_REPROVISIONED, SITE_SWITCHED, TARGET_PERSIST_ID,
//              SOURCE_PERSIST_ID, SNDBUF, all u32
//   acknowledgements  the type acknowledged, seqno = what is acknowledged,
//              no elements; a persist-id acknowledgement carries the id as
//              the persist-id message does
//   US_ACK, HB, FLOW_CONTROL  no elements
//
// Builders start a fresh message in `buf` (zu_init_msg) and leave the context
// rewound, ready for zu_get_msg_nw_stream; they return 0, or 1 when the
// message does not fit (the buffer then holds a partial message).  Parsers
// take a received message wrapped with zu_init_msg_from_ostream and return 0,
// or 1 when it is not the message they read.
#ifndef ZU_DAEMON_GW_MSG_CODEC_H
#define ZU_DAEMON_GW_MSG_CODEC_H

#include <cstdint>

#include "common/network/li_proto.h"
#include "common/uuid.h"
#include "daemon/gateway/gw_msg.h"

// Units one handshake can announce (a CG's unit slots).
#define ZU_GW_MAX_UNITS 256
#define ZU_GW_HANDSHAKE_FIXED_LEN 132
#define ZU_GW_HANDSHAKE_UNIT_LEN  88
// The handshake build buffer: room for a CG of ZU_GW_MAX_UNITS units.
#define ZU_GW_HANDSHAKE_BUF_LEN \
   (ZU_GW_HANDSHAKE_FIXED_LEN + ZU_GW_HANDSHAKE_UNIT_LEN * ZU_GW_MAX_UNITS)
// Every other message the daemon builds fits this (ZU_GW_MSG_BUF_LEN of the
// CG record).
#define ZU_GW_CTL_BUF_LEN 8196
// The handshake reply is read into this, header included.
#define ZU_GW_REPLY_BUF_LEN 4096
// Element bytes of an IO message in front of the data, and its first piece.
#define ZU_GW_IO_PREFIX_LEN 72
#define ZU_GW_IO_FIRST_PIECE_LEN (ZU_GW_MSG_HDR_LEN + ZU_GW_IO_PREFIX_LEN)
// A persist-id acknowledgement: longer is a broken gateway; the id stands at
// payload offset 16 when the payload holds at least 20 bytes.
#define ZU_GW_PERSIST_ACK_MAX_LEN 24
#define ZU_GW_PERSIST_ACK_ID_OFF  16

// Handshake reply sync flags (status byte 25): bit 0 wins over bit 1.
#define ZU_GW_SYNC_FLAG_FULL 0x1
#define ZU_GW_SYNC_FLAG_DIFF 0x2

// CG markers, the value of ZU_ELEM_MARKER.  The four sync markers share their
// values with the LI's ring markers (zu_li_marker_t) and carry a CG_ prefix
// to keep the names apart.
enum zu_cg_marker_t : uint32_t {
   NO_MARKER = 0,
   REPLICATION_FLUSH = 1,
   REPLICATION_START = 2,
   REPLICATION_STOP = 4,     // named only, never sent
   CG_FULL_SYNC_START = 8,
   CG_FULL_SYNC_END = 16,
   CG_DRL_SYNC_START = 32,
   CG_DRL_SYNC_END = 64,
   CC_SNAPSHOT = 128,        // named only, never sent
};

// "NO_MARKER", "REPLICATION_FLUSH", ..., "CC_SNAPSHOT"; "UNKNOWN" otherwise.
const char *zu_cg_marker_to_str(uint32_t marker);
// 1 for the four sync start and end markers.
int zu_cg_marker_is_sync(uint32_t marker);

// One unit as the handshake announces it.
typedef struct zu_gw_unit_desc {
   zu_uuid_t svdid;      // RU_ID
   uint64_t svd_size;    // bytes
   zu_uuid_t vmdk_uuid;  // VMDK_ID
} zu_gw_unit_desc;

// The handshake request as the gateway reads it.
typedef struct zu_gw_handshake_req {
   zu_uuid_t cg_id;
   zu_uuid_t vm_id;
   uint32_t n_units;
   zu_gw_unit_desc units[ZU_GW_MAX_UNITS];
} zu_gw_handshake_req;

// The handshake reply.  `present` tells which elements a parsed reply held
// (ZU_GW_REPLY_HAS_* bits); a builder sends all five.
typedef struct zu_gw_handshake_reply {
   uint8_t result;      // 0 success
   uint8_t sync_flags;  // ZU_GW_SYNC_FLAG_*
   uint32_t present;
   uint32_t gw_reprovisioned;
   uint32_t site_switched;
   uint32_t target_persist_id;
   uint32_t source_persist_id;
   uint32_t sndbuf;     // send-buffer size the gateway asks for, 0 none
} zu_gw_handshake_reply;

#define ZU_GW_REPLY_HAS_REPROVISIONED 0x01
#define ZU_GW_REPLY_HAS_SITE_SWITCHED 0x02
#define ZU_GW_REPLY_HAS_TARGET_ID     0x04
#define ZU_GW_REPLY_HAS_SOURCE_ID     0x08
#define ZU_GW_REPLY_HAS_SNDBUF        0x10

// An IO message as read: data points into the received buffer.
typedef struct zu_gw_io {
   zu_uuid_t svdid;
   uint64_t sector;  // first 512-byte sector
   const uint8_t *data;
   uint64_t datalen;
} zu_gw_io;

typedef struct zu_gw_marker {
   uint32_t marker;          // zu_cg_marker_t
   uint8_t has_sync_bytes;   // the two counts were sent
   uint64_t total_sync_bytes;
   uint64_t pending_sync_bytes;
} zu_gw_marker;

// ------------------------------------------------------- daemon to gateway

// The handshake for n_units units (at most ZU_GW_MAX_UNITS).  On failure
// *failed_tag (when given) names the element that did not fit, so the caller
// can say which; a buffer of ZU_GW_HANDSHAKE_BUF_LEN holds any CG.
int zu_gw_build_handshake(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity,
                          const zu_uuid_t *cg_id, const zu_uuid_t *vm_id, uint32_t n_units,
                          const zu_gw_unit_desc *units, uint64_t *failed_tag);

// An IO message whose data is referenced, not copied: it must stay in place
// until the second piece has been sent.
int zu_gw_build_io(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity, uint64_t seqno,
                   const zu_uuid_t *svdid, uint64_t sector, const void *data, uint64_t datalen);

// A CG marker.  The two sync byte counts go out only for a sync marker
// (zu_cg_marker_is_sync) and only when total_sync_bytes is not 0.
int zu_gw_build_marker(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity, uint32_t marker,
                       uint64_t seqno, uint64_t total_sync_bytes, uint64_t pending_sync_bytes);

// A persist id, `type` ZU_GW_MSG_SOURCE_PERSIST_ID or ZU_GW_MSG_TARGET_PERSIST_ID
// (the element has the same number).  The gateway's acknowledgement is the
// same message.
int zu_gw_build_persist_id(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity, uint32_t type,
                           uint32_t persist_id);

int zu_gw_build_stats(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity,
                      uint64_t total_sync_bytes, uint64_t pending_sync_bytes);

// The name goes out as the record's whole 64-byte field, NUL-terminated.
int zu_gw_build_profile(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity,
                        const zu_li_profile_rec_t *rec);

// A message without elements: a heartbeat, an acknowledgement, a US ack or
// flow control.
int zu_gw_build_bare(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity, uint32_t type,
                     uint64_t seqno);

// ------------------------------------------------------- gateway to daemon

// The reply with every element, in the order the daemon looks them up.
int zu_gw_build_handshake_reply(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity,
                                const zu_gw_handshake_reply *reply);

// ------------------------------------------------------------------ parsing
//
// The parsers of daemon messages are strict: exactly the elements listed
// above, in that order, each of its size, and nothing after.

int zu_gw_parse_handshake(zu_gw_msg_ctx *ctx, zu_gw_handshake_req *out);
int zu_gw_parse_io(zu_gw_msg_ctx *ctx, zu_gw_io *out);
int zu_gw_parse_marker(zu_gw_msg_ctx *ctx, zu_gw_marker *out);
// The message's header type says which persist id it carries.
int zu_gw_parse_persist_id(zu_gw_msg_ctx *ctx, uint32_t *persist_id);
int zu_gw_parse_stats(zu_gw_msg_ctx *ctx, uint64_t *total_sync_bytes,
                      uint64_t *pending_sync_bytes);
// The name comes back NUL-terminated whatever was sent.
int zu_gw_parse_profile(zu_gw_msg_ctx *ctx, zu_li_profile_rec_t *out);

// The reply as the daemon reads it: result and sync flags from the header's
// status; then, when ctx is given (a reply with elements, wrapped), each
// element looked up in the order of zu_gw_handshake_reply.  An element that
// is absent or out of order (the lookup rewinds, zu_get_msg_next_value)
// leaves its field as the caller set it, and so does one that is not 4 bytes
// long (passed over without a rewind); found ones set their `present` bit.
// Never fails.
void zu_gw_parse_handshake_reply(const zu_gw_msg_hdr *hdr, zu_gw_msg_ctx *ctx,
                                 zu_gw_handshake_reply *reply);

// The sync a reply's flags select: SYNCTYPE_FULL when bit 0 is set, else
// SYNCTYPE_DRL when bit 1 is, else SYNCTYPE_NONE (the handshake fails).
uint32_t zu_gw_sync_type_from_flags(uint8_t sync_flags);

// The id of a persist-id acknowledgement's payload of `length` bytes (at most
// ZU_GW_PERSIST_ACK_MAX_LEN; the caller refuses longer before reading): 0 with
// the u32 at payload offset 16, or 1 when the payload is too short to hold it
// (it matches nothing).
int zu_gw_persist_ack_id(const uint8_t *payload, uint64_t length, uint32_t *persist_id);

// 1 for the types a gateway may send after the handshake (2, 3, 4, 6 to 11).
int zu_gw_type_from_gw_valid(uint32_t type);

#endif
