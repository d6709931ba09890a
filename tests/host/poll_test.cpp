// Polls: level triggered, no self-overlap, removal rules, descriptor reuse.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/host/host_test_util.h"

using hosttest::eventually;
using hosttest::sleep_ms;

namespace {

struct Pair {
   int fd[2] = {-1, -1};
   Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
   ~Pair()
   {
      for (int f : fd) {
         if (f >= 0) {
            close(f);
         }
      }
   }
};

struct Reader {
   int fd = -1;
   std::atomic<int> calls{0};
   std::atomic<int> bytes{0};
   std::atomic<int> inside{0};
   std::atomic<int> max_inside{0};
   std::atomic<bool> finished{false};
   int sleep_ms = 0;
   bool drain = true;
   VMIOF_PollHandle handle = nullptr;
   std::atomic<int> remove_status{-1};
};

// Reads one byte per call, so a level-triggered poll must call again while
// more is buffered.
void read_one(void *data)
{
   auto *r = static_cast<Reader *>(data);
   const int now = ++r->inside;
   int prev = r->max_inside.load();
   while (now > prev && !r->max_inside.compare_exchange_weak(prev, now)) {
   }
   r->calls++;
   if (r->sleep_ms > 0) {
      sleep_ms(r->sleep_ms);
   }
   char c;
   if (r->drain && read(r->fd, &c, 1) == 1) {
      r->bytes++;
   }
   r->inside--;
   r->finished = true;
}

TEST(Poll, KeepsFiringWhileReadableThenStopsAndStartsAgain)
{
   Pair p;
   Reader r;
   r.fd = p.fd[0];
   // Polls left by earlier tests may still be live, so the count is compared against its value
   // before this add.
   const uint32_t live = vmiofHostPollsLive();
   ASSERT_EQ(VMIOF_PollAdd(p.fd[0], VMIOF_POLL_READ, read_one, &r, &r.handle), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostPollsLive(), live + 1);
   // Nothing has been written yet, so a call within these 10 ms would mean the poll fired on a
   // descriptor with nothing to read.
   sleep_ms(10);
   EXPECT_EQ(r.calls.load(), 0) << "fired with nothing to read";
   ASSERT_EQ(write(p.fd[1], "abcde", 5), 5);
   ASSERT_TRUE(eventually([&] { return r.bytes.load() == 5; }));
   // The extra wait gives the poll time to make surplus calls after the buffer empties; exactly
   // five calls, one per byte, shows it stops once nothing is readable.
   sleep_ms(20);
   const int calls = r.calls.load();
   EXPECT_EQ(calls, 5);
   // A new byte after the quiet period must wake the poll again.
   ASSERT_EQ(write(p.fd[1], "x", 1), 1);
   ASSERT_TRUE(eventually([&] { return r.bytes.load() == 6; }));
   ASSERT_EQ(VMIOF_PollRemove(r.handle), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostPollsLive(), live);
}

TEST(Poll, OnePollsCallbackNeverOverlapsItselfOnThePool)
{
   Pair p;
   Reader r;
   r.fd = p.fd[0];
   r.drain = false;  // stays readable: every pool thread could take it
   // A 1 ms call widens the window in which a second pool thread could enter; after 20 or more
   // calls, max_inside must still be 1.
   r.sleep_ms = 1;
   ASSERT_EQ(write(p.fd[1], "a", 1), 1);
   ASSERT_EQ(VMIOF_PollAdd(p.fd[0], VMIOF_POLL_READ, read_one, &r, &r.handle), VMIOF_SUCCESS);
   ASSERT_TRUE(eventually([&] { return r.calls.load() >= 20; }));
   ASSERT_EQ(VMIOF_PollRemove(r.handle), VMIOF_SUCCESS);
   EXPECT_EQ(r.max_inside.load(), 1);
}

TEST(Poll, RemovalFromAnotherThreadWaitsForTheRunningCallback)
{
   Pair p;
   Reader r;
   r.fd = p.fd[0];
   // Each call sleeps 50 ms, long enough to start the removal while the callback is still inside.
   r.sleep_ms = 50;
   ASSERT_EQ(VMIOF_PollAdd(p.fd[0], VMIOF_POLL_READ, read_one, &r, &r.handle), VMIOF_SUCCESS);
   // Two bytes, so the poll would fire again after the first call if the removal did not stop it.
   ASSERT_EQ(write(p.fd[1], "ab", 2), 2);
   ASSERT_TRUE(eventually([&] { return r.inside.load() == 1; }));
   // PollRemove must not return while the call is running, so by the time it returns inside is
   // back to 0 and finished is true.
   ASSERT_EQ(VMIOF_PollRemove(r.handle), VMIOF_SUCCESS);
   EXPECT_EQ(r.inside.load(), 0);
   EXPECT_TRUE(r.finished.load());
   const int calls = r.calls.load();
   sleep_ms(20);
   EXPECT_EQ(r.calls.load(), calls) << "called after removal returned";
   // A handle that was removed successfully is spent; removing it again is refused with BAD_PARAM
   // rather than acted on.
   EXPECT_EQ(VMIOF_PollRemove(r.handle), VMIOF_BAD_PARAM);
}

// Removes its own poll from inside the callback, where the removal cannot wait for the running
// call; the status is stored so the test can check it.
void remove_self(void *data)
{
   auto *r = static_cast<Reader *>(data);
   r->calls++;
   r->remove_status = VMIOF_PollRemove(r->handle);
}

TEST(Poll, CallbackRemovesItsOwnPollAtOnce)
{
   Pair p;
   Reader r;
   ASSERT_EQ(write(p.fd[1], "abc", 3), 3);  // never drained: would fire forever
   ASSERT_EQ(VMIOF_PollAdd(p.fd[0], VMIOF_POLL_READ, remove_self, &r, &r.handle),
             VMIOF_SUCCESS);
   // remove_status leaves -1 only once the callback has stored PollRemove's result.
   ASSERT_TRUE(eventually([&] { return r.remove_status.load() != -1; }));
   EXPECT_EQ(r.remove_status.load(), VMIOF_SUCCESS);
   sleep_ms(20);
   // The three bytes stay buffered, so a poll still registered would keep firing; exactly one call
   // shows the removal took effect at once.
   EXPECT_EQ(r.calls.load(), 1);
}

TEST(Poll, RemovingLeavesTheDescriptorOpen)
{
   Pair p;
   Reader r;
   r.fd = p.fd[0];
   ASSERT_EQ(VMIOF_PollAdd(p.fd[0], VMIOF_POLL_READ, read_one, &r, &r.handle), VMIOF_SUCCESS);
   // The poll is removed before anything is written, so read_one is never expected to run.
   ASSERT_EQ(VMIOF_PollRemove(r.handle), VMIOF_SUCCESS);
   // F_GETFD fails with -1 on a closed descriptor, so success shows the removal did not close it.
   EXPECT_NE(fcntl(p.fd[0], F_GETFD), -1);
   ASSERT_EQ(write(p.fd[1], "z", 1), 1);
   char c = 0;
   // The byte is read by the test itself; eventually retries because the socket is nonblocking.
   ASSERT_TRUE(eventually([&] { return read(p.fd[0], &c, 1) == 1; }));
   EXPECT_EQ(c, 'z');
   EXPECT_EQ(r.calls.load(), 0);
}

TEST(Poll, RemovedThenClosedDescriptorNumberReusedReachesOnlyTheNewPoll)
{
   Reader old_r;
   int old_fd;
   {
      Pair p;
      old_r.fd = p.fd[0];
      old_fd = p.fd[0];
      ASSERT_EQ(write(p.fd[1], "abc", 3), 3);
      // Left undrained so the old poll keeps firing until it is removed.
      old_r.drain = false;
      ASSERT_EQ(VMIOF_PollAdd(p.fd[0], VMIOF_POLL_READ, read_one, &old_r, &old_r.handle),
                VMIOF_SUCCESS);
      ASSERT_TRUE(eventually([&] { return old_r.calls.load() >= 1; }));
      ASSERT_EQ(VMIOF_PollRemove(old_r.handle), VMIOF_SUCCESS);
   }
   const int old_calls = old_r.calls.load();
   Pair q;
   // The lowest free number is usually handed out again, but the test goes on without reuse, only
   // with less force.
   EXPECT_EQ(q.fd[0], old_fd) << "the descriptor number was not reused; test is weaker";
   Reader r;
   r.fd = q.fd[0];
   ASSERT_EQ(VMIOF_PollAdd(q.fd[0], VMIOF_POLL_READ, read_one, &r, &r.handle), VMIOF_SUCCESS);
   ASSERT_EQ(write(q.fd[1], "xy", 2), 2);
   ASSERT_TRUE(eventually([&] { return r.bytes.load() == 2; }));
   ASSERT_EQ(VMIOF_PollRemove(r.handle), VMIOF_SUCCESS);
   // An unchanged old count shows the new socket's readiness reached only the new poll's callback.
   EXPECT_EQ(old_r.calls.load(), old_calls);
}

TEST(Poll, ClosedBeforeRemovalDoesNotDisturbAPollOnTheReusedNumber)
{
   // The caller closes its socket first and removes the poll afterwards, while
   // another socket has meanwhile taken the same number and its own poll.
   Pair a;
   Reader ra;
   // With fd -1 and drain false this callback never reads, because its number soon belongs to
   // another socket.
   ra.fd = -1;
   ra.drain = false;
   ASSERT_EQ(VMIOF_PollAdd(a.fd[0], VMIOF_POLL_READ, read_one, &ra, &ra.handle), VMIOF_SUCCESS);
   // Closed while still polled; the number is saved and a.fd[0] set to -1 so Pair's destructor
   // leaves the reused number alone.
   close(a.fd[0]);
   const int number = a.fd[0];
   a.fd[0] = -1;
   Pair b;
   // Unlike the previous test this one asserts reuse, since the scenario needs both polls on the
   // same number.
   ASSERT_EQ(b.fd[0], number);
   Reader rb;
   rb.fd = b.fd[0];
   ASSERT_EQ(VMIOF_PollAdd(b.fd[0], VMIOF_POLL_READ, read_one, &rb, &rb.handle), VMIOF_SUCCESS);
   // Removing the closed socket's poll must leave b's poll on the same number working, checked by
   // rb reading the byte written next.
   ASSERT_EQ(VMIOF_PollRemove(ra.handle), VMIOF_SUCCESS);
   ASSERT_EQ(write(b.fd[1], "q", 1), 1);
   ASSERT_TRUE(eventually([&] { return rb.bytes.load() == 1; }));
   ASSERT_EQ(VMIOF_PollRemove(rb.handle), VMIOF_SUCCESS);
}

TEST(Poll, AReadAndAWritePollOnOneSocketBothFire)
{
   Pair p;
   Reader r;
   r.fd = p.fd[0];
   Reader w;
   // w never reads (fd stays -1); its calls only count write readiness.
   w.drain = false;
   ASSERT_EQ(VMIOF_PollAdd(p.fd[0], VMIOF_POLL_READ, read_one, &r, &r.handle), VMIOF_SUCCESS);
   // A second poll on the same descriptor, for writing; an empty socket buffer makes it writable
   // at once.
   ASSERT_EQ(VMIOF_PollAdd(p.fd[0], VMIOF_POLL_WRITE, read_one, &w, &w.handle), VMIOF_SUCCESS);
   ASSERT_EQ(write(p.fd[1], "k", 1), 1);
   // Both polls must fire: the read poll consumes the byte and the write poll reports at least one
   // call.
   ASSERT_TRUE(eventually([&] { return r.bytes.load() == 1 && w.calls.load() >= 1; }));
   ASSERT_EQ(VMIOF_PollRemove(w.handle), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_PollRemove(r.handle), VMIOF_SUCCESS);
}

TEST(Poll, BadArgumentsAreRefused)
{
   Pair p;
   Reader r;
   VMIOF_PollHandle h = nullptr;
   // Argument checks give BAD_PARAM; only the unopened descriptor number below gets the errno
   // value EBADF.
   EXPECT_EQ(VMIOF_PollAdd(-1, VMIOF_POLL_READ, read_one, &r, &h), VMIOF_BAD_PARAM);
   EXPECT_EQ(VMIOF_PollAdd(p.fd[0], 0, read_one, &r, &h), VMIOF_BAD_PARAM);
   EXPECT_EQ(VMIOF_PollAdd(p.fd[0], 1, read_one, &r, &h), VMIOF_BAD_PARAM);
   EXPECT_EQ(VMIOF_PollAdd(p.fd[0], VMIOF_POLL_READ, nullptr, &r, &h), VMIOF_BAD_PARAM);
   EXPECT_EQ(VMIOF_PollAdd(p.fd[0], VMIOF_POLL_READ, read_one, &r, nullptr), VMIOF_BAD_PARAM);
   // A number far above any open descriptor.
   EXPECT_EQ(VMIOF_PollAdd(1 << 20, VMIOF_POLL_READ, read_one, &r, &h), EBADF);
}

} // namespace
