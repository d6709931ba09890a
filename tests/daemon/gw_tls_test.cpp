// A CG's gateway link over TLS, against a scripted TLS gateway on loopback:
// the handshake and the start marker, IO resumed where a full link stopped
// taking it, the link's budgets against a gateway that stops inside a
// record, a record the link sealed but could not send yet, and a daemon
// without a TLS context.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <functional>
#include <future>

#include "common/debug.h"
#include "daemon/daemon.h"
#include "tests/daemon/gw_fixture.h"
#include "tests/support/files.h"
#include "tests/support/tls_peer.h"

namespace zutest {
namespace {

std::string handshake_reply_bytes(uint8_t sync_flags)
{
   zu_gw_handshake_reply reply{};
   reply.sync_flags = sync_flags;
   uint8_t buf[ZU_GW_REPLY_BUF_LEN];
   zu_gw_msg_ctx ctx;
   std::string out;
   if (zu_gw_build_handshake_reply(&ctx, buf, sizeof buf, &reply) != 0) {
      return out;
   }
   zu_init_msg_context(&ctx);
   uint64_t len = 0;
   for (const uint8_t *p; (p = zu_get_msg_nw_stream(&ctx, &len)) != nullptr;) {
      out.append(reinterpret_cast<const char *>(p), len);
   }
   return out;
}

class GwTlsTest : public WithTlsCerts<GwLinkTest> {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(certs_->ok());
      ASSERT_TRUE(install_host_files(root_.path(), certs_->host, {&certs_->ca}));
      gw_ctx_ = gateway_context(certs_->gateway);
      ASSERT_NE(gw_ctx_, nullptr);
      GwLinkTest::SetUp();
      ASSERT_NE(ssl_ctx, nullptr);
   }
   void TearDown() override
   {
      tls_.reset();
      zu_msg_set(184, false);
      GwLinkTest::TearDown();
   }

   zu_cg_t *make_tls_cg(uint64_t seg_size = 1u << 20)
   {
      zu_cg_t *cg = make_cg(1, seg_size);
      if (cg != nullptr) {
         cg->gw_config->tls_enabled = 1;
      }
      return cg;
   }

   // Connects the CG's link over TLS.  Once the gateway's end has the
   // handshake request, `answer` replies (by default a full sync); with a
   // link, the gateway then has the start marker.  The connect's result.
   int connect_tls(const std::function<void(TlsEnd &)> &answer = nullptr)
   {
      auto done =
         std::async(std::launch::async, [this] { return zu_gw_connect_and_handshake(cg_); });
      if (std::unique_ptr<GwClient> conn = listener_.accept()) {
         tls_ = std::make_unique<TlsEnd>(std::move(conn), gw_ctx_.get());
         if (tls_->accept()) {
            handshake_ = tls_->recv();
            if (answer) {
               answer(*tls_);
            } else {
               tls_->write(handshake_reply_bytes(ZU_GW_SYNC_FLAG_FULL));
            }
         }
      }
      const int r = done.get();
      if (r == 0) {
         start_marker_ = tls_->recv();
      }
      return r;
   }

   SslCtxPtr gw_ctx_;
   std::unique_ptr<TlsEnd> tls_;
};

// Over TLS the gateway gets the handshake and the start marker; a large write
// that the full link takes only in part is resumed pass after pass, and the
// gateway reads exactly the two IO messages.
TEST_F(GwTlsTest, TheLinkRunsOverTlsAndResumesWhereTheFullLinkStopped)
{
   ASSERT_NE(make_tls_cg(8u << 20), nullptr);
   ASSERT_EQ(connect_tls(), 0);
   ASSERT_TRUE(handshake_.has_value());
   EXPECT_EQ(handshake_->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_HANDSHAKE));
   ASSERT_TRUE(start_marker_.has_value());
   EXPECT_EQ(start_marker_->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_MARKER));
   EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_CONNECTED));
   EXPECT_TRUE(log_.contains("INFO cg " + cg_text_id(1) + ": SSL handshake success"));

   set_sndbuf(4096);
   TwoWrites w{pattern(1u << 20, 1), pattern(1000, 2)};
   ASSERT_NO_FATAL_FAILURE(put_two_writes(&w));
   ASSERT_EQ(transfer(), ZU_XFER_AGAIN);
   EXPECT_EQ(under_mutex(cg_, [&] { return cg_->valid; }), 1u);
   EXPECT_NE(under_mutex(cg_, [&] { return cg_->gw_wrt_poll; }), nullptr);

   set_sndbuf(1 << 20);
   std::string stream;
   ASSERT_NO_FATAL_FAILURE(transfer_while_reading([&](size_t n, int ms) { return tls_->read(n, ms); },
                                                  w.stream_bytes(), &stream));
   ASSERT_NO_FATAL_FAILURE(expect_two_writes(stream, w));
}

// A gateway that stops inside a TLS record holds the worker only for the
// link's budgets: the reply budget of the handshake, the I/O budget of a
// message whose first byte has come.
TEST_F(GwTlsTest, AGatewayThatStopsInsideARecordHoldsTheLinkOnlyForItsBudget)
{
   ASSERT_NE(make_tls_cg(), nullptr);
   EXPECT_EQ(connect_tls([](TlsEnd &gw) {
                const std::string record = gw.seal(handshake_reply_bytes(ZU_GW_SYNC_FLAG_FULL));
                gw.send_raw(record.substr(0, record.size() / 2));
             }),
             -1);
   EXPECT_TRUE(log_.contains("ERR cg " + cg_text_id(1) + ": handshake with gateway failed"));
   EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_READY2CONN));
   EXPECT_EQ(cg_->gw_config->gw_sock, -1);
   EXPECT_EQ(cg_->gw_config->gw_ssl, nullptr);

   ASSERT_EQ(connect_tls(), 0);
   const std::string hb = gw_header_bytes(ZU_GW_MSG_HB, 0, 0);
   const std::string first = tls_->seal(hb.substr(0, 1));
   const std::string rest = tls_->seal(hb.substr(1));
   ASSERT_TRUE(tls_->send_raw(first + rest.substr(0, rest.size() / 2)));
   // Everything sent has arrived: the header's first byte can be read, the
   // rest never comes.
   ASSERT_TRUE(eventually([&] {
      int n = 0;
      ioctl(cg_->gw_config->gw_sock, FIONREAD, &n);
      return static_cast<size_t>(n) == first.size() + rest.size() / 2;
   }));
   log_.clear();
   int more = 0;
   EXPECT_EQ(recv_gw(&more), 0);
   EXPECT_EQ(more, 1);
   EXPECT_TRUE(log_.contains("ERR cg " + cg_text_id(1) + ": gateway socket closed"));
   EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_READY2CONN));
}

// A record that TLS sealed while the socket was full is part of the stream
// already: a profile record that the full link did not take is finished
// once the gateway reads again, not dropped (which would leave the sealed
// record to go out in front of whatever came next).
TEST_F(GwTlsTest, AProfileRecordTheFullLinkSealedIsFinishedNotDropped)
{
   zu_gw_io_timeout_s = 30;
   ASSERT_NE(make_tls_cg(), nullptr);
   ASSERT_EQ(connect_tls(), 0);
   // The socket full of bytes outside TLS, which the gateway skips.  Full
   // means the send buffer holds only bytes that the gateway's closed window
   // keeps back: bytes still in flight when a send is first refused are
   // acknowledged later and leave room again, on a loaded machine room
   // enough for the whole record.
   set_sndbuf(4096);
   const std::string junk(4096, 'j');
   const int fd = cg_->gw_config->gw_sock;
   size_t filled = 0;
   for (ssize_t n = 1; n > 0;) {
      while ((n = send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0) {
         filled += static_cast<size_t>(n);
      }
      ASSERT_TRUE(eventually(
         [&] {
            int queued = -1;
            int unsent = -2;
            return ioctl(fd, SIOCOUTQ, &queued) == 0 && ioctl(fd, SIOCOUTQNSD, &unsent) == 0 &&
                   queued == unsent;
         },
         std::chrono::seconds(20)));
      n = send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      filled += n > 0 ? static_cast<size_t>(n) : 0;
   }
   ASSERT_GT(filled, 0u);

   zu_msg_set(184, true);
   zu_li_profile_rec_t rec;
   zu_gw_profile_rec(&rec, "zu_test_profile", 7);
   auto sent = std::async(std::launch::async, [&] { return zu_send_profile_data_to_gw(cg_, &rec, 1); });
   ASSERT_TRUE(eventually([&] { return log_.contains("Failed while sending data over TLS"); },
                          std::chrono::seconds(20)));
   EXPECT_EQ(tls_->recv_raw(filled).size(), filled);
   std::optional<GwMsg> m = tls_->recv();
   ASSERT_TRUE(m.has_value());
   EXPECT_EQ(m->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_PROFILE));
   EXPECT_EQ(sent.get(), 0);
}

// A gateway address written in a form the resolver takes but inet_pton does
// not is the address it stands for: the CG connects over TLS to a gateway
// certified for that address, and asks for no server name.
TEST_F(GwTlsTest, AnAddressInAnotherFormConnectsOverTlsAsTheAddressItStandsFor)
{
   ASSERT_NE(make_tls_cg(), nullptr);
   for (const char *address : {"127.1", "2130706433"}) {
      SCOPED_TRACE(address);
      {
         zu_cg_mutex_guard lock(cg_);
         snprintf(cg_->gw_config->gw_ip, sizeof cg_->gw_config->gw_ip, "%s", address);
      }
      ASSERT_EQ(connect_tls(), 0);
      EXPECT_EQ(SSL_get_servername(tls_->ssl(), TLSEXT_NAMETYPE_host_name), nullptr);
      ASSERT_TRUE(start_marker_.has_value());
      EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_CONNECTED));
      zu_gw_connection_cleanup(cg_, ZU_GW_CSTATE_READY2CONN);
      tls_.reset();
   }
}

// Without the host's CA store the daemon has no TLS context: a CG that asks
// for TLS never gets past the TCP connect, while the same CG without TLS
// connects.
TEST_F(GwLinkTest, WithoutATlsContextOnlyAPlainCgConnects)
{
   EXPECT_TRUE(log_.contains("ERR Failed to initialize ssl context. Handshake with TLS enabled GW "
                             "will fail in future."));
   ASSERT_EQ(ssl_ctx, nullptr);
   ASSERT_NE(make_cg(1), nullptr);
   cg_->gw_config->tls_enabled = 1;
   auto done = std::async(std::launch::async, [this] { return zu_gw_connect_and_handshake(cg_); });
   std::unique_ptr<GwClient> tcp = listener_.accept();
   EXPECT_EQ(done.get(), -1);
   ASSERT_NE(tcp, nullptr);
   EXPECT_TRUE(tcp->closed_by_peer());
   EXPECT_TRUE(log_.contains("ERR cg " + cg_text_id(1) +
                             ": Unable to create SSL from ssl_ctx (nil), ssl_ctx is uninitialized."));
   EXPECT_TRUE(log_.contains("ERR cg " + cg_text_id(1) + ": Error doing SSL Handshake to GW"));

   cg_->gw_config->tls_enabled = 0;
   ASSERT_EQ(connect(), 0);
   EXPECT_EQ(link_state(), static_cast<uint32_t>(ZU_GW_CSTATE_CONNECTED));
}

} // namespace
} // namespace zutest
