// The daemon's TLS client context, from certificates and keys made here.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "daemon/daemon.h"
#include "daemon/network_openssl/ssl_ctx.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"
#include "tests/support/tls_peer.h"

namespace zutest {
namespace {

class SslCtxTest : public WithTlsCerts<> {
public:
   std::string path(const char *fixed) const { return root_.host_path(fixed); }
   void write_all_files(mode_t key_mode = 0600)
   {
      ASSERT_TRUE(certs_->ok());
      ASSERT_TRUE(install_host_files(root_.path(), certs_->host, {&certs_->ca}, key_mode));
   }
   void write_key(const Identity &id)
   {
      ASSERT_EQ(zucerts::write_file(path(ZU_SSL_KEY_FILE), id.key_pem(), 0600), "");
   }

   TempRoot root_;
   LogCapture log_;
};

TEST_F(SslCtxTest, AReadyContextIsTls12OnlyAndVerifiesTheGateway)
{
   write_all_files();
   SSL_CTX *ctx = zu_init_ssl_ctx();
   ASSERT_NE(ctx, nullptr) << log_.lines().size();
   EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
   EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
   EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
   // What a connection would offer: the one suite the gateways expect.
   SSL *ssl = SSL_new(ctx);
   ASSERT_NE(ssl, nullptr);
   STACK_OF(SSL_CIPHER) *offered = SSL_get1_supported_ciphers(ssl);
   ASSERT_NE(offered, nullptr);
   ASSERT_EQ(sk_SSL_CIPHER_num(offered), 1);
   EXPECT_STREQ(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(offered, 0)), ZU_SSL_CIPHERS);
   sk_SSL_CIPHER_free(offered);
   SSL_free(ssl);
   EXPECT_TRUE(log_.contains("INFO Successfully set encryption scheme to AES256-GCM-SHA384"));
   EXPECT_EQ(SSL_CTX_get_mode(ctx) & (SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER),
             SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
   EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_NO_RENEGOTIATION, 0u);
   zu_free_ssl_ctx(ctx);
   zu_free_ssl_ctx(nullptr);
}

TEST_F(SslCtxTest, AMissingOrUnusableFileLeavesNoContext)
{
   struct Case {
      const char *name;
      void (*spoil)(SslCtxTest &);
      const char *line;
   };
   const Case cases[] = {
      {"no certificate", [](SslCtxTest &t) { unlink(t.path(ZU_SSL_CRT_FILE).c_str()); },
       "ERR Could not load crt/key files of ESX. Either"},
      {"no key", [](SslCtxTest &t) { unlink(t.path(ZU_SSL_KEY_FILE).c_str()); },
       "ERR Could not load crt/key files of ESX. Either"},
      {"key of another certificate",
       [](SslCtxTest &t) { t.write_key(t.certs_->gateway); },
       "private key file"},
      {"certificate that is no PEM",
       [](SslCtxTest &t) { std::ofstream(t.path(ZU_SSL_CRT_FILE)) << "junk\n"; },
       "ERR Error loading public certificate file"},
      {"no CA store", [](SslCtxTest &t) { unlink(t.path(ZU_SSL_CA_FILE).c_str()); },
       "ERR Could not load cert store, Not able to access"},
      {"CA store that is no PEM",
       [](SslCtxTest &t) { std::ofstream(t.path(ZU_SSL_CA_FILE)) << "junk\n"; },
       "ERR Could not process cert store file"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      log_.clear();
      write_all_files();
      c.spoil(*this);
      EXPECT_EQ(zu_init_ssl_ctx(), nullptr);
      EXPECT_TRUE(log_.contains(c.line));
      EXPECT_TRUE(log_.contains("ERR Failed to set SSL_CTX"));
   }
}

// The host's private key is refused when users other than its owner can
// read it.  A key root owns may be readable by its group (root chose that
// group); anyone else's may not.
TEST_F(SslCtxTest, AKeyOthersCanReadIsRefused)
{
   struct Case {
      mode_t mode;
      uid_t owner;
      bool used;
   };
   const uid_t me = geteuid();
   std::vector<Case> cases = {
      {0600, me, true}, {0400, me, true}, {0604, me, false}, {0644, me, false},
      {0640, me, me == 0},
   };
   if (me == 0) {
      cases.push_back({0640, 4321, false});
      cases.push_back({0600, 4321, true});
   }
   for (const Case &c : cases) {
      SCOPED_TRACE("mode " + std::to_string(c.mode) + ", owner " + std::to_string(c.owner));
      log_.clear();
      write_all_files(c.mode);
      if (c.owner != me) {
         ASSERT_EQ(chown(path(ZU_SSL_KEY_FILE).c_str(), c.owner, static_cast<gid_t>(-1)), 0);
      }
      SSL_CTX *ctx = zu_init_ssl_ctx();
      EXPECT_EQ(ctx != nullptr, c.used);
      EXPECT_EQ(log_.contains("ERR Private key file " + path(ZU_SSL_KEY_FILE) +
                              " of ESX is readable by other users"),
                !c.used);
      zu_free_ssl_ctx(ctx);
   }
}

TEST_F(SslCtxTest, StartGoesOnWithoutAContext)
{
   for (bool files : {false, true}) {
      SCOPED_TRACE(files);
      log_.clear();
      if (files) {
         write_all_files();
      }
      ASSERT_EQ(zu_daemon_start(), 0);
      EXPECT_EQ(ssl_ctx != nullptr, files);
      EXPECT_EQ(log_.contains("ERR Failed to initialize ssl context. Handshake with TLS enabled GW "
                              "will fail in future."),
                !files);
      EXPECT_TRUE(stop_daemon());
      EXPECT_EQ(ssl_ctx, nullptr);
   }
}

} // namespace
} // namespace zutest
