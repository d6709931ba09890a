// The management request server and its handlers (records in
// include/daemon_cim.h).
//
// Every handler gets the request (its texts end inside their arrays), the
// payload text (never null: empty when there is none), the response's
// CIM_MSG_LEN-byte message buffer (zeroed; the handler's text goes there,
// cut to the buffer) and the daemon heap, and returns the response code.
#ifndef ZU_DAEMON_CIM_API_H
#define ZU_DAEMON_CIM_API_H

#include <cstdint>

#include "host/vmiof.h"
#include "include/daemon_cim.h"

// The largest payload a request may announce; a larger one closes the
// connection unanswered.
#define ZU_CIM_PAYLOAD_MAX (1024u * 1024u)

// A request that waits for a CG to settle checks it, then again after each
// of at most zu_cim_settle_waits pauses of zu_cim_settle_wait_us (150 of
// 100 ms); tests shorten them.
extern uint32_t zu_cim_settle_wait_us;
extern uint32_t zu_cim_settle_waits;

// Work item of the management work group; its argument is the accepted
// socket (an int carried in the pointer), which it owns and closes.
void zu_process_cim_request(void *sock);

// CIM_ADD_CG and CIM_DEL_CG.
int zu_cim_configure_cg(const cim_handshake_msg_t *req, const char *payload, char *msg,
                        VMIOF_HeapHandle heap);
int zu_cim_unconfigure_cg(const cim_handshake_msg_t *req, const char *payload, char *msg,
                          VMIOF_HeapHandle heap);

// CIM_START_CG_NOSYNC to CIM_RESUME_CG: answered as successful, no effect.
int zu_cim_process_cg_opr(const cim_handshake_msg_t *req, const char *payload, char *msg,
                          VMIOF_HeapHandle heap);
// CIM_GET_VERSION.
int zu_cim_get_version(char *msg);
// CIM_SHM_STATS_START: restarts the fill-time measurement of the VM's ring.
int zu_cim_start_shm_stats(const cim_handshake_msg_t *req, const char *payload, char *msg,
                           VMIOF_HeapHandle heap);

// CIM_ADD_RU, CIM_DEL_RU, CIM_GROW_RU.
int zu_cim_process_ru_opr(const cim_handshake_msg_t *req, const char *payload,
                          uint64_t payload_length, char *msg, VMIOF_HeapHandle heap,
                          uint32_t type);
// CIM_CHANGE_GW_IP.
int zu_cim_change_gw_ip(const cim_handshake_msg_t *req, const char *payload, char *msg,
                        VMIOF_HeapHandle heap);
// CIM_GET_CG_LIST and CIM_GET_CG_INFO: these send their CIM_CG_INFO records
// on sock ahead of the final response.  The records are taken under
// zu_cg_list_lock and written after it is released, each write within
// zu_daemon_peer_timeout_s, so a slow client never holds the lock.
int zu_cim_send_cg_list(int sock, char *msg);
int zu_cim_send_cg_info(int sock, const cim_handshake_msg_t *req, char *msg);

// Time-bounded transfers for management clients.  Each moves up to len
// bytes within timeout_s seconds in all, and returns the count moved: less
// than len at end of stream, on an error (errno set) or when the time is up
// (errno ETIMEDOUT).  The socket is non-blocking.
int64_t zu_cim_read(int sock, void *buf, uint64_t len, int32_t timeout_s);
int64_t zu_cim_write(int sock, const void *buf, uint64_t len, int32_t timeout_s);

#endif
