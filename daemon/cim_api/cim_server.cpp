// The management request server: reads a request and its payload, dispatches
// it and answers.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/debug.h"
#include "common/errno_words.h"
#include "common/network/sock_xfer.h"
#include "daemon/cim_api/cim_api.h"
#include "daemon/daemon.h"
#include "include/net_common.h"

namespace {

// Waits until sock has `events` or the deadline passes; false when it passed.
bool wait_for(int sock, short events, zu_deadline_t deadline)
{
   for (;;) {
      const int64_t left = zu_deadline_left_ms(deadline);
      if (left == 0) {
         return false;
      }
      struct pollfd pfd = {sock, events, 0};
      // A negative time left, or one too large for poll's int timeout, waits without bound (-1);
      // otherwise poll waits at most the milliseconds left, and a signal (EINTR) goes round the
      // loop again with a fresh remainder.
      int n = poll(&pfd, 1, left < 0 || left > INT32_MAX ? -1 : static_cast<int>(left));
      if (n > 0) {
         return true;
      }
      // Errors other than EINTR count as ready, so the caller's next recv or send hits the error
      // and reports it through errno.
      if (n < 0 && errno != EINTR) {
         return true;  // the transfer itself reports the error
      }
   }
}

// Ends text inside its array and zeroes the rest, as the records promise.
void end_text(char *text, size_t size)
{
   // strnlen stops at size - 1, so the last byte is always zeroed: with size 8 and no NUL sent,
   // len is 7 and byte 7 becomes 0.
   size_t len = strnlen(text, size - 1);
   memset(text + len, 0, size - len);
}

// Texts are used as C strings: end each inside its array whatever the client
// sent.
void end_request_texts(cim_handshake_msg_t *req)
{
   // Runs before the request is logged or dispatched, since both treat these fields as C strings.
   end_text(req->vm_instance_uuid, sizeof req->vm_instance_uuid);
   end_text(req->cgid, sizeof req->cgid);
   end_text(req->vm_pathname, sizeof req->vm_pathname);
   end_text(req->datastore, sizeof req->datastore);
   end_text(req->vm_name, sizeof req->vm_name);
}

// Returns the response code and leaves the client's text in msg; the list and info handlers also
// get sock to send their own data before the answer.
int dispatch(int sock, const cim_handshake_msg_t *req, const char *payload, char *msg)
{
   VMIOF_HeapHandle heap = zu_daemon_heap_handle;
   switch (req->msg_type) {
   case CIM_ADD_CG:
      return zu_cim_configure_cg(req, payload, msg, heap);
   case CIM_DEL_CG:
      return zu_cim_unconfigure_cg(req, payload, msg, heap);
   case CIM_START_CG_NOSYNC:
   case CIM_START_CG_FULLSYNC:
   case CIM_START_CG_DIFFSYNC:
   case CIM_STOP_CG:
   case CIM_PAUSE_CG:
   case CIM_RESUME_CG:
      return zu_cim_process_cg_opr(req, payload, msg, heap);
   case CIM_ADD_RU:
   case CIM_DEL_RU:
   case CIM_GROW_RU:
      return zu_cim_process_ru_opr(req, payload, req->payload_length, msg, heap, req->msg_type);
   case CIM_GET_CG_LIST:
      return zu_cim_send_cg_list(sock, msg);
   case CIM_GET_VERSION:
      return zu_cim_get_version(msg);
   case CIM_CHANGE_GW_IP:
      return zu_cim_change_gw_ip(req, payload, msg, heap);
   case CIM_SHM_STATS_START:
      return zu_cim_start_shm_stats(req, payload, msg, heap);
   case CIM_GET_CG_INFO:
      return zu_cim_send_cg_info(sock, req, msg);
   default:
      // CIM_START_CG, CIM_FLUSH_CG and unknown types: nothing to do.
      return CIM_OPERATION_SUCCESS;
   }
}

// After the answer the provider closes its end; wait for that (bounded) so
// that the answer is not cut off by our close.
void drain(int sock)
{
   // Closing our write side first lets the client see end of stream; the read below then waits for
   // the client's close, up to the peer timeout.
   shutdown(sock, SHUT_WR);
   char buf[sizeof(cim_resp_msg_t)];
   int64_t n = zu_cim_read(sock, buf, sizeof buf, zu_daemon_peer_timeout_s);
   // zu_cim_read clears errno on an orderly close, so only a timeout is logged as the client not
   // closing.
   if (n < static_cast<int64_t>(sizeof buf) && errno == ETIMEDOUT) {
      ZU_LOG_INFO("client did not close socket %d within %d s, closing it", sock,
                  zu_daemon_peer_timeout_s);
      return;
   }
   ZU_LOG_INFO("Socket stream flushed");
}

} // namespace

// Loops on non-blocking recv under one deadline for the whole transfer and returns the bytes
// received. A short count comes with errno 0 on peer close, ETIMEDOUT when the deadline passed, or
// recv's own errno.
int64_t zu_cim_read(int sock, void *buf, uint64_t len, int32_t timeout_s)
{
   const zu_deadline_t deadline = zu_deadline_in(timeout_s);
   auto *p = static_cast<char *>(buf);
   uint64_t got = 0;
   while (got < len) {
      ssize_t n = recv(sock, p + got, len - got, MSG_DONTWAIT);
      if (n > 0) {
         got += static_cast<uint64_t>(n);
         continue;
      }
      if (n == 0) {
         // Cleared so callers can tell a peer's close from a timeout or socket error.
         errno = 0;
         break;
      }
      if (errno == EINTR) {
         continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
         break;
      }
      if (!wait_for(sock, POLLIN, deadline)) {
         errno = ETIMEDOUT;
         break;
      }
   }
   return static_cast<int64_t>(got);
}

// Mirrors zu_cim_read; MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of
// raising SIGPIPE.
int64_t zu_cim_write(int sock, const void *buf, uint64_t len, int32_t timeout_s)
{
   const zu_deadline_t deadline = zu_deadline_in(timeout_s);
   const auto *p = static_cast<const char *>(buf);
   uint64_t put = 0;
   while (put < len) {
      ssize_t n = send(sock, p + put, len - put, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
         put += static_cast<uint64_t>(n);
         continue;
      }
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
         break;
      }
      // A zero-byte send also lands here and waits for the socket to become writable.
      if (!wait_for(sock, POLLOUT, deadline)) {
         errno = ETIMEDOUT;
         break;
      }
   }
   return static_cast<int64_t>(put);
}

void zu_process_cim_request(void *arg)
{
   // The accepted socket arrives packed into the work item's pointer argument.
   int sock = static_cast<int>(reinterpret_cast<intptr_t>(arg));
   cim_handshake_msg_t req;
   int64_t n = zu_cim_read(sock, &req, sizeof req, zu_daemon_peer_timeout_s);
   // A short or failed header read closes the connection with no answer.
   if (n != static_cast<int64_t>(sizeof req)) {
      ZU_LOG_ERR("Errno %d (%s), Received %lu bytes. Supposed to receive %zu", errno,
                 zu_errno_words(errno).text, static_cast<unsigned long>(n), sizeof req);
      close(sock);
      return;
   }
   end_request_texts(&req);
   ZU_LOG_INFO("Received connection from CIM for msg type %d with payload_len %lu",
               static_cast<int>(req.msg_type), static_cast<unsigned long>(req.payload_length));

   cim_resp_msg_t resp;
   memset(&resp, 0, sizeof resp);
   char *payload = nullptr;
   bool answer = true;
   // Checked before allocating, so an oversized length never reaches the heap; the client gets no
   // answer.
   if (req.payload_length > ZU_CIM_PAYLOAD_MAX) {
      ZU_LOG_ERR("payload length %llu is over the limit of %u bytes, closing the connection",
                 static_cast<unsigned long long>(req.payload_length), ZU_CIM_PAYLOAD_MAX);
      close(sock);
      return;
   }
   if (req.payload_length != 0) {
      // One extra byte, zeroed below, keeps the payload NUL-terminated for handlers that use
      // strlen or parse it as text.
      payload = static_cast<char *>(
         VMIOF_HeapAllocate(zu_daemon_heap_handle, req.payload_length + 1));
      if (payload == nullptr) {
         resp.response_code = CIM_OPERATION_FAILURE;
         snprintf(resp.message, sizeof resp.message, "Unable to allocate memory");
         ZU_LOG_ERR("Unable to allocate memory");
      } else {
         memset(payload, 0, req.payload_length + 1);
         n = zu_cim_read(sock, payload, req.payload_length, zu_daemon_peer_timeout_s);
         if (n != static_cast<int64_t>(req.payload_length)) {
            ZU_LOG_ERR("Errno %d (%s), Received %lu bytes. Supposed to receive %lu", errno,
                       zu_errno_words(errno).text, static_cast<unsigned long>(n),
                       static_cast<unsigned long>(req.payload_length));
            // A short payload read gets no answer, only the close.
            answer = false;
         } else {
            resp.response_code = dispatch(sock, &req, payload, resp.message);
         }
      }
   } else {
      // With no payload, handlers get an empty string rather than null.
      resp.response_code = dispatch(sock, &req, "", resp.message);
   }
   // Handlers fill resp.message with snprintf or their own writes; ending it here keeps the log
   // line and the client's copy terminated.
   end_text(resp.message, sizeof resp.message);

   if (answer) {
      resp.payload_length = 0;
      n = zu_cim_write(sock, &resp, sizeof resp, zu_daemon_peer_timeout_s);
      if (n != static_cast<int64_t>(sizeof resp)) {
         ZU_LOG_ERR("Errno %d (%s), Sent %lu bytes. Supposed to send %zu", errno,
                    zu_errno_words(errno).text, static_cast<unsigned long>(n), sizeof resp);
      } else {
         // Drained only after a complete send; a failed send closes at once.
         drain(sock);
      }
   }
   if (payload != nullptr) {
      VMIOF_HeapFree(zu_daemon_heap_handle, payload);
   }
   ZU_LOG_INFO("CIM Operation type %d completed with response code:%d and response message: %s",
               static_cast<int>(req.msg_type), static_cast<int>(resp.response_code),
               resp.message);
   close(sock);
}
