// Exact-length send and receive with a budget and an abort check.
#include "common/network/sock_xfer.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "common/debug.h"

namespace {

constexpr int64_t kUsPerSec = 1000 * 1000;
// What one try that moves nothing costs from the budget.
constexpr int64_t kTryCostUs = 1000;

void sleep_1ms(void)
{
   struct timespec ts = {0, 1000 * 1000};
   nanosleep(&ts, nullptr);
}

// Budget in microseconds, -1 for none.  In 64 bits: a timeout of a few
// thousand seconds would overflow 32.
int64_t budget_us(int32_t timeout)
{
   return timeout < 0 ? -1 : static_cast<int64_t>(timeout) * kUsPerSec;
}

// Charges one empty try.  False when the budget was already spent.
bool charge_try(int64_t *left)
{
   if (*left == 0) {
      return false;
   }
   *left = *left > kTryCostUs ? *left - kTryCostUs : 0;
   return true;
}

bool aborted(zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   return abort_fn != nullptr && abort_arg != nullptr && abort_fn(abort_arg) != 0;
}

} // namespace

int zu_recv_msg_timeout(int fd, void *buf, int32_t len, int blocking, int32_t timeout,
                        zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   ZU_LOG_DEBUG(81, "Enter: sock %d, buf %p, len %d, blocking %d, timeout %d secs", fd, buf,
                len, blocking, timeout);
   int ret = ZU_XFER_OK;
   int32_t got = 0;
   int64_t left = budget_us(timeout);
   char *p = static_cast<char *>(buf);
   while (got < len) {
      ssize_t n = read(fd, p + got, static_cast<size_t>(len - got));
      if (n > 0) {
         got += static_cast<int32_t>(n);
         continue;
      }
      int err = errno;
      if (aborted(abort_fn, abort_arg)) {
         ZU_LOG_INFO("daemon disconnect is waiting for sock %d, abort read_response", fd);
         ret = ZU_XFER_GONE;
         break;
      }
      if (n == 0) {
         ret = ZU_XFER_GONE;
         break;
      }
      if (left >= 0) {
         if (!charge_try(&left)) {
            ret = ZU_XFER_AGAIN;
            break;
         }
         ZU_LOG_DEBUG(183, "timeout %lld (ms)", static_cast<long long>(left / 1000));
      }
      if (err == EINTR) {
         ZU_LOG_DEBUG(82, "Error EINTR, will retry");
         sleep_1ms();
         continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) {
         if (got == 0 && timeout <= 0 && !blocking) {
            ret = ZU_XFER_AGAIN;
            break;
         }
         if (got == 0) {
            ZU_LOG_DEBUG(84, "Error EAGAIN, will retry");
         } else {
            ZU_LOG_DEBUG(83, "Error EAGAIN, will retry");
         }
         sleep_1ms();
         continue;
      }
      ZU_LOG_ERR("error reading from socket %d, ret %d, errno %d", fd, static_cast<int>(n), err);
      ret = ZU_XFER_GONE;
      break;
   }
   ZU_LOG_DEBUG(85, "Exit: retcode %d", ret);
   return ret;
}

int zu_send_msg_timeout(int fd, const void *buf, int32_t len, int blocking, int32_t timeout,
                        zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   ZU_LOG_DEBUG(86, "Enter: sock %d, buf %p, len %d, blocking %d, timeout %d secs", fd, buf,
                len, blocking, timeout);
   int ret = ZU_XFER_OK;
   int32_t sent = 0;
   int64_t left = budget_us(timeout);
   const char *p = static_cast<const char *>(buf);
   while (sent < len) {
      ssize_t n = zu_sock_write(fd, p + sent, static_cast<size_t>(len - sent));
      if (n > 0) {
         sent += static_cast<int32_t>(n);
         continue;
      }
      int err = errno;
      if (aborted(abort_fn, abort_arg)) {
         ZU_LOG_INFO("daemon disconnect is waiting for sock %d, abort send_msg", fd);
         ret = ZU_XFER_GONE;
         break;
      }
      if (left >= 0) {
         if (!charge_try(&left)) {
            ret = ZU_XFER_AGAIN;
            break;
         }
         ZU_LOG_DEBUG(184, "timeout %lld (ms)", static_cast<long long>(left / 1000));
      }
      if (n == 0) {
         ZU_LOG_DEBUG(185, "Zero bytes sent");
         sleep_1ms();
         continue;
      }
      if (err == EINTR) {
         ZU_LOG_DEBUG(87, "Error EINTR, will retry");
         sleep_1ms();
         continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) {
         if (sent == 0 && !blocking) {
            ret = ZU_XFER_AGAIN;
            break;
         }
         if (sent == 0) {
            ZU_LOG_DEBUG(89, "Error EAGAIN, will retry");
         } else {
            ZU_LOG_DEBUG(88, "Error EAGAIN, will retry");
         }
         sleep_1ms();
         continue;
      }
      ZU_LOG_ERR("error writing to socket %d, ret %d, errno %d", fd, static_cast<int>(n), err);
      ret = ZU_XFER_GONE;
      break;
   }
   ZU_LOG_DEBUG(90, "Exit: retcode %d", ret);
   return ret;
}
