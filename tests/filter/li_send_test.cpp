// Runtime sends of a disk to the daemon on a real socket pair: a message
// that the socket takes only in part without blocking.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/network/li_proto.h"
#include "filter/li_send.h"
#include "tests/filter/li_fixture.h"

namespace {

using filtertest::DaemonEnd;
using filtertest::kGiB;
using filtertest::LiMsg;
using filtertest::LiTest;
using filtertest::TestDisk;
using zutest::eventually;

// A message type the send does not look at.
constexpr uint32_t kBulk = 0x4242;

class LiSend : public LiTest {};

// A message larger than what the socket takes at once goes out in part
// without blocking; its rest must follow before any other message, or the
// daemon reads the next message's bytes as the rest of this one.
TEST_F(LiSend, ANonBlockingMessageThatWentInPartEndsWholeBeforeTheNext)
{
   TestDisk d(dir(), 4 * kGiB);
   DaemonEnd daemon(d);
   const int fd = d.svd->daemon_sockfd;
   int sndbuf = 4096;
   ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
   socklen_t optlen = sizeof sndbuf;
   ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &optlen), 0);
   std::string payload(static_cast<size_t>(sndbuf) * 4, '\0');
   for (size_t i = 0; i < payload.size(); i++) {
      payload[i] = static_cast<char>('a' + i % 26);
   }
   const zu_li_msg_hdr_t hdr = {kBulk, payload.size()};
   std::string msg(reinterpret_cast<const char *>(&hdr), sizeof hdr);
   msg += payload;

   // Nothing reads until the socket has taken what it could of the first
   // message, so that only a part of it goes without blocking.
   std::atomic<int> first{-1};
   std::atomic<int> second{-1};
   std::thread sender([&] {
      first.store(zu_send_msg_locked(d.id, msg.data(), static_cast<uint32_t>(msg.size()), 0));
      second.store(zu_send_li_msg_locked(d.id, ACK_TRACK_ON, nullptr, 0, 1));
   });
   EXPECT_TRUE(eventually([&] { return first.load() != -1 || log.contains("bytes went without blocking"); }));
   std::vector<LiMsg> got;
   const auto take = [&] {
      for (LiMsg &m : daemon.messages()) {
         got.push_back(std::move(m));
      }
   };
   EXPECT_TRUE(eventually([&] {
      take();
      return second.load() != -1;
   }));
   sender.join();
   take();

   EXPECT_EQ(first.load(), 0);
   EXPECT_EQ(second.load(), 0);
   ASSERT_EQ(got.size(), 2u) << "the daemon could not read the messages apart";
   EXPECT_EQ(got[0].type, kBulk);
   EXPECT_TRUE(got[0].payload == payload) << "the first message did not arrive whole";
   EXPECT_EQ(got[1].type, static_cast<uint32_t>(ACK_TRACK_ON));
   EXPECT_EQ(got[1].payload, "");
}

} // namespace
