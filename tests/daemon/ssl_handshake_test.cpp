// The client handshake with a TLS gateway, against a gateway end run in the
// test with certificates made here: who is accepted and who is refused (the
// chain, the address or name, the protocol version), a gateway that answers
// late or never, and a socket numbered above 1024.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <openssl/x509_vfy.h>

#include "daemon/network_openssl/ssl_ctx.h"
#include "daemon/network_openssl/ssl_io.h"
#include "include/net_common.h"
#include "host/vmkuser.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tests/support/tls_peer.h"

namespace zutest {
namespace {

// What the gateway's end saw.
struct GwSide {
   bool accepted = false;  // its handshake succeeded
   std::string sni;        // the name the client asked for
   std::string got;        // what the client sent after the handshake
};

class SslHandshakeTest : public DaemonTlsTest {
protected:
   // The daemon's handshake as the CG gives the gateway's address `name`,
   // against a gateway end with gw_ctx that answers after delay_ms (or never,
   // when silent).  With a session, a few bytes go each way over it.  The
   // session (freed here) or null, with *verify and the gateway's side.
   bool handshake(SSL_CTX *gw_ctx, const std::string &name, long *verify, GwSide *gw,
                  int delay_ms = 0, bool silent = false, int move_fd_to = -1)
   {
      GwListener listener;
      std::promise<void> client_done;
      auto server = std::async(std::launch::async, [&] {
         GwSide side;
         std::unique_ptr<GwClient> conn = listener.accept();
         if (conn == nullptr) {
            return side;
         }
         if (silent) {
            client_done.get_future().wait();
            return side;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
         TlsEnd end(std::move(conn), gw_ctx);
         side.accepted = end.accept();
         const char *sni = SSL_get_servername(end.ssl(), TLSEXT_NAMETYPE_host_name);
         side.sni = sni != nullptr ? sni : "";
         if (side.accepted && end.write("hello")) {
            side.got = end.read(5);
         }
         return side;
      });
      int fd = connect_nonblocking(listener.port());
      EXPECT_GE(fd, 0);
      if (move_fd_to >= 0 && fd >= 0) {
         EXPECT_EQ(dup3(fd, move_fd_to, O_CLOEXEC), move_fd_to);
         close(fd);
         fd = move_fd_to;
      }
      SSL *ssl = fd < 0 ? nullptr : zu_ssl_client_handshake(ctx_, fd, name.c_str(), "cg-t", verify);
      if (ssl != nullptr) {
         show_certs(ssl);
         char buf[5] = {};
         EXPECT_EQ(zu_recv_msg_ssl(fd, ssl, buf, sizeof buf, 1, 5), ZU_XFER_OK);
         EXPECT_EQ(std::string(buf, sizeof buf), "hello");
         EXPECT_EQ(zu_send_msg_ssl(fd, ssl, "world", 5, 1, 5), ZU_XFER_OK);
      }
      client_done.set_value();
      *gw = server.get();
      SSL_free(ssl);
      if (fd >= 0) {
         close(fd);
      }
      return ssl != nullptr;
   }
};

// The gateway must prove it is the one the CG names: its chain ends at the
// CA store, and its certificate names the address (or host name) the CG
// gives.  A refusal names the verification error in the failure line.
TEST_F(SslHandshakeTest, OnlyAGatewayCertifiedByTheStoreForTheGivenAddressIsAccepted)
{
   const Identity other_ca = Identity::make_ca("another CA");
   const Identity foreign = Identity::make_leaf("zu gateway", other_ca, {"127.0.0.1"});
   const Identity elsewhere = Identity::make_leaf("zu gateway", certs_->ca, {"127.0.0.2"});
   const Identity named =
      Identity::make_leaf("zu gateway", certs_->ca, {"gw.example.test", "127.0.0.1"});
   ASSERT_TRUE(foreign.ok() && elsewhere.ok() && named.ok());
   struct Case {
      const char *what;
      const Identity &gw;
      std::string name;  // the CG's gateway address
      bool accepted;
      long verify;
      std::string sni;
   };
   const Case cases[] = {
      {"certified for its address", certs_->gateway, "127.0.0.1", true, X509_V_OK, ""},
      {"certified for its host name, sent as SNI", named, "gw.example.test", true, X509_V_OK,
       "gw.example.test"},
      {"certified by another CA", foreign, "127.0.0.1", false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, ""},
      {"certified for another address", elsewhere, "127.0.0.1", false,
       X509_V_ERR_IP_ADDRESS_MISMATCH, ""},
      {"certified for an address, not the host name", certs_->gateway, "gw.example.test", false,
       X509_V_ERR_HOSTNAME_MISMATCH, "gw.example.test"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      log_.clear();
      SslCtxPtr gw_ctx = gateway_context(c.gw);
      ASSERT_NE(gw_ctx, nullptr);
      long verify = -1;
      GwSide gw;
      EXPECT_EQ(handshake(gw_ctx.get(), c.name, &verify, &gw), c.accepted);
      EXPECT_EQ(verify, c.verify);
      EXPECT_EQ(gw.accepted, c.accepted);
      EXPECT_EQ(gw.sni, c.sni);
      if (c.accepted) {
         EXPECT_EQ(gw.got, "world");
         EXPECT_TRUE(log_.contains("INFO cg cg-t: SSL handshake success"));
         EXPECT_TRUE(log_.contains("INFO peer authenticated with certificate \n subject /CN=zu "
                                   "gateway \n issuer /CN=zu test CA \n connected with "
                                   "AES256-GCM-SHA384 cipher"));
         continue;
      }
      // The numbers, then what they mean in words.
      EXPECT_TRUE(log_.contains("ERR cg cg-t: Failed while performing TLS handshake, SSL_connect "
                                "err:-1, SSL err:1, verify error:" +
                                std::to_string(c.verify) + " (SSL_ERROR_SSL: " +
                                X509_verify_cert_error_string(c.verify) + "; error:"))
         << log_.timed_text();
      EXPECT_TRUE(log_.contains(":certificate verify failed)")) << log_.timed_text();
   }
}

// The CG's gateway address is checked as what the resolver connects to: an
// address in any form the resolver takes is that address, and no server
// name goes out for it; a fully qualified host name is checked and sent
// without its trailing dot.  A host name counts only among the certificate's
// subject alternative names, never as its common name.
TEST_F(SslHandshakeTest, TheAddressIsCheckedAsTheResolverTakesItAndOnlyAgainstAltNames)
{
   const Identity localhost = Identity::make_leaf("zu gateway", certs_->ca, {"localhost"});
   const Identity cn_only = Identity::make_leaf("localhost", certs_->ca);
   const Identity cn_address = Identity::make_leaf("127.0.0.1", certs_->ca);
   ASSERT_TRUE(localhost.ok() && cn_only.ok() && cn_address.ok());
   struct Case {
      std::string name;  // the CG's gateway address
      const Identity &gw;
      long verify;  // X509_V_OK: accepted
      std::string sni;
   };
   const Case cases[] = {
      {"127.1", certs_->gateway, X509_V_OK, ""},
      {"127.0.1", certs_->gateway, X509_V_OK, ""},
      {"2130706433", certs_->gateway, X509_V_OK, ""},
      {"0x7f.0.0.1", certs_->gateway, X509_V_OK, ""},
      {"127.2", certs_->gateway, X509_V_ERR_IP_ADDRESS_MISMATCH, ""},
      {"localhost.", localhost, X509_V_OK, "localhost"},
      {"localhost", localhost, X509_V_OK, "localhost"},
      {"otherhost.", localhost, X509_V_ERR_HOSTNAME_MISMATCH, "otherhost"},
      {"localhost", cn_only, X509_V_ERR_HOSTNAME_MISMATCH, "localhost"},
      {"localhost.", cn_only, X509_V_ERR_HOSTNAME_MISMATCH, "localhost"},
      {"127.0.0.1", cn_address, X509_V_ERR_IP_ADDRESS_MISMATCH, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name + " against " + (&c.gw == &cn_only      ? "CN=localhost"
                                           : &c.gw == &cn_address ? "CN=127.0.0.1"
                                           : &c.gw == &localhost  ? "localhost"
                                                                  : "127.0.0.1"));
      SslCtxPtr gw_ctx = gateway_context(c.gw);
      ASSERT_NE(gw_ctx, nullptr);
      long verify = -1;
      GwSide gw;
      const bool accepted = c.verify == X509_V_OK;
      EXPECT_EQ(handshake(gw_ctx.get(), c.name, &verify, &gw), accepted);
      EXPECT_EQ(verify, c.verify);
      EXPECT_EQ(gw.accepted, accepted);
      EXPECT_EQ(gw.sni, c.sni);
      if (accepted) {
         EXPECT_EQ(gw.got, "world");
      }
   }
}

// The daemon speaks TLS 1.2 alone and offers one cipher suite: a gateway
// that speaks only TLS 1.3 is refused, and so is one without that suite.
TEST_F(SslHandshakeTest, AGatewayWithoutTls12OrTheCipherSuiteIsRefused)
{
   SslCtxPtr tls13 = gateway_context(certs_->gateway, TLS1_3_VERSION, TLS1_3_VERSION);
   SslCtxPtr other_suite = gateway_context(certs_->gateway);
   ASSERT_NE(tls13, nullptr);
   ASSERT_NE(other_suite, nullptr);
   ASSERT_EQ(SSL_CTX_set_cipher_list(other_suite.get(), "ECDHE-RSA-AES128-GCM-SHA256"), 1);
   for (SSL_CTX *gw_ctx : {tls13.get(), other_suite.get()}) {
      log_.clear();
      long verify = -1;
      GwSide gw;
      EXPECT_FALSE(handshake(gw_ctx, "127.0.0.1", &verify, &gw));
      EXPECT_FALSE(gw.accepted);
      EXPECT_EQ(verify, X509_V_OK);
      EXPECT_TRUE(log_.contains("ERR cg cg-t: Failed while performing TLS handshake, SSL_connect "
                                "err:-1, SSL err:1, verify error:0 (SSL_ERROR_SSL: error:"))
         << log_.timed_text();
   }
}

// A gateway that speaks no TLS: the failure line keeps its numbers and says
// in words how the handshake ended.  zu-gateway without TLS reads a message
// header's worth of the client's hello, finds no header there and closes with
// the rest unread, which resets the connection; other such peers close once
// they have read the hello, or answer it with a message of their own.
TEST_F(SslHandshakeTest, AGatewayThatSpeaksNoTlsIsRefusedWithHowTheHandshakeEnded)
{
   // The whole of the client's first record.
   auto read_hello = [](GwClient &gw) {
      const std::string head = gw.recv_bytes(5);
      const size_t len = head.size() == 5 ? (static_cast<uint8_t>(head[3]) << 8) |
                                                static_cast<uint8_t>(head[4])
                                          : 0;
      return head.size() == 5 && gw.recv_bytes(len).size() == len;
   };
   struct Case {
      const char *what;
      std::function<void(GwClient &)> gateway;
      std::string line;  // what the failure line ends with
   };
   const Case cases[] = {
      {"reads a header, closes with the rest unread",
       [](GwClient &gw) {
          EXPECT_EQ(gw.recv_bytes(ZU_GW_MSG_HDR_LEN).size(), size_t{ZU_GW_MSG_HDR_LEN});
          struct pollfd pfd = {gw.fd(), POLLIN, 0};
          EXPECT_EQ(poll(&pfd, 1, 5000), 1);
       },
       "SSL err:5, verify error:0 (SSL_ERROR_SYSCALL: Connection reset by peer)"},
      {"reads the hello, then closes",
       [&](GwClient &gw) { EXPECT_TRUE(read_hello(gw)); },
       "SSL err:1, verify error:0 (SSL_ERROR_SSL: error:0A000126:SSL routines::unexpected eof "
       "while reading)"},
      {"answers the hello with a heartbeat",
       [&](GwClient &gw) {
          EXPECT_TRUE(read_hello(gw));
          EXPECT_TRUE(gw.send_bare(ZU_GW_MSG_HB));
          EXPECT_TRUE(gw.closed_by_peer());
       },
       "SSL err:1, verify error:0 (SSL_ERROR_SSL: error:0A00010B:SSL routines::wrong version "
       "number)"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      log_.clear();
      GwListener listener;
      auto server = std::async(std::launch::async, [&] {
         if (std::unique_ptr<GwClient> conn = listener.accept()) {
            c.gateway(*conn);
         }
      });
      const int fd = connect_nonblocking(listener.port());
      ASSERT_GE(fd, 0);
      long verify = -1;
      SSL *ssl = zu_ssl_client_handshake(ctx_, fd, "127.0.0.1", "cg-t", &verify);
      EXPECT_EQ(ssl, nullptr);
      SSL_free(ssl);
      close(fd);
      server.get();
      EXPECT_EQ(verify, X509_V_OK);
      EXPECT_TRUE(log_.contains("ERR cg cg-t: Failed while performing TLS handshake, SSL_connect "
                                "err:-1, " + c.line))
         << log_.timed_text();
   }
}

// The handshake waits for the gateway within its budget of seconds, with
// poll: a gateway that answers after a while is still accepted, also on a
// socket numbered above the 1024 that select could watch; one that never
// answers fails when the budget is spent.
TEST_F(SslHandshakeTest, TheHandshakeWaitsForTheGatewayWithinItsBudget)
{
   SslCtxPtr gw_ctx = gateway_context(certs_->gateway);
   ASSERT_NE(gw_ctx, nullptr);
   long verify = -1;
   GwSide gw;
   EXPECT_TRUE(handshake(gw_ctx.get(), "127.0.0.1", &verify, &gw, 200));
   EXPECT_EQ(gw.got, "world");

   rlimit lim{};
   ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
   const int high_fd = 1500;
   if (lim.rlim_cur <= high_fd) {
      rlimit raised = lim;
      raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2048);
      setrlimit(RLIMIT_NOFILE, &raised);
   }
   rlimit now{};
   getrlimit(RLIMIT_NOFILE, &now);
   if (now.rlim_cur > high_fd) {
      gw = {};
      EXPECT_TRUE(handshake(gw_ctx.get(), "127.0.0.1", &verify, &gw, 50, false, high_fd));
      EXPECT_EQ(gw.got, "world");
   } else {
      ADD_FAILURE() << "cannot open a descriptor above 1024 here";
   }
   setrlimit(RLIMIT_NOFILE, &lim);

   log_.clear();
   EXPECT_FALSE(handshake(gw_ctx.get(), "127.0.0.1", &verify, &gw, 0, true));
   EXPECT_TRUE(log_.contains("ERR cg cg-t: TLS handshake with the gateway not done within " +
                             std::to_string(ZU_SSL_HANDSHAKE_TIMEOUT_S) + " s"));
}

// A daemon without a context (no CA store, say) refuses every TLS gateway
// before a byte goes out; so does a CG without a gateway address to check.
TEST_F(SslHandshakeTest, WithoutAContextOrAnAddressNoHandshakeStarts)
{
   GwListener listener;
   const int fd = connect_nonblocking(listener.port());
   ASSERT_GE(fd, 0);
   long verify = -1;
   EXPECT_EQ(zu_ssl_client_handshake(nullptr, fd, "127.0.0.1", "cg-t", &verify), nullptr);
   EXPECT_TRUE(log_.contains("ERR cg cg-t: Unable to create SSL from ssl_ctx (nil), ssl_ctx is "
                             "uninitialized."));
   EXPECT_EQ(zu_ssl_client_handshake(ctx_, fd, "", "cg-t", &verify), nullptr);
   EXPECT_TRUE(log_.contains("ERR cg cg-t: cannot ask for gateway address '' in its certificate"));
   std::unique_ptr<GwClient> gw = listener.accept();
   ASSERT_NE(gw, nullptr);
   close(fd);
   EXPECT_EQ(gw->recv_bytes(1, 2000), "");
}

// The offered alert of a failed handshake: the filter's alert record, and a
// text that names the VM and the verification error.
TEST_F(SslHandshakeTest, TheHandshakeAlertNamesTheVmAndTheVerifyError)
{
   const std::string alerts = root_.path() + "/alerts";
   vmkuserSetAlertsFile(alerts.c_str());
   zu_raise_ssl_handshake_alert(X509_V_ERR_CERT_HAS_EXPIRED, "10.0.0.9", "vm-uuid-1");
   vmkuserSetAlertsFile(nullptr);
   const std::string text = "iofilterd unable to perform TLS handshake with GW 10.0.0.9 for vm_uuid "
                            "vm-uuid-1. certificate has expired";
   std::string line = read_file(alerts);
   ASSERT_FALSE(line.empty());
   vmkuserAlert alert{};
   ASSERT_EQ(vmkuserAlertParse(line.c_str(), &alert), 0);
   EXPECT_EQ(alert.code, 3u);
   EXPECT_STREQ(alert.component, "io filter");
   EXPECT_EQ(std::string(alert.message), text);
   EXPECT_TRUE(log_.contains("INFO about to raise the alert " + text));
   EXPECT_TRUE(log_.contains("INFO raised alert '" + text + "'"));
}

} // namespace
} // namespace zutest
