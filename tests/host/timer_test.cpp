// Timers: periodic until removed, removal rules, no self-overlap, scaling.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/host/host_test_util.h"

using hosttest::eventually;
using hosttest::sleep_ms;

namespace {

struct Counter {
   std::atomic<int> calls{0};
   std::atomic<int> inside{0};
   std::atomic<int> max_inside{0};
   std::atomic<bool> finished{false};
   int sleep_ms = 0;
   VMIOF_TimerHandle handle = nullptr;
   std::atomic<int> remove_status{-1};
};

void count(void *data)
{
   auto *c = static_cast<Counter *>(data);
   const int now = ++c->inside;
   int prev = c->max_inside.load();
   while (now > prev && !c->max_inside.compare_exchange_weak(prev, now)) {
   }
   c->calls++;
   if (c->sleep_ms > 0) {
      sleep_ms(c->sleep_ms);
   }
   c->inside--;
   c->finished = true;
}

TEST(Timer, FiresPeriodicallyUntilRemoved)
{
   const uint32_t live = vmiofHostTimersLive();
   Counter c;
   VMIOF_TimerHandle t = nullptr;
   ASSERT_EQ(VMIOF_TimerAdd(1000, count, &c, &t), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostTimersLive(), live + 1);
   ASSERT_TRUE(eventually([&] { return c.calls.load() >= 5; }));
   ASSERT_EQ(VMIOF_TimerRemove(t), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostTimersLive(), live);
   const int after = c.calls.load();
   sleep_ms(20);
   EXPECT_EQ(c.calls.load(), after);
   // A second removal of the same handle is refused, not a crash.
   EXPECT_EQ(VMIOF_TimerRemove(t), VMIOF_BAD_PARAM);
}

void remove_self(void *data)
{
   auto *c = static_cast<Counter *>(data);
   c->calls++;
   c->remove_status = VMIOF_TimerRemove(c->handle);
}

TEST(Timer, CallbackRemovesItsOwnTimerAtOnceAndIsNotCalledAgain)
{
   Counter c;
   ASSERT_EQ(VMIOF_TimerAdd(200, remove_self, &c, &c.handle), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return c.remove_status.load() != -1; }));
   EXPECT_EQ(c.remove_status.load(), VMIOF_SUCCESS);
   // The timer thread is still alive for other timers.
   Counter other;
   VMIOF_TimerHandle t = nullptr;
   ASSERT_EQ(VMIOF_TimerAdd(200, count, &other, &t), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return other.calls.load() >= 3; }));
   EXPECT_EQ(VMIOF_TimerRemove(t), VMIOF_SUCCESS);
   EXPECT_EQ(c.calls.load(), 1);
}

TEST(Timer, RemovalFromAnotherThreadWaitsForTheRunningCallback)
{
   Counter c;
   c.sleep_ms = 50;
   VMIOF_TimerHandle t = nullptr;
   ASSERT_EQ(VMIOF_TimerAdd(100, count, &c, &t), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return c.inside.load() == 1; }));
   ASSERT_EQ(VMIOF_TimerRemove(t), VMIOF_SUCCESS);
   // The callback was mid-sleep when removal began; it must have finished.
   EXPECT_EQ(c.inside.load(), 0);
   EXPECT_TRUE(c.finished.load());
   const int after = c.calls.load();
   sleep_ms(10);
   EXPECT_EQ(c.calls.load(), after);
}

TEST(Timer, ACallbackLongerThanItsPeriodNeverOverlapsItself)
{
   Counter c;
   c.sleep_ms = 2;
   VMIOF_TimerHandle t = nullptr;
   ASSERT_EQ(VMIOF_TimerAdd(100, count, &c, &t), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return c.calls.load() >= 10; }));
   ASSERT_EQ(VMIOF_TimerRemove(t), VMIOF_SUCCESS);
   EXPECT_EQ(c.max_inside.load(), 1);
}

// The first call overruns many periods; every call's start is noted, and
// when the first call returned.
struct Stall {
   std::chrono::milliseconds period;
   std::mutex mu;
   std::vector<std::chrono::steady_clock::time_point> starts;
   std::chrono::steady_clock::time_point first_done;
};

void stall_first(void *data)
{
   auto *s = static_cast<Stall *>(data);
   size_t n;
   {
      std::lock_guard<std::mutex> lock(s->mu);
      s->starts.push_back(std::chrono::steady_clock::now());
      n = s->starts.size();
   }
   if (n == 1) {
      std::this_thread::sleep_for(6 * s->period);
      std::lock_guard<std::mutex> lock(s->mu);
      s->first_done = std::chrono::steady_clock::now();
   }
}

TEST(Timer, AfterACallThatOverranSeveralPeriodsTheNextCallsKeepThePeriod)
{
   Stall s;
   s.period = std::chrono::milliseconds(20);
   VMIOF_TimerHandle t = nullptr;
   ASSERT_EQ(VMIOF_TimerAdd(20000, stall_first, &s, &t), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(s.mu);
      return s.starts.size() >= 4;
   }));
   // Past the window looked at below, so that a burst would have shown whole.
   sleep_ms(60);
   ASSERT_EQ(VMIOF_TimerRemove(t), VMIOF_SUCCESS);
   std::lock_guard<std::mutex> lock(s.mu);
   // In the 2.5 periods after the stalled call at most 2 calls belong (one per
   // period, a late one never earlier); a catch-up burst gives about 5 at once.
   const auto window_end = s.first_done + s.period * 5 / 2;
   int in_window = 0;
   for (size_t i = 1; i < s.starts.size(); i++) {
      in_window += s.starts[i] >= s.first_done && s.starts[i] < window_end;
   }
   EXPECT_LE(in_window, 3) << "calls fired in a burst after the stall";
   ASSERT_GE(s.starts.size(), 3u);
   EXPECT_GE(s.starts[1] - s.first_done, s.period / 2) << "the next call came at once";
}

TEST(Timer, ScaleDividesPeriodsDownToAFloor)
{
   vmiofHostSetTimerScale(10000);
   EXPECT_EQ(vmiofHostTimerScale(), 10000u);
   Counter c;
   VMIOF_TimerHandle t = nullptr;
   // 30 s at 1/10000 is 3 ms.
   const auto start = std::chrono::steady_clock::now();
   ASSERT_EQ(VMIOF_TimerAdd(30000000, count, &c, &t), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return c.calls.load() >= 2; }, std::chrono::milliseconds(2000)));
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
   ASSERT_EQ(VMIOF_TimerRemove(t), VMIOF_SUCCESS);
   vmiofHostSetTimerScale(0);
   EXPECT_EQ(vmiofHostTimerScale(), 1u);
}

void count_other(void *data)
{
   count(data);
}

// A held call has started: a removal from another thread waits for it and
// shows in its state, the callback runs once it is let go all the same, and
// the removal returns after it; calls of other callbacks are not held, and
// the end of the hold lets every held call go.
TEST(Timer, AHeldCallWaitsAtItsStartUntilLetGoAndARemovalWaitsForIt)
{
   Counter held;
   Counter other;
   Counter second;
   vmiofHostTimerHold(count, 1);
   struct Unhold {
      ~Unhold() { vmiofHostTimerHold(count, 0); }
   } unhold;
   VMIOF_TimerHandle t = nullptr;
   VMIOF_TimerHandle u = nullptr;
   VMIOF_TimerHandle w = nullptr;
   ASSERT_EQ(VMIOF_TimerAdd(100, count, &held, &t), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_TimerAdd(100, count_other, &other, &u), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return vmiofHostTimerCallHeld(t) == 1; }));
   ASSERT_TRUE(eventually([&] { return other.calls.load() >= 3; }));
   EXPECT_EQ(held.calls.load(), 0);
   ASSERT_EQ(VMIOF_TimerRemove(u), VMIOF_SUCCESS);

   std::atomic<bool> removed{false};
   std::thread remover([&] {
      EXPECT_EQ(VMIOF_TimerRemove(t), VMIOF_SUCCESS);
      removed.store(true);
   });
   EXPECT_TRUE(eventually([&] { return vmiofHostTimerCallHeld(t) == 2; }));
   EXPECT_FALSE(removed.load());
   EXPECT_EQ(held.calls.load(), 0);
   vmiofHostTimerCallGo(t);
   remover.join();
   EXPECT_EQ(held.calls.load(), 1);
   EXPECT_EQ(vmiofHostTimerCallHeld(t), 0);

   ASSERT_EQ(VMIOF_TimerAdd(100, count, &second, &w), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return vmiofHostTimerCallHeld(w) == 1; }));
   vmiofHostTimerHold(count, 0);
   ASSERT_TRUE(eventually([&] { return second.calls.load() >= 2; }));
   ASSERT_EQ(VMIOF_TimerRemove(w), VMIOF_SUCCESS);
}

TEST(Timer, BadArgumentsAreRefused)
{
   VMIOF_TimerHandle t = nullptr;
   EXPECT_EQ(VMIOF_TimerAdd(0, count, nullptr, &t), VMIOF_BAD_PARAM);
   EXPECT_EQ(VMIOF_TimerAdd(1000, nullptr, nullptr, &t), VMIOF_BAD_PARAM);
   EXPECT_EQ(VMIOF_TimerAdd(1000, count, nullptr, nullptr), VMIOF_BAD_PARAM);
   EXPECT_EQ(VMIOF_TimerRemove(nullptr), VMIOF_BAD_PARAM);
}

} // namespace
