// One management request to the daemon: connect to its management socket,
// send the request and its payload, read the answer, close.  Every failure
// becomes a response with code 1 and a text for the client.  The whole
// exchange ends within qorin_daemon_budget_ms: a daemon that has stopped
// must not hold the broker's thread.
#include <errno.h>
#include <poll.h>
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

std::atomic<uint32_t> qorin_daemon_budget_ms{ZU_CIM_ANSWER_BUDGET_S * 1000u};

namespace {

// Attempts at connecting when the daemon is busy (EINTR, EAGAIN), within
// the call's budget.
constexpr int kConnectAttempts = 11;
constexpr long kConnectRetryNs = 2 * 1000 * 1000;

// When a call's time is up: every wait on the daemon ends by then.
struct call_deadline {
   struct timespec at;  // CLOCK_MONOTONIC
   uint32_t budget_ms;  // the whole budget, named in the texts
};

call_deadline deadline_in(uint32_t ms)
{
   call_deadline d;
   d.budget_ms = ms;
   clock_gettime(CLOCK_MONOTONIC, &d.at);
   d.at.tv_sec += static_cast<time_t>(ms / 1000);
   d.at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
   if (d.at.tv_nsec >= 1000000000L) {
      d.at.tv_sec++;
      d.at.tv_nsec -= 1000000000L;
   }
   return d;
}

// Milliseconds left, rounded up so that a wait never ends before the
// deadline; 0 once it has passed.
int ms_left(const call_deadline &d)
{
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   const int64_t ns = (static_cast<int64_t>(d.at.tv_sec) - now.tv_sec) * 1000000000LL +
                      (d.at.tv_nsec - now.tv_nsec);
   const int64_t ms = ns > 0 ? (ns + 999999) / 1000000 : 0;
   return ms < INT32_MAX ? static_cast<int>(ms) : INT32_MAX;
}

// The budget as the texts name it.
struct budget_text {
   char text[32];
};

budget_text words_of_budget(uint32_t ms)
{
   budget_text t;
   if (ms % 1000 == 0) {
      snprintf(t.text, sizeof t.text, "%u s", ms / 1000);
   } else {
      snprintf(t.text, sizeof t.text, "%u ms", ms);
   }
   return t;
}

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

// What a step that ran out of time means for the request.
struct step_words {
   const char *failed;     // the step, as the failure's text names it
   const char *not_done;   // what the daemon did not do in time
   const char *outcome;    // what becomes of the request
};

const step_words kConnectStep = {"connect to", "take the connection", "the request was not sent"};
// The daemon acts only on a whole request: cut off, it is dropped.
const step_words kSendStep = {"send to", "read the request",
                              "it was not sent whole and takes no effect"};
// The daemon has the whole request, and acts on it once it goes on.
const step_words kReceiveStep = {"receive from", "answer",
                                 "the request may still take effect when the daemon goes on"};

// The failure of a step, in the form of its failures' texts.
void fail_step(cim_resp_msg_t *resp, const step_words &step, int err, const call_deadline &d)
{
   if (err == ETIMEDOUT) {
      fail(resp, "QorinCIM: can't %s Daemon: Errno %d (%s): the daemon did not %s within %s; %s\n",
           step.failed, err, words_of(err).text, step.not_done, words_of_budget(d.budget_ms).text,
           step.outcome);
   } else {
      fail(resp, "QorinCIM: can't %s Daemon: Errno %d (%s)\n", step.failed, err,
           words_of(err).text);
   }
}

// Moves len bytes to the daemon (out) or from it by the deadline, on a
// non-blocking socket; returns the count moved.  Short, errno says why: 0
// the daemon closed the connection, ETIMEDOUT the deadline passed, else the
// socket's error.
int32_t transfer_by(int fd, void *buf, int32_t len, bool out, const call_deadline &d)
{
   int32_t done = 0;
   char *p = static_cast<char *>(buf);
   while (done < len) {
      const size_t want = static_cast<size_t>(len - done);
      ssize_t n = out ? zu_sock_write(fd, p + done, want) : recv(fd, p + done, want, 0);
      if (n > 0) {
         done += static_cast<int32_t>(n);
         continue;
      }
      if (n == 0 && !out) {
         errno = 0;
         break;
      }
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
         break;
      }
      const int left = ms_left(d);
      if (left == 0) {
         errno = ETIMEDOUT;
         break;
      }
      struct pollfd pfd = {fd, static_cast<short>(out ? POLLOUT : POLLIN), 0};
      if (poll(&pfd, 1, left) < 0 && errno != EINTR) {
         break;
      }
   }
   return done;
}

int32_t send_by(int fd, const void *buf, int32_t len, const call_deadline &d)
{
   // Sending only reads the buffer.
   return transfer_by(fd, const_cast<void *>(buf), len, true, d);
}

int32_t recv_by(int fd, void *buf, int32_t len, const call_deadline &d)
{
   return transfer_by(fd, buf, len, false, d);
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

// A connected socket, made non-blocking, that has sent HELLO_CIM, or -1
// with the failure in resp.  Each attempt uses a fresh socket: one whose
// connect was interrupted may still be connecting.
int qorin_connect_to_daemon(cim_resp_msg_t *resp, const call_deadline &d)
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
      // A connect to a listen queue that is full waits for room on a
      // blocking socket (a non-blocking one fails at once, with nothing to
      // wait on); on an AF_UNIX socket the send timeout bounds that wait, and
      // a connect that found no room by then fails with EAGAIN.  A zero
      // timeout would mean none.
      const int left = ms_left(d);
      int err = ETIMEDOUT;
      if (left > 0) {
         struct timeval tv = {static_cast<time_t>(left / 1000),
                              static_cast<suseconds_t>(left % 1000) * 1000};
         QORIN_LOG("initiating connection to daemon");
         if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
            err = errno;
         } else if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) {
            break;
         } else {
            err = errno;
         }
      }
      close(fd);
      if ((err == EINTR || err == EAGAIN) && attempt < kConnectAttempts && ms_left(d) > 0) {
         struct timespec ts = {0, kConnectRetryNs};
         nanosleep(&ts, nullptr);
         continue;
      }
      if (err == EAGAIN && ms_left(d) == 0) {
         err = ETIMEDOUT;
      }
      QORIN_LOG("error connecting from CIM to Daemon: Errno %d (%s)", err, words_of(err).text);
      fail_step(resp, kConnectStep, err, d);
      QORIN_LOG("returning FAILURE");
      return -1;
   }
   // Every later wait polls, bounded by the deadline.
   if (zu_set_socket_nonblocking(fd) != 0) {
      int err = errno;
      QORIN_LOG("error connecting from CIM to Daemon: Errno %d (%s)", err, words_of(err).text);
      fail(resp, "QorinCIM: can't connect to Daemon: Errno %d (%s)\n", err, words_of(err).text);
      close(fd);
      QORIN_LOG("returning FAILURE");
      return -1;
   }

   QORIN_LOG("sending CIM ID to daemon");
   uint32_t hello = HELLO_CIM;
   errno = 0;
   int32_t sent = send_by(fd, &hello, sizeof hello, d);
   if (sent != static_cast<int32_t>(sizeof hello)) {
      int err = errno;
      QORIN_LOG(
         "error sending header from CIM to Daemon: Errno %d (%s), Sent %d bytes. Supposed to "
         "send %zu.",
         err, words_of(err).text, sent, sizeof hello);
      fail_step(resp, kSendStep, err, d);
      close(fd);
      QORIN_LOG("returning FAILURE");
      return -1;
   }
   QORIN_LOG("returning SUCCESS");
   return fd;
}

// Sends the request and its payload; false with the failure in resp.
bool qorin_send_msg(int fd, const cim_handshake_msg_t *req, const cim_payload_t *payload,
                    cim_resp_msg_t *resp, const call_deadline &d)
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
      sent = send_by(fd, req, sizeof *req, d);
      if (sent != static_cast<int32_t>(sizeof *req)) {
         err = errno;
         QORIN_LOG("error sending handshake from CIM to Daemon: Errno %d (%s), Sent %d bytes. "
                   "Supposed to send %zu.",
                   err, words_of(err).text, sent, sizeof *req);
      } else {
         QORIN_LOG("payload_len = %llu", static_cast<unsigned long long>(req->payload_length));
         errno = 0;
         sent = len != 0 ? send_by(fd, payload->payload_in, len, d) : 0;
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
      fail_step(resp, kSendStep, err, d);
   }
   QORIN_LOG("returning, response_code %d", static_cast<int>(resp->response_code));
   return ok;
}

// Reads one response and, when it announces one and there is room, its
// payload into payload->payload_out.
void qorin_recv_resp_from_daemon(int fd, cim_resp_msg_t *resp, const cim_payload_t *payload,
                                 uint32_t msg_type, const call_deadline &d)
{
   QORIN_LOG("receiving response from daemon");
   errno = 0;
   int32_t got = recv_by(fd, resp, sizeof *resp, d);
   if (got != static_cast<int32_t>(sizeof *resp)) {
      int err = errno;
      QORIN_LOG("error receiving response from Daemon: Errno %d (%s), Recvd %d bytes. Supposed to "
                "receive %zu.",
                err, words_of(err).text, got, sizeof *resp);
      fail_step(resp, kReceiveStep, err, d);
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
         got = recv_by(fd, payload->payload_out, static_cast<int32_t>(len), d);
         if (got != static_cast<int32_t>(len)) {
            int err = errno;
            QORIN_LOG(
               "error receiving response from Daemon: Errno %d (%s), Recvd %d bytes. Supposed "
               "to receive %llu.",
               err, words_of(err).text, got, static_cast<unsigned long long>(len));
            fail_step(resp, kReceiveStep, err, d);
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
                                  cim_resp_msg_t *resp, cim_cg_info_t *info,
                                  const call_deadline &d)
{
   cim_payload_t payload = {nullptr, info, 0, sizeof *info};
   std::string json;
   for (;;) {
      memset(info, 0, sizeof *info);
      qorin_recv_resp_from_daemon(fd, resp, &payload, method->msg_type, d);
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

   // One deadline for the whole exchange: it bounds how long the broker's
   // thread is held, whichever step the daemon stops at.
   const call_deadline d = deadline_in(qorin_daemon_budget_ms.load());
   // The socket has one owner here and is closed exactly once.
   int fd = qorin_connect_to_daemon(resp, d);
   if (fd >= 0) {
      if (qorin_send_msg(fd, req, &payload, resp, d)) {
         if (method->kind == QORIN_CG_LIST || method->kind == QORIN_CG_INFO) {
            qorin_forward_resp_to_client(fd, method, out, resp, &c->info, d);
         } else {
            cim_payload_t none = {nullptr, nullptr, 0, 0};
            qorin_recv_resp_from_daemon(fd, resp, &none, method->msg_type, d);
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
