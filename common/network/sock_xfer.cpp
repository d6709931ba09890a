// Exact-length send and receive with a budget and an abort check.
#include "common/network/sock_xfer.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "common/debug.h"
#include "common/errno_words.h"

namespace {

// Moves exactly len bytes over a socket, retrying short transfers, EINTR and EAGAIN with 1 ms
// sleeps, until done, until the peer is gone, until a monotonic deadline passes, or until an abort
// callback asks to stop. The _timeout entry points turn seconds into a deadline once and call the
// _until loops, so several transfers can share one deadline. Each loop owns an AbortCheck that is
// told of every byte moved and consulted after each try that moved nothing.
constexpr int64_t kUsPerSec = 1000 * 1000;

void sleep_1ms(void)
{
   struct timespec ts = {0, 1000 * 1000};
   nanosleep(&ts, nullptr);
}

// After a try that moved nothing: false once the deadline has come, else
// true with what is left logged under debug_id.
bool before_deadline(zu_deadline_t deadline, int debug_id)
{
   if (deadline == ZU_NO_DEADLINE) {
      return true;
   }
   const int64_t left_us = deadline - zu_mono_now_us();
   if (left_us <= 0) {
      return false;
   }
   ZU_LOG_DEBUG(debug_id, "timeout %lld (ms)", static_cast<long long>(left_us / 1000));
   return true;
}

// The abort check of one transfer, consulted after a try that moved nothing:
// once the callback asks to stop, the transfer stops when the peer has moved
// nothing for the grace, or when the check has been asking for the limit,
// however the peer trickles.  A transfer without a check reads no clock.
class AbortCheck {
public:
   // last_moved_ starts at construction, so before the first byte the grace counts from the start
   // of the transfer.
   AbortCheck(zu_xfer_abort_fn fn, void *arg)
      : fn_(fn), arg_(arg), last_moved_(fn != nullptr ? zu_mono_now_us() : 0)
   {
   }

   void moved()
   {
      if (fn_ != nullptr) {
         last_moved_ = zu_mono_now_us();
      }
   }

   bool stops()
   {
      if (fn_ == nullptr || arg_ == nullptr) {
         return false;
      }
      const int ask = fn_(arg_);
      if (ask == 0) {
         asked_ = false;  // a later ask is another request's, with a limit of its own
         return false;
      }
      if (ask == ZU_XFER_ABORT_NOW) {
         return true;
      }
      const int64_t now = zu_mono_now_us();
      // first_asked_ is set only on the first ask of a run, so the limit still expires while
      // trickled bytes keep resetting last_moved_.
      if (!asked_) {
         asked_ = true;
         first_asked_ = now;
      }
      return now - last_moved_ >= ZU_XFER_ABORT_GRACE_US || now - first_asked_ >= ZU_XFER_ABORT_LIMIT_US;
   }

private:
   zu_xfer_abort_fn fn_;
   void *arg_;
   int64_t last_moved_;
   bool asked_ = false;
   int64_t first_asked_ = 0;
};

} // namespace

// Read with acquire order; when non-null, its function replaces CLOCK_MONOTONIC for every deadline
// and abort timing.
std::atomic<int64_t (*)(void)> zu_mono_clock_hook{nullptr};

int64_t zu_mono_now_us(void)
{
   if (auto *hook = zu_mono_clock_hook.load(std::memory_order_acquire)) {
      return hook();
   }
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return static_cast<int64_t>(ts.tv_sec) * kUsPerSec + ts.tv_nsec / 1000;
}

// A negative timeout means no deadline. A timeout of 0 gives a deadline of now, so only transfers
// that never wait finish.
zu_deadline_t zu_deadline_in(int32_t timeout)
{
   // In 64 bits: a timeout of a few thousand seconds is more microseconds
   // than 32 bits hold.
   return timeout < 0 ? ZU_NO_DEADLINE : zu_mono_now_us() + static_cast<int64_t>(timeout) * kUsPerSec;
}

int64_t zu_deadline_left_ms(zu_deadline_t deadline)
{
   if (deadline == ZU_NO_DEADLINE) {
      return -1;
   }
   const int64_t left_us = deadline - zu_mono_now_us();
   // Rounds up, so 1,500 µs left gives 2 ms and 1 µs gives 1; a passed deadline gives 0.
   return left_us > 0 ? (left_us + 999) / 1000 : 0;
}

int zu_recv_msg_timeout(int fd, void *buf, int32_t len, int blocking, int32_t timeout,
                        zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   ZU_LOG_DEBUG(81, "Enter: sock %d, buf %p, len %d, blocking %d, timeout %d secs", fd, buf,
                len, blocking, timeout);
   const int ret = zu_recv_msg_until(fd, buf, len, blocking, zu_deadline_in(timeout), abort_fn,
                                     abort_arg);
   ZU_LOG_DEBUG(85, "Exit: retcode %d", ret);
   return ret;
}

int zu_send_msg_timeout(int fd, const void *buf, int32_t len, int blocking, int32_t timeout,
                        zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   ZU_LOG_DEBUG(86, "Enter: sock %d, buf %p, len %d, blocking %d, timeout %d secs", fd, buf,
                len, blocking, timeout);
   const int ret = zu_send_msg_until(fd, buf, len, blocking, zu_deadline_in(timeout), abort_fn,
                                     abort_arg);
   ZU_LOG_DEBUG(90, "Exit: retcode %d", ret);
   return ret;
}

int zu_recv_msg_until(int fd, void *buf, int32_t len, int blocking, zu_deadline_t deadline,
                      zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   // Without the blocking flag, only a budget still to come waits for the
   // first byte.
   const bool waits_for_first =
      blocking != 0 || (deadline != ZU_NO_DEADLINE && deadline > zu_mono_now_us());
   int ret = ZU_XFER_OK;
   int32_t got = 0;
   char *p = static_cast<char *>(buf);
   AbortCheck check(abort_fn, abort_arg);
   while (got < len) {
      ssize_t n = read(fd, p + got, static_cast<size_t>(len - got));
      if (n > 0) {
         got += static_cast<int32_t>(n);
         check.moved();
         continue;
      }
      // Saved before the abort callback and the logging run, since either can overwrite errno.
      int err = errno;
      // The abort check runs before the EOF and deadline tests, so a stop request wins and reports
      // ZU_XFER_GONE.
      if (check.stops()) {
         ZU_LOG_INFO("daemon disconnect is waiting for sock %d, abort read_response", fd);
         ret = ZU_XFER_GONE;
         break;
      }
      // The peer closed its end; for an exact-length read this ends the link, even in the middle
      // of a record.
      if (n == 0) {
         ret = ZU_XFER_GONE;
         break;
      }
      // An expired deadline gives ZU_XFER_AGAIN whether or not some bytes arrived; how many
      // arrived is not returned.
      if (!before_deadline(deadline, 183)) {
         ret = ZU_XFER_AGAIN;
         break;
      }
      if (err == EINTR) {
         ZU_LOG_DEBUG(82, "Error EINTR, will retry");
         sleep_1ms();
         continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) {
         // With nothing read and neither the blocking flag nor budget left, the loop returns at
         // once. After the first byte it keeps waiting within the deadline, so a record is not
         // left half-read.
         if (got == 0 && !waits_for_first) {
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
      ZU_LOG_ERR("error reading from socket %d, ret %d, errno %d (%s)", fd, static_cast<int>(n),
                 err, zu_errno_words(err).text);
      ret = ZU_XFER_GONE;
      break;
   }
   return ret;
}

int zu_send_msg_until(int fd, const void *buf, int32_t len, int blocking, zu_deadline_t deadline,
                      zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   int ret = ZU_XFER_OK;
   int32_t sent = 0;
   const char *p = static_cast<const char *>(buf);
   AbortCheck check(abort_fn, abort_arg);
   while (sent < len) {
      // zu_sock_write suppresses SIGPIPE, so a closed peer comes back as an error, not a signal.
      ssize_t n = zu_sock_write(fd, p + sent, static_cast<size_t>(len - sent));
      if (n > 0) {
         sent += static_cast<int32_t>(n);
         check.moved();
         continue;
      }
      int err = errno;
      if (check.stops()) {
         ZU_LOG_INFO("daemon disconnect is waiting for sock %d, abort send_msg", fd);
         ret = ZU_XFER_GONE;
         break;
      }
      // Unlike the receive loop, the deadline is tested before n == 0, so a zero-byte write is
      // retried only while budget remains.
      if (!before_deadline(deadline, 184)) {
         ret = ZU_XFER_AGAIN;
         break;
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
         // Only the blocking flag decides whether to wait for the first byte; a budget alone does
         // not, unlike zu_recv_msg_until.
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
      ZU_LOG_ERR("error writing to socket %d, ret %d, errno %d (%s)", fd, static_cast<int>(n), err,
                 zu_errno_words(err).text);
      ret = ZU_XFER_GONE;
      break;
   }
   return ret;
}
