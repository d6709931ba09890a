// A daemon in the test process whose CG of VM 1 (one unit, a scripted LI on
// its real LI socket) replicates to a scripted gateway on loopback until a
// 512 KiB write's message is partly sent: the worker waits for the link
// with bytes held in its socket.  The gateway timeouts and the management
// requests' settle wait are given back as they were.
#ifndef ZU_TEST_HALF_SENT_FIXTURE_H
#define ZU_TEST_HALF_SENT_FIXTURE_H

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/cg/cg_worker.h"
#include "tests/daemon/cim_fixture.h"
#include "tests/daemon/gw_fixture.h"
#include "tests/support/li_responder.h"

namespace zutest {

class HalfSentTest : public DaemonTest {
protected:
   void TearDown() override
   {
      responder_.reset();
      DaemonTest::TearDown();
      li_.li.reset();
      li_.seg.reset();
      zu_gw_finish_timeout_s = saved_finish_s_;
      zu_gw_flush_timeout_s = saved_flush_s_;
      zu_gw_drain_timeout_s = saved_drain_s_;
      zu_cim_settle_wait_us = saved_settle_us_;
   }

   void replicate_until_a_message_is_half_sent()
   {
      zu_li_connect_req_t req = li_connect_req(1, 0, 1);
      req.gw_port = static_cast<uint32_t>(listener_.port());
      ASSERT_TRUE(join_cg(li_path(), req, true, &li_));
      responder_ = std::make_unique<LiResponder>(li_.li.get(), li_.seg.get(), 0);
      gw_ = listener_.accept();
      ASSERT_NE(gw_, nullptr);
      ASSERT_TRUE(gw_->recv().has_value());  // the handshake
      ASSERT_TRUE(send_handshake_reply(gw_.get(), 0, ZU_GW_SYNC_FLAG_FULL));
      zu_uuid_t vm = uuid_of(vm_text(1));
      {
         std::lock_guard<std::mutex> lock(zu_cg_list_lock);
         cg_ = zu_find_cg_in_list(&vm, nullptr, nullptr);
      }
      ASSERT_NE(cg_, nullptr);
      // The sync has nothing to read back: the CG turns active at once.
      ASSERT_TRUE(eventually([&] {
         return under_mutex(cg_, [&] { return cg_->cg_current_state; }) == ZU_CG_STATE_ACTIVE;
      }));
      int small = 4096;
      ASSERT_EQ(setsockopt(cg_->gw_config->gw_sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
      ASSERT_NE(li_.seg->put_write(0, 64, big_.data(), static_cast<int32_t>(big_.size())), nullptr);
      ASSERT_TRUE(responder_->notify());
      ASSERT_TRUE(eventually([&] {
         return under_mutex(cg_, [&] { return cg_->valid != 0 && cg_->gw_wrt_poll != nullptr; });
      }));
   }

   // The VM's LI leaves: the CG drains what its worker still holds.
   void leave()
   {
      ASSERT_TRUE(responder_->send(LI_CLOSE));
      ASSERT_TRUE(eventually([&] {
         return under_mutex(cg_, [&] { return cg_->wg_state; }) == ZU_WG_TOBE_DELETED;
      }));
   }

   // Whether the gateway's link, once it reads again, brings at most the
   // bytes that had reached the gateway by now and then ends with a reset:
   // what the daemon's socket still held was dropped with the link, not
   // delivered.
   ::testing::AssertionResult link_reset_after_what_had_arrived()
   {
      int arrived = -1;
      if (ioctl(gw_->fd(), FIONREAD, &arrived) != 0) {
         return ::testing::AssertionFailure() << "FIONREAD: " << strerror(errno);
      }
      size_t read_after = 0;
      std::vector<char> buf(1 << 16);
      for (;;) {
         pollfd p = {gw_->fd(), POLLIN, 0};
         if (poll(&p, 1, 10000) != 1) {
            return ::testing::AssertionFailure() << "the link neither ends nor brings anything";
         }
         const ssize_t n = recv(gw_->fd(), buf.data(), buf.size(), 0);
         if (n > 0) {
            read_after += static_cast<size_t>(n);
            continue;
         }
         if (read_after > static_cast<size_t>(arrived)) {
            return ::testing::AssertionFailure()
                   << read_after - static_cast<size_t>(arrived)
                   << " bytes the daemon still held reached the gateway after the drop";
         }
         if (n == 0 || errno != ECONNRESET) {
            return ::testing::AssertionFailure() << "the link ended gracefully, not with a reset";
         }
         return ::testing::AssertionSuccess();
      }
   }

   GwListener listener_{4096};
   JoinedLi li_;
   std::unique_ptr<LiResponder> responder_;
   std::unique_ptr<GwClient> gw_;
   zu_cg_t *cg_ = nullptr;
   const std::string big_ = std::string(512u << 10, 'w');
   const int32_t saved_finish_s_ = zu_gw_finish_timeout_s;
   const int32_t saved_flush_s_ = zu_gw_flush_timeout_s;
   const int32_t saved_drain_s_ = zu_gw_drain_timeout_s;
   const uint32_t saved_settle_us_ = zu_cim_settle_wait_us;
};

} // namespace zutest

#endif
