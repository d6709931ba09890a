// The plain socket loops the provider shares: non-blocking send with its
// count, whole-buffer write and read, and the switch to non-blocking mode.
#include "include/net_common.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "tests/support/socket_pair.h"

namespace {

using zutest::SocketPair;

std::string pattern(size_t n)
{
   std::string s(n, '\0');
   for (size_t i = 0; i < n; i++) {
      s[i] = static_cast<char>(i * 13 + i / 509);
   }
   return s;
}

// ----------------------------------------------------------- noblock send

TEST(NoblockSendMsg, ReportsHowFarItGot)
{
   struct Case {
      const char *name;
      size_t len;
      bool peer_closed;
      int expect;
      bool all_sent;
   } cases[] = {
      {"fits", 100, false, ZU_XFER_OK, true},
      {"bigger than the socket holds", 1 << 20, false, ZU_XFER_AGAIN, false},
      {"peer gone", 100, true, ZU_XFER_GONE, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      SocketPair sp(SOCK_STREAM, true, 4096);
      if (c.peer_closed) {
         sp.close_b();
      }
      std::string msg = pattern(c.len);
      int32_t sent = -1;
      EXPECT_EQ(zu_noblock_send_msg(sp.a, msg.data(), static_cast<int32_t>(msg.size()), &sent),
                c.expect);
      if (c.peer_closed) {
         EXPECT_EQ(sent, 0);
         continue;
      }
      // sent is exactly what the peer can read, and it is the message's start.
      std::string got = sp.drain_b();
      EXPECT_EQ(static_cast<size_t>(sent), got.size());
      EXPECT_EQ(got, msg.substr(0, got.size()));
      EXPECT_EQ(c.all_sent, got.size() == msg.size());
      if (!c.all_sent) {
         EXPECT_GT(sent, 0);
      }
   }
}

// ---------------------------------------------------------- whole buffers

// write_all waits out a full socket and read_all a slow peer, so a buffer far
// bigger than the socket holds crosses whole.
TEST(WriteReadAll, LargeBufferCrossesNonBlockingSocket)
{
   SocketPair sp(SOCK_STREAM, true, 4096);
   const std::string msg = pattern(1 << 20);
   std::string got(msg.size(), '\0');
   int32_t nread = -1;
   std::thread reader([&] { nread = read_all(sp.b, got.data(), static_cast<int32_t>(got.size())); });
   EXPECT_EQ(write_all(sp.a, msg.data(), static_cast<int32_t>(msg.size())),
             static_cast<int32_t>(msg.size()));
   reader.join();
   EXPECT_EQ(nread, static_cast<int32_t>(msg.size()));
   EXPECT_TRUE(got == msg);
}

TEST(WriteReadAll, ReadAllStopsAtEndOfStreamWithTheCount)
{
   SocketPair sp;
   ASSERT_EQ(send(sp.a, "12345", 5, 0), 5);
   sp.close_a();
   char buf[12];
   EXPECT_EQ(read_all(sp.b, buf, sizeof buf), 5);
}

TEST(WriteReadAll, WriteAllToClosedPeerReturnsZero)
{
   SocketPair sp;
   sp.close_b();
   EXPECT_EQ(write_all(sp.a, "abc", 3), 0);
}

// The configuration files are written and read with the same loops.
TEST(WriteReadAll, RegularFileRoundTrip)
{
   char path[] = "/tmp/zu_net_common_XXXXXX";
   int fd = mkstemp(path);
   ASSERT_GE(fd, 0);
   const std::string msg = pattern(100000);
   EXPECT_EQ(write_all(fd, msg.data(), static_cast<int32_t>(msg.size())),
             static_cast<int32_t>(msg.size()));
   ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
   std::string got(msg.size() + 10, '\0');
   EXPECT_EQ(read_all(fd, got.data(), static_cast<int32_t>(got.size())),
             static_cast<int32_t>(msg.size()));
   EXPECT_TRUE(got.substr(0, msg.size()) == msg);
   close(fd);
   unlink(path);
}

TEST(WriteReadAll, NonPositiveLengthTouchesNothing)
{
   for (int32_t len : {0, -1}) {
      SocketPair sp;
      ASSERT_EQ(send(sp.b, "data", 4, 0), 4);
      char buf[4];
      int32_t sent = 7;
      EXPECT_EQ(write_all(sp.a, "x", len), 0);
      EXPECT_EQ(read_all(sp.a, buf, len), 0);
      EXPECT_EQ(zu_noblock_send_msg(sp.a, "x", len, &sent), ZU_XFER_OK);
      EXPECT_EQ(sent, 0);
      EXPECT_EQ(write_all(-1, "x", len), 0);
      EXPECT_EQ(read_all(-1, buf, len), 0);
      EXPECT_EQ(recv(sp.a, buf, sizeof buf, MSG_DONTWAIT), 4);
      EXPECT_EQ(sp.drain_b(), "");
   }
}

void on_signal(int) {}

// An interrupted write ends write_all, which returns what it had written.
TEST(WriteReadAll, WriteAllInterruptedBySignalReturnsCountSoFar)
{
   struct sigaction sa = {};
   struct sigaction old = {};
   sa.sa_handler = on_signal;  // no SA_RESTART: the blocked send fails with EINTR
   sigemptyset(&sa.sa_mask);
   ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

   SocketPair sp(SOCK_STREAM, false, 4096);
   const std::string msg = pattern(1 << 20);
   std::atomic<bool> done{false};
   int32_t written = -1;
   std::thread writer([&] {
      written = write_all(sp.a, msg.data(), static_cast<int32_t>(msg.size()));
      done = true;
   });
   // A send that moved some bytes returns that count when interrupted, and
   // write_all tries again; keep signalling until a try fails outright.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
   while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(writer.native_handle(), SIGUSR1);
   }
   writer.join();
   sigaction(SIGUSR1, &old, nullptr);

   EXPECT_GT(written, 0);
   EXPECT_LT(written, static_cast<int32_t>(msg.size()));
   std::string got = sp.drain_b();
   EXPECT_EQ(got.size(), static_cast<size_t>(written));
   EXPECT_TRUE(got == msg.substr(0, got.size()));
}

// --------------------------------------------------------- non-blocking mode

TEST(SetSocketNonblocking, AddsTheFlagAndKeepsTheOthers)
{
   char path[] = "/tmp/zu_net_common_XXXXXX";
   int fd = mkstemp(path);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
   EXPECT_EQ(zu_set_socket_nonblocking(fd), 0);
   int flags = fcntl(fd, F_GETFL);
   EXPECT_TRUE(flags & O_NONBLOCK);
   EXPECT_TRUE(flags & O_APPEND);
   close(fd);
   unlink(path);

   SocketPair sp(SOCK_STREAM, false);
   EXPECT_EQ(zu_set_socket_nonblocking(sp.a), 0);
   char c;
   EXPECT_EQ(read(sp.a, &c, 1), -1);
   EXPECT_EQ(errno, EAGAIN);
}

TEST(SetSocketNonblocking, BadDescriptorGivesTheNegativeResult)
{
   EXPECT_LT(zu_set_socket_nonblocking(-1), 0);
}

} // namespace
