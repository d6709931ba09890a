// The gateway link's socket and a cut of the CG's drain (zu_cg_cut_drain:
// SO_LINGER and a shutdown on the socket the CG holds, under cg_mutex), which
// a restarted VM's disk makes every 10 ms while it waits.  Whoever closes the
// socket takes it out of the CG under cg_mutex first: a cut finds the open
// socket or none, never a number the process has given to something else
// since.  A CG of the daemon in the test process, its worker held; the
// gateway is scripted on loopback.
//
// This program puts its own close() before the C library's (and a
// sanitizer's): the close of the daemon's end of the scripted gateway's link
// gives the number to a probe socket at once, as the next socket(), accept()
// or open() of any thread may, and lets a cut run while the closer is held
// there.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "tests/daemon/gw_fixture.h"

namespace {

using close_fn = int (*)(int);

close_fn real_close()
{
   static const close_fn f = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
   return f;
}

// Armed with the scripted gateway's port and the CG; disarmed by the close
// it acts on.
std::atomic<int> watched_port{0};
std::atomic<zu_cg_t *> watched_cg{nullptr};
// What the close it acted on saw.
std::atomic<int> acted{0};
std::atomic<bool> cut_a_link{false};
std::atomic<bool> probe_shut{false};

// Whether fd is a TCP socket connected to port on loopback.
bool linked_to(int fd, int port)
{
   sockaddr_in peer{};
   socklen_t len = sizeof peer;
   return getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
          peer.sin_family == AF_INET && ntohs(peer.sin_port) == port;
}

// The link's socket is gone and its number names a probe (one end of a
// socket pair) from the same moment, as another thread's next descriptor
// would; a cut runs on a thread of its own meanwhile, and the probe's other
// end tells whether the cut reached the probe.
void give_the_number_away(int fd, zu_cg_t *cg)
{
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return;
   }
   dup2(pair[0], fd);
   real_close()(pair[0]);
   std::thread cut([cg] { cut_a_link = zu_cg_cut_drain(cg) != ZU_CG_CUT_NONE; });
   cut.join();
   pollfd p = {pair[1], POLLIN | POLLRDHUP, 0};
   probe_shut = poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP)) != 0;
   real_close()(fd);
   real_close()(pair[1]);
   acted++;
}

} // namespace

extern "C" int close(int fd)
{
   const int port = watched_port.load();
   if (port != 0 && fd >= 0 && linked_to(fd, port)) {
      int expected = port;
      if (watched_port.compare_exchange_strong(expected, 0)) {
         give_the_number_away(fd, watched_cg.load());
         return 0;
      }
   }
   return real_close()(fd);
}

namespace zutest {
namespace {

using GwSockCloseTest = GwLinkTest;

// Who closes the link's socket.
enum class Closer {
   refused_handshake,  // the gateway refuses the handshake: the new link is dropped
   dropped_link,       // a link that was up is dropped, to be made again
   teardown,           // the CG is torn down
};

struct CloseRow {
   const char *name;
   Closer closer;
};

void PrintTo(const CloseRow &row, std::ostream *os)
{
   *os << row.name;
}

class GwSockCloserTest : public GwSockCloseTest, public ::testing::WithParamInterface<CloseRow> {
protected:
   void TearDown() override
   {
      watched_port = 0;
      GwSockCloseTest::TearDown();
   }
   void arm()
   {
      acted = 0;
      cut_a_link = false;
      probe_shut = false;
      watched_cg = cg_;
      watched_port = listener_.port();
   }
};

// A cut that lands just after the link's socket was closed, its number
// already given to another socket, finds no socket to cut: the other socket
// is neither shut down nor lingered, and the CG's socket is gone.
TEST_P(GwSockCloserTest, ACutRightAfterTheCloseLeavesTheReusedNumberAlone)
{
   ASSERT_NE(make_cg(1), nullptr);
   switch (GetParam().closer) {
   case Closer::refused_handshake:
      arm();
      EXPECT_EQ(connect(ZU_GW_SYNC_FLAG_FULL, 1), -1);
      break;
   case Closer::dropped_link:
      ASSERT_EQ(connect(), 0);
      arm();
      zu_gw_connection_cleanup(cg_, ZU_GW_CSTATE_READY2CONN);
      break;
   case Closer::teardown:
      ASSERT_EQ(connect(), 0);
      arm();
      zu_cg_cleanup(cg_, 1);
      break;
   }
   ASSERT_EQ(acted.load(), 1) << "the link's socket was not closed";
   EXPECT_FALSE(probe_shut.load()) << "the cut shut down the socket that took the link's number";
   EXPECT_FALSE(cut_a_link.load());
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->gw_config->gw_sock; }), -1);
}

INSTANTIATE_TEST_SUITE_P(
   Closers, GwSockCloserTest,
   ::testing::Values(CloseRow{"refused_handshake", Closer::refused_handshake},
                     CloseRow{"dropped_link", Closer::dropped_link},
                     CloseRow{"teardown", Closer::teardown}),
   [](const ::testing::TestParamInfo<CloseRow> &i) { return std::string(i.param.name); });

// A cut that lands just after the worker has stored a new link's socket, on
// a thread that has not synchronised with the worker otherwise, reads it
// under cg_mutex: the store is made under it too (ThreadSanitizer reports
// the two as a race otherwise).  The cut ends the link being made.
TEST_F(GwSockCloseTest, ACutRightAfterANewLinksSocketIsStoredFindsItUnderTheMutex)
{
   ASSERT_NE(make_cg(1), nullptr);
   // Relaxed on purpose: the hand-over orders nothing between the two.
   std::atomic<bool> at_handshake{false};
   std::atomic<bool> cut_done{false};
   std::atomic<bool> cut{false};
   zu_cg_t *cg = cg_;
   std::thread cutter([&, cg] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!at_handshake.load(std::memory_order_relaxed) &&
             std::chrono::steady_clock::now() < end) {
         std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      if (at_handshake.load(std::memory_order_relaxed)) {
         cut.store(zu_cg_cut_drain(cg) != ZU_CG_CUT_NONE, std::memory_order_relaxed);
      }
      cut_done.store(true, std::memory_order_relaxed);
   });
   // The worker's first line once the socket is stored; the cut logs nothing.
   log_.on_line([&](const std::string &line) {
      if (line.find("inside gateway handshake") == std::string::npos) {
         return;
      }
      at_handshake.store(true, std::memory_order_relaxed);
      while (!cut_done.load(std::memory_order_relaxed)) {
         std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
   });
   std::future<int> connected =
      std::async(std::launch::async, [cg] { return zu_gw_connect_and_handshake(cg); });
   gw_ = listener_.accept();
   ASSERT_NE(gw_, nullptr);
   EXPECT_EQ(connected.get(), -1);
   cutter.join();
   log_.on_line(nullptr);
   EXPECT_TRUE(at_handshake.load(std::memory_order_relaxed));
   EXPECT_TRUE(cut.load(std::memory_order_relaxed)) << "the cut found no link";
   EXPECT_TRUE(gw_->closed_by_peer());
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->gw_config->gw_sock; }), -1);
}

} // namespace
} // namespace zutest
