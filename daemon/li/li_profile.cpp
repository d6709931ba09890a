// Profile records waiting for the gateway: the LIs' and the daemon's own.
#include "common/debug.h"
#include "daemon/cg/cg_list.h"
#include "daemon/daemon.h"
#include "daemon/gateway/gw_parts.h"
#include "daemon/li/li_exchange.h"

namespace {

void free_chain(zu_profile_node_t *node)
{
   while (node != nullptr) {
      zu_profile_node_t *next = node->next;
      VMIOF_HeapFree(zu_daemon_heap_handle, node);
      node = next;
   }
}

void free_list(zu_profile_list_t *list)
{
   free_chain(list->send);
   free_chain(list->pending);
   list->send = nullptr;
   list->pending = nullptr;
}

// Keeps a record on one of the CG's lists while the gateway link is up.
void push_profile(zu_cg_t *cg, zu_profile_list_t zu_cg_t::*which, const zu_li_profile_rec_t *rec)
{
   zu_cg_mutex_guard lock(cg);
   if (cg->gw_conn_state != ZU_GW_CSTATE_CONNECTED) {
      return;
   }
   auto *node = static_cast<zu_profile_node_t *>(
      VMIOF_HeapAllocate(zu_daemon_heap_handle, sizeof(zu_profile_node_t)));
   if (node == nullptr) {
      ZU_LOG_ERR("cg %s: not able to allocate memory, disable profiling on setup",
                 cg->cg_uuid_str);
      return;
   }
   node->rec = *rec;
   zu_profile_list_t *list = &(cg->*which);
   node->next = list->pending;
   list->pending = node;
   // The sender walks only the send chain: hand it the whole stack, newest
   // first, once it has finished with the last one.
   if (list->send == nullptr) {
      list->send = list->pending;
      list->pending = nullptr;
   }
}

} // namespace

void add_li_profile_data(zu_cg_t *cg, const zu_li_profile_rec_t *rec)
{
   push_profile(cg, &zu_cg_t::li_profile_list, rec);
}

void add_gw_profile_data(zu_cg_t *cg, const zu_li_profile_rec_t *rec)
{
   push_profile(cg, &zu_cg_t::gw_profile_list, rec);
}

void cleanup_profile_data_list(zu_cg_t *cg)
{
   free_list(&cg->li_profile_list);
   free_list(&cg->gw_profile_list);
}
