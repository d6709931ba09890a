// zu-gateway with --tls-cert and --tls-key: the protocol over TLS 1.2 with
// the certificate given, many messages in one record, a client that does not
// speak TLS, and certificate files it cannot use.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/gw_wire.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_root.h"
#include "tests/support/tls_peer.h"

namespace zutest {
namespace {

const std::string kGateway = std::string(ZU_BUILD_DIR) + "/bin/zu-gateway";

int exit_code(int status)
{
   return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class GatewayTlsTest : public WithTlsCerts<> {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(certs_->ok());
      ASSERT_EQ(zucerts::write_file(cert_file(), certs_->gateway.cert_pem(), 0644), "");
      ASSERT_EQ(zucerts::write_file(key_file(), certs_->gateway.key_pem(), 0600), "");
   }
   void TearDown() override
   {
      if (peer_ && peer_->proc().started()) {
         peer_->proc().signal(SIGTERM);
         EXPECT_EQ(exit_code(peer_->proc().wait_exit(10000)), 0) << peer_->proc().out();
      }
   }
   std::string cert_file() const { return root_.path() + "/gw.crt"; }
   std::string key_file() const { return root_.path() + "/gw.key"; }
   void start()
   {
      peer_ = std::make_unique<GwPeer>(root_.path() + "/replicas",
                                       std::vector<std::string>{"--tls-cert", cert_file(),
                                                                "--tls-key", key_file()});
      ASSERT_NE(peer_->port(), 0) << peer_->proc().err();
   }
   // A TLS client of the peer that checks its certificate.
   std::unique_ptr<TlsEnd> connect()
   {
      auto conn = std::make_unique<GwClient>(peer_->port());
      if (!conn->ok()) {
         return nullptr;
      }
      auto end = std::make_unique<TlsEnd>(std::move(conn), client_ctx_.get());
      return end->connect("127.0.0.1") ? std::move(end) : nullptr;
   }

   TempRoot root_;
   SslCtxPtr client_ctx_ = client_context(certs_->ca);
   std::unique_ptr<GwPeer> peer_;
};

// The whole exchange goes over TLS: the handshake answered, IO written to
// the replica image and acknowledged.  Many messages sealed in one record are
// all answered, though the socket has nothing more to say once the peer took
// that record.
TEST_F(GatewayTlsTest, TheProtocolRunsOverTlsWithTheGivenCertificate)
{
   ASSERT_NO_FATAL_FAILURE(start());
   std::unique_ptr<TlsEnd> c = connect();
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(SSL_version(c->ssl()), TLS1_2_VERSION);

   const zu_gw_unit_desc u = {seeded_uuid(1), 1 << 20, seeded_uuid(101)};
   std::vector<uint8_t> buf(ZU_GW_HANDSHAKE_BUF_LEN);
   zu_gw_msg_ctx ctx;
   const zu_uuid_t cg = seeded_uuid(10), vm = seeded_uuid(11);
   ASSERT_EQ(zu_gw_build_handshake(&ctx, buf.data(), buf.size(), &cg, &vm, 1, &u, nullptr), 0);
   ASSERT_TRUE(c->send(&ctx));
   std::optional<GwMsg> reply = c->recv();
   ASSERT_TRUE(reply);
   EXPECT_EQ(reply->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_HANDSHAKE));

   std::string data(256 * 1024, '\0');
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = static_cast<char>(i * 7 + i / 4096);
   }
   ASSERT_EQ(zu_gw_build_io(&ctx, buf.data(), buf.size(), 5, &u.svdid, 16, data.data(), data.size()),
             0);
   ASSERT_TRUE(c->send(&ctx));
   std::optional<GwMsg> ack = c->recv_answer();
   ASSERT_TRUE(ack);
   EXPECT_EQ(ack->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_IO));
   EXPECT_EQ(ack->hdr.seqno, 5u);
   char t[ZU_UUID_STR_LEN];
   zu_uuid_to_string(&u.svdid, t);
   EXPECT_EQ(read_file(root_.path() + "/replicas/" + t + ".img").substr(16 * 512, data.size()), data);

   // 200 markers of 68 bytes: one record, more than the peer handles in one
   // go.
   std::string many;
   for (uint64_t seqno = 1; seqno <= 200; seqno++) {
      uint8_t m[ZU_GW_CTL_BUF_LEN];
      ASSERT_EQ(zu_gw_build_marker(&ctx, m, sizeof m, REPLICATION_START, seqno, 0, 0), 0);
      zu_init_msg_context(&ctx);
      uint64_t len = 0;
      for (const uint8_t *p; (p = zu_get_msg_nw_stream(&ctx, &len)) != nullptr;) {
         many.append(reinterpret_cast<const char *>(p), len);
      }
   }
   ASSERT_LE(many.size(), 16384u);
   ASSERT_TRUE(c->write(many));
   for (uint64_t seqno = 1; seqno <= 200; seqno++) {
      std::optional<GwMsg> m = c->recv_answer(3000);
      ASSERT_TRUE(m) << "no answer to marker " << seqno;
      EXPECT_EQ(m->hdr.messagetype, static_cast<uint32_t>(ZU_GW_MSG_MARKER));
      EXPECT_EQ(m->hdr.seqno, seqno);
   }
}

// A client that speaks no TLS, or offers TLS with another CA's idea of the
// peer, loses its connection with an error line; the peer goes on serving.
TEST_F(GatewayTlsTest, AClientWithoutTlsIsDroppedAndThePeerGoesOn)
{
   ASSERT_NO_FATAL_FAILURE(start());
   GwClient plain(peer_->port());
   ASSERT_TRUE(plain.ok());
   ASSERT_TRUE(plain.send_raw(std::string(48, 'K')));
   EXPECT_TRUE(plain.closed_by_peer());
   EXPECT_TRUE(peer_->wait_text("zu-gateway: connection 1: error: read failed: TLS: "))
      << peer_->proc().out();

   std::unique_ptr<TlsEnd> c = connect();
   ASSERT_NE(c, nullptr);
   EXPECT_TRUE(peer_->wait_text("zu-gateway: connection 2 from "));
}

// --tls-cert and --tls-key go together; a file that is missing or a key of
// another certificate stops the peer before it listens.
TEST_F(GatewayTlsTest, CertificateFilesItCannotUseStopIt)
{
   const std::string other_key = root_.path() + "/other.key";
   ASSERT_EQ(zucerts::write_file(other_key, certs_->host.key_pem(), 0600), "");
   const std::string replicas = root_.path() + "/replicas";
   struct Case {
      std::vector<std::string> args;
      int code;
      std::string err;
   };
   const Case cases[] = {
      {{"--tls-cert", cert_file()}, 2, "zu-gateway: --tls-cert and --tls-key go together"},
      {{"--tls-key", key_file()}, 2, "zu-gateway: --tls-cert and --tls-key go together"},
      {{"--tls-cert", root_.path() + "/none.crt", "--tls-key", key_file()}, 1,
       "zu-gateway: cannot use certificate " + root_.path() + "/none.crt"},
      {{"--tls-cert", cert_file(), "--tls-key", root_.path() + "/none.key"}, 1,
       "zu-gateway: cannot use private key " + root_.path() + "/none.key"},
      {{"--tls-cert", cert_file(), "--tls-key", other_key}, 1, "zu-gateway: "},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.args));
      std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--replica-dir", replicas};
      args.insert(args.end(), c.args.begin(), c.args.end());
      HostProcess p(kGateway, args, {});
      EXPECT_EQ(exit_code(p.wait_exit(5000)), c.code);
      EXPECT_EQ(p.out(), "");
      EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
   }
}

} // namespace
} // namespace zutest
