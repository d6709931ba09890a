// Transfers over a gateway link's TLS session, with the results and the
// budgets of the plain socket functions.
#include <poll.h>

#include <cerrno>

#include <openssl/err.h>

#include "common/debug.h"
#include "common/errno_words.h"
#include "common/network/sock_xfer.h"
#include "daemon/network_openssl/ssl_io.h"
#include "include/net_common.h"

namespace {

// The most one record carries.  Each write hands TLS at most this much, so
// that it seals exactly one record: a result above 0 is then exactly what is
// on the socket, and after "would block" the next write with the same bytes
// finishes exactly the record that was sealed.
constexpr int32_t kRecordMax = SSL3_RT_MAX_PLAIN_LENGTH;

int32_t one_record(int32_t left)
{
   return left < kRecordMax ? left : kRecordMax;
}

// A transfer's budget, a deadline on the clock of the plain transfers.
class Budget {
public:
   explicit Budget(zu_deadline_t deadline) : deadline_(deadline) {}
   bool limited() const { return deadline_ != ZU_NO_DEADLINE; }
   // Milliseconds left (0 when spent), -1 without a budget.
   int left_ms() const
   {
      const int64_t left = zu_deadline_left_ms(deadline_);
      return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
   }

private:
   zu_deadline_t deadline_;
};

// The socket event the session waits for after a failed call.
short wanted_event(SSL *ssl, int ret)
{
   return SSL_get_error(ssl, ret) == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
}

// Waits for the socket to become ready for events, within left_ms (-1: no
// limit), and within ZU_SSL_ABORT_POLL_MS when an abort check waits to be
// consulted.  Readiness is only a hint: the caller tries again either way.
void wait_for(int sock, short events, int left_ms, bool checked)
{
   if (checked && (left_ms < 0 || left_ms > ZU_SSL_ABORT_POLL_MS)) {
      left_ms = ZU_SSL_ABORT_POLL_MS;
   }
   struct pollfd pfd = {sock, events, 0};
   poll(&pfd, 1, left_ms);
}

// One direction of an exact-length transfer: SSL_read or SSL_write, and
// the debug ids of its log lines.
struct Direction {
   int (*io)(SSL *ssl, void *buf, int len);
   const char *what;
   // Not blocking, a budget above 0 still waits for the first byte (as the
   // plain receive does).
   bool budget_waits_for_first;
   // A retry in the middle of a message is logged as an error (receive) or
   // with this debug id (send).
   bool begun_retry_is_err;
   int enter_id, budget_id, begun_retry_id, fresh_retry_id, exit_id;
};

int ssl_read_fn(SSL *ssl, void *buf, int len)
{
   return SSL_read(ssl, buf, len);
}

int ssl_write_fn(SSL *ssl, void *buf, int len)
{
   return SSL_write(ssl, buf, one_record(len));
}

const Direction kRecv = {ssl_read_fn, "reading from", true, true, 81, 183, 0, 84, 85};
const Direction kSend = {ssl_write_fn, "writing to", false, false, 86, 184, 88, 89, 90};

int transfer(const Direction &d, int sock, SSL *ssl, char *p, int32_t len, int blocking,
             zu_deadline_t deadline, zu_xfer_abort_fn abort_fn = nullptr,
             void *abort_arg = nullptr)
{
   const bool checked = abort_fn != nullptr && abort_arg != nullptr;
   int ret = ZU_XFER_OK;
   int32_t done = 0;
   const Budget budget(deadline);
   // Not blocking, only a budget still to come waits for the first byte.
   const bool budget_waits = d.budget_waits_for_first && budget.left_ms() > 0;
   while (done < len) {
      ERR_clear_error();
      int n = d.io(ssl, p + done, len - done);
      if (n > 0) {
         done += n;
         continue;
      }
      const short events = wanted_event(ssl, n);
      const int sys_errno = errno;
      const int mapped = process_ssl_io_errors(ssl, &n);
      if (mapped != ZU_XFER_AGAIN) {
         ZU_LOG_ERR("error %s socket %d, ret %d, errno %d (%s)", d.what, sock, n, sys_errno,
                    zu_errno_words(sys_errno).text);
         ret = ZU_XFER_GONE;
         break;
      }
      if (checked && abort_fn(abort_arg) == ZU_XFER_ABORT_NOW) {
         ZU_LOG_INFO("transfer on sock %d given up, its caller has no use for it any more", sock);
         ret = ZU_XFER_GONE;
         break;
      }
      if (budget.limited()) {
         ZU_LOG_DEBUG(d.budget_id, "timeout %d (ms)", budget.left_ms());
         if (budget.left_ms() == 0) {
            ret = ZU_XFER_AGAIN;
            break;
         }
      }
      if (done == 0) {
         if (!blocking && !budget_waits) {
            ret = ZU_XFER_AGAIN;
            break;
         }
         ZU_LOG_DEBUG(d.fresh_retry_id, "Error EAGAIN, will retry");
      } else if (d.begun_retry_is_err) {
         ZU_LOG_ERR("Error EAGAIN, will retry");
      } else {
         ZU_LOG_DEBUG(d.begun_retry_id, "Error EAGAIN, will retry");
      }
      wait_for(sock, events, budget.left_ms(), checked);
   }
   return ret;
}

int transfer_timeout(const Direction &d, int sock, SSL *ssl, char *p, int32_t len, int blocking,
                     int32_t timeout)
{
   ZU_LOG_DEBUG(d.enter_id, "Enter: sock %d, buf %p, len %d, blocking %d, timeout %d secs", sock,
                static_cast<void *>(p), len, blocking, timeout);
   const int ret = transfer(d, sock, ssl, p, len, blocking, zu_deadline_in(timeout));
   ZU_LOG_DEBUG(d.exit_id, "Exit: retcode %d", ret);
   return ret;
}

} // namespace

int process_ssl_io_errors(SSL *ssl, int *ret)
{
   const int err = SSL_get_error(ssl, *ret);
   int mapped = 5;
   if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      mapped = ZU_XFER_AGAIN;
   } else if (err == SSL_ERROR_ZERO_RETURN) {
      ZU_LOG_ERR("SSL_ERROR_ZERO_RETURN for SSL %p", static_cast<void *>(ssl));
   } else {
      ZU_LOG_ERR("Critical Unexpected SSL error %d for SSL %p, errno %d (%s)", err,
                 static_cast<void *>(ssl), errno, zu_errno_words(errno).text);
   }
   *ret = -1;
   return mapped;
}

int zu_recv_msg_ssl(int sock, SSL *ssl, void *buf, int32_t len, int blocking, int32_t timeout)
{
   return transfer_timeout(kRecv, sock, ssl, static_cast<char *>(buf), len, blocking, timeout);
}

int zu_send_msg_ssl(int sock, SSL *ssl, const void *buf, int32_t len, int blocking,
                    int32_t timeout)
{
   // SSL_write only reads the buffer.
   return transfer_timeout(kSend, sock, ssl, static_cast<char *>(const_cast<void *>(buf)), len,
                           blocking, timeout);
}

int zu_recv_msg_ssl_until(int sock, SSL *ssl, void *buf, int32_t len, int blocking,
                          zu_deadline_t deadline, zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   return transfer(kRecv, sock, ssl, static_cast<char *>(buf), len, blocking, deadline, abort_fn,
                   abort_arg);
}

int zu_send_msg_ssl_until(int sock, SSL *ssl, const void *buf, int32_t len, int blocking,
                          zu_deadline_t deadline, zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   return transfer(kSend, sock, ssl, static_cast<char *>(const_cast<void *>(buf)), len, blocking,
                   deadline, abort_fn, abort_arg);
}

int zu_noblock_send_msg_ssl(int sock, SSL *ssl, const void *buf, int32_t len, int32_t *sent)
{
   const char *p = static_cast<const char *>(buf);
   *sent = 0;
   while (*sent < len) {
      ERR_clear_error();
      int n = SSL_write(ssl, p + *sent, one_record(len - *sent));
      if (n > 0) {
         *sent += n;
         continue;
      }
      const int err = SSL_get_error(ssl, n);
      const int sys_errno = errno;
      ZU_LOG_DEBUG(184,
                   "Failed while sending data over TLS, SSL_write err:%d, ssl errcode %d, buf %p, "
                   "len to send %d",
                   n, err, static_cast<const void *>(p + *sent), len - *sent);
      const int ret = n;
      if (process_ssl_io_errors(ssl, &n) == ZU_XFER_AGAIN) {
         return ZU_XFER_AGAIN;
      }
      ZU_LOG_DEBUG(185, "error writing to socket %d, ret %d, errno %d (%s), ssl errcode %d \n",
                   sock, ret, sys_errno, zu_errno_words(sys_errno).text, err);
      return ZU_XFER_GONE;
   }
   return ZU_XFER_OK;
}
