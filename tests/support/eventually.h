// Waiting in the tests for something another thread or process brings about.
#ifndef ZU_TEST_EVENTUALLY_H
#define ZU_TEST_EVENTUALLY_H

#include <chrono>
#include <thread>

namespace zutest {

// Polls pred every 100 µs until it holds or `limit` has passed; whether it
// held.  The limit only bounds a failing test: a loaded machine, or a
// sanitizer build, takes many times longer than an idle one.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(20000))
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

} // namespace zutest

#endif
