// Transfers over a gateway link's TLS session made with the daemon's own
// context, against a gateway end run in the test: a receive that has nothing
// yet and one that has begun, the time budgets, a send that would block part
// way and is resumed, and a gateway that goes.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include <openssl/bio.h>

#include "daemon/network_openssl/ssl_ctx.h"
#include "daemon/network_openssl/ssl_io.h"
#include "include/net_common.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tests/support/tls_peer.h"

namespace zutest {
namespace {

int bytes_waiting(int fd)
{
   int n = 0;
   ioctl(fd, FIONREAD, &n);
   return n;
}

class SslIoTest : public DaemonTlsTest {
protected:
   void SetUp() override
   {
      ASSERT_NO_FATAL_FAILURE(DaemonTlsTest::SetUp());
      gw_ctx_ = gateway_context(certs_->gateway);
      ASSERT_NE(gw_ctx_, nullptr);
   }
   void TearDown() override
   {
      SSL_free(ssl_);
      if (fd_ >= 0) {
         close(fd_);
      }
      gw_.reset();
      DaemonTlsTest::TearDown();
   }

   // A TLS link: the daemon's end (fd_, ssl_) and the gateway's (gw_).
   // rcvbuf > 0 shrinks the gateway's receive buffer and the daemon's send
   // buffer, so that a send fills the link soon.
   void connect(int rcvbuf = 0)
   {
      GwListener listener(rcvbuf);
      auto server = std::async(std::launch::async, [&] {
         std::unique_ptr<TlsEnd> end;
         if (std::unique_ptr<GwClient> conn = listener.accept()) {
            end = std::make_unique<TlsEnd>(std::move(conn), gw_ctx_.get());
            if (!end->accept()) {
               end.reset();
            }
         }
         return end;
      });
      fd_ = connect_nonblocking(listener.port(), rcvbuf);
      ASSERT_GE(fd_, 0);
      long verify = 0;
      ssl_ = zu_ssl_client_handshake(ctx_, fd_, "127.0.0.1", "cg-t", &verify);
      gw_ = server.get();
      ASSERT_NE(ssl_, nullptr);
      ASSERT_NE(gw_, nullptr);
   }

   SslCtxPtr gw_ctx_;
   int fd_ = -1;
   SSL *ssl_ = nullptr;
   std::unique_ptr<TlsEnd> gw_;
};

// Without blocking, a receive with nothing to read gives 11 at once; once the
// first byte of a message has been read it waits for the rest, also without
// blocking.  A budget above 0 makes even the first byte worth waiting for.
TEST_F(SslIoTest, AReceiveGives11UntilAMessageBeginsThenFinishesIt)
{
   ASSERT_NO_FATAL_FAILURE(connect());
   char buf[10] = {};
   EXPECT_EQ(zu_recv_msg_ssl(fd_, ssl_, buf, sizeof buf, 0, 0), ZU_XFER_AGAIN);
   EXPECT_EQ(zu_recv_msg_ssl(fd_, ssl_, buf, sizeof buf, 0, -1), ZU_XFER_AGAIN);

   // The first byte in a record of its own; the rest once the receive has
   // taken that record off the socket.
   const std::string msg = "0123456789";
   ASSERT_TRUE(gw_->write(msg.substr(0, 1)));
   ASSERT_TRUE(eventually([&] { return bytes_waiting(fd_) > 0; }));
   auto got = std::async(std::launch::async,
                         [&] { return zu_recv_msg_ssl(fd_, ssl_, buf, sizeof buf, 0, -1); });
   ASSERT_TRUE(eventually([&] { return bytes_waiting(fd_) == 0; }));
   ASSERT_TRUE(gw_->write(msg.substr(1)));
   EXPECT_EQ(got.get(), ZU_XFER_OK);
   EXPECT_EQ(std::string(buf, sizeof buf), msg);

   auto later = std::async(std::launch::async,
                           [&] { return zu_recv_msg_ssl(fd_, ssl_, buf, 4, 0, 5); });
   ASSERT_TRUE(gw_->write("abcd"));
   EXPECT_EQ(later.get(), ZU_XFER_OK);
   EXPECT_EQ(std::string(buf, 4), "abcd");
}

// A gateway that stops in the middle of a record, or stops reading, holds a
// transfer only for its budget, which then gives 11.
TEST_F(SslIoTest, ATransferStopsWhenItsBudgetIsSpent)
{
   ASSERT_NO_FATAL_FAILURE(connect(4096));
   const std::string record = gw_->seal("half of this record never comes");
   ASSERT_FALSE(record.empty());
   ASSERT_TRUE(gw_->send_raw(record.substr(0, record.size() / 2)));
   char buf[31];
   EXPECT_EQ(zu_recv_msg_ssl(fd_, ssl_, buf, sizeof buf, 1, 1), ZU_XFER_AGAIN);

   // Nothing reads the gateway's end: the link fills.
   const std::string big = pattern(8u << 20, 1);
   EXPECT_EQ(zu_send_msg_ssl(fd_, ssl_, big.data(), static_cast<int32_t>(big.size()), 1, 1),
             ZU_XFER_AGAIN);
}

// A send that would block reports the records that went and gives 11; resumed
// from there, even from a copy of the rest elsewhere, it sends exactly the
// rest.  The link here takes one whole record at a time.
TEST_F(SslIoTest, ASendThatWouldBlockReportsWhatWentAndResumes)
{
   SSL *daemon_end = SSL_new(ctx_);
   SSL *gw_end = SSL_new(gw_ctx_.get());
   ASSERT_TRUE(daemon_end != nullptr && gw_end != nullptr);
   BIO *a = nullptr;
   BIO *b = nullptr;
   constexpr size_t kRecord = 16384;
   constexpr size_t kSealed = kRecord + 5 + 8 + 16;  // header, explicit nonce, GCM tag
   ASSERT_EQ(BIO_new_bio_pair(&a, kSealed, &b, 64 * 1024), 1);
   SSL_set_bio(daemon_end, a, a);
   SSL_set_bio(gw_end, b, b);
   ASSERT_EQ(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(daemon_end), "127.0.0.1"), 1);
   SSL_set_connect_state(daemon_end);
   SSL_set_accept_state(gw_end);
   bool done = false;
   for (int i = 0; i < 100 && !done; i++) {
      const int c = SSL_do_handshake(daemon_end);
      const int s = SSL_do_handshake(gw_end);
      done = c == 1 && s == 1;
   }
   ASSERT_TRUE(done);
   auto gw_reads = [&](size_t n) {
      std::string out(n, '\0');
      size_t got = 0;
      for (int r; got < n && (r = SSL_read(gw_end, &out[got], static_cast<int>(n - got))) > 0;) {
         got += static_cast<size_t>(r);
      }
      out.resize(got);
      return out;
   };

   const std::string data = pattern(2 * kRecord + 7232, 2);
   int32_t sent = -1;
   EXPECT_EQ(zu_noblock_send_msg_ssl(-1, daemon_end, data.data(), static_cast<int32_t>(data.size()),
                                     &sent),
             ZU_XFER_AGAIN);
   EXPECT_EQ(sent, static_cast<int32_t>(kRecord));
   EXPECT_EQ(gw_reads(kRecord), data.substr(0, kRecord));

   size_t at = kRecord;
   for (int32_t want : {ZU_XFER_AGAIN, ZU_XFER_OK}) {
      const std::string rest = data.substr(at);  // the same bytes, elsewhere
      sent = -1;
      EXPECT_EQ(zu_noblock_send_msg_ssl(-1, daemon_end, rest.data(),
                                        static_cast<int32_t>(rest.size()), &sent),
                want);
      const size_t went = std::min(rest.size(), kRecord);
      EXPECT_EQ(sent, static_cast<int32_t>(went));
      EXPECT_EQ(gw_reads(went), data.substr(at, went));
      at += went;
   }
   EXPECT_EQ(at, data.size());
   SSL_free(daemon_end);
   SSL_free(gw_end);
}

// A gateway that closes its end, with or without saying so first: receives
// and sends give 32, and a send never raises SIGPIPE.
TEST_F(SslIoTest, AGatewayThatGoesGives32)
{
   for (bool notify : {true, false}) {
      for (bool receive : {true, false}) {
         SCOPED_TRACE(std::string(notify ? "close_notify, " : "no close_notify, ") +
                      (receive ? "receive" : "send"));
         ASSERT_NO_FATAL_FAILURE(connect());
         gw_->close(notify);
         gw_.reset();
         char buf[64] = {};
         if (receive) {
            EXPECT_EQ(zu_recv_msg_ssl(fd_, ssl_, buf, sizeof buf, 1, 5), ZU_XFER_GONE);
         } else {
            int r = ZU_XFER_OK;
            for (int i = 0; i < 100 && r == ZU_XFER_OK; i++) {
               int32_t sent = 0;
               r = i % 2 == 0 ? zu_send_msg_ssl(fd_, ssl_, buf, sizeof buf, 1, 5)
                              : zu_noblock_send_msg_ssl(fd_, ssl_, buf, sizeof buf, &sent);
            }
            EXPECT_EQ(r, ZU_XFER_GONE);
         }
         SSL_free(ssl_);
         ssl_ = nullptr;
         close(fd_);
         fd_ = -1;
      }
   }
}

} // namespace
} // namespace zutest
