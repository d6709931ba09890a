// The LI link: what crosses between a filter instance (an LI) and the daemon.
//
// One AF_UNIX stream socket per LI.  The filter connects and writes HELLO_LI
// (include/net_common.h); then, in this order and each of the first two only
// when needed, a request word and its record: ZU_LI_REQ_CONF, then
// ZU_LI_REQ_PENDING_TASK, then ZU_LI_REQ_CONNECT, each answered by the daemon;
// then the filter acknowledges the connection and control messages
// (zu_li_msg_hdr_t and a payload) flow both ways.  Written data travels
// through the CG's shared-memory ring, as records of the kinds and marker
// kinds below.
//
// Integers are in host byte order (both ends run on one host), records carry
// no padding but the reserved bytes listed, reserved bytes are sent as zero,
// and texts are NUL-terminated inside their arrays -- a promise of the
// sender, which a receiver must not rely on.  Every record has the same layout
// on x86-64 and i386.
#ifndef ZU_NETWORK_LI_PROTO_H
#define ZU_NETWORK_LI_PROTO_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/config/vmdk_conf.h"
#include "common/network/sock_xfer.h"
#include "common/uuid.h"
#include "include/net_common.h"

// ------------------------------------------------------------------ transport

// Rooted under the system root (common/infra/root.h).
#define ZU_LI_SOCK_PATH "/var/run/qorinsockli"
// Both ends pass the whole socket address record.
#define ZU_LI_SOCK_ADDR_LEN 110
#define ZU_LI_LISTEN_BACKLOG 100
// The filter's budget, in seconds, for each handshake transfer and LI_CLOSE.
#define ZU_LI_HANDSHAKE_TIMEOUT 100

// Room for a gateway address of at most 63 characters and its NUL.
#define ZU_LI_GW_IP_LEN 64
// Room for the disk's path; the last byte is always NUL.
#define ZU_LI_VMDK_PATH_LEN 4096

// ---------------------------------------------------------------- handshake

// The word the filter writes before each request record.
typedef enum zu_li_req_type {
   ZU_LI_REQ_CONF = 0,          // zu_li_conf_req_t follows
   ZU_LI_REQ_PENDING_TASK = 1,  // zu_li_pending_task_req_t follows
   ZU_LI_REQ_CONNECT = 2,       // zu_li_connect_req_t follows
} zu_li_req_type_t;

typedef enum zu_li_mode {
   LI_HEALTHY = 0,
   LI_NOOP = 1,  // the disk is in no-op mode: it joins its CG without a ring
} zu_li_mode_t;

// Filter to daemon: the configuration of this VM's disk.
typedef struct zu_li_conf_req {
   zu_uuid_t vm_uuid;
   zu_uuid_t vmdk_uuid;
} zu_li_conf_req_t;

#define ZU_LI_CONF_OK        0
#define ZU_LI_CONF_NOT_FOUND 3  // every other byte of the reply is zero

// Daemon to filter.
typedef struct zu_li_conf_resp {
   uint32_t status;          // ZU_LI_CONF_OK or ZU_LI_CONF_NOT_FOUND
   zu_vmdk_conf conf;        // version 1 when valid
   int8_t disk_type;         // the unit's DISK_TYPE, -1 when unknown
   uint8_t feature_support;  // the CG's FEATURE_SUPPORT bits 1, 2 and 4
   uint8_t pad;
} zu_li_conf_resp_t;

// Filter to daemon: what changed for the CG while the LI was away.
typedef struct zu_li_pending_task_req {
   zu_uuid_t vm_uuid;
   zu_uuid_t cg_uuid;  // CG_ID of the disk's configuration
} zu_li_pending_task_req_t;

#define ZU_LI_TASK_NONE  0  // the other fields are zero
#define ZU_LI_TASK_FOUND 2

// Daemon to filter.
typedef struct zu_li_pending_task_resp {
   uint32_t status;              // ZU_LI_TASK_NONE or ZU_LI_TASK_FOUND
   int32_t ru_count;             // the CG's unit count, -1 when it is not to change
   char gw_ip[ZU_LI_GW_IP_LEN];  // gateway address text
} zu_li_pending_task_resp_t;

// Filter to daemon.  The daemon takes gw_ip, gw_port, n_rus and tls_enabled
// only when this request creates the CG, and vmdk_filepath only for its log.
typedef struct zu_li_connect_req {
   uint32_t li_mode;  // zu_li_mode_t
   zu_uuid_t cg_uuid;
   zu_uuid_t vm_uuid;
   char gw_ip[ZU_LI_GW_IP_LEN];
   uint32_t reserved;
   uint32_t gw_port;
   uint32_t n_rus;
   zu_uuid_t ru_uuid;
   zu_uuid_t vmdk_uuid;
   uint64_t vmdk_size;  // bytes
   char vmdk_filepath[ZU_LI_VMDK_PATH_LEN];
   uint8_t tls_enabled;  // 1 when FEATURE_SUPPORT has bit 4
   uint8_t pad[7];
} zu_li_connect_req_t;

// Daemon to filter; a refused connection gets no answer, only a close.
typedef struct zu_li_connect_resp {
   int32_t svd_ndx;  // the disk's slot in the CG, 0 to 255
   int32_t shm_key;  // IPC key of the CG's segment, -1 when the CG has none
} zu_li_connect_resp_t;

// Filter to daemon, the last step of the handshake.
typedef struct zu_li_connect_ack {
   uint64_t reserved;
   // Size of the segment the filter created for shm_key in this handshake; 0
   // when it set none up or referenced the one its process already held.
   uint64_t shm_sz;
} zu_li_connect_ack_t;

// ------------------------------------------------------------ control messages

typedef enum zu_li_msg_type {
   LI_CLOSE = 0,           // F to D: the disk leaves; the LI's last message
   IO_NTF = 1,             // F to D: records wait in the ring
   TRACK_ON = 2,           // D to F: pause, track writes in the dirty-region log only
   ACK_TRACK_ON = 3,
   SYNC_START = 4,         // D to F: zu_li_sync_start_t
   ACK_SYNC_START = 5,     // F to D: zu_li_sync_ack_t
   NACK_SYNC_START = 6,
   SMAP_SWITCH = 7,        // D to F: zu_li_map_switch_t, source maps
   ACK_SMAP_SWITCH = 8,
   NACK_SMAP_SWITCH = 9,
   SMAP_CLEAN = 10,        // D to F
   ACK_SMAP_CLEAN = 11,
   NACK_SMAP_CLEAN = 12,   // handled by the daemon; the filter never sends it
   TMAP_SWITCH = 13,       // D to F: zu_li_map_switch_t, target maps
   ACK_TMAP_SWITCH = 14,
   NACK_TMAP_SWITCH = 15,
   TMAP_CLEAN = 16,        // D to F
   ACK_TMAP_CLEAN = 17,
   NACK_TMAP_CLEAN = 18,   // handled by the daemon; the filter never sends it
   UPDATE_GW_IP = 19,      // D to F: the new address text and its NUL, 1 to 64 bytes
   ACK_UPDATE_GW_IP = 20,
   NACK_UPDATE_GW_IP = 21,
   PROFILE_DATA = 22,      // F to D: zu_li_profile_rec_t
} zu_li_msg_type_t;

// Precedes every payload; data_len is the number of payload bytes after it.
typedef struct __attribute__((packed)) zu_li_msg_hdr {
   uint32_t msg_type;  // zu_li_msg_type_t
   uint64_t data_len;
} zu_li_msg_hdr_t;

typedef enum zu_sync_type {
   SYNCTYPE_NONE = 0,
   SYNCTYPE_FULL = 1,
   SYNCTYPE_DRL = 2,  // differential, from the dirty-region log
} zu_sync_type_t;

// Payload of SYNC_START.
typedef struct zu_li_sync_start {
   uint32_t sync_type;         // zu_sync_type_t, chosen by the gateway's handshake
   uint32_t gw_reprovisioned;  // non-zero when the gateway was reprovisioned
   uint32_t site_switched;     // logged only
} zu_li_sync_start_t;

// Payload of ACK_SYNC_START.
typedef struct zu_li_sync_ack {
   uint64_t svd_total_sync_bytes;
   uint64_t svd_pending_sync_bytes;
   // The identifiers found in the disk's sidecar header.
   int32_t last_saved_source_persist_id;
   int32_t last_saved_target_persist_id;
} zu_li_sync_ack_t;

// Payload of SMAP_SWITCH and TMAP_SWITCH, and the data of their markers.
typedef struct zu_li_map_switch {
   uint32_t persist_id;  // 1 to 100,000,000
   uint32_t map_switch_counter;
} zu_li_map_switch_t;

#define ZU_LI_PROFILE_NAME_LEN 64

// Payload of PROFILE_DATA.
typedef struct zu_li_profile_rec {
   uint64_t timestamp_ms;  // CLOCK_REALTIME
   char name[ZU_LI_PROFILE_NAME_LEN];  // label of a timing point
   uint64_t value;
} zu_li_profile_rec_t;

// The largest payload of any message type.
#define ZU_LI_MSG_MAX_PAYLOAD ((uint32_t)sizeof(zu_li_profile_rec_t))
// zu_li_msg_payload_len of a type whose payload is read by its data_len.
#define ZU_LI_PAYLOAD_BY_LEN (-1)

// ------------------------------------------------------------------ LI states

// An LI's replication state, as the filter keeps it and the daemon mirrors it.
typedef enum zu_li_state {
   LI_STATE_ERROR = 1,
   LI_STATE_ACTIVE = 2,
   LI_STATE_PAUSED = 4,
   LI_STATE_SYNC = 8,
} zu_li_state_t;

// Why a paused LI is paused.
typedef enum zu_li_pause_type {
   PAUSE_NONE = 0,
   PAUSE_MEM_CAP = 8,        // the ring is full
   PAUSE_DAEMON_DISC = 16,   // the daemon connection was lost
   PAUSE_DAEMON = 32,        // the daemon asked to track only (TRACK_ON)
   PAUSE_EVENT = 64,         // snapshot, VM migration, no-op mode
   PAUSE_LI_CLOSE = 128,     // close, stun, detach
} zu_li_pause_type_t;

// --------------------------------------------------------------- ring records

// Marker kinds a filter puts into the ring (the `marker` of a record flagged
// ZU_IOMSG_MARKER).  Ring records of every kind take their seqno from one
// counter of the producing process.
typedef enum zu_li_marker {
   LI_PAUSED = 4,            // the disk left LI_STATE_ACTIVE or LI_STATE_SYNC; no data
   FULL_SYNC_START = 8,      // zu_li_sync_marker_data_t
   FULL_SYNC_END = 16,       // no data
   DRL_SYNC_START = 32,      // zu_li_sync_marker_data_t
   DRL_SYNC_END = 64,        // no data
   SMAP_SWITCH_DONE = 128,   // zu_li_map_switch_marker_data_t of the source switch
   TMAP_SWITCH_DONE = 256,   // zu_li_map_switch_marker_data_t of the target switch
} zu_li_marker_t;

// Every data block of a marker or statistics record.
#define ZU_LI_RING_DATA_LEN 512

// Data of FULL_SYNC_START and DRL_SYNC_START.
typedef struct zu_li_sync_marker_data {
   uint64_t svd_total_sync_bytes;
   uint64_t svd_pending_sync_bytes;
   uint8_t reserved[ZU_LI_RING_DATA_LEN - 16];
} zu_li_sync_marker_data_t;

// Data of SMAP_SWITCH_DONE and TMAP_SWITCH_DONE.
typedef struct zu_li_map_switch_marker_data {
   zu_li_map_switch_t map_switch;
   uint8_t reserved[ZU_LI_RING_DATA_LEN - sizeof(zu_li_map_switch_t)];
} zu_li_map_switch_marker_data_t;

// Data of a ZU_IOMSG_SYNC_STATS record; the reserved bytes are not read.
typedef struct zu_li_sync_stats_data {
   uint64_t svd_pending_sync_bytes;
   uint8_t reserved[ZU_LI_RING_DATA_LEN - 8];
} zu_li_sync_stats_data_t;

// --------------------------------------------------------------- functions

// Constant names for log lines.  Message types 0 to 21 by name, anything else
// (PROFILE_DATA included) "UNKNOWN".
const char *zu_li_msg_type_to_str(uint32_t type);
// "LI_HEALTHY", "LI_NOOP", else "UNKNOWN".
const char *zu_li_mode_to_str(int32_t mode);
// Marker kinds by name, anything else "UNKNOWN".
const char *zu_li_marker_to_str(uint32_t marker);

// Bytes of the data block a marker record carries in the data ring (0 or
// ZU_LI_RING_DATA_LEN).
uint32_t zu_li_marker_data_len(uint32_t marker);

// The fixed payload size of a message type: 12, 24, 8 or 80 for the types that
// carry one, ZU_LI_PAYLOAD_BY_LEN for UPDATE_GW_IP, 0 for every other value.
int32_t zu_li_msg_payload_len(uint32_t type);

// The transfers below take the blocking flag, budget and abort check of
// zu_send_msg_timeout / zu_recv_msg_timeout and give their results.

// Room for a whole control message with the largest payload.
#define ZU_LI_MSG_MAX_LEN ((uint32_t)(sizeof(zu_li_msg_hdr_t) + ZU_LI_MSG_MAX_PAYLOAD))

// Lays out one control message in buf (ZU_LI_MSG_MAX_LEN bytes): the header
// {type, len} and len payload bytes.  Its length, or 0 (an ERR line) when the
// payload is larger than ZU_LI_MSG_MAX_PAYLOAD or missing.
uint32_t zu_li_msg_build(unsigned char *buf, uint32_t type, const void *payload, uint32_t len);

// Sends one control message: the header {type, len} and len payload bytes
// (len at most ZU_LI_MSG_MAX_PAYLOAD) in one write, so a non-blocking sender
// never leaves a header without its payload on the socket.  A payload that
// does not fit gives 32 and nothing is written.
int zu_li_send_msg(int fd, uint32_t type, const void *payload, uint32_t len, int blocking,
                   int32_t timeout, zu_xfer_abort_fn abort_fn, void *abort_arg);

// Receives one 12-byte message header.
int zu_li_recv_msg_hdr(int fd, zu_li_msg_hdr_t *hdr, int blocking, int32_t timeout,
                       zu_xfer_abort_fn abort_fn, void *abort_arg);

// Reads and drops len bytes, so that a receiver that refuses a payload keeps
// the stream in step.  The budget is one for the whole payload.
int zu_li_skip_payload(int fd, uint64_t len, int blocking, int32_t timeout,
                       zu_xfer_abort_fn abort_fn, void *abort_arg);
// The same within a deadline that other transfers may share.
int zu_li_skip_payload_until(int fd, uint64_t len, int blocking, zu_deadline_t deadline,
                             zu_xfer_abort_fn abort_fn, void *abort_arg);

// Sends a handshake request word and its record (len at most
// sizeof(zu_li_connect_req_t)) in one write.  A record that does not fit gives
// 32 and nothing is written.
int zu_li_send_request(int fd, uint32_t req_type, const void *rec, uint32_t len, int blocking,
                       int32_t timeout, zu_xfer_abort_fn abort_fn, void *abort_arg);

// A receiver uses the texts of a record as C strings: these end each text
// inside its array whatever the peer sent.  Call them on every record read
// from the socket; a well-formed record is left unchanged.
void zu_li_conf_resp_end_texts(zu_li_conf_resp_t *resp);
void zu_li_pending_task_resp_end_texts(zu_li_pending_task_resp_t *resp);
void zu_li_connect_req_end_texts(zu_li_connect_req_t *req);
void zu_li_profile_rec_end_texts(zu_li_profile_rec_t *rec);

// ---------------------------------------------------------------- layouts

#define ZU_LI_RECORD(T) std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>

static_assert(ZU_LI_RECORD(zu_li_conf_req_t));
static_assert(sizeof(zu_li_conf_req_t) == 32);
static_assert(offsetof(zu_li_conf_req_t, vm_uuid) == 0);
static_assert(offsetof(zu_li_conf_req_t, vmdk_uuid) == 16);

static_assert(ZU_LI_RECORD(zu_li_conf_resp_t));
static_assert(sizeof(zu_li_conf_resp_t) == 284);
static_assert(offsetof(zu_li_conf_resp_t, status) == 0);
static_assert(offsetof(zu_li_conf_resp_t, conf) == 4);
static_assert(offsetof(zu_li_conf_resp_t, disk_type) == 281);
static_assert(offsetof(zu_li_conf_resp_t, feature_support) == 282);
static_assert(offsetof(zu_li_conf_resp_t, pad) == 283);

static_assert(ZU_LI_RECORD(zu_li_pending_task_req_t));
static_assert(sizeof(zu_li_pending_task_req_t) == 32);
static_assert(offsetof(zu_li_pending_task_req_t, vm_uuid) == 0);
static_assert(offsetof(zu_li_pending_task_req_t, cg_uuid) == 16);

static_assert(ZU_LI_RECORD(zu_li_pending_task_resp_t));
static_assert(sizeof(zu_li_pending_task_resp_t) == 72);
static_assert(offsetof(zu_li_pending_task_resp_t, status) == 0);
static_assert(offsetof(zu_li_pending_task_resp_t, ru_count) == 4);
static_assert(offsetof(zu_li_pending_task_resp_t, gw_ip) == 8);

static_assert(ZU_LI_RECORD(zu_li_connect_req_t));
static_assert(sizeof(zu_li_connect_req_t) == 4256);
static_assert(offsetof(zu_li_connect_req_t, li_mode) == 0);
static_assert(offsetof(zu_li_connect_req_t, cg_uuid) == 4);
static_assert(offsetof(zu_li_connect_req_t, vm_uuid) == 20);
static_assert(offsetof(zu_li_connect_req_t, gw_ip) == 36);
static_assert(offsetof(zu_li_connect_req_t, reserved) == 100);
static_assert(offsetof(zu_li_connect_req_t, gw_port) == 104);
static_assert(offsetof(zu_li_connect_req_t, n_rus) == 108);
static_assert(offsetof(zu_li_connect_req_t, ru_uuid) == 112);
static_assert(offsetof(zu_li_connect_req_t, vmdk_uuid) == 128);
static_assert(offsetof(zu_li_connect_req_t, vmdk_size) == 144);
static_assert(offsetof(zu_li_connect_req_t, vmdk_filepath) == 152);
static_assert(offsetof(zu_li_connect_req_t, tls_enabled) == 4248);
static_assert(offsetof(zu_li_connect_req_t, pad) == 4249);

static_assert(ZU_LI_RECORD(zu_li_connect_resp_t));
static_assert(sizeof(zu_li_connect_resp_t) == 8);
static_assert(offsetof(zu_li_connect_resp_t, svd_ndx) == 0);
static_assert(offsetof(zu_li_connect_resp_t, shm_key) == 4);

static_assert(ZU_LI_RECORD(zu_li_connect_ack_t));
static_assert(sizeof(zu_li_connect_ack_t) == 16);
static_assert(offsetof(zu_li_connect_ack_t, reserved) == 0);
static_assert(offsetof(zu_li_connect_ack_t, shm_sz) == 8);

static_assert(ZU_LI_RECORD(zu_li_msg_hdr_t));
static_assert(sizeof(zu_li_msg_hdr_t) == 12);
static_assert(offsetof(zu_li_msg_hdr_t, msg_type) == 0);
static_assert(offsetof(zu_li_msg_hdr_t, data_len) == 4);

static_assert(ZU_LI_RECORD(zu_li_sync_start_t));
static_assert(sizeof(zu_li_sync_start_t) == 12);
static_assert(offsetof(zu_li_sync_start_t, sync_type) == 0);
static_assert(offsetof(zu_li_sync_start_t, gw_reprovisioned) == 4);
static_assert(offsetof(zu_li_sync_start_t, site_switched) == 8);

static_assert(ZU_LI_RECORD(zu_li_sync_ack_t));
static_assert(sizeof(zu_li_sync_ack_t) == 24);
static_assert(offsetof(zu_li_sync_ack_t, svd_total_sync_bytes) == 0);
static_assert(offsetof(zu_li_sync_ack_t, svd_pending_sync_bytes) == 8);
static_assert(offsetof(zu_li_sync_ack_t, last_saved_source_persist_id) == 16);
static_assert(offsetof(zu_li_sync_ack_t, last_saved_target_persist_id) == 20);

static_assert(ZU_LI_RECORD(zu_li_map_switch_t));
static_assert(sizeof(zu_li_map_switch_t) == 8);
static_assert(offsetof(zu_li_map_switch_t, persist_id) == 0);
static_assert(offsetof(zu_li_map_switch_t, map_switch_counter) == 4);

static_assert(ZU_LI_RECORD(zu_li_profile_rec_t));
static_assert(sizeof(zu_li_profile_rec_t) == 80);
static_assert(offsetof(zu_li_profile_rec_t, timestamp_ms) == 0);
static_assert(offsetof(zu_li_profile_rec_t, name) == 8);
static_assert(offsetof(zu_li_profile_rec_t, value) == 72);

static_assert(ZU_LI_RECORD(zu_li_sync_marker_data_t));
static_assert(sizeof(zu_li_sync_marker_data_t) == ZU_LI_RING_DATA_LEN);
static_assert(offsetof(zu_li_sync_marker_data_t, svd_total_sync_bytes) == 0);
static_assert(offsetof(zu_li_sync_marker_data_t, svd_pending_sync_bytes) == 8);

static_assert(ZU_LI_RECORD(zu_li_map_switch_marker_data_t));
static_assert(sizeof(zu_li_map_switch_marker_data_t) == ZU_LI_RING_DATA_LEN);
static_assert(offsetof(zu_li_map_switch_marker_data_t, map_switch) == 0);

static_assert(ZU_LI_RECORD(zu_li_sync_stats_data_t));
static_assert(sizeof(zu_li_sync_stats_data_t) == ZU_LI_RING_DATA_LEN);
static_assert(offsetof(zu_li_sync_stats_data_t, svd_pending_sync_bytes) == 0);

static_assert(sizeof(zu_client_conn_type_t) == 4 && sizeof(zu_li_req_type_t) == 4);

#undef ZU_LI_RECORD

#endif
