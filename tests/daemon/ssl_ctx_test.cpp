// The daemon's TLS client context, from certificates and keys made here.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/daemon.h"
#include "daemon/ssl_ctx.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace zutest {
namespace {

struct Key {
   EVP_PKEY *pkey = EVP_RSA_gen(2048);
   ~Key() { EVP_PKEY_free(pkey); }
};

struct Cert {
   X509 *x509 = X509_new();
   ~Cert() { X509_free(x509); }
};

// A certificate for `subject_key` named cn, signed by issuer_key (itself
// when issuer is null).
void make_cert(Cert &cert, const Key &subject_key, const char *cn, const Key &issuer_key,
               const Cert *issuer, bool ca)
{
   X509 *x = cert.x509;
   X509_set_version(x, 2);
   ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
   X509_gmtime_adj(X509_getm_notBefore(x), -60);
   X509_gmtime_adj(X509_getm_notAfter(x), 3600);
   X509_set_pubkey(x, subject_key.pkey);
   X509_NAME *name = X509_get_subject_name(x);
   X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn),
                              -1, -1, 0);
   X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer->x509) : name);
   if (ca) {
      X509_EXTENSION *ext =
         X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
   }
   ASSERT_GT(X509_sign(x, issuer_key.pkey, EVP_sha256()), 0);
}

void write_cert(const std::string &path, const Cert &cert)
{
   FILE *f = fopen(path.c_str(), "w");
   ASSERT_NE(f, nullptr);
   PEM_write_X509(f, cert.x509);
   fclose(f);
}

void write_key(const std::string &path, const Key &key)
{
   FILE *f = fopen(path.c_str(), "w");
   ASSERT_NE(f, nullptr);
   PEM_write_PrivateKey(f, key.pkey, nullptr, nullptr, 0, nullptr, nullptr);
   fclose(f);
}

class SslCtxTest : public ::testing::Test {
public:
   SslCtxTest()
   {
      std::filesystem::create_directories(root_.host_path("/etc/vmware/ssl"));
      make_cert(ca_, ca_key_, "test CA", ca_key_, nullptr, true);
      make_cert(host_, host_key_, "esx host", ca_key_, &ca_, false);
   }
   std::string path(const char *fixed) const { return root_.host_path(fixed); }
   void write_all_files()
   {
      write_cert(path(ZU_SSL_CRT_FILE), host_);
      write_key(path(ZU_SSL_KEY_FILE), host_key_);
      write_cert(path(ZU_SSL_CA_FILE), ca_);
   }

   TempRoot root_;
   LogCapture log_;
   Key ca_key_;
   Key host_key_;
   Key other_key_;
   Cert ca_;
   Cert host_;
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
       [](SslCtxTest &t) { write_key(t.path(ZU_SSL_KEY_FILE), t.other_key_); },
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
