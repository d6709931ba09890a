// A monotonic clock the test moves by hand, in place of the one the socket
// transfers measure their budgets on (zu_mono_clock_hook) while it lives.
// Moving it from a transfer's abort check, which the transfer consults at
// each try that moved nothing, ties clock time to tries as the test likes.
#ifndef ZU_TEST_TEST_CLOCK_H
#define ZU_TEST_TEST_CLOCK_H

#include <atomic>
#include <cstdint>

#include "common/network/sock_xfer.h"

namespace zutest {

class TestClock {
public:
   TestClock()
   {
      now_us().store(kStartUs);
      zu_mono_clock_hook.store(&read, std::memory_order_release);
   }
   ~TestClock() { zu_mono_clock_hook.store(nullptr, std::memory_order_release); }
   TestClock(const TestClock &) = delete;
   TestClock &operator=(const TestClock &) = delete;

   static void advance_us(int64_t us) { now_us().fetch_add(us); }
   static void advance_s(int64_t s) { advance_us(s * 1000 * 1000); }

private:
   // Far from 0, as a real monotonic clock is.
   static constexpr int64_t kStartUs = int64_t{1} << 40;
   static std::atomic<int64_t> &now_us()
   {
      static std::atomic<int64_t> now{kStartUs};
      return now;
   }
   static int64_t read() { return now_us().load(); }
};

} // namespace zutest

#endif
