// Consistency-group records: `zu_cg_t`, its units `zu_ru_t` and its gateway
// `zu_gw_config_t`.
//
// The configuration parsers fill them from a CG configuration text, and the
// daemon builds its live CG objects from the same type when the first LI of a
// CG connects.  They are in-process objects (never written to a file or a
// socket), allocated from a platform heap that the caller passes in; the
// daemon sizes its heap from sizeof(zu_cg_t).  The filter never holds them.
#ifndef ZU_CONFIG_CG_H
#define ZU_CONFIG_CG_H

#include <cstdint>
#include <pthread.h>

#include "common/config/cg_runtime.h"
#include "common/network/li_proto.h"
#include "common/shmem/shm_format.h"
#include "common/uuid.h"
#include "host/vmiof.h"

// Unit slots of a CG: RU_COUNT is at most this.
#define ZU_MAX_RUS 256
// Room for VM_PATH_FILE and VMDK_PATH and their NUL.
#define ZU_CONF_PATH_LEN 4096
// Room for a gateway address of at most 63 characters and its NUL.
#define ZU_GW_IP_LEN 64
// Room for an identity text of 36 characters and its NUL.
#define ZU_CG_ID_STR_LEN 37
// Buffer of the gateway IO message in flight.
#define ZU_GW_MSG_BUF_LEN 8196
// Pieces of a message in flight: nine and the ending null at most.
#define ZU_GW_SEND_PIECES 10

// CG_STATE (persisted in the CG state file) and `cg_current_state`.
enum zu_cg_state_t : uint32_t {
   ZU_CG_STATE_UNCONFIGURED = 0,
   ZU_CG_STATE_CONFIGURED = 1,
   ZU_CG_STATE_ACTIVE = 2,
   ZU_CG_STATE_PAUSED = 4,
   ZU_CG_STATE_SYNC = 8,
   ZU_CG_STATE_STOPPED = 16,
};

// Codes of a CG comparison; only logged, by name (zu_cg_compare_code_to_str).
enum zu_cg_compare_code_t : int {
   config_matched = 0,
   cg_uuid_mismatch = 1,
   vm_uuid_mismatch = 2,
   gw_ip_mismatch = 3,  // never produced: the address is not compared
   gw_port_mismatch = 4,
   num_svds_mismatch = 5,
   svd_uuid_mismatch = 6,
   svd_size_mismatch = 7,
   vmdk_uuid_mismatch = 8,
   // The text turns TLS on or off: a running CG keeps the link it has, and
   // its disks keep the setting in their sidecars.
   tls_mismatch = 9,
};

struct zu_cg_t;

// The gateway of a CG; owned by the CG.
struct zu_gw_config_t {
   char gw_ip[ZU_GW_IP_LEN];  // GATEWAY_IP: address text, at most 63 characters
   uint32_t gw_port;          // GATEWAY_PORT
   uint8_t tls_enabled;       // the link uses TLS (FEATURE_SUPPORT bit 4 of the connecting LI)
   int32_t gw_sock;           // the link's socket, -1 when closed; set and taken out under cg_mutex
   struct ssl_st *gw_ssl;     // TLS session over gw_sock, null without TLS
};

// One replication unit (one disk) of a CG.
struct zu_ru_t {
   uint32_t svd_ndx;              // index of the unit in its CG, 0..255
   uint64_t svd_size;             // RU_SIZE: disk size in bytes
   uint64_t gw_size;              // size the gateway link's handshake announced (0: none yet)
   zu_uuid_t ru_uuid;             // RU_ID
   zu_cg_t *cg;                   // the CG that owns the unit
   zu_uuid_t vmdk_uuid;           // VMDK_ID: the disk's identity
   char vmdk_path[ZU_CONF_PATH_LEN];  // VMDK_PATH: the disk's descriptor file
   uint32_t li_hshake_state;      // zu_li_hstate_t: the unit's step in the control exchange
   // The LI started its sync in a SYNC_START round that then found no room
   // in the ring for another LI's sync start marker: it is sent TRACK_ON and
   // is sent SYNC_START again only once the CG is at HANDSHAKE_DONE.
   uint8_t sync_start_held;
   uint32_t li_state;             // zu_li_state_t as the daemon mirrors the LI
   uint32_t li_mode;              // LI_HEALTHY or LI_NOOP, from the connect request
   uint32_t li_synctype;          // zu_sync_type_t of the LI's running sync
   uint32_t ru_synctype;          // RU_SYNCTYPE, persisted: NoSync 0, FullSync 1, DiffSync 2
   uint32_t li_conn_state;        // zu_li_cstate_t
   int32_t li_sock;               // the LI's connection, -1 when none
   VMIOF_PollHandle li_poll;      // one-shot readable poll on li_sock
   zu_li_map_switch_t smap_done;  // {persist_id, map_switch_counter} of the last SMAP_SWITCH_DONE
   zu_li_map_switch_t tmap_done;  // same for TMAP_SWITCH_DONE
   uint32_t smap_nack;            // the unit answered the current source switch with a NACK
   uint32_t tmap_nack;            // same for the target switch
   uint64_t svd_total_sync_bytes;    // sync progress reported by the LI
   uint64_t svd_pending_sync_bytes;
   uint8_t in_use;                // 1 once a connecting LI has taken the slot
   int32_t disk_type;             // DISK_TYPE: -1 (not given), 0, 1 or 2
};

// Handshake state of a CG, kept apart for the control exchange.
struct zu_cg_plat_ctxt_t {
   uint32_t cg_hshake_state;  // zu_cg_hstate_t
};

// One consistency group.  The configuration fields come from a CG text (the
// parser) or from the first connect request (zu_populate_cg_common_configuration);
// the rest is the daemon's run-time state, guarded by cg_mutex where the
// daemon says so.
struct zu_cg_t {
   zu_cg_t *next;                     // next CG of the daemon's list
   uint32_t list_holds;               // holders keeping it from being freed (daemon/cg_list.h)
   uint8_t joining;                   // listed while its first LI's handshake runs (daemon/cg_list.h)
   uint32_t worker_runs;              // runs of its worker queued or under way (daemon/cg_list.h)
   char cg_uuid_str[ZU_CG_ID_STR_LEN];  // CG_ID as text; management requests name a CG by it
   zu_uuid_t cg_uuid;                 // CG_ID
   zu_uuid_t local_cg_uuid;           // LOCAL_CG_ID
   uint32_t n_rus;                    // RU_COUNT, 0..256
   uint32_t cg_state;                 // CG_STATE (zu_cg_state_t), persisted replication state
   zu_cg_plat_ctxt_t cg_plat_ctxt;
   zu_uuid_t vm_uuid;                 // VM_UUID: the daemon finds a CG by it
   char vm_path[ZU_CONF_PATH_LEN];    // VM_PATH_FILE: the VM's configuration file
   uint32_t vm_vcpu;                  // VM_VCPU
   uint32_t vm_memory_mb;             // VM_MEMORY_MB
   zu_gw_config_t *gw_config;         // the gateway, owned by the CG

   // Gateway link and data transfer.
   uint32_t gw_conn_state;            // zu_gw_cstate_t
   VMIOF_PollHandle gw_rd_poll;       // one-shot polls on the gateway socket
   VMIOF_PollHandle gw_wrt_poll;
   VMIOF_TimerHandle gw_timer;        // the CG's 30 s gateway timer
   uint32_t gw_inactive_time;         // seconds without a gateway message
   // A link that ends soon after its handshake makes the next attempt wait
   // (daemon/gateway/gw_parts.h).  Under cg_mutex.
   int64_t gw_link_up_us;             // when the link last connected (monotonic clock)
   uint64_t gw_retry_wait_us;         // the wait after the last such link, 0 none
   VMIOF_TimerHandle gw_retry_timer;  // ends that wait, null when none
   uint8_t gw_retry_due;              // the wait has ended
   // The worker drops the link on purpose (a unit grew, the address
   // changed): however soon after its handshake, it is no link that failed,
   // and the next connection does not wait.
   uint8_t gw_drop_on_purpose;
   uint64_t last_io_seqno;            // sequence number of the last IO message started
   zu_gw_msg_ctx gw_msg_ctx;          // the IO message in flight ...
   uint8_t gw_msg_buf[ZU_GW_MSG_BUF_LEN];  // ... laid out here
   const uint8_t *send_buf[ZU_GW_SEND_PIECES];  // its pieces, a null ends the list
   uint64_t send_len[ZU_GW_SEND_PIECES];        // piece lengths
   uint64_t send_done[ZU_GW_SEND_PIECES];       // bytes of each piece already sent
   uint32_t send_idx;                 // the piece being sent
   zu_iomsg_t *last_iomsg;            // last ring record handled; null = start at the oldest
   uint32_t valid;                    // 1 while an IO message is partly sent
   uint8_t gw_stats_due;              // statistics due to the gateway
   // A unit's size grew after the gateway handshake was built: the worker
   // starts the link again, so that the gateway learns the new size before
   // any write past the old end goes out.  Under cg_mutex.
   uint8_t gw_units_grew;
   // The address the gateway link was made to (GATEWAY_IP may change since):
   // a link whose address is no longer the CG's is made again, and the CG's
   // info names this one while the link is up.  Under cg_mutex.
   char gw_link_ip[ZU_GW_IP_LEN];
   // The CG was deleted, or its VM started again, while its worker still
   // sent the ring's last records (its last LI gone): the worker drops them
   // and the link, and tears the CG down without a flush.  Under cg_mutex.
   uint8_t gw_drain_cut;

   // The CG's shared-memory segment.
   zu_shm_meta_t *shm_meta;           // attached address, null when none
   int32_t shm_key;                   // IPC key, -1 when none
   uint64_t shm_sz;                   // segment size in bytes
   int32_t shmid;                     // System V id
   VMIOF_TimerHandle li_io_poll_timer;  // the CG's 2 s ring check

   // Persist-id cycle and profile records.
   uint32_t us_ack_counter;           // gateway US acknowledgements counted
   zu_persist_t source_persist;
   zu_persist_t target_persist;
   zu_profile_list_t li_profile_list;  // records from the LIs
   zu_profile_list_t gw_profile_list;  // the daemon's own records

   // Replication state.
   uint32_t cg_current_state;         // zu_cg_state_t
   uint32_t cg_synctype;              // zu_sync_type_t the CG runs
   uint32_t cg_pause_flags;           // zu_cg_pause_flags_t
   zu_li_sync_start_t sync_start;     // payload of the next SYNC_START
   // An LI found no room in the ring for its sync start marker: no SYNC_START
   // goes out in this round until every LI tracks and the ring is flushed.
   uint8_t ring_flush_due;

   zu_ru_t *svd_ctxt[ZU_MAX_RUS];     // unit slots; 0..n_rus-1 are in use

   // The CG's worker.
   VMIOF_WorkGroupHandle cg_wg;       // single-worker work group
   uint32_t wg_state;                 // zu_wg_state_t
   uint32_t wg_requeue;               // a wake-up arrived while the worker ran
   // When zu_stop_cg_worker last stopped the worker (monotonic clock, us):
   // what the worker still waits for on its gateway link ends within the
   // finish budget from then (daemon/gw_transport.h).  Under cg_mutex.
   int64_t wg_stopped_us;
   pthread_mutex_t cg_mutex;          // guards the CG's run-time state

   uint32_t feature_support;          // FEATURE_SUPPORT bits 0..7
};

// Builds a live CG for the first connection of a CG, from its connect request.
// Takes a key for the CG's segment.  Returns the CG, or null with everything
// freed (also for a unit count outside 1..256).
zu_cg_t *zu_populate_cg_common_configuration(VMIOF_HeapHandle heap, const char *cg_id_text,
                                             const zu_uuid_t *cg_id, const zu_uuid_t *vm_uuid,
                                             const char *gw_ip, uint32_t gw_port,
                                             uint32_t ru_count, uint8_t tls);

// Gives a connecting unit the first free slot among 0..RU_COUNT-1 and returns
// its index; -1 when RU_COUNT is 0 or every slot is taken.
int zu_populate_ru_configuration(zu_cg_t *cg, const zu_uuid_t *ru_id, const zu_uuid_t *vmdk_id,
                                 uint64_t size);

// Frees every non-empty unit slot, the gateway record and the CG; null does nothing.
void zu_free_cg_struct(VMIOF_HeapHandle heap, zu_cg_t *cg);

// The name of a comparison code ("UNKNOWN" for any other value).
const char *zu_cg_compare_code_to_str(int code);

// 0 when `parsed` describes the same CG as the running `live`, -1 otherwise
// (the first difference is logged with its code).  The gateway address is
// not compared.  Of FEATURE_SUPPORT only the TLS bit is: it is all that a
// running CG holds of it (the LIs' connect requests carry nothing more).
int zu_compare_cg_config(const zu_cg_t *live, const zu_cg_t *parsed);

// Parses `text` as a whole CG (GATEWAY_IP is resolved, which may wait on
// the name service).  flags as for the CG parser: 0 turns the count check
// on, 1 takes a text that carries only some of the CG's units.  The parsed
// CG (free it with zu_free_cg_struct), or null with the reason in err (a
// 1024-byte buffer).
zu_cg_t *zu_parse_cg_config_text(VMIOF_HeapHandle heap, const char *text, char *err,
                                 int flags = 0);

// Parses `text` as a whole CG (count check on) and compares it with `live`:
// 0 same, 1 different, 2 unparsable or out of memory (the reason in err, a
// 1024-byte buffer).  After a successful parse gw_ip (64 bytes) holds the
// text's GATEWAY_IP, whatever the comparison.
int zu_parse_and_compare_cg_config(VMIOF_HeapHandle heap, const zu_cg_t *live, const char *text,
                                   char *gw_ip, char *err);

#endif
