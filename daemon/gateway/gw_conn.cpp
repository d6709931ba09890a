// The gateway link of a CG: connecting, the gateway handshake, the start
// marker, the 30 s timer that watches the link, the one-shot polls that wake
// the worker, and closing the link.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <openssl/ssl.h>

#include "common/debug.h"
#include "common/errno_words.h"
#include "common/network/resolve.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cg/cg_names.h"
#include "daemon/cg/cg_state.h"
#include "daemon/daemon.h"
#include "daemon/gateway/gw_link.h"
#include "daemon/gateway/gw_msg_codec.h"
#include "daemon/gateway/gw_parts.h"
#include "daemon/gateway/gw_transport.h"
#include "daemon/li/li_exchange.h"
#include "daemon/network_openssl/ssl_io.h"

int32_t zu_gw_io_timeout_s = 60;
int32_t zu_gw_reply_timeout_s = 180;
int32_t zu_gw_flush_timeout_s = 60;
int zu_gw_hb_tmo = 120;
int32_t zu_gw_connect_timeout_s = ZU_GW_CONNECT_BUDGET_S;
int32_t zu_gw_finish_timeout_s = ZU_GW_FINISH_BUDGET_S;

namespace {

// The worker's stop (or the daemon's) ends the attempt under way; what it
// cut short is said once, by the attempt's own line, not as an error of
// each step.
bool stopping(zu_cg_t *cg)
{
   return zu_gw_stop_check(cg) == ZU_XFER_ABORT_NOW;
}

int sndbuf_of(int fd)
{
   int size = 0;
   socklen_t len = sizeof size;
   getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
   return size;
}

// How long the connect waits at most before it consults the worker's stop
// check again.
constexpr int kStopCheckMs = 10;

// Connects fd, made non-blocking, to addr within budget_s seconds, unless
// the worker's stop check for cg ends it first.  0, or -1 with errno set
// (ETIMEDOUT when the budget ran out, ECANCELED when the check ended it).
int connect_within(zu_cg_t *cg, int fd, const struct sockaddr *addr, socklen_t len,
                   int32_t budget_s)
{
   const int flags = fcntl(fd, F_GETFL);
   if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      return -1;
   }
   if (connect(fd, addr, len) == 0) {
      return 0;
   }
   if (errno != EINPROGRESS) {
      return -1;
   }
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(budget_s);
   for (;;) {
      if (zu_gw_stop_check(cg) == ZU_XFER_ABORT_NOW) {
         errno = ECANCELED;
         return -1;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
         deadline - std::chrono::steady_clock::now());
      struct pollfd pf = {fd, POLLOUT, 0};
      const int r =
         poll(&pf, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, kStopCheckMs)));
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r < 0) {
         return -1;
      }
      if (r == 0) {
         if (left.count() > kStopCheckMs) {
            continue;
         }
         errno = ETIMEDOUT;
         return -1;
      }
      int err = 0;
      socklen_t err_len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
         return -1;
      }
      if (err != 0) {
         errno = err;
         return -1;
      }
      return 0;
   }
}

// Wakes the worker from a host callback, with cg_mutex held.
void wake_locked(zu_cg_t *cg)
{
   VMIOF_Status st = zu_wake_cg_worker(cg, 0);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_INFO("cg %s: failed to add task to cg worker work-group, status %d", cg->cg_uuid_str,
                  st);
   }
}

// Drops one of the two one-shot polls and wakes the worker.
void poll_fired(zu_cg_t *cg, VMIOF_PollHandle zu_cg_t::*handle)
{
   VMIOF_PollHandle own;
   {
      zu_cg_mutex_guard lock(cg);
      own = cg->*handle;
      cg->*handle = nullptr;
      wake_locked(cg);
   }
   // Removing a poll from its own callback returns at once.
   if (own != nullptr) {
      VMIOF_PollRemove(own);
   }
}

// The element that did not fit, as the handshake's error line names it.
const char *elem_name(uint64_t tag)
{
   switch (tag) {
   case ZU_ELEM_CGID:
      return "CGID";
   case ZU_ELEM_CG_NUMSVD:
      return "CG_NUMSVD";
   case ZU_ELEM_SVDID:
      return "SVDID";
   case ZU_ELEM_SVD_SIZE:
      return "SVD_SIZE";
   case ZU_ELEM_VMDK_UUID:
      return "vmdk uuid";
   default:
      return "VM ID";
   }
}

// Builds the handshake request into ctx/buf.  False (logged) when it does
// not fit, or a unit slot is empty.
bool build_handshake(zu_cg_t *cg, zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity)
{
   auto units = std::make_unique<zu_gw_unit_desc[]>(ZU_GW_MAX_UNITS);
   uint32_t n;
   {
      zu_cg_mutex_guard lock(cg);
      cg->gw_units_grew = 0;  // the sizes read here are the ones announced
      n = zu_cg_unit_slots(cg);
      for (uint32_t i = 0; i < n; i++) {
         zu_ru_t *ru = cg->svd_ctxt[i];
         if (ru == nullptr) {
            ZU_LOG_ERR("cg %s: unit slot %u is empty, no handshake", cg->cg_uuid_str, i);
            return false;
         }
         units[i] = {ru->ru_uuid, ru->svd_size, ru->vmdk_uuid};
         ru->gw_size = ru->svd_size;
      }
   }
   uint64_t failed = 0;
   if (zu_gw_build_handshake(ctx, buf, capacity, &cg->cg_uuid, &cg->vm_uuid, n, units.get(),
                             &failed) == 0) {
      return true;
   }
   if (failed == ZU_ELEM_VM_ID || failed == 0) {
      char vm[ZU_UUID_STR_LEN];
      zu_uuid_to_string(&cg->vm_uuid, vm);
      ZU_LOG_ERR("cg %s: failed to add elem VM ID (%s) to ostream", cg->cg_uuid_str, vm);
   } else {
      ZU_LOG_ERR("cg %s: failed to add elem %s to ostream", cg->cg_uuid_str, elem_name(failed));
   }
   return false;
}

// Under cg_mutex: the persist-id cycle starts again with this link.
void reset_persist_cycle_locked(zu_cg_t *cg)
{
   for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
      zu_ru_t *ru = cg->svd_ctxt[i];
      if (ru != nullptr) {
         ru->smap_done = {};
         ru->tmap_done = {};
         ru->smap_nack = 0;
         ru->tmap_nack = 0;
      }
   }
   cg->us_ack_counter = 0;
   cg->source_persist = {ZU_PERSIST_ID_INIT, 1, 1};
   cg->target_persist = {ZU_PERSIST_ID_INIT, 1, 1};
}

// The send buffer the gateway asks for, when larger than the current one.
void apply_sndbuf(zu_cg_t *cg, uint32_t asked)
{
   const int fd = cg->gw_config->gw_sock;
   const uint32_t current = static_cast<uint32_t>(sndbuf_of(fd));
   ZU_LOG_INFO("cg %s: received TCP SO_SNDBUF value as %u and default is %u", cg->cg_uuid_str,
               asked, current);
   if (asked > current) {
      int size = static_cast<int>(asked);
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      ZU_LOG_INFO("cg %s: changed TCP SO_SNDBUF value %u", cg->cg_uuid_str,
                  static_cast<uint32_t>(sndbuf_of(fd)));
   }
}

// The reply's elements behind its header (hdr.length bytes, at most what the
// receive buffer holds after the header).
int read_reply_elements(zu_cg_t *cg, const zu_gw_msg_hdr &hdr, uint8_t *recv)
{
   if (!zu_gw_hdr_fits(&hdr, ZU_GW_REPLY_BUF_LEN)) {
      ZU_LOG_ERR("cg %s: handshake reply announces %llu bytes of elements, more than %d",
                 cg->cg_uuid_str, static_cast<unsigned long long>(hdr.length),
                 ZU_GW_REPLY_BUF_LEN - ZU_GW_MSG_HDR_LEN);
      return -1;
   }
   if (zu_recv_msg_ex(cg, recv + ZU_GW_MSG_HDR_LEN, static_cast<int32_t>(hdr.length), 1,
                      zu_deadline_in(zu_gw_io_timeout_s)) != ZU_XFER_OK) {
      if (!stopping(cg)) {
         ZU_LOG_ERR("cg %s: handshake with gateway failed", cg->cg_uuid_str);
      }
      return -1;
   }
   zu_gw_msg_ctx reply_ctx;
   if (zu_init_msg_from_ostream(&reply_ctx, recv, ZU_GW_REPLY_BUF_LEN) != 0) {
      ZU_LOG_ERR("cg %s: handshake reply with malformed elements", cg->cg_uuid_str);
      return -1;
   }
   zu_gw_handshake_reply reply{};
   {
      zu_cg_mutex_guard lock(cg);
      reply.gw_reprovisioned = cg->sync_start.gw_reprovisioned;
      reply.site_switched = cg->sync_start.site_switched;
   }
   zu_gw_parse_handshake_reply(&hdr, &reply_ctx, &reply);
   {
      zu_cg_mutex_guard lock(cg);
      cg->sync_start.gw_reprovisioned = reply.gw_reprovisioned;
      cg->sync_start.site_switched = reply.site_switched;
   }
   if (reply.present & ZU_GW_REPLY_HAS_REPROVISIONED) {
      ZU_LOG_INFO("cg %s: received gw_reprovisioned flag as %d", cg->cg_uuid_str,
                  static_cast<int>(reply.gw_reprovisioned));
   }
   if (reply.present & ZU_GW_REPLY_HAS_SITE_SWITCHED) {
      ZU_LOG_INFO("cg %s: received site_switched flag as %d", cg->cg_uuid_str,
                  static_cast<int>(reply.site_switched));
   }
   if (reply.present & ZU_GW_REPLY_HAS_SNDBUF) {
      apply_sndbuf(cg, reply.sndbuf);
   }
   return 0;
}

// Closes a socket that zu_connect_gw set up, with its TLS session, once it
// is out of the CG: a cut (zu_cg_cut_drain) that comes meanwhile finds no
// socket rather than a number the process may have given to another.
void drop_new_link(zu_cg_t *cg)
{
   zu_gw_config_t *gw = cg->gw_config;
   int sock;
   SSL *ssl;
   {
      zu_cg_mutex_guard lock(cg);
      sock = gw->gw_sock;
      ssl = gw->gw_ssl;
      gw->gw_sock = -1;
      gw->gw_ssl = nullptr;
   }
   if (ssl != nullptr && gw->tls_enabled != 0) {
      SSL_free(ssl);
   }
   if (sock >= 0) {
      close(sock);
   }
}

} // namespace

int zu_connect_gw(zu_cg_t *cg)
{
   zu_gw_config_t *gw = cg->gw_config;
   // A management request rewrites the address under cg_mutex.
   char address[ZU_GW_IP_LEN];
   {
      zu_cg_mutex_guard lock(cg);
      memcpy(address, gw->gw_ip, sizeof address);
      address[sizeof address - 1] = '\0';
      memcpy(cg->gw_link_ip, address, sizeof address);
   }
   // A worker stopped since its pass began makes no attempt at all.
   if (stopping(cg)) {
      return -1;
   }
   ZU_LOG_INFO("cg %s: trying to connect to gateway (%s:%d)", cg->cg_uuid_str, address,
               static_cast<int>(gw->gw_port));
   // Resolving a name is the one step a stop does not cut short: it is
   // looked at again once the resolver has answered.
   struct addrinfo *list = zu_getaddrinfo(address, static_cast<int32_t>(gw->gw_port));
   if (list == nullptr) {
      return -1;
   }
   if (stopping(cg)) {
      freeaddrinfo(list);
      return -1;
   }
   int fd = -1;
   int err = 0;  // why the last address failed
   for (struct addrinfo *ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
      fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
         err = errno;
         continue;
      }
      ZU_LOG_INFO("cg %s: Created socket of family [%d] for gw comm.", cg->cg_uuid_str,
                  ai->ai_family);
      if (connect_within(cg, fd, ai->ai_addr, ai->ai_addrlen, zu_gw_connect_timeout_s) != 0) {
         err = errno;
         close(fd);
         fd = -1;
         if (err == ECANCELED) {
            break;  // the worker was stopped: no other address is tried
         }
         ZU_LOG_ERR("cg %s: socket connect failed with errno %d (%s)", cg->cg_uuid_str, err,
                    zu_errno_words(err).text);
      }
   }
   freeaddrinfo(list);
   if (fd < 0 && err == ECANCELED) {
      return -1;  // the stop's own line says so
   }
   if (fd < 0) {
      ZU_LOG_ERR("cg %s: failed to create socket connection", cg->cg_uuid_str);
      // The reason in words, once for each attempt.
      ZU_LOG_ERR("cg %s: could not connect to gateway %s:%d: %s", cg->cg_uuid_str, address,
                 static_cast<int>(gw->gw_port), strerror(err));
      return -1;
   }

   if (sndbuf_of(fd) < ZU_GW_MIN_SNDBUF) {
      int size = ZU_GW_MIN_SNDBUF;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
   }
   ZU_LOG_INFO("cg %s: socket connect successful, socket is %di, SO_SNDBUF size is %d",
               cg->cg_uuid_str, fd, sndbuf_of(fd));
   int ret = zu_set_socket_nonblocking(fd);
   if (ret != 0) {
      ZU_LOG_ERR("cg %s: failed to set O_NONBLOCK for QAV socket fd %d, ret %d", cg->cg_uuid_str,
                 fd, ret);
      close(fd);
      return -1;
   }
   // Stored under cg_mutex, where a cut reads it.
   if (gw->tls_enabled == 0) {
      zu_cg_mutex_guard lock(cg);
      gw->gw_sock = fd;
      return 0;
   }
   long verify = 0;
   SSL *ssl =
      zu_ssl_client_handshake(ssl_ctx, fd, address, cg->cg_uuid_str, &verify, zu_gw_stop_check, cg);
   if (ssl == nullptr) {
      if (!stopping(cg)) {
         ZU_LOG_ERR("cg %s: Error doing SSL Handshake to GW", cg->cg_uuid_str);
      }
      close(fd);
      return -1;
   }
   zu_cg_mutex_guard lock(cg);
   gw->gw_ssl = ssl;
   gw->gw_sock = fd;
   return 0;
}

int zu_do_gw_handshake(zu_cg_t *cg)
{
   ZU_LOG_INFO("cg %s: inside gateway handshake", cg->cg_uuid_str);
   // Room for a CG of every unit slot; the bytes on the wire are the same.
   zu_gw_heap_msg msg(cg, ZU_GW_HANDSHAKE_BUF_LEN);
   if (!msg.ok()) {
      return -1;
   }
   zu_heap_block recv_buf(ZU_GW_REPLY_BUF_LEN);
   if (recv_buf.p == nullptr) {
      ZU_LOG_ERR("cg %s: failed to allocate memory for recv_buf", cg->cg_uuid_str);
      return -1;
   }
   zu_gw_msg_ctx *ctx = msg.ctx();
   auto *recv = static_cast<uint8_t *>(recv_buf.p);

   if (!build_handshake(cg, ctx, msg.buf(), ZU_GW_HANDSHAKE_BUF_LEN)) {
      return -1;
   }
   if (zu_gw_send_msg(cg, ctx) != 0) {
      if (!stopping(cg)) {
         ZU_LOG_ERR("cg %s: failed to send handshake msg to gateway", cg->cg_uuid_str);
      }
      return -1;
   }
   if (zu_recv_msg_ex(cg, recv, ZU_GW_MSG_HDR_LEN, 1, zu_deadline_in(zu_gw_reply_timeout_s)) !=
       ZU_XFER_OK) {
      if (!stopping(cg)) {
         ZU_LOG_ERR("cg %s: handshake with gateway failed", cg->cg_uuid_str);
      }
      return -1;
   }
   zu_gw_msg_hdr hdr;
   memcpy(&hdr, recv, sizeof hdr);
   zu_gw_handshake_reply flags{};
   zu_gw_parse_handshake_reply(&hdr, nullptr, &flags);
   if (flags.result != 0) {
      ZU_LOG_ERR("cg %s: handshake with gateway failed with return value: %d", cg->cg_uuid_str,
                 static_cast<int>(flags.result));
      return -1;
   }
   ZU_LOG_INFO("cg %s: handshake with gateway successful", cg->cg_uuid_str);
   const uint32_t sync_type = zu_gw_sync_type_from_flags(flags.sync_flags);
   if (sync_type == SYNCTYPE_NONE) {
      ZU_LOG_ERR("cg %s: GW did not give any specific sync type", cg->cg_uuid_str);
      return -1;
   }
   ZU_LOG_INFO("cg %s: received synctype %s from GW", cg->cg_uuid_str,
               zu_cg_synctype_to_str(sync_type));
   {
      zu_cg_mutex_guard lock(cg);
      cg->sync_start.sync_type = sync_type;
      reset_persist_cycle_locked(cg);
      if (hdr.length == 0) {
         cg->sync_start.gw_reprovisioned = 0;
         cg->sync_start.site_switched = 0;
      }
   }
   if (hdr.length == 0) {
      ZU_LOG_ERR("cg %s: received ack without payload", cg->cg_uuid_str);
      return 0;
   }
   return read_reply_elements(cg, hdr, recv);
}

int zu_gw_connect_and_handshake(zu_cg_t *cg)
{
   ZU_LOG_DEBUG(197, "cg %s: initiating connect and handshake with gateway", cg->cg_uuid_str);
   bool need_timer;
   {
      zu_cg_mutex_guard lock(cg);
      need_timer = cg->gw_timer == nullptr;
   }
   // The timer stays across failed attempts: it is what tries again.
   if (need_timer) {
      VMIOF_TimerHandle timer = nullptr;
      if (VMIOF_TimerAdd(ZU_GW_TIMER_PERIOD_US, zu_gw_conn_timer, cg, &timer) != VMIOF_SUCCESS) {
         ZU_LOG_INFO("cg %s: failed to setup gateway conn timer", cg->cg_uuid_str);
         return -1;
      }
      zu_cg_mutex_guard lock(cg);
      cg->gw_timer = timer;
   }
   if (zu_connect_gw(cg) == 0) {
      if (zu_do_gw_handshake(cg) == 0) {
         ZU_LOG_INFO("cg %s: sending REPLICATION_START marker to gateway", cg->cg_uuid_str);
         if (zu_send_marker(cg, REPLICATION_START, 0) == 0) {
            {
               zu_cg_mutex_guard lock(cg);
               cg->gw_inactive_time = 0;
               cg->gw_conn_state = ZU_GW_CSTATE_CONNECTED;
               cg->gw_link_up_us = zu_mono_now_us();
               ZU_LOG_INFO("cg %s: connected to gateway %s", cg->cg_uuid_str, cg->gw_link_ip);
            }
            return 0;
         }
      }
      drop_new_link(cg);
   }
   if (zu_gw_stop_check(cg) == ZU_XFER_ABORT_NOW) {
      bool gone;
      {
         zu_cg_mutex_guard lock(cg);
         gone = zu_lis_gone_locked(cg);
      }
      if (gone) {
         ZU_LOG_INFO("cg %s: the CG's LIs have closed their connections, the gateway "
                     "connection under way is dropped",
                     cg->cg_uuid_str);
      } else {
         ZU_LOG_INFO("cg %s: the worker is stopping, the gateway connection under way is "
                     "dropped; it is made afresh once the worker runs again",
                     cg->cg_uuid_str);
      }
   }
   ZU_LOG_DEBUG(197, "cg %s: failed to connect/handshake with gateway", cg->cg_uuid_str);
   return -1;
}

void zu_gw_conn_timer(void *arg)
{
   auto *cg = static_cast<zu_cg_t *>(arg);
   zu_cg_mutex_guard lock(cg);
   switch (cg->gw_conn_state) {
   case ZU_GW_CSTATE_CONNECTED:
      if (cg->gw_inactive_time != 0) {
         ZU_LOG_INFO("cg %s: gateway is inactive for %d secs", cg->cg_uuid_str,
                     static_cast<int>(cg->gw_inactive_time));
      }
      cg->gw_inactive_time += ZU_GW_TIMER_STEP_S;
      if (static_cast<int>(cg->gw_inactive_time) > zu_gw_hb_tmo) {
         cg->gw_conn_state = ZU_GW_CSTATE_TIMED_OUT;
         wake_locked(cg);
      }
      cg->gw_stats_due = 1;
      break;
   case ZU_GW_CSTATE_READY2CONN:
   case ZU_GW_CSTATE_TIMED_OUT:
      // The worker connects again, or drops the silent link.
      wake_locked(cg);
      break;
   default:
      break;
   }
}

void zu_gw_retry_timer(void *arg)
{
   auto *cg = static_cast<zu_cg_t *>(arg);
   zu_cg_mutex_guard lock(cg);
   // The worker removes this timer when it makes the attempt: the callback
   // could not tell its own handle from a newer wait's in gw_retry_timer.
   cg->gw_retry_due = 1;
   if (cg->gw_conn_state == ZU_GW_CSTATE_READY2CONN) {
      wake_locked(cg);
   }
}

bool zu_gw_attempt_waits(zu_cg_t *cg)
{
   VMIOF_TimerHandle ended;
   {
      zu_cg_mutex_guard lock(cg);
      if (cg->gw_retry_timer != nullptr && cg->gw_retry_due == 0) {
         ZU_LOG_DEBUG(197, "cg %s: the next gateway connection waits", cg->cg_uuid_str);
         return true;
      }
      ended = cg->gw_retry_timer;
      cg->gw_retry_timer = nullptr;
      cg->gw_retry_due = 0;
   }
   // Its callback takes cg_mutex: removed only now.
   if (ended != nullptr) {
      VMIOF_TimerRemove(ended);
   }
   return false;
}

void zu_gw_poll_handler(void *arg)
{
   auto *cg = static_cast<zu_cg_t *>(arg);
   ZU_LOG_DEBUG(23, "cg %s: gateway recv poll handler called", cg->cg_uuid_str);
   poll_fired(cg, &zu_cg_t::gw_rd_poll);
   ZU_LOG_DEBUG(24, "cg %s: finished", cg->cg_uuid_str);
}

void zu_gw_wrt_poll_handler(void *arg)
{
   auto *cg = static_cast<zu_cg_t *>(arg);
   ZU_LOG_DEBUG(21, "cg %s: gateway send poll handler called", cg->cg_uuid_str);
   poll_fired(cg, &zu_cg_t::gw_wrt_poll);
   ZU_LOG_DEBUG(22, "cg %s: finished", cg->cg_uuid_str);
}

void zu_gw_restart_if_due(zu_cg_t *cg, int *more)
{
   bool grew;
   char link_ip[ZU_GW_IP_LEN];
   char new_ip[ZU_GW_IP_LEN];
   {
      zu_cg_mutex_guard lock(cg);
      if (cg->gw_conn_state != ZU_GW_CSTATE_CONNECTED) {
         return;
      }
      memcpy(link_ip, cg->gw_link_ip, sizeof link_ip);
      memcpy(new_ip, cg->gw_config->gw_ip, sizeof new_ip);
      link_ip[sizeof link_ip - 1] = '\0';
      new_ip[sizeof new_ip - 1] = '\0';
      grew = cg->gw_units_grew != 0;
      if (!grew && strcmp(link_ip, new_ip) == 0) {
         return;
      }
      cg->gw_units_grew = 0;
      cg->gw_drop_on_purpose = 1;
   }
   if (grew) {
      ZU_LOG_INFO("cg %s: a unit's size grew, starting the gateway link again", cg->cg_uuid_str);
   } else {
      ZU_LOG_INFO("cg %s: the gateway address changed from %s to %s, starting the gateway link "
                  "again",
                  cg->cg_uuid_str, link_ip, new_ip);
   }
   zu_gw_link_lost(cg, more);
}

void zu_gw_link_lost(zu_cg_t *cg, int *more)
{
   zu_cg_state_update(cg, ZU_CG_EVENT_GW_DISCONNECTED);
   if (more != nullptr) {
      *more = 1;
   }
}

void zu_gw_connection_cleanup(zu_cg_t *cg, uint32_t new_state)
{
   VMIOF_PollHandle rd;
   VMIOF_PollHandle wrt;
   VMIOF_TimerHandle timer;
   VMIOF_TimerHandle old_wait;
   int sock;
   SSL *ssl;
   int64_t lasted_us = -1;  // how long the link lasted, when it is one that ended early
   uint64_t wait_us = 0;
   {
      zu_cg_mutex_guard lock(cg);
      old_wait = cg->gw_retry_timer;
      cg->gw_retry_timer = nullptr;
      cg->gw_retry_due = 0;
      const bool was_up = cg->gw_conn_state == ZU_GW_CSTATE_CONNECTED ||
                          cg->gw_conn_state == ZU_GW_CSTATE_TIMED_OUT;
      const bool on_purpose = cg->gw_drop_on_purpose != 0;
      cg->gw_drop_on_purpose = 0;
      if (was_up && new_state == ZU_GW_CSTATE_READY2CONN) {
         const int64_t up_us = zu_mono_now_us() - cg->gw_link_up_us;
         if (up_us < ZU_GW_SHORT_LINK_US && !on_purpose) {
            lasted_us = up_us;
            wait_us = cg->gw_retry_wait_us == 0
                         ? ZU_GW_RETRY_FIRST_WAIT_US
                         : std::min(2 * cg->gw_retry_wait_us, ZU_GW_TIMER_PERIOD_US);
         }
         cg->gw_retry_wait_us = wait_us;
         // Add takes no lock of ours and writes the handle before the first
         // call: the callback finds it under cg_mutex.
         if (wait_us != 0 && VMIOF_TimerAdd(wait_us, zu_gw_retry_timer, cg,
                                            &cg->gw_retry_timer) != VMIOF_SUCCESS) {
            cg->gw_retry_timer = nullptr;
            ZU_LOG_ERR("cg %s: failed to set up the timer of the wait before the next gateway "
                       "connection",
                       cg->cg_uuid_str);
         }
      }
      rd = cg->gw_rd_poll;
      wrt = cg->gw_wrt_poll;
      timer = cg->gw_timer;
      cg->gw_rd_poll = nullptr;
      cg->gw_wrt_poll = nullptr;
      cg->gw_timer = nullptr;
      sock = cg->gw_config->gw_sock;
      ssl = cg->gw_config->gw_ssl;
      cg->gw_config->gw_sock = -1;
      cg->gw_config->gw_ssl = nullptr;
      cg->gw_inactive_time = 0;
      cg->gw_conn_state = new_state;
      // A message partly sent on this link can never be finished: the next
      // link starts after the ring has been flushed.
      cg->valid = 0;
   }
   if (lasted_us >= 0) {
      ZU_LOG_INFO("cg %s: the gateway link ended %lld ms after its handshake, the next "
                  "connection waits %llu ms",
                  cg->cg_uuid_str, static_cast<long long>(lasted_us / 1000),
                  static_cast<unsigned long long>(wait_us / 1000));
   }
   // Their callbacks take cg_mutex: removed only now.
   for (VMIOF_PollHandle h : {rd, wrt}) {
      if (h != nullptr) {
         VMIOF_PollRemove(h);
      }
   }
   for (VMIOF_TimerHandle t : {timer, old_wait}) {
      if (t != nullptr) {
         VMIOF_TimerRemove(t);
      }
   }
   if (ssl != nullptr && cg->gw_config->tls_enabled != 0) {
      SSL_free(ssl);
   }
   if (sock >= 0) {
      close(sock);
   }
}
