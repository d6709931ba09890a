// Stopping a CG's worker whatever it waits for on its gateway link: a
// connect nobody answers, a TLS handshake or a gateway handshake that is not
// answered, or answered in part, and a message the gateway began and never
// finished.  Each of those waits has a budget of ten minutes here; the stop,
// as a management request makes it, must not wait for them.  The daemon runs
// in the test process, its LI is scripted on its real LI socket, the gateway
// on loopback (over TLS with certificates made in the test).
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/debug.h"
#include "common/shmem/ring.h"
#include "daemon/network_openssl/ssl_io.h"
#include "tests/daemon/gw_fixture.h"
#include "tests/daemon/li_fixture.h"
#include "tests/support/li_responder.h"
#include "tests/support/silent_address.h"
#include "tests/support/tls_peer.h"

namespace zutest {
namespace {

// What the gateway does when the stop comes.
enum class Peer {
   never_connects,        // its address drops every SYN
   mute,                  // takes the handshake, never answers
   half_reply,            // answers ten bytes of its reply's header
   reply_header_only,     // answers its reply's header, not the elements it announces
   tls_mute,              // takes TCP, never answers the TLS handshake
   tls_half_hello,        // answers the header of a TLS record, not the record
   tls_mute_after_tls,    // does TLS, never answers the gateway handshake
   mid_message,           // the link is up: ten bytes of a message header
};

struct StopRow {
   const char *name;
   Peer peer;
   bool tls;
};

void PrintTo(const StopRow &row, std::ostream *os)
{
   *os << row.name;
}

class LinkWaitTest : public WithTlsCerts<DaemonTest> {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(certs_->ok());
      ASSERT_TRUE(install_host_files(root_.path(), certs_->host, {&certs_->ca}));
      gw_ctx_ = gateway_context(certs_->gateway);
      ASSERT_NE(gw_ctx_, nullptr);
      for (int32_t *budget : {&zu_gw_connect_timeout_s, &zu_gw_reply_timeout_s,
                              &zu_gw_io_timeout_s, &zu_ssl_handshake_timeout_s}) {
         *budget = 600;
      }
      zu_gw_finish_timeout_s = 1;
      DaemonTest::SetUp();
      ASSERT_NE(ssl_ctx, nullptr);
   }
   void TearDown() override
   {
      zu_msg_set(83, false);
      responder_.reset();
      tls_.reset();
      gw_.reset();
      DaemonTest::TearDown();
      li_.li.reset();
      li_.seg.reset();
      zu_gw_connect_timeout_s = saved_[0];
      zu_gw_reply_timeout_s = saved_[1];
      zu_gw_io_timeout_s = saved_[2];
      zu_ssl_handshake_timeout_s = saved_[3];
      zu_gw_finish_timeout_s = saved_[4];
   }

   // VM 1's CG of one unit, its LI joined, for the gateway at port.
   void join(unsigned port)
   {
      zu_li_connect_req_t req = li_connect_req(1, 0, 1);
      req.gw_port = port;
      req.tls_enabled = row_.tls ? 1 : 0;
      ASSERT_TRUE(join_cg(li_path(), req, true, &li_));
      responder_ = std::make_unique<LiResponder>(li_.li.get(), li_.seg.get(), 0);
      zu_uuid_t vm = uuid_of(vm_text(1));
      std::lock_guard<std::mutex> lock(zu_cg_list_lock);
      cg_ = zu_find_cg_in_list(&vm, nullptr, nullptr);
      ASSERT_NE(cg_, nullptr);
   }

   // The worker's connection, over TLS when the row says so, as far as the
   // gateway's handshake request, which the gateway has read.
   void accept_up_to_the_handshake()
   {
      gw_ = listener_.accept();
      ASSERT_NE(gw_, nullptr);
      if (!row_.tls) {
         ASSERT_TRUE(gw_->recv().has_value());
         return;
      }
      tls_ = std::make_unique<TlsEnd>(std::move(gw_), gw_ctx_.get());
      ASSERT_TRUE(tls_->accept());
      ASSERT_TRUE(tls_->recv().has_value());
   }

   // The gateway does what the row says; the worker then waits for it.
   void misbehave(const StopRow &row)
   {
      row_ = row;
      switch (row.peer) {
      case Peer::never_connects:
         ASSERT_NE(silent_->port(), 0u);
         ASSERT_NO_FATAL_FAILURE(join(silent_->port()));
         ASSERT_TRUE(eventually([&] { return log_.contains("Created socket of family"); }));
         return;
      case Peer::mute:
      case Peer::tls_mute_after_tls:
         ASSERT_NO_FATAL_FAILURE(join(static_cast<unsigned>(listener_.port())));
         ASSERT_NO_FATAL_FAILURE(accept_up_to_the_handshake());
         return;
      case Peer::half_reply:
         ASSERT_NO_FATAL_FAILURE(join(static_cast<unsigned>(listener_.port())));
         ASSERT_NO_FATAL_FAILURE(accept_up_to_the_handshake());
         ASSERT_TRUE(
            gw_->send_raw(gw_header_bytes(ZU_GW_MSG_HANDSHAKE, 0, 0, 0x0100).substr(0, 10)));
         return;
      case Peer::reply_header_only: {
         ASSERT_NO_FATAL_FAILURE(join(static_cast<unsigned>(listener_.port())));
         ASSERT_NO_FATAL_FAILURE(accept_up_to_the_handshake());
         zu_gw_handshake_reply reply{};
         reply.sync_flags = ZU_GW_SYNC_FLAG_FULL;
         uint8_t buf[ZU_GW_REPLY_BUF_LEN];
         zu_gw_msg_ctx ctx;
         ASSERT_EQ(zu_gw_build_handshake_reply(&ctx, buf, sizeof buf, &reply), 0);
         zu_gw_msg_hdr hdr;
         memcpy(&hdr, buf, sizeof hdr);
         ASSERT_GT(hdr.length, 0u);
         ASSERT_TRUE(gw_->send_raw(std::string(reinterpret_cast<const char *>(buf), sizeof hdr)));
         ASSERT_TRUE(eventually([&] { return log_.contains("received synctype"); }));
         return;
      }
      case Peer::tls_mute:
         ASSERT_NO_FATAL_FAILURE(join(static_cast<unsigned>(listener_.port())));
         gw_ = listener_.accept();
         ASSERT_NE(gw_, nullptr);
         ASSERT_TRUE(eventually([&] { return log_.contains("Before SSL_connect()"); }));
         return;
      case Peer::tls_half_hello:
         ASSERT_NO_FATAL_FAILURE(join(static_cast<unsigned>(listener_.port())));
         gw_ = listener_.accept();
         ASSERT_NE(gw_, nullptr);
         ASSERT_FALSE(gw_->recv_bytes(5).empty());  // the client hello has begun
         // A handshake record of 64 bytes, of which nothing follows.
         ASSERT_TRUE(gw_->send_raw(std::string("\x16\x03\x03\x00\x40", 5)));
         return;
      case Peer::mid_message:
         ASSERT_NO_FATAL_FAILURE(join(static_cast<unsigned>(listener_.port())));
         ASSERT_NO_FATAL_FAILURE(accept_up_to_the_handshake());
         ASSERT_TRUE(send_handshake_reply(gw_.get(), 0, ZU_GW_SYNC_FLAG_FULL));
         ASSERT_TRUE(eventually([&] {
            return under_mutex(cg_, [&] { return cg_->cg_current_state; }) == ZU_CG_STATE_ACTIVE;
         }));
         // A write the gateway reads and never acknowledges.
         {
            const zu_iomsg_t *w =
               li_.seg->put_write(0, 64, written_.data(), static_cast<int32_t>(written_.size()));
            ASSERT_NE(w, nullptr);
            write_seqno_ = w->seqno;
         }
         ASSERT_TRUE(responder_->notify());
         for (;;) {
            std::optional<GwMsg> m = gw_->recv();
            ASSERT_TRUE(m.has_value()) << "the write never reaches the gateway";
            if (m->hdr.messagetype == ZU_GW_MSG_IO) {
               break;
            }
         }
         // Logged each time the worker finds the rest of a message not yet
         // there.
         zu_msg_set(83, true);
         ASSERT_TRUE(gw_->send_raw(gw_header_bytes(ZU_GW_MSG_HB, 0, 0).substr(0, 10)));
         ASSERT_TRUE(eventually([&] { return log_.contains("Error EAGAIN, will retry"); }));
         return;
      }
   }

   // The gateway's end of the connection sees it closed.
   bool closed_by_daemon()
   {
      if (tls_ != nullptr) {
         return tls_->read(1, 5000).empty();
      }
      return gw_ == nullptr || gw_->closed_by_peer();
   }

   StopRow row_{};
   GwListener listener_{4096};
   std::unique_ptr<SilentAddress> silent_ = std::make_unique<SilentAddress>();
   SslCtxPtr gw_ctx_;
   JoinedLi li_;
   std::unique_ptr<LiResponder> responder_;
   std::unique_ptr<GwClient> gw_;
   std::unique_ptr<TlsEnd> tls_;
   zu_cg_t *cg_ = nullptr;
   const std::string written_ = std::string(4096, 'w');
   uint64_t write_seqno_ = 0;
   const int32_t saved_[5] = {zu_gw_connect_timeout_s, zu_gw_reply_timeout_s, zu_gw_io_timeout_s,
                              zu_ssl_handshake_timeout_s, zu_gw_finish_timeout_s};
};

class WorkerStopLinkTest : public LinkWaitTest, public ::testing::WithParamInterface<StopRow> {};

// The stop ends the wait: at once for a link not yet made (the attempt is
// dropped whole), within the finish budget (1 s here) for one that is up
// (the link is dropped, the unacknowledged write stays in the ring).  The
// link is then down with its socket closed, and once the worker runs again
// it connects afresh.
TEST_P(WorkerStopLinkTest, AStopEndsWhatTheWorkerWaitsForOnItsLink)
{
   ASSERT_NO_FATAL_FAILURE(misbehave(GetParam()));
   const size_t before = log_.lines().size();
   auto stop = std::async(std::launch::async, [&] { return zu_stop_cg_worker(cg_); });
   const bool stopped = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
   EXPECT_TRUE(stopped) << "the stop waits for the gateway";
   if (!stopped) {
      // The gateway goes away, which ends the wait.
      tls_.reset();
      gw_.reset();
      silent_.reset();
   }
   EXPECT_EQ(stop.get(), 0);

   under_mutex(cg_, [&] {
      EXPECT_EQ(cg_->gw_conn_state, static_cast<uint32_t>(ZU_GW_CSTATE_READY2CONN));
      EXPECT_EQ(cg_->gw_config->gw_sock, -1);
      EXPECT_EQ(cg_->gw_config->gw_ssl, nullptr);
      EXPECT_EQ(cg_->valid, 0u);
      return 0;
   });
   EXPECT_TRUE(closed_by_daemon());
   if (GetParam().peer == Peer::mid_message) {
      bool kept = false;
      for (zu_iomsg_t *r = zu_hdr_queue_get_first(cg_->shm_meta); r != nullptr && !kept;
           r = zu_hdr_queue_get_next(cg_->shm_meta, r)) {
         kept = r->seqno == write_seqno_;
      }
      EXPECT_TRUE(kept) << "the write the gateway never acknowledged left the ring";
   } else if (stopped) {
      EXPECT_TRUE(log_.contains("cg " + cg_text_id(1) +
                                ": the worker is stopping, the gateway connection under way is "
                                "dropped"));
      // A stop is normal: the attempt it cut short is no error.
      const std::vector<LogLine> lines = log_.lines();
      std::string errors;
      for (size_t i = before; i < lines.size(); i++) {
         if (lines[i].level == VMIOF_LOG_ERROR) {
            errors += lines[i].text + "\n";
         }
      }
      EXPECT_EQ(errors, "");
   }

   if (GetParam().peer != Peer::never_connects) {
      zu_start_cg_worker(cg_);
      EXPECT_NE(listener_.accept(20000), nullptr) << "the worker does not connect again";
   }
}

INSTANTIATE_TEST_SUITE_P(
   Table, WorkerStopLinkTest,
   ::testing::Values(StopRow{"connect_never_answered", Peer::never_connects, false},
                     StopRow{"handshake_never_answered", Peer::mute, false},
                     StopRow{"handshake_answered_in_part", Peer::half_reply, false},
                     StopRow{"handshake_reply_without_its_elements", Peer::reply_header_only,
                             false},
                     StopRow{"tls_handshake_never_answered", Peer::tls_mute, true},
                     StopRow{"tls_handshake_answered_in_part", Peer::tls_half_hello, true},
                     StopRow{"handshake_never_answered_over_tls", Peer::tls_mute_after_tls, true},
                     StopRow{"message_begun_and_never_finished", Peer::mid_message, false}),
   [](const ::testing::TestParamInfo<StopRow> &i) { return std::string(i.param.name); });

// The daemon stops while the worker waits for a gateway that took the
// handshake and never answers: the stop work, which waits for every CG's
// worker, completes at once, and the gateway sees the link closed.
TEST_F(LinkWaitTest, TheDaemonsStopEndsAGatewayHandshakeNobodyAnswers)
{
   ASSERT_NO_FATAL_FAILURE(misbehave({"handshake_never_answered", Peer::mute, false}));
   EXPECT_TRUE(stop_daemon()) << "the daemon's stop waits for the gateway";
   started_ = false;
   EXPECT_TRUE(closed_by_daemon());
}

} // namespace
} // namespace zutest
