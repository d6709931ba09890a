// Exact-length send and receive with budgets and abort checks, over real
// socket pairs.
#include "common/network/sock_xfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <climits>
#include <functional>
#include <string>
#include <thread>

#include "common/debug.h"
#include "host/vmiof_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/socket_pair.h"
#include "tests/support/test_clock.h"

namespace {

using zutest::SocketPair;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
   return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Writes data to fd after a pause, from another thread.
std::thread write_later(int fd, std::string data, int delay_ms)
{
   return std::thread([fd, data = std::move(data), delay_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      ASSERT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(data.size()));
   });
}

// -------------------------------------------------------------- receive

// On the real clock, a receive with a 1 s budget on an empty socket waits
// out the budget (at least that long) and gives 11.
TEST(RecvMsgTimeout, EmptySocketSpendsTheBudgetThenGivesAgain)
{
   SocketPair sp;
   ASSERT_TRUE(sp.ok());
   char buf[8];
   auto t0 = Clock::now();
   EXPECT_EQ(zu_recv_msg_timeout(sp.a, buf, sizeof buf, 0, 1, nullptr, nullptr), ZU_XFER_AGAIN);
   EXPECT_GE(seconds_since(t0), 1.0);
}

struct RecvNothingCase {
   const char *name;
   int blocking;
   int32_t timeout;
};

// With nothing to read and nothing received yet, these give 11 at the first
// empty try.
TEST(RecvMsgTimeout, GivesUpAtOnceWhenTheCallerDoesNotWait)
{
   const RecvNothingCase cases[] = {
      {"non-blocking, no budget", 0, -1},
      {"non-blocking, zero budget", 0, 0},
      {"blocking, zero budget", 1, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      SocketPair sp;
      char buf[8];
      auto t0 = Clock::now();
      EXPECT_EQ(zu_recv_msg_timeout(sp.a, buf, sizeof buf, c.blocking, c.timeout, nullptr, nullptr),
                ZU_XFER_AGAIN);
      EXPECT_LT(seconds_since(t0), 0.5);
   }
}

// A receive that may wait (blocking, or a positive budget without the
// blocking flag) gets data that arrives later, and a message that arrives in
// pieces is put together.
TEST(RecvMsgTimeout, WaitsForDataWhenAllowed)
{
   const RecvNothingCase cases[] = {
      {"blocking, no budget", 1, -1},
      {"non-blocking with a budget", 0, 5},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      SocketPair sp;
      // One writer, so that the pieces come in their order however late a
      // loaded machine wakes it.
      std::thread writer([fd = sp.b] {
         for (const std::string piece : {"hello", " world!"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_EQ(send(fd, piece.data(), piece.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(piece.size()));
         }
      });
      char buf[12] = {};
      EXPECT_EQ(zu_recv_msg_timeout(sp.a, buf, sizeof buf, c.blocking, c.timeout, nullptr, nullptr),
                ZU_XFER_OK);
      writer.join();
      EXPECT_EQ(std::string(buf, sizeof buf), "hello world!");
   }
}

// Once part of a message is in, even a non-blocking receive without a budget
// keeps reading until the rest arrives.
TEST(RecvMsgTimeout, PartialMessageIsFinishedWithoutBlockingFlag)
{
   SocketPair sp;
   ASSERT_EQ(send(sp.b, "hello", 5, 0), 5);
   std::thread rest = write_later(sp.b, " world!", 100);
   char buf[12] = {};
   EXPECT_EQ(zu_recv_msg_timeout(sp.a, buf, sizeof buf, 0, -1, nullptr, nullptr), ZU_XFER_OK);
   rest.join();
   EXPECT_EQ(std::string(buf, sizeof buf), "hello world!");
}

TEST(RecvMsgTimeout, EndOfStreamIsPeerGone)
{
   struct Case {
      const char *name;
      const char *sent;
      int blocking;
   } cases[] = {
      {"5 of 12 bytes, then close", "12345", 1},
      {"nothing, then close", "", 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      SocketPair sp;
      ASSERT_EQ(send(sp.b, c.sent, strlen(c.sent), 0), static_cast<ssize_t>(strlen(c.sent)));
      sp.close_b();
      char buf[12];
      EXPECT_EQ(zu_recv_msg_timeout(sp.a, buf, sizeof buf, c.blocking, -1, nullptr, nullptr),
                ZU_XFER_GONE);
   }
}

TEST(RecvMsgTimeout, ReadErrorIsLoggedAndPeerGone)
{
   zutest::LogCapture log;
   char buf[4];
   // A descriptor that is not open.
   int fd = 1000;
   EXPECT_EQ(zu_recv_msg_timeout(fd, buf, sizeof buf, 1, -1, nullptr, nullptr), ZU_XFER_GONE);
   EXPECT_TRUE(log.contains(
      " ERR error reading from socket 1000, ret -1, errno 9 (EBADF: Bad file descriptor)\n",
      VMIOF_LOG_ERROR));
}

// ----------------------------------------------------------------- send

TEST(SendMsgTimeout, FullSocketGivesAgainWhenNothingWasWritten)
{
   SocketPair sp;
   size_t filled = sp.fill_a();
   ASSERT_GT(filled, 0u);
   const char msg[] = "0123456789";
   EXPECT_EQ(zu_send_msg_timeout(sp.a, msg, sizeof msg, 0, -1, nullptr, nullptr), ZU_XFER_AGAIN);
   // Not a byte of the message went.
   EXPECT_EQ(sp.drain_b().size(), filled);
}

// A message bigger than the socket can hold goes out in pieces as the peer
// drains it, even without the blocking flag, and arrives whole.
TEST(SendMsgTimeout, StartedMessageKeepsGoingWhileThePeerDrains)
{
   SocketPair sp(SOCK_STREAM, true, 4096);
   std::string msg(1 << 20, '\0');
   for (size_t i = 0; i < msg.size(); i++) {
      msg[i] = static_cast<char>(i * 7 + i / 251);
   }
   std::string got;
   std::thread reader([&] {
      while (got.size() < msg.size()) {
         std::string part = sp.drain_b();
         if (part.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         got += part;
      }
   });
   EXPECT_EQ(zu_send_msg_timeout(sp.a, msg.data(), static_cast<int32_t>(msg.size()), 0, -1,
                                 nullptr, nullptr),
             ZU_XFER_OK);
   reader.join();
   EXPECT_TRUE(got == msg);
}

// The budget applies after the message has started too: with nobody reading,
// a zero budget gives up at the first write that takes nothing.
TEST(SendMsgTimeout, BudgetSpentMidMessageGivesAgain)
{
   SocketPair sp(SOCK_STREAM, true, 4096);
   std::string msg(1 << 20, 'x');
   EXPECT_EQ(zu_send_msg_timeout(sp.a, msg.data(), static_cast<int32_t>(msg.size()), 1, 0,
                                 nullptr, nullptr),
             ZU_XFER_AGAIN);
   size_t moved = sp.drain_b().size();
   EXPECT_GT(moved, 0u);
   EXPECT_LT(moved, msg.size());
}

// Writing to a peer that has closed reports 32 and logs the error; it must
// not kill the process with SIGPIPE.
TEST(SendMsgTimeout, ClosedPeerIsPeerGoneWithoutSignal)
{
   zutest::LogCapture log;
   SocketPair sp;
   sp.close_b();
   EXPECT_EQ(zu_send_msg_timeout(sp.a, "abc", 3, 1, -1, nullptr, nullptr), ZU_XFER_GONE);
   EXPECT_TRUE(log.contains(" ERR error writing to socket " + std::to_string(sp.a) +
                               ", ret -1, errno 32 (EPIPE: Broken pipe)\n",
                            VMIOF_LOG_ERROR));
}

// ------------------------------------------------------------ both ways

TEST(MsgTimeout, NonPositiveLengthTouchesNothing)
{
   for (int32_t len : {0, -1, -100}) {
      SCOPED_TRACE(len);
      SocketPair sp;
      ASSERT_EQ(send(sp.b, "data", 4, 0), 4);
      char buf[4];
      // Also on a descriptor that is not open: it is not used at all.
      EXPECT_EQ(zu_recv_msg_timeout(sp.a, buf, len, 1, -1, nullptr, nullptr), ZU_XFER_OK);
      EXPECT_EQ(zu_recv_msg_timeout(-1, buf, len, 1, -1, nullptr, nullptr), ZU_XFER_OK);
      EXPECT_EQ(zu_send_msg_timeout(sp.a, "x", len, 1, -1, nullptr, nullptr), ZU_XFER_OK);
      EXPECT_EQ(zu_send_msg_timeout(-1, "x", len, 1, -1, nullptr, nullptr), ZU_XFER_OK);
      // What was waiting on a is still there, and nothing reached b.
      EXPECT_EQ(recv(sp.a, buf, sizeof buf, MSG_DONTWAIT), 4);
      EXPECT_EQ(sp.drain_b(), "");
   }
}

struct AbortState {
   std::atomic<int> calls{0};
   int fire = 1;
};

int count_and_fire(void *arg)
{
   auto *st = static_cast<AbortState *>(arg);
   st->calls++;
   return st->fire;
}

// The abort check of the grace tests, consulted at each try that moved
// nothing: it asks to stop every time and moves the test clock a step, and
// at every `every`-th try, up to `pieces` times, the peer moves bytes (a
// daemon that is busy, yet takes or sends something now and then).
struct BusyPeer {
   int tries = 0;
   int every = 0;
   int pieces = 0;  // -1: without end
   int ask_from = 0;  // the check asks to stop from this try on
   int now_from = INT_MAX;  // ... and to stop at once from this try on
   int calm_from = INT_MAX;  // ... but not from this try on
   int calm_to = INT_MAX;    // ... until this one
   std::function<void()> move;
};

constexpr int64_t kStepUs = 100 * 1000;

int stop_and_move_clock(void *arg)
{
   auto *p = static_cast<BusyPeer *>(arg);
   p->tries++;
   zutest::TestClock::advance_us(kStepUs);
   if (p->every > 0 && p->tries % p->every == 0 && p->pieces != 0) {
      if (p->pieces > 0) {
         p->pieces--;
      }
      p->move();
   }
   if (p->tries >= p->now_from) {
      return ZU_XFER_ABORT_NOW;
   }
   if (p->tries >= p->calm_from && p->tries < p->calm_to) {
      return 0;
   }
   return p->tries >= p->ask_from ? 1 : 0;
}

// A transfer whose abort check asks it to stop still waits for a peer that
// moves bytes: it stops, with 32 and an information line, once nothing has
// moved for the grace, counted from the last byte moved (or from the call),
// or once the check has asked for the limit, however the peer moves.  Both
// ways: a receive whose peer sends a byte at a time, a blocking send on a
// full socket whose peer drains it.
TEST(MsgTimeoutAbort, StopsATransferOnlyOnceThePeerMovedNothingForTheGraceOrAtTheLimit)
{
   const int grace_tries = static_cast<int>(ZU_XFER_ABORT_GRACE_US / kStepUs);
   const int limit_tries = static_cast<int>(ZU_XFER_ABORT_LIMIT_US / kStepUs);
   const int slow = grace_tries * 3 / 4;  // a piece within every grace
   struct Case {
      const char *name;
      int every;
      int pieces;
      int want;
      int want_tries;  // when it stops
   };
   const Case cases[] = {
      {"a peer that never moves", slow, 0, ZU_XFER_GONE, grace_tries},
      {"a peer that moves a piece, then stops", slow, 1, ZU_XFER_GONE, slow + grace_tries},
      {"a busy peer, done within the limit", 2, -1, ZU_XFER_OK, 0},
      // The limit counts from the first ask, at the first try.
      {"a peer that trickles past the limit", slow, -1, ZU_XFER_GONE, 1 + limit_tries},
   };
   for (const char *way : {"receive", "send"}) {
      for (const Case &c : cases) {
         SCOPED_TRACE(std::string(way) + ", " + c.name);
         zutest::LogCapture log;
         zutest::TestClock clock;
         const bool receive = way[0] == 'r';
         SocketPair sp(SOCK_STREAM, true, 4096);
         BusyPeer peer;
         peer.every = c.every;
         peer.pieces = c.pieces;
         const std::string msg = receive ? std::string("12345678") : std::string(64 * 1024, 'm');
         std::string sent_by_peer;  // what the peer sent, or read
         int r;
         std::string got(msg.size(), '\0');
         if (receive) {
            size_t next = 0;
            peer.move = [&] {
               ASSERT_EQ(send(sp.b, msg.data() + next, 1, MSG_NOSIGNAL), 1);
               next++;
            };
            r = zu_recv_msg_timeout(sp.a, got.data(), static_cast<int32_t>(got.size()), 1, -1,
                                    stop_and_move_clock, &peer);
         } else {
            const size_t filled = sp.fill_a();
            ASSERT_GT(filled, 0u);
            peer.move = [&] { sent_by_peer += sp.drain_b(); };
            r = zu_send_msg_timeout(sp.a, msg.data(), static_cast<int32_t>(msg.size()), 1, -1,
                                    stop_and_move_clock, &peer);
            sent_by_peer += sp.drain_b();
            got = sent_by_peer.substr(std::min(filled, sent_by_peer.size()));
         }
         EXPECT_EQ(r, c.want);
         if (c.want == ZU_XFER_OK) {
            EXPECT_TRUE(got == msg) << "the message did not come whole";
            continue;
         }
         EXPECT_EQ(peer.tries, c.want_tries);
         EXPECT_TRUE(log.contains(" INFO daemon disconnect is waiting for sock " + std::to_string(sp.a) +
                                     (receive ? ", abort read_response\n" : ", abort send_msg\n"),
                                  VMIOF_LOG_INFO));
      }
   }
}

// The grace is counted from the last byte moved, not from the moment the
// check first asks: a peer that has been still for longer than the grace when
// the check rises is dropped at once, one that moved a second before gets
// the rest of the grace only.  And neither outlasts the budget: a peer that
// keeps moving a byte within every grace ends with 11 at a deadline that
// comes before the limit.  A check that answers ZU_XFER_ABORT_NOW (a caller
// with no use for the rest) stops the transfer at that try, though the peer
// moves at every try.  A check that stops asking and asks again later (the
// disconnect it waited for is gone, another comes) gives the trickling peer
// the limit from the later ask.  Both ways, as above.
TEST(MsgTimeoutAbort, TheGraceCountsFromTheLastMoveTheBudgetStillBoundsItAndNowStopsAtOnce)
{
   const int grace_tries = static_cast<int>(ZU_XFER_ABORT_GRACE_US / kStepUs);  // 20
   const int limit_tries = static_cast<int>(ZU_XFER_ABORT_LIMIT_US / kStepUs);  // 40
   struct Case {
      const char *name;
      int every;
      int pieces;
      int ask_from;
      int now_from;
      int32_t timeout;
      int want;
      int want_tries;
      int calm_from = INT_MAX;
      int calm_to = INT_MAX;
   };
   const Case cases[] = {
      {"asked once the peer was still for 3 s", 0, 0, 30, INT_MAX, -1, ZU_XFER_GONE, 30},
      {"asked 1 s after the peer's last move", 15, 1, 25, INT_MAX, -1, ZU_XFER_GONE, 15 + grace_tries},
      {"a peer that keeps moving, a 3 s budget", 15, -1, 0, INT_MAX, 3, ZU_XFER_AGAIN, 30},
      {"told to stop now at the third try, a peer moving at every try", 1, -1, INT_MAX, 3, -1, ZU_XFER_GONE, 3},
      {"asked, not asked from the 10th try, asked again from the 30th, a peer moving within every grace", 15, -1, 0,
       INT_MAX, -1, ZU_XFER_GONE, 30 + limit_tries, 10, 30},
   };
   for (const char *way : {"receive", "send"}) {
      for (const Case &c : cases) {
         SCOPED_TRACE(std::string(way) + ", " + c.name);
         zutest::TestClock clock;
         const bool receive = way[0] == 'r';
         SocketPair sp(SOCK_STREAM, true, 4096);
         BusyPeer peer;
         peer.every = c.every;
         peer.pieces = c.pieces;
         peer.ask_from = c.ask_from;
         peer.now_from = c.now_from;
         peer.calm_from = c.calm_from;
         peer.calm_to = c.calm_to;
         const std::string msg = receive ? std::string(64, 'r') : std::string(1024 * 1024, 'm');
         std::string got(msg.size(), '\0');
         int r;
         if (receive) {
            size_t next = 0;
            peer.move = [&] {
               ASSERT_EQ(send(sp.b, msg.data() + next, 1, MSG_NOSIGNAL), 1);
               next++;
            };
            r = zu_recv_msg_timeout(sp.a, got.data(), static_cast<int32_t>(got.size()), 1, c.timeout,
                                    stop_and_move_clock, &peer);
         } else {
            ASSERT_GT(sp.fill_a(), 0u);
            peer.move = [&] { sp.drain_b(); };
            r = zu_send_msg_timeout(sp.a, msg.data(), static_cast<int32_t>(msg.size()), 1, c.timeout,
                                    stop_and_move_clock, &peer);
         }
         EXPECT_EQ(r, c.want);
         EXPECT_EQ(peer.tries, c.want_tries);
      }
   }
}

// The check is consulted only when a try moved nothing, and only when both
// the callback and its argument are given.
TEST(MsgTimeoutAbort, ConsultedOnlyOnEmptyTriesWithAnArgument)
{
   SocketPair sp;
   AbortState st;
   char buf[4];
   ASSERT_EQ(send(sp.b, "abcd", 4, 0), 4);
   EXPECT_EQ(zu_recv_msg_timeout(sp.a, buf, sizeof buf, 1, -1, count_and_fire, &st), ZU_XFER_OK);
   EXPECT_EQ(zu_send_msg_timeout(sp.a, "abcd", 4, 1, -1, count_and_fire, &st), ZU_XFER_OK);
   EXPECT_EQ(st.calls, 0);

   // No argument: the callback is not called, the empty receive gives 11.
   EXPECT_EQ(zu_recv_msg_timeout(sp.a, buf, sizeof buf, 0, -1, count_and_fire, nullptr),
             ZU_XFER_AGAIN);

   // A check that says "go on" leaves the wait to the budget.
   st.fire = 0;
   EXPECT_EQ(zu_recv_msg_timeout(sp.a, buf, sizeof buf, 1, 0, count_and_fire, &st),
             ZU_XFER_AGAIN);
   EXPECT_EQ(st.calls, 1);
}

// ------------------------------------------------------- the deadline

// The abort check of the deadline tests, consulted at each try that moved
// nothing: it counts the tries and moves the test clock as the case says.
struct ClockedTries {
   int tries = 0;
   int64_t step_us = 0;  // the clock moves this much at every try ...
   int jump_at = 0;      // ... and, at this try, jump_us more
   int64_t jump_us = 0;
   int give_up_at = 0;   // the check fires here: the budget was not kept
};

int count_and_move_clock(void *arg)
{
   auto *c = static_cast<ClockedTries *>(arg);
   c->tries++;
   zutest::TestClock::advance_us(c->step_us);
   if (c->tries == c->jump_at) {
      zutest::TestClock::advance_us(c->jump_us);
   }
   return c->tries >= c->give_up_at ? 1 : 0;
}

// The budget is a deadline on the monotonic clock, whatever number of tries
// fits before it: a machine that tries seldom (each try taking a second of
// the clock) stops at the deadline, 100 tries into a 100 s budget, not after
// 100,000; one that tries often (the clock standing still for 1200 tries)
// goes on until the deadline, not stopping at 1000 tries for a 1 s budget.
// Both ways: a receive on an empty socket, a blocking send on a full one.
TEST(MsgTimeoutBudget, TheBudgetIsADeadlineHoweverManyTriesFitInIt)
{
   struct Case {
      const char *name;
      int32_t timeout;
      ClockedTries clock;
      int want_tries;
   };
   const Case cases[] = {
      {"a second of the clock per try", 100, {0, 1000 * 1000, 0, 0, 2000}, 100},
      {"a clock that stands for 1200 tries", 1, {0, 0, 1200, 2000 * 1000, 5000}, 1200},
   };
   for (const char *way : {"receive", "send"}) {
      for (const Case &c : cases) {
         SCOPED_TRACE(std::string(way) + ", " + c.name);
         zutest::TestClock clock;
         SocketPair sp;
         ClockedTries tries = c.clock;
         int r;
         if (way[0] == 'r') {
            char buf[8];
            r = zu_recv_msg_timeout(sp.a, buf, sizeof buf, 1, c.timeout, count_and_move_clock,
                                    &tries);
         } else {
            sp.fill_a();
            r = zu_send_msg_timeout(sp.a, "abc", 3, 1, c.timeout, count_and_move_clock, &tries);
         }
         EXPECT_EQ(r, ZU_XFER_AGAIN);
         EXPECT_EQ(tries.tries, c.want_tries);
      }
   }
}

// A budget of thousands of seconds is more microseconds than 32 bits hold:
// what is left at each try shows it is measured whole.
TEST(MsgTimeoutBudget, LargeTimeoutIsMeasuredIn64Bits)
{
   zutest::LogCapture log;
   zutest::TestClock clock;
   zu_msg_set(183, true);
   SocketPair sp;
   ClockedTries tries = {0, 1000ll * 1000 * 1000, 0, 0, 10};
   char buf[4];
   EXPECT_EQ(zu_recv_msg_timeout(sp.a, buf, sizeof buf, 0, 3000, count_and_move_clock, &tries),
             ZU_XFER_AGAIN);
   zu_msg_set(183, false);
   EXPECT_EQ(tries.tries, 3);
   EXPECT_TRUE(log.contains(" DEBUG-183 timeout 2000000 (ms)\n", VMIOF_LOG_INFO));
   EXPECT_TRUE(log.contains(" DEBUG-183 timeout 1000000 (ms)\n", VMIOF_LOG_INFO));
}

} // namespace
