// Small helpers shared by the framework stand-in's tests.
#ifndef ZU_TESTS_HOST_UTIL_H
#define ZU_TESTS_HOST_UTIL_H

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Collects the framework's log lines while alive.
class Logs {
public:
   Logs() { vmiofHostSetLogSink(&Logs::sink, this); }
   ~Logs() { vmiofHostSetLogSink(nullptr, nullptr); }
   Logs(const Logs &) = delete;
   Logs &operator=(const Logs &) = delete;

   bool contains(int level, const std::string &needle) const
   {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto &l : lines_) {
         if (l.first == level && l.second.find(needle) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

private:
   static void sink(void *ctx, int level, const char *line)
   {
      auto *self = static_cast<Logs *>(ctx);
      std::lock_guard<std::mutex> lock(self->mu_);
      self->lines_.emplace_back(level, line);
   }
   mutable std::mutex mu_;
   std::vector<std::pair<int, std::string>> lines_;
};

} // namespace hosttest

#endif
