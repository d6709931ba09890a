// The management link between the provider and the daemon.
//
// The provider connects to the daemon's management socket, writes HELLO_CIM
// (include/net_common.h), one cim_handshake_msg_t and payload_length bytes of
// payload (no terminating NUL), and reads the answer: for the CG list and CG
// info requests first one {cim_resp_msg_t with CIM_CG_INFO, cim_cg_info_t}
// pair per CG, then always one final cim_resp_msg_t.  It then closes its end;
// the daemon waits for that before closing its own.
//
// Integers are in host byte order (both ends run on one host).  Texts are
// NUL-terminated inside their arrays and zero-padded -- a promise of the
// sender that the receiver must not rely on.  The provider is built for i386
// and the daemon for x86-64, so every record has no implicit padding and the
// same layout on both (checked below).
#ifndef ZU_DAEMON_CIM_H
#define ZU_DAEMON_CIM_H

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

// Rooted under the system root (common/infra/root.h).
#define ZU_CIM_SOCK_PATH "/var/run/qorinsockcim"

// Seconds the provider gives one call in all -- connecting, sending the
// request, reading the whole answer -- before it gives up on the daemon (a
// stopped daemon would otherwise hold a broker thread for as long as it
// stays stopped).  Past them the call fails, saying whether the request may
// still take effect.
//
// More than the daemon's longest answer, the longest chain of its own
// bounded waits in one request:
//   15 s  a CG that replicates or is joining is checked 150 times 100 ms
//         apart (zu_cim_settle_waits, zu_cim_settle_wait_us);
// + 60 s  its worker is stopped, which a gateway that takes nothing holds
//         for the finish budget (ZU_GW_FINISH_BUDGET_S);
// + 60 s  the CG's LIs are sent a new gateway address, which may take the
//         LI budget to send and again to answer (zu_li_peer_timeout_s) --
//         for all its LIs together, however many disks it has;
// = 135 s (add_cg, change_gw_ip; add_ru and del_ru wait 15 + 60 s, del_cg
// 15 s and then its cut drain's 15 s).  Less than three minutes, the most a
// broker's thread may be held; so these fail as above although the daemon
// would still answer: the flush marker that removing a CG's last unit sends
// to a gateway that still takes slowly (up to 120 s more), the resolver's
// own waits for a gateway name, a change_gw_ip whose CG's join fails after
// its wait and that then meets the next join (a second 15 s), a request
// queued behind another (the daemon serves one at a time).
// A longer wait added to the daemon's requests belongs in this sum (a test
// checks it against the daemon's settings).
#define ZU_CIM_ANSWER_BUDGET_S 150

#define CIM_UUID_TEXT_LEN 40   // an identity text of 36 characters, NUL-padded
#define CIM_PATH_LEN 4096
#define CIM_VM_NAME_LEN 128
#define CIM_MSG_LEN 1024       // result or error text of a response
#define CIM_STATE_TEXT_LEN 64  // every state text of cim_cg_info_t
#define CIM_MAX_SVDS 256

// Request types.
typedef enum zu_cim_msg_type {
   CIM_ADD_CG = 1,
   CIM_DEL_CG = 2,
   CIM_START_CG = 3,
   CIM_START_CG_NOSYNC = 4,
   CIM_START_CG_FULLSYNC = 5,
   CIM_START_CG_DIFFSYNC = 6,
   CIM_STOP_CG = 7,
   CIM_PAUSE_CG = 8,
   CIM_RESUME_CG = 9,
   CIM_FLUSH_CG = 10,
   CIM_ADD_RU = 11,
   CIM_DEL_RU = 12,
   CIM_GROW_RU = 13,
   CIM_GET_CG_LIST = 14,
   CIM_GET_VERSION = 15,
   CIM_CHANGE_GW_IP = 16,
   CIM_SHM_STATS_START = 17,
   CIM_GET_CG_INFO = 18,
} zu_cim_msg_type_t;

// Response codes.
typedef enum zu_cim_resp {
   CIM_OPERATION_SUCCESS = 0,
   CIM_OPERATION_FAILURE = 1,
   CIM_CG_INFO = 2,  // a cim_cg_info_t follows; only ahead of the final response
} zu_cim_resp_t;

// A request, followed on the socket by payload_length bytes of payload: the CG
// configuration text (CIM_ADD_CG), the unit list (CIM_ADD_RU, CIM_DEL_RU) or
// the new gateway address (CIM_CHANGE_GW_IP).
typedef struct cim_handshake_msg {
   uint32_t msg_type;                        // zu_cim_msg_type_t
   char vm_instance_uuid[CIM_UUID_TEXT_LEN];  // the VM's instance identity text
   char cgid[CIM_UUID_TEXT_LEN];             // CG id text
   uint32_t pathname_length;                 // 0: neither set nor read
   char vm_pathname[CIM_PATH_LEN];           // the VM's configuration file, logged only
   char datastore[CIM_PATH_LEN];             // logged only
   uint64_t payload_length;                  // bytes of payload after the record
   int32_t skip_vmcheck;                     // 1: the request is for the target side
   char vm_name[CIM_VM_NAME_LEN];            // used in the texts of the answers
   int32_t ignore_failures;                  // 1: failures may be ignored
} cim_handshake_msg_t;

// A response.  Packed: payload_length sits at an offset that is not a
// multiple of 8.
typedef struct __attribute__((packed)) cim_resp_msg {
   uint32_t response_code;       // zu_cim_resp_t
   char message[CIM_MSG_LEN];    // result or error text, at most 1023 characters
   uint64_t payload_length;      // 0, or sizeof(cim_cg_info_t) with CIM_CG_INFO
} cim_resp_msg_t;

// One unit of a CG, as display texts.
typedef struct cim_svd_info {
   char svd_id[CIM_UUID_TEXT_LEN];               // RU_ID
   char li_state[CIM_STATE_TEXT_LEN];            // unit replication state
   char li_conn_state[CIM_STATE_TEXT_LEN];
   char li_hshake_state[CIM_STATE_TEXT_LEN];
} cim_svd_info_t;

// The gateway link of a CG.
typedef struct cim_gw_info {
   char gw_conn_state[CIM_STATE_TEXT_LEN];
   char gw_addr[CIM_STATE_TEXT_LEN];  // gateway address text
   int32_t gw_port;
   uint32_t gw_inactive_time;         // seconds without a gateway message
} cim_gw_info_t;

// The state of one CG; the first num_svds units are filled, the rest zero.
typedef struct cim_cg_info {
   char cg_id[CIM_UUID_TEXT_LEN];
   char cg_state[CIM_STATE_TEXT_LEN];
   char cg_pausetype[CIM_STATE_TEXT_LEN];
   char cg_hshake_state[CIM_STATE_TEXT_LEN];
   uint32_t num_svds;
   cim_svd_info_t svd_info[CIM_MAX_SVDS];
   cim_gw_info_t gw_info;
} cim_cg_info_t;

// ---------------------------------------------------------------- layouts

#define ZU_CIM_RECORD(T) (std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>)
static_assert(ZU_CIM_RECORD(cim_handshake_msg_t));
static_assert(ZU_CIM_RECORD(cim_resp_msg_t));
static_assert(ZU_CIM_RECORD(cim_svd_info_t));
static_assert(ZU_CIM_RECORD(cim_gw_info_t));
static_assert(ZU_CIM_RECORD(cim_cg_info_t));
#undef ZU_CIM_RECORD

static_assert(sizeof(cim_handshake_msg_t) == 8424, "cim_handshake_msg_t size");
static_assert(offsetof(cim_handshake_msg_t, msg_type) == 0, "msg_type");
static_assert(offsetof(cim_handshake_msg_t, vm_instance_uuid) == 4, "vm_instance_uuid");
static_assert(offsetof(cim_handshake_msg_t, cgid) == 44, "cgid");
static_assert(offsetof(cim_handshake_msg_t, pathname_length) == 84, "pathname_length");
static_assert(offsetof(cim_handshake_msg_t, vm_pathname) == 88, "vm_pathname");
static_assert(offsetof(cim_handshake_msg_t, datastore) == 4184, "datastore");
static_assert(offsetof(cim_handshake_msg_t, payload_length) == 8280, "payload_length");
static_assert(offsetof(cim_handshake_msg_t, skip_vmcheck) == 8288, "skip_vmcheck");
static_assert(offsetof(cim_handshake_msg_t, vm_name) == 8292, "vm_name");
static_assert(offsetof(cim_handshake_msg_t, ignore_failures) == 8420, "ignore_failures");

static_assert(sizeof(cim_resp_msg_t) == 1036, "cim_resp_msg_t size");
static_assert(offsetof(cim_resp_msg_t, response_code) == 0, "response_code");
static_assert(offsetof(cim_resp_msg_t, message) == 4, "message");
static_assert(offsetof(cim_resp_msg_t, payload_length) == 1028, "resp payload_length");

static_assert(sizeof(cim_svd_info_t) == 232, "cim_svd_info_t size");
static_assert(offsetof(cim_svd_info_t, svd_id) == 0, "svd_id");
static_assert(offsetof(cim_svd_info_t, li_state) == 40, "li_state");
static_assert(offsetof(cim_svd_info_t, li_conn_state) == 104, "li_conn_state");
static_assert(offsetof(cim_svd_info_t, li_hshake_state) == 168, "li_hshake_state");

static_assert(sizeof(cim_gw_info_t) == 136, "cim_gw_info_t size");
static_assert(offsetof(cim_gw_info_t, gw_conn_state) == 0, "gw_conn_state");
static_assert(offsetof(cim_gw_info_t, gw_addr) == 64, "gw_addr");
static_assert(offsetof(cim_gw_info_t, gw_port) == 128, "gw_port");
static_assert(offsetof(cim_gw_info_t, gw_inactive_time) == 132, "gw_inactive_time");

static_assert(sizeof(cim_cg_info_t) == 59764, "cim_cg_info_t size");
static_assert(offsetof(cim_cg_info_t, cg_id) == 0, "cg_id");
static_assert(offsetof(cim_cg_info_t, cg_state) == 40, "cg_state");
static_assert(offsetof(cim_cg_info_t, cg_pausetype) == 104, "cg_pausetype");
static_assert(offsetof(cim_cg_info_t, cg_hshake_state) == 168, "cg_hshake_state");
static_assert(offsetof(cim_cg_info_t, num_svds) == 232, "num_svds");
static_assert(offsetof(cim_cg_info_t, svd_info) == 236, "svd_info");
static_assert(offsetof(cim_cg_info_t, gw_info) == 59628, "gw_info");

#endif
