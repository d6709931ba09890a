// The CG list and CG info requests: one {CIM_CG_INFO response, cim_cg_info_t}
// pair per CG ahead of the request server's final response.
//
// The records are taken under zu_cg_list_lock, all at once so that the answer
// shows one moment of the list, and written to the client after the lock is
// released: a client that reads slowly (each write waits for it up to its
// time budget) must not hold up LI handshakes or the freeing of CGs, which
// need the lock.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/debug.h"
#include "common/errno_words.h"
#include "daemon/cg/cg_info.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cim_api/cim_api.h"
#include "daemon/daemon.h"

namespace {

// The records taken for one answer, from the daemon heap.
struct cg_records {
   cim_cg_info_t *info = nullptr;
   uint32_t n = 0;

   cg_records() = default;
   ~cg_records()
   {
      if (info != nullptr) {
         VMIOF_HeapFree(zu_daemon_heap_handle, info);
      }
   }
   cg_records(const cg_records &) = delete;
   cg_records &operator=(const cg_records &) = delete;
};

// Under the list lock: a record of every live CG that `wanted` accepts, in
// list order, up to `limit` of them.  False (with the text in msg) when the
// heap cannot hold them.
template <typename Wanted>
bool take_records(cg_records *out, uint32_t limit, char *msg, Wanted wanted)
{
   std::lock_guard<std::mutex> lock(zu_cg_list_lock);
   uint32_t count = 0;
   for (zu_cg_t *cg = zu_cg_list; cg != nullptr && count < limit; cg = cg->next) {
      if (zu_cg_is_live(cg) && wanted(cg)) {
         count++;
      }
   }
   if (count == 0) {
      return true;
   }
   out->info = static_cast<cim_cg_info_t *>(
      VMIOF_HeapAllocate(zu_daemon_heap_handle, count * sizeof(cim_cg_info_t)));
   if (out->info == nullptr) {
      snprintf(msg, CIM_MSG_LEN, "failed to allocate memory for %u CG records", count);
      ZU_LOG_ERR("%s", msg);
      return false;
   }
   for (zu_cg_t *cg = zu_cg_list; cg != nullptr && out->n < count; cg = cg->next) {
      uint32_t wg_state;
      {
         zu_cg_mutex_guard guard(cg);
         wg_state = cg->wg_state;
      }
      ZU_LOG_INFO("processing cg %p, state %d", static_cast<void *>(cg),
                  static_cast<int>(wg_state));
      if (!zu_cg_is_live(cg) || !wanted(cg)) {
         continue;
      }
      cim_cg_info_t *info = &out->info[out->n++];
      zu_copy_cg_info(cg, info);
      zu_print_cg_info(cg, info);
   }
   return true;
}

bool write_whole(int sock, const void *buf, uint64_t len, char *msg)
{
   int64_t n = zu_cim_write(sock, buf, len, zu_daemon_peer_timeout_s);
   if (n == static_cast<int64_t>(len)) {
      return true;
   }
   snprintf(msg, CIM_MSG_LEN, "errno %d (%s), sent %u bytes, supposed to send %lu", errno,
            zu_errno_words(errno).text, static_cast<unsigned>(n < 0 ? 0 : n),
            static_cast<unsigned long>(len));
   ZU_LOG_ERR("%s", msg);
   return false;
}

int send_records(int sock, const cg_records &recs, char *msg)
{
   cim_resp_msg_t head;
   memset(&head, 0, sizeof head);
   head.response_code = CIM_CG_INFO;
   head.payload_length = sizeof(cim_cg_info_t);
   for (uint32_t i = 0; i < recs.n; i++) {
      if (!write_whole(sock, &head, sizeof head, msg) ||
          !write_whole(sock, &recs.info[i], sizeof recs.info[i], msg)) {
         return CIM_OPERATION_FAILURE;
      }
   }
   snprintf(msg, CIM_MSG_LEN, "Operation successful");
   return CIM_OPERATION_SUCCESS;
}

} // namespace

int zu_cim_send_cg_list(int sock, char *msg)
{
   ZU_LOG_INFO("called with sockfd %d", sock);
   cg_records recs;
   if (!take_records(&recs, UINT32_MAX, msg, [](zu_cg_t *) { return true; })) {
      return CIM_OPERATION_FAILURE;
   }
   return send_records(sock, recs, msg);
}

int zu_cim_send_cg_info(int sock, const cim_handshake_msg_t *req, char *msg)
{
   ZU_LOG_INFO("called with sockfd %d and cgid from client is %s", sock, req->cgid);
   cg_records recs;
   // The identity text as the daemon writes it, matched exactly.
   auto same_id = [req](zu_cg_t *cg) { return strcmp(cg->cg_uuid_str, req->cgid) == 0; };
   if (!take_records(&recs, 1, msg, same_id)) {
      return CIM_OPERATION_FAILURE;
   }
   if (recs.n != 0) {
      ZU_LOG_INFO("cgid in p_cg is %s and cgid from client is %s", recs.info[0].cg_id,
                  req->cgid);
   }
   return send_records(sock, recs, msg);
}
