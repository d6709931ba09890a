// Pushing a new gateway address to the running LIs of a CG.
#include "daemon/li/li_gw_ip.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/debug.h"
#include "common/network/li_proto.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cim_api/cim_util.h"
#include "daemon/li/li_exchange.h"

namespace {

enum class answer { ack, nack, lost };

// The acknowledgements of the control exchange, applied as the worker
// applies them.
bool is_handshake_ack(uint32_t type)
{
   static constexpr uint32_t kAcks[] = {
      ACK_TRACK_ON,     ACK_SYNC_START,   NACK_SYNC_START, ACK_SMAP_SWITCH,
      NACK_SMAP_SWITCH, ACK_SMAP_CLEAN,   NACK_SMAP_CLEAN, ACK_TMAP_SWITCH,
      NACK_TMAP_SWITCH, ACK_TMAP_CLEAN,   NACK_TMAP_CLEAN,
   };
   return std::find(std::begin(kAcks), std::end(kAcks), type) != std::end(kAcks);
}

// Handles one message an LI sent ahead of its answer, its payload read by
// the deadline.  False when the LI's stream can no longer be trusted (or the
// LI is leaving).
bool handle_other(zu_cg_t *cg, zu_ru_t *ru, int fd, const zu_li_msg_hdr_t &hdr,
                  zu_deadline_t deadline)
{
   const int ndx = static_cast<int>(ru->svd_ndx);
   const uint32_t type = hdr.msg_type;
   const bool fits = hdr.data_len == static_cast<uint64_t>(zu_li_msg_payload_len(type));
   if (type == IO_NTF && fits) {
      // The records wait in the ring; the worker's next pass looks there.
      ZU_LOG_DEBUG(9, "cg %s, svd_ndx %d: received IO notification from LI", cg->cg_uuid_str,
                   ndx);
      return true;
   }
   if (type == PROFILE_DATA && fits) {
      zu_li_profile_rec_t rec{};
      if (zu_recv_msg_until(fd, &rec, sizeof rec, 1, deadline, nullptr, nullptr) != ZU_XFER_OK) {
         ZU_LOG_ERR("cg %s, svd_ndx %d: failed to read profile data from LI", cg->cg_uuid_str,
                    ndx);
         return false;
      }
      zu_li_profile_rec_end_texts(&rec);
      add_li_profile_data(cg, &rec);
      return true;
   }
   if (type == LI_CLOSE && fits) {
      ZU_LOG_INFO("cg %s, svd_ndx %d: LI closing normally", cg->cg_uuid_str, ndx);
      return false;
   }
   if (is_handshake_ack(type) && fits) {
      return zu_process_li_handshake_ack(ru, type) == 0;
   }
   ZU_LOG_ERR("cg %s, svd_ndx %d: received bad LI msg type %d with data_len %llu",
              cg->cg_uuid_str, ndx, static_cast<int>(type),
              static_cast<unsigned long long>(hdr.data_len));
   return hdr.data_len <= ZU_LI_SKIP_MAX &&
          zu_li_skip_payload_until(fd, hdr.data_len, 1, deadline, nullptr, nullptr) ==
             ZU_XFER_OK;
}

// The sooner of an LI's own budget from now and the whole exchange's end.
zu_deadline_t own_budget_within(zu_deadline_t all)
{
   return std::min(zu_deadline_in(zu_li_peer_timeout_s), all);
}

// Reads until the LI's answer to UPDATE_GW_IP, within one budget in all
// (and by the exchange's end, `all`).
answer await_answer(zu_cg_t *cg, zu_ru_t *ru, int fd, zu_deadline_t all)
{
   const zu_deadline_t deadline = own_budget_within(all);
   for (;;) {
      if (zu_deadline_left_ms(deadline) == 0) {
         ZU_LOG_ERR("cg %s, svd_ndx %d: no answer to UPDATE_GW_IP within %d s", cg->cg_uuid_str,
                    static_cast<int>(ru->svd_ndx), zu_li_peer_timeout_s);
         return answer::lost;
      }
      zu_li_msg_hdr_t hdr;
      if (zu_recv_msg_until(fd, &hdr, sizeof hdr, 1, deadline, nullptr, nullptr) != ZU_XFER_OK) {
         return answer::lost;
      }
      if (hdr.msg_type == ACK_UPDATE_GW_IP || hdr.msg_type == NACK_UPDATE_GW_IP) {
         // They carry nothing; whatever an LI adds is dropped to stay in step.
         if (hdr.data_len != 0 &&
             (hdr.data_len > ZU_LI_SKIP_MAX ||
              zu_li_skip_payload_until(fd, hdr.data_len, 1, deadline, nullptr, nullptr) !=
                 ZU_XFER_OK)) {
            return answer::lost;
         }
         return hdr.msg_type == ACK_UPDATE_GW_IP ? answer::ack : answer::nack;
      }
      if (!handle_other(cg, ru, fd, hdr, deadline)) {
         return answer::lost;
      }
   }
}

} // namespace

int zu_push_gw_ip_to_lis(zu_cg_t *cg, const char *address, uint64_t n)
{
   char text[ZU_GW_IP_LEN] = {};
   const size_t len = strnlen(address, n < sizeof text ? n : sizeof text);
   if (len >= sizeof text) {
      ZU_LOG_ERR("cg %s: gateway address is longer than %zu characters", cg->cg_uuid_str,
                 sizeof text - 1);
      return 1;
   }
   memcpy(text, address, len);

   const uint32_t units = zu_cg_unit_slots(cg);
   {
      zu_cg_mutex_guard lock(cg);
      for (uint32_t i = 0; i < units; i++) {
         const zu_ru_t *ru = cg->svd_ctxt[i];
         if (ru == nullptr || ru->li_conn_state != ZU_LI_CSTATE_CONNECTED) {
            ZU_LOG_ERR("svd_ndx %d: LI not connected to daemon for CG %s", static_cast<int>(i),
                       cg->cg_uuid_str);
            return 1;
         }
      }
   }

   unsigned char msg[ZU_LI_MSG_MAX_LEN];
   const uint32_t msg_len =
      zu_li_msg_build(msg, UPDATE_GW_IP, text, static_cast<uint32_t>(len + 1));
   if (msg_len == 0) {
      return 1;
   }
   // A CG's LIs all live in its VM's process, and fall silent together when
   // it stops: the whole exchange gets one LI's budget to send and again to
   // answer, however many units the CG has, so that the request is answered
   // within the management provider's budget (ZU_CIM_ANSWER_BUDGET_S).  An
   // LI not reached by then counts as failed, and is left connected: nothing
   // was sent to it.
   const zu_deadline_t all = zu_deadline_in(2 * zu_li_peer_timeout_s);
   int rc = 0;
   for (uint32_t i = 0; i < units; i++) {
      zu_ru_t *ru = cg->svd_ctxt[i];
      int fd;
      {
         zu_cg_mutex_guard lock(cg);
         if (ru->li_conn_state != ZU_LI_CSTATE_CONNECTED) {
            rc = 1;  // dropped while an earlier unit's answer was handled
            continue;
         }
         fd = ru->li_sock;
      }
      const int ndx = static_cast<int>(i);
      if (zu_deadline_left_ms(all) == 0) {
         ZU_LOG_ERR("svd_ndx %d: not sending %s to LI for CG %s: the LIs before it took the "
                    "%d s the exchange has",
                    ndx, zu_li_msg_type_to_str(UPDATE_GW_IP), cg->cg_uuid_str,
                    static_cast<int>(2 * zu_li_peer_timeout_s));
         rc = 1;
         continue;
      }
      answer a = answer::lost;
      // Header and payload in one write, as every LI message.
      if (zu_send_msg_until(fd, msg, static_cast<int32_t>(msg_len), 1, own_budget_within(all),
                            nullptr, nullptr) != ZU_XFER_OK) {
         ZU_LOG_ERR("svd_ndx %d: Failed to send %s msg to LI for CG %s", ndx,
                    zu_li_msg_type_to_str(UPDATE_GW_IP), cg->cg_uuid_str);
      } else {
         a = await_answer(cg, ru, fd, all);
      }
      if (a == answer::ack) {
         ZU_LOG_INFO("svd_ndx %d: LI took gateway address %s for CG %s", ndx, text,
                     cg->cg_uuid_str);
         continue;
      }
      rc = 1;
      ZU_LOG_ERR("svd_ndx %d: Failed to update gw ip by LI for for CG %s with error: %d", ndx,
                 cg->cg_uuid_str, a == answer::nack ? NACK_UPDATE_GW_IP : -1);
      if (a == answer::lost) {
         zu_handle_li_disconnect(ru);
      }
   }
   return rc;
}

int zu_change_gw_ip_in_sidecar(zu_cg_t *cg, const char *address, uint64_t n)
{
   if (zu_stop_cg_worker(cg) != 0) {
      ZU_LOG_ERR("Couldn't stop worker thread for CG: %s", cg->cg_uuid_str);
      return 1;
   }
   int rc = zu_push_gw_ip_to_lis(cg, address, n);
   if (rc == 0) {
      // Before the worker starts again: its next connection goes there.
      zu_set_cg_gw_ip(cg, address, n);
   }
   zu_start_cg_worker(cg);
   return rc;
}

void zu_set_cg_gw_ip(zu_cg_t *cg, const char *address, uint64_t n)
{
   char text[ZU_GW_IP_LEN] = {};
   memcpy(text, address, strnlen(address, n < sizeof text - 1 ? n : sizeof text - 1));
   {
      // Read meanwhile by the LIs' pending-task requests and the CG's info.
      zu_cg_mutex_guard lock(cg);
      if (strcmp(cg->gw_config->gw_ip, text) != 0) {
         // A wait left by a link to the old address that ended early is no
         // reason to wait before trying the new one.
         cg->gw_retry_wait_us = 0;
         cg->gw_retry_due = 1;
      }
      memcpy(cg->gw_config->gw_ip, text, sizeof text);
   }
   ZU_LOG_INFO("cg %s: gateway address is now %s", cg->cg_uuid_str, text);
}
