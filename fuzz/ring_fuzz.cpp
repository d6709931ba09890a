// The shared-memory ring as the daemon's transfer reads it.  The VM's
// process can write every byte of the segment at any time, so the input is
// laid over a fresh segment from its first byte (the segment header with
// both rings' positions, then the header ring's records and the data ring),
// and the transfer of a CG whose gateway link is up walks it as the
// worker's passes do.  The gateway then acknowledges the last write sent,
// which releases the ring's records through it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/shmem/ring.h"
#include "daemon/cg/cg_list.h"
#include "daemon/gateway/gw_link.h"
#include "daemon/gateway/gw_msg.h"
#include "daemon/gateway/gw_parts.h"
#include "fuzz/support/daemon_host.h"

namespace {

// The least segment whose header ring leaves room for records with data
// (more than ZU_SHM_HDR_RESERVE_MIN bytes free).
constexpr uint64_t kSegSize = 256 * 1024;
// Transfer calls per input: each handles up to 20 records.
constexpr int kPasses = 8;

zu_cg_t *target_cg()
{
   static zu_cg_t *cg = zufuzz::held_cg(2, zufuzz::draining_gateway(), kSegSize);
   return cg;
}

bool connected(zu_cg_t *cg)
{
   zu_cg_mutex_guard lock(cg);
   return cg->gw_conn_state == ZU_GW_CSTATE_CONNECTED;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   zu_cg_t *cg = target_cg();
   // A loaded machine may hold the gateway's reply past the daemon's budget:
   // the link is tried again, and an input that finds none is let go.
   for (int attempt = 0; !connected(cg) && attempt < 3; attempt++) {
      zufuzz::reset_held_cg(cg);
      zu_gw_connect_and_handshake(cg);
   }
   if (!connected(cg)) {
      fprintf(stderr, "ring: no gateway link, input not run\n");
      return 0;
   }
   {
      zu_cg_mutex_guard lock(cg);
      cg->last_iomsg = nullptr;
      cg->valid = 0;
   }
   zu_shm_meta_t *meta = cg->shm_meta;
   memset(meta, 0, kSegSize);
   zu_shmem_setup_layout(meta, kSegSize);
   memcpy(meta, data, size < kSegSize ? size : kSegSize);
   for (int i = 0; i < kPasses && connected(cg); i++) {
      int more = 0;
      if (zu_transfer_data_to_gw(cg, 0, &more) != 11) {
         break;
      }
   }
   if (connected(cg) && cg->last_iomsg != nullptr) {
      // As the reading of the gateway's messages hands an acknowledgement on.
      zu_gw_msg_hdr ack{};
      ack.messagetype = ZU_GW_MSG_IO;
      ack.seqno = cg->last_io_seqno;
      if (zu_handle_gw_pkt_ack(cg, &ack) != 0) {
         int more = 0;
         zu_gw_link_lost(cg, &more);
      }
   }
   return 0;
}
