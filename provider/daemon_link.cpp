// One management request to the daemon: connect to its management socket,
// send the request and its payload, read the answer, close.  Every failure
// becomes a response with code 1 and a text for the client.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "common/errno_words.h"
#include "include/net_common.h"
#include "provider/provider.h"

namespace {

// Attempts at connecting when the daemon is busy (EINTR, EAGAIN).
constexpr int kConnectAttempts = 11;
constexpr long kConnectRetryNs = 2 * 1000 * 1000;

__attribute__((format(printf, 2, 3))) void fail(cim_resp_msg_t *resp, const char *fmt, ...)
{
   resp->response_code = CIM_OPERATION_FAILURE;
   resp->payload_length = 0;
   memset(resp->message, 0, sizeof resp->message);
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(resp->message, sizeof resp->message, fmt, ap);
   va_end(ap);
}

// An errno in words.  A read or write that took no bytes without an error
// met the end of the stream: the daemon closed the connection.
zu_errno_words_t words_of(int err)
{
   if (err != 0) {
      return zu_errno_words(err);
   }
   zu_errno_words_t w;
   snprintf(w.text, sizeof w.text, "the daemon closed the connection");
   return w;
}

// The daemon's management socket under the root prefix (ZU_ROOT; unset or
// empty means /).  Read on every call: the provider keeps no state.
bool daemon_address(struct sockaddr_un *addr)
{
   memset(addr, 0, sizeof *addr);
   addr->sun_family = AF_UNIX;
   const char *root = getenv("ZU_ROOT");
   size_t len = root != nullptr ? strlen(root) : 0;
   while (len > 0 && root[len - 1] == '/') {
      len--;
   }
   int n = snprintf(addr->sun_path, sizeof addr->sun_path, "%.*s%s", static_cast<int>(len),
                    root != nullptr ? root : "", ZU_CIM_SOCK_PATH);
   return n > 0 && static_cast<size_t>(n) < sizeof addr->sun_path;
}

// A connected socket that has sent HELLO_CIM, or -1 with the failure in
// resp.  Each attempt uses a fresh socket: one whose connect was interrupted
// may still be connecting.
int qorin_connect_to_daemon(cim_resp_msg_t *resp)
{
   QORIN_LOG("creating socket to connect to daemon");
   struct sockaddr_un addr;
   if (!daemon_address(&addr)) {
      QORIN_LOG("error connecting from CIM to Daemon: Errno %d (%s: socket path under %s)",
                ENAMETOOLONG, words_of(ENAMETOOLONG).text, getenv("ZU_ROOT"));
      fail(resp, "QorinCIM: can't connect to Daemon: Errno %d (%s)\n", ENAMETOOLONG,
           words_of(ENAMETOOLONG).text);
      QORIN_LOG("returning FAILURE");
      return -1;
   }
   int fd = -1;
   for (int attempt = 1;; attempt++) {
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
         int err = errno;
         QORIN_LOG("can't create socket: Errno %d (%s)", err, words_of(err).text);
         fail(resp, "QorinCIM: can't create socket: Errno %d (%s)\n", err, words_of(err).text);
         QORIN_LOG("returning FAILURE");
         return -1;
      }
      QORIN_LOG("initiating connection to daemon");
      if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) {
         break;
      }
      int err = errno;
      close(fd);
      if ((err == EINTR || err == EAGAIN) && attempt < kConnectAttempts) {
         struct timespec ts = {0, kConnectRetryNs};
         nanosleep(&ts, nullptr);
         continue;
      }
      QORIN_LOG("error connecting from CIM to Daemon: Errno %d (%s)", err, words_of(err).text);
      fail(resp, "QorinCIM: can't connect to Daemon: Errno %d (%s)\n", err, words_of(err).text);
      QORIN_LOG("returning FAILURE");
      return -1;
   }

   QORIN_LOG("sending CIM ID to daemon");
   uint32_t hello = HELLO_CIM;
   errno = 0;
   int32_t sent = write_all(fd, &hello, sizeof hello);
   if (sent != static_cast<int32_t>(sizeof hello)) {
      int err = errno;
      QORIN_LOG(
         "error sending header from CIM to Daemon: Errno %d (%s), Sent %d bytes. Supposed to "
         "send %zu.",
         err, words_of(err).text, sent, sizeof hello);
      fail(resp, "QorinCIM: can't send to Daemon: Errno %d (%s)\n", err, words_of(err).text);
      close(fd);
      QORIN_LOG("returning FAILURE");
      return -1;
   }
   QORIN_LOG("returning SUCCESS");
   return fd;
}

// Sends the request and its payload; false with the failure in resp.
bool qorin_send_msg(int fd, const cim_handshake_msg_t *req, const cim_payload_t *payload,
                    cim_resp_msg_t *resp)
{
   QORIN_LOG("sending mgs hdr to daemon");
   int32_t len = static_cast<int32_t>(req->payload_length);
   int32_t sent;
   int err = -1;  // the failure's errno; -1 while none
   if (req->payload_length > INT32_MAX) {
      // The socket calls count in int32_t; the daemon takes far less anyway.
      err = EMSGSIZE;
      QORIN_LOG("payload of %llu bytes is too long to send",
                static_cast<unsigned long long>(req->payload_length));
   } else {
      errno = 0;
      sent = write_all(fd, req, sizeof *req);
      if (sent != static_cast<int32_t>(sizeof *req)) {
         err = errno;
         QORIN_LOG("error sending handshake from CIM to Daemon: Errno %d (%s), Sent %d bytes. "
                   "Supposed to send %zu.",
                   err, words_of(err).text, sent, sizeof *req);
      } else {
         QORIN_LOG("payload_len = %llu", static_cast<unsigned long long>(req->payload_length));
         errno = 0;
         sent = len != 0 ? write_all(fd, payload->payload_in, len) : 0;
         if (sent != len) {
            err = errno;
            QORIN_LOG("error sending payload from CIM to Daemon: Errno %d (%s), Sent %d bytes. "
                      "Supposed to send %llu.",
                      err, words_of(err).text, sent,
                      static_cast<unsigned long long>(req->payload_length));
         }
      }
   }
   bool ok = err < 0;
   if (!ok) {
      fail(resp, "QorinCIM: can't send to Daemon: Errno %d (%s)\n", err, words_of(err).text);
   }
   QORIN_LOG("returning, response_code %d", static_cast<int>(resp->response_code));
   return ok;
}

// Reads one response and, when it announces one and there is room, its
// payload into payload->payload_out.
void qorin_recv_resp_from_daemon(int fd, cim_resp_msg_t *resp, const cim_payload_t *payload,
                                 uint32_t msg_type)
{
   QORIN_LOG("receiving response from daemon");
   errno = 0;
   int32_t got = read_all(fd, resp, sizeof *resp);
   if (got != static_cast<int32_t>(sizeof *resp)) {
      int err = errno;
      QORIN_LOG("error receiving response from Daemon: Errno %d (%s), Recvd %d bytes. Supposed to "
                "receive %zu.",
                err, words_of(err).text, got, sizeof *resp);
      fail(resp, "QorinCIM: can't receive from Daemon: Errno %d (%s)\n", err, words_of(err).text);
      QORIN_LOG("returning, response_code %d", static_cast<int>(resp->response_code));
      return;
   }
   // The daemon's text is used as a C string below.
   resp->message[sizeof resp->message - 1] = '\0';
   uint64_t len = resp->payload_length;
   if (resp->response_code != CIM_OPERATION_FAILURE && len != 0 &&
       payload->payload_out_length != 0) {
      if (len <= payload->payload_out_length) {
         QORIN_LOG("received payload_len %llu", static_cast<unsigned long long>(len));
         errno = 0;
         got = read_all(fd, payload->payload_out, static_cast<int32_t>(len));
         if (got != static_cast<int32_t>(len)) {
            int err = errno;
            QORIN_LOG(
               "error receiving response from Daemon: Errno %d (%s), Recvd %d bytes. Supposed "
               "to receive %llu.",
               err, words_of(err).text, got, static_cast<unsigned long long>(len));
            fail(resp, "QorinCIM: can't receive from Daemon: Errno %d (%s)\n", err,
                 words_of(err).text);
         }
      } else {
         QORIN_LOG("received payload length %llu is more than the payload buffer size %llu, msg "
                   "type %d",
                   static_cast<unsigned long long>(len),
                   static_cast<unsigned long long>(payload->payload_out_length),
                   static_cast<int>(msg_type));
         fail(resp, "QorinCIM: unexpected response from Daemon\n");
      }
   }
   QORIN_LOG("returning, response_code %d", static_cast<int>(resp->response_code));
}

void add_text_arg(const CMPIArgs *out, const char *name, const char *text)
{
   if (out == nullptr || out->ft == nullptr) {
      return;
   }
   CMPIValue value;
   value.chars = text;
   out->ft->addArg(out, name, &value, CMPI_chars);
}

// Reads the CG records of a CG list or CG info answer, each becoming an
// output argument named by its CG id and holding its JSON text, up to the
// final response (CG list) or the first record (CG info).
void qorin_forward_resp_to_client(int fd, const qorin_method *method, const CMPIArgs *out,
                                  cim_resp_msg_t *resp, cim_cg_info_t *info)
{
   cim_payload_t payload = {nullptr, info, 0, sizeof *info};
   std::string json;
   for (;;) {
      memset(info, 0, sizeof *info);
      qorin_recv_resp_from_daemon(fd, resp, &payload, method->msg_type);
      QORIN_LOG("response_code %d", static_cast<int>(resp->response_code));
      if (resp->response_code == CIM_OPERATION_SUCCESS ||
          resp->response_code == CIM_OPERATION_FAILURE) {
         break;
      }
      if (resp->response_code != CIM_CG_INFO || resp->payload_length != sizeof *info) {
         fail(resp, "QorinCIM: unexpected response from Daemon\n");
         break;
      }
      char name[512];
      size_t n = strnlen(info->cg_id, CIM_UUID_TEXT_LEN - 1);
      memcpy(name, info->cg_id, n);
      name[n] = '\0';
      QORIN_LOG("forwarding cg info for CG:%s to CIM client", name);
      zu_convert_cg_info_to_json(info, &json);
      add_text_arg(out, name, json.c_str());
      if (method->kind == QORIN_CG_INFO) {
         resp->response_code = CIM_OPERATION_SUCCESS;
         break;
      }
   }
   QORIN_LOG("returning, response_code %d", static_cast<int>(resp->response_code));
}

// The records of one call: large, so they live on the heap.
struct call_records {
   cim_handshake_msg_t req;
   cim_resp_msg_t resp;
   cim_cg_info_t info;
};

} // namespace

void qorin_operation_cg(const qorin_method *method, const CMPIArgs *in, const CMPIArgs *out)
{
   QORIN_LOG("Received CIM operation %s (%d)", method->name, static_cast<int>(method->msg_type));
   std::unique_ptr<call_records, void (*)(void *)> c(
      static_cast<call_records *>(calloc(1, sizeof(call_records))), free);
   if (!c) {
      QORIN_LOG("out of memory for the records of %s", method->name);
      add_text_arg(out, "ErrorString", "QorinCIM: out of memory\n");
      return;
   }
   cim_handshake_msg_t *req = &c->req;
   cim_resp_msg_t *resp = &c->resp;
   cim_payload_t payload = {nullptr, nullptr, 0, 0};
   req->msg_type = method->msg_type;
   qorin_read_args(in, req, &payload);

   // The socket has one owner here and is closed exactly once.
   int fd = qorin_connect_to_daemon(resp);
   if (fd >= 0) {
      if (qorin_send_msg(fd, req, &payload, resp)) {
         if (method->kind == QORIN_CG_LIST || method->kind == QORIN_CG_INFO) {
            qorin_forward_resp_to_client(fd, method, out, resp, &c->info);
         } else {
            cim_payload_t none = {nullptr, nullptr, 0, 0};
            qorin_recv_resp_from_daemon(fd, resp, &none, method->msg_type);
            if (resp->response_code != CIM_OPERATION_SUCCESS &&
                resp->response_code != CIM_OPERATION_FAILURE) {
               QORIN_LOG("response_code %d is not a final answer",
                         static_cast<int>(resp->response_code));
               fail(resp, "QorinCIM: unexpected response from Daemon\n");
            }
         }
      }
      close(fd);
   }

   QORIN_LOG("CIM operation %s return code : %d, Message = %s", method->name,
             static_cast<int>(resp->response_code), resp->message);
   if (resp->response_code == CIM_OPERATION_SUCCESS) {
      if (method->msg_type == CIM_GET_VERSION) {
         add_text_arg(out, "VIB Version:", resp->message);
      }
   } else {
      add_text_arg(out, "ErrorString", resp->message);
   }
}
