// Small helpers shared by the framework stand-in's tests.
#ifndef ZU_TESTS_HOST_UTIL_H
#define ZU_TESTS_HOST_UTIL_H

#include <chrono>
#include <thread>

#include "host/vmiof_host.h"

namespace hosttest {

// Polls pred every 100 µs until it holds or `limit` has passed.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
   const auto end = std::chrono::steady_clock::now() + limit;
   while (!pred()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
   }
   return true;
}

inline void sleep_ms(int ms)
{
   std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace hosttest

#endif
