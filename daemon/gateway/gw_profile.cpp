// Profile records to the gateway: the timing points the LIs send (with
// DEBUG-202 on in the filter) and the daemon's own (DEBUG-202 and 203), each
// as one PROFILE message written without blocking.
#include <cstring>
#include <ctime>

#include "common/debug.h"
#include "daemon/cg/cg_list.h"
#include "daemon/daemon.h"
#include "daemon/gateway/gw_msg_codec.h"
#include "daemon/gateway/gw_parts.h"
#include "daemon/gateway/gw_transport.h"

namespace {

enum class sent { whole, dropped, broken };

// One record: the link takes it whole, or none of it (dropped); a record the
// link took only in part is finished with the blocking send, since a half
// message would leave the stream out of step.  A TLS link may have sealed the
// record without putting any of it on the socket yet: it is finished too.
sent send_one(zu_cg_t *cg, const zu_li_profile_rec_t *rec)
{
   uint8_t buf[ZU_GW_MSG_HDR_LEN + 160];
   zu_gw_msg_ctx ctx;
   if (zu_gw_build_profile(&ctx, buf, sizeof buf, rec) != 0) {
      ZU_LOG_ERR_ASSERT();
      return sent::dropped;
   }
   uint64_t len = 0;
   const uint8_t *p = zu_get_msg_nw_stream(&ctx, &len);
   int32_t done = 0;
   int r = zu_noblock_send_msg_ex(cg, p, static_cast<int32_t>(len), &done);
   if (r == ZU_XFER_OK) {
      return sent::whole;
   }
   if (r == ZU_XFER_AGAIN && done == 0 && !zu_gw_link_uses_tls(cg)) {
      ZU_LOG_ERR("cg %s: failed to send profile record %s to gateway, ret %d, dropped",
                 cg->cg_uuid_str, rec->name, r);
      return sent::dropped;
   }
   if (r == ZU_XFER_AGAIN &&
       zu_send_msg_ex(cg, p + done, static_cast<int32_t>(len) - done,
                      zu_deadline_in(zu_gw_io_timeout_s)) == ZU_XFER_OK) {
      return sent::whole;
   }
   ZU_LOG_ERR("cg %s: failed to send profile record %s to gateway, ret %d", cg->cg_uuid_str,
              rec->name, r);
   return sent::broken;
}

// Takes a list's send chain; the pushers then hand the next records over.
zu_profile_node_t *take_chain(zu_cg_t *cg, zu_profile_list_t *list)
{
   zu_cg_mutex_guard lock(cg);
   zu_profile_node_t *chain = list->send;
   list->send = nullptr;
   return chain;
}

// Puts records not sent back in front of the list's send chain.
void give_back(zu_cg_t *cg, zu_profile_list_t *list, zu_profile_node_t *chain)
{
   if (chain == nullptr) {
      return;
   }
   zu_profile_node_t *tail = chain;
   while (tail->next != nullptr) {
      tail = tail->next;
   }
   zu_cg_mutex_guard lock(cg);
   tail->next = list->send;
   list->send = chain;
}

} // namespace

void zu_gw_profile_rec(zu_li_profile_rec_t *rec, const char *name, uint64_t value)
{
   memset(rec, 0, sizeof *rec);
   struct timespec now;
   clock_gettime(CLOCK_REALTIME, &now);
   rec->timestamp_ms =
      static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
   strncpy(rec->name, name, sizeof rec->name - 1);
   rec->value = value;
}

int zu_send_profile_data_to_gw(zu_cg_t *cg, const zu_li_profile_rec_t *extra, int n)
{
   zu_profile_node_t *chains[2] = {take_chain(cg, &cg->li_profile_list),
                                   take_chain(cg, &cg->gw_profile_list)};
   zu_profile_list_t *lists[2] = {&cg->li_profile_list, &cg->gw_profile_list};
   int count = 0;
   bool broken = false;
   for (int l = 0; l < 2; l++) {
      zu_profile_node_t *node = chains[l];
      // Queued records go whether or not they were sent, up to the limit.
      while (node != nullptr && count < ZU_GW_PROFILE_MAX) {
         if (!broken && send_one(cg, &node->rec) == sent::broken) {
            broken = true;
         }
         zu_profile_node_t *next = node->next;
         VMIOF_HeapFree(zu_daemon_heap_handle, node);
         node = next;
         count++;
      }
      give_back(cg, lists[l], node);
   }
   for (int i = 0; i < n && !broken && count < ZU_GW_PROFILE_MAX; i++, count++) {
      const sent s = send_one(cg, &extra[i]);
      if (s == sent::broken) {
         broken = true;
      } else if (s == sent::dropped) {
         break;
      }
   }
   return broken ? -1 : 0;
}
