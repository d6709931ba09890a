// Reading what the connected LIs of a CG send, and dispatching it.
#include <poll.h>

#include <ctime>

#include "common/debug.h"
#include "common/network/li_proto.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cg/cg_worker.h"
#include "daemon/li/li_exchange.h"

int32_t zu_li_peer_timeout_s = 30;

bool zu_lis_gone_locked(const zu_cg_t *cg)
{
   bool any = false;
   for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru == nullptr || ru->li_conn_state != ZU_LI_CSTATE_CONNECTED) {
         continue;
      }
      // The socket is closed only after it is taken out under cg_mutex.
      struct pollfd pfd = {ru->li_sock, POLLIN | POLLRDHUP, 0};
      if (poll(&pfd, 1, 0) <= 0 || (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
         return false;
      }
      any = true;
   }
   return any;
}

namespace {

enum class hdr_read { nothing, got, gone };

// A header without waiting for it: nothing to read ends the reading; a header
// that has begun is finished within the LI's budget.
hdr_read read_hdr(int fd, zu_li_msg_hdr_t *hdr)
{
   auto *p = reinterpret_cast<char *>(hdr);
   int r = zu_recv_msg_timeout(fd, p, 1, 0, 0, nullptr, nullptr);
   if (r == ZU_XFER_AGAIN) {
      return hdr_read::nothing;
   }
   if (r != ZU_XFER_OK) {
      return hdr_read::gone;
   }
   r = zu_recv_msg_timeout(fd, p + 1, static_cast<int32_t>(sizeof *hdr - 1), 1,
                           zu_li_peer_timeout_s, nullptr, nullptr);
   return r == ZU_XFER_OK ? hdr_read::got : hdr_read::gone;
}

// The types an LI may send the daemon.
bool accepted_type(uint32_t type)
{
   switch (type) {
   case LI_CLOSE:
   case IO_NTF:
   case ACK_TRACK_ON:
   case ACK_SYNC_START:
   case NACK_SYNC_START:
   case ACK_SMAP_SWITCH:
   case NACK_SMAP_SWITCH:
   case ACK_SMAP_CLEAN:
   case NACK_SMAP_CLEAN:
   case ACK_TMAP_SWITCH:
   case NACK_TMAP_SWITCH:
   case ACK_TMAP_CLEAN:
   case NACK_TMAP_CLEAN:
   case PROFILE_DATA:
      return true;
   default:
      return false;
   }
}

// Drops a payload the daemon does not take, so that the next header is read
// where it begins.  False when it is too long to skip or the read failed.
bool skip_payload(const zu_cg_t *cg, int ndx, int fd, uint64_t len)
{
   if (len > ZU_LI_SKIP_MAX) {
      ZU_LOG_ERR("cg %s, svd_ndx %d: LI msg payload of %llu bytes is too long to skip, closing "
                 "the LI",
                 cg->cg_uuid_str, ndx, static_cast<unsigned long long>(len));
      return false;
   }
   return zu_li_skip_payload(fd, len, 1, zu_li_peer_timeout_s, nullptr, nullptr) == ZU_XFER_OK;
}

void sleep_ms(long ms)
{
   struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
   nanosleep(&ts, nullptr);
}

// Nothing to read: make sure the socket is polled, so that the LI's next
// message wakes the worker.
void poll_unit(zu_cg_t *cg, zu_ru_t *ru, int fd, int *more)
{
   const int ndx = static_cast<int>(ru->svd_ndx);
   bool failed = false;
   {
      zu_cg_mutex_guard lock(cg);
      if (ru->li_conn_state != ZU_LI_CSTATE_CONNECTED || ru->li_poll != nullptr) {
         return;
      }
      ZU_LOG_DEBUG(8, "cg %s, svd_ndx %d: adding LI socket fd %d for polling", cg->cg_uuid_str,
                   ndx, fd);
      VMIOF_PollHandle h = nullptr;
      if (VMIOF_PollAdd(fd, VMIOF_POLL_READ, zu_li_poll_handler, ru, &h) == VMIOF_SUCCESS) {
         ru->li_poll = h;
      } else {
         ZU_LOG_ERR("cg %s, svd_ndx %d: failed to add LI socket fd %d for polling, will retry "
                    "later",
                    cg->cg_uuid_str, ndx, fd);
         failed = true;
      }
   }
   if (failed) {
      sleep_ms(1);
      *more = 1;
   }
}

// Reads one unit's messages: IO_NTFs are drained, then at most one other
// message is handled.  -1 when the unit was disconnected.
int recv_unit(zu_cg_t *cg, zu_ru_t *ru, int fd, int *more)
{
   const int ndx = static_cast<int>(ru->svd_ndx);
   for (;;) {
      ZU_LOG_DEBUG(6, "cg %s, svd_ndx %d: reading LI msg type", cg->cg_uuid_str, ndx);
      zu_li_msg_hdr_t hdr;
      hdr_read res = read_hdr(fd, &hdr);
      if (res == hdr_read::nothing) {
         ZU_LOG_DEBUG(7, "cg %s, svd_ndx %d: no msg to read from LI right now", cg->cg_uuid_str,
                      ndx);
         poll_unit(cg, ru, fd, more);
         return 0;
      }
      if (res == hdr_read::gone) {
         ZU_LOG_ERR("cg %s, svd_ndx %d: LI socket closed", cg->cg_uuid_str, ndx);
         zu_handle_li_disconnect(ru);
         return -1;
      }
      *more = 1;
      const uint32_t type = hdr.msg_type;
      const uint64_t len = hdr.data_len;
      if (!accepted_type(type)) {
         ZU_LOG_ERR("cg %s, svd_ndx %d: received bad LI msg type %d", cg->cg_uuid_str, ndx,
                    static_cast<int>(type));
      } else if (len != static_cast<uint64_t>(zu_li_msg_payload_len(type))) {
         ZU_LOG_ERR("cg %s, svd_ndx %d: LI msg type %d has data_len %llu, expected %d, skipping "
                    "it",
                    cg->cg_uuid_str, ndx, static_cast<int>(type),
                    static_cast<unsigned long long>(len), zu_li_msg_payload_len(type));
      } else {
         switch (type) {
         case IO_NTF:
            ZU_LOG_DEBUG(9, "cg %s, svd_ndx %d: received IO notification from LI",
                         cg->cg_uuid_str, ndx);
            continue;
         case LI_CLOSE:
            ZU_LOG_INFO("cg %s, svd_ndx %d: LI closing normally", cg->cg_uuid_str, ndx);
            zu_handle_li_disconnect(ru);
            return -1;
         case PROFILE_DATA: {
            zu_li_profile_rec_t rec{};
            if (zu_recv_msg_timeout(fd, &rec, sizeof rec, 1, zu_li_peer_timeout_s, nullptr,
                                    nullptr) != ZU_XFER_OK) {
               ZU_LOG_ERR("cg %s, svd_ndx %d: failed to read profile data from LI",
                          cg->cg_uuid_str, ndx);
               zu_handle_li_disconnect(ru);
               return -1;
            }
            zu_li_profile_rec_end_texts(&rec);
            add_li_profile_data(cg, &rec);
            return 0;
         }
         default:
            if (zu_process_li_handshake_ack(ru, type) != 0) {
               zu_handle_li_disconnect(ru);
               return -1;
            }
            return 0;
         }
      }
      // A message not taken: its payload is skipped whole.
      if (!skip_payload(cg, ndx, fd, len)) {
         zu_handle_li_disconnect(ru);
         return -1;
      }
      return 0;
   }
}

} // namespace

int zu_recv_li_msg(zu_cg_t *cg, int *more)
{
   int rc = 0;
   zu_for_each_unit(
      cg, [](const zu_ru_t *ru) { return ru->li_conn_state == ZU_LI_CSTATE_CONNECTED; },
      [&](zu_ru_t *ru) {
         // Only the worker, or a request that stopped it, changes a
         // connected unit's socket.
         if (recv_unit(cg, ru, ru->li_sock, more) != 0) {
            rc = -1;
         }
      });
   return rc;
}
