// TLS for tests of the gateway link: the certificates of a test (made in it),
// the host's files the daemon reads them from, the fixtures of suites that
// share their certificates and of those of the daemon's client context, a
// gateway's server context, and the gateway's end of one TLS connection, run
// by hand.
//
// Header-only and x86-64 only, like gw_wire.h: it needs OpenSSL and the
// certificate maker (host/certs), which tests that include it link.
#ifndef ZU_TEST_TLS_PEER_H
#define ZU_TEST_TLS_PEER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "daemon/gateway/gw_msg.h"
#include "daemon/network_openssl/ssl_ctx.h"
#include "host/certs/certs.h"
#include "tests/support/gw_wire.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace zutest {

using zucerts::Identity;

// A CA, the host's certificate and a gateway certificate for 127.0.0.1, all
// of that CA.  Tests make further ones as they need them.
struct TlsCerts {
   Identity ca = Identity::make_ca("zu test CA");
   Identity host = Identity::make_leaf("esx host", ca);
   Identity gateway = Identity::make_leaf("zu gateway", ca, {"127.0.0.1"});
   bool ok() const { return ca.ok() && host.ok() && gateway.ok(); }
};

// The host's certificate, key (mode key_mode) and CA store (ca_store's
// certificates, in order) where the daemon reads them under the root at
// root_path.  False when a file could not be written.
inline bool install_host_files(const std::string &root_path, const Identity &host,
                               const std::vector<const Identity *> &ca_store,
                               mode_t key_mode = 0600)
{
   std::error_code ec;
   std::filesystem::create_directories(root_path + "/etc/vmware/ssl", ec);
   std::string store;
   for (const Identity *ca : ca_store) {
      store += ca->cert_pem();
   }
   return zucerts::write_file(root_path + ZU_SSL_CRT_FILE, host.cert_pem(), 0644).empty() &&
          zucerts::write_file(root_path + ZU_SSL_KEY_FILE, host.key_pem(), key_mode).empty() &&
          zucerts::write_file(root_path + ZU_SSL_CA_FILE, store, 0644).empty();
}

// A suite whose tests share one TlsCerts, made before the first test (making
// keys takes a while) and dropped after the last; Base is the suite's own
// fixture.
template <typename Base = ::testing::Test>
class WithTlsCerts : public Base {
protected:
   static void SetUpTestSuite()
   {
      Base::SetUpTestSuite();
      certs_ = new TlsCerts;
   }
   static void TearDownTestSuite()
   {
      delete certs_;
      certs_ = nullptr;
      Base::TearDownTestSuite();
   }

   static inline TlsCerts *certs_ = nullptr;
};

// Tests of the daemon's TLS client: the host's files of the suite's
// certificates under a fresh root, and the context the daemon makes of them
// (ctx_).
class DaemonTlsTest : public WithTlsCerts<> {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(certs_->ok());
      ASSERT_TRUE(install_host_files(root_.path(), certs_->host, {&certs_->ca}));
      ctx_ = zu_init_ssl_ctx();
      ASSERT_NE(ctx_, nullptr);
   }
   void TearDown() override { zu_free_ssl_ctx(ctx_); }

   TempRoot root_;
   LogCapture log_;
   SSL_CTX *ctx_ = nullptr;
};

// A connected, non-blocking socket to 127.0.0.1:port, as the link hands it
// to the handshake, with a send buffer of sndbuf bytes when sndbuf > 0; -1
// when it cannot connect.
inline int connect_nonblocking(int port, int sndbuf = 0)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd >= 0 && sndbuf > 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
   }
   sockaddr_in sa = {};
   sa.sin_family = AF_INET;
   sa.sin_port = htons(static_cast<uint16_t>(port));
   sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
       fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      if (fd >= 0) {
         close(fd);
      }
      return -1;
   }
   return fd;
}

struct SslCtxFree {
   void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A daemon's client context: TLS 1.2, verifying the peer against ca.
inline SslCtxPtr client_context(const Identity &ca)
{
   SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
   if (ctx == nullptr || SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
       X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca.cert()) != 1) {
      return nullptr;
   }
   SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
   return ctx;
}

// A gateway's server context with id's certificate and key, speaking the
// protocol versions from min_version to max_version.
inline SslCtxPtr gateway_context(const Identity &id, int min_version = TLS1_2_VERSION,
                                 int max_version = TLS1_2_VERSION)
{
   SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
   if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx.get(), min_version) != 1 ||
       SSL_CTX_set_max_proto_version(ctx.get(), max_version) != 1 ||
       SSL_CTX_use_certificate(ctx.get(), id.cert()) != 1 ||
       SSL_CTX_use_PrivateKey(ctx.get(), id.key()) != 1) {
      return nullptr;
   }
   // The daemon drops its link without a close_notify.
   SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
   return ctx;
}

// One end of a TLS connection over a connected socket, driven from the
// test's thread: blocking calls, each bounded in time.  The gateway's end
// (accept) in tests of the daemon, the daemon's (connect) in tests of the
// gateway peer.
class TlsEnd {
public:
   // Takes over the connection (a GwClient from GwListener::accept).
   TlsEnd(std::unique_ptr<GwClient> conn, SSL_CTX *ctx) : conn_(std::move(conn))
   {
      ssl_ = SSL_new(ctx);
      // Reading and writing each have their own BIO, so that a record can be
      // sealed into memory instead of the socket (seal()).
      rbio_ = BIO_new_socket(conn_->fd(), BIO_NOCLOSE);
      wbio_ = BIO_new_socket(conn_->fd(), BIO_NOCLOSE);
      SSL_set_bio(ssl_, rbio_, wbio_);
      set_timeout(10000);
   }
   ~TlsEnd() { SSL_free(ssl_); }
   TlsEnd(const TlsEnd &) = delete;
   TlsEnd &operator=(const TlsEnd &) = delete;

   int fd() const { return conn_->fd(); }
   SSL *ssl() const { return ssl_; }

   // The server handshake; true when it succeeded.
   bool accept()
   {
      ERR_clear_error();
      return SSL_accept(ssl_) == 1;
   }
   // The client handshake, checking that the certificate names address.
   bool connect(const std::string &address)
   {
      ERR_clear_error();
      return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), address.c_str()) == 1 &&
             SSL_connect(ssl_) == 1;
   }

   bool write(const std::string &bytes)
   {
      size_t done = 0;
      while (done < bytes.size()) {
         const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
         if (n <= 0) {
            return false;
         }
         done += static_cast<size_t>(n);
      }
      return true;
   }

   // Exactly n bytes, or fewer when the peer closes or timeout_ms passes
   // without anything arriving.
   std::string read(size_t n, int timeout_ms = 5000)
   {
      set_timeout(timeout_ms);
      std::string out(n, '\0');
      size_t got = 0;
      while (got < n) {
         const int r = SSL_read(ssl_, &out[got], static_cast<int>(n - got));
         if (r <= 0) {
            break;
         }
         got += static_cast<size_t>(r);
      }
      set_timeout(10000);
      out.resize(got);
      return out;
   }

   // The next whole gateway message, or nothing.
   std::optional<GwMsg> recv(int timeout_ms = 5000)
   {
      GwMsg m;
      std::string hdr = read(sizeof m.hdr, timeout_ms);
      if (hdr.size() != sizeof m.hdr) {
         return std::nullopt;
      }
      memcpy(&m.hdr, hdr.data(), sizeof m.hdr);
      if (m.hdr.length > (64u << 20)) {
         return std::nullopt;
      }
      std::string elems = read(m.hdr.length, timeout_ms);
      if (elems.size() != m.hdr.length) {
         return std::nullopt;
      }
      m.elems.assign(elems.begin(), elems.end());
      return m;
   }

   // The next message other than the heartbeats and US acks a gateway sends
   // on its own, within timeout_ms.
   std::optional<GwMsg> recv_answer(int timeout_ms = 5000)
   {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      for (;;) {
         const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
         std::optional<GwMsg> m = left > 0 ? recv(static_cast<int>(left)) : std::nullopt;
         if (!m || (m->hdr.messagetype != ZU_GW_MSG_HB && m->hdr.messagetype != ZU_GW_MSG_US_ACK)) {
            return m;
         }
      }
   }

   bool send(zu_gw_msg_ctx *ctx)
   {
      zu_init_msg_context(ctx);
      uint64_t len = 0;
      for (const uint8_t *p; (p = zu_get_msg_nw_stream(ctx, &len)) != nullptr;) {
         if (!write(std::string(reinterpret_cast<const char *>(p), len))) {
            return false;
         }
      }
      return true;
   }

   // The record that would carry these bytes, sealed but not sent: the test
   // sends it, or part of it, with send_raw.
   std::string seal(const std::string &plain)
   {
      BIO *mem = BIO_new(BIO_s_mem());
      BIO_up_ref(wbio_);
      SSL_set0_wbio(ssl_, mem);
      std::string out;
      if (SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) ==
          static_cast<int>(plain.size())) {
         char *data = nullptr;
         const long n = BIO_get_mem_data(mem, &data);
         out.assign(data, static_cast<size_t>(n));
      }
      SSL_set0_wbio(ssl_, wbio_);
      return out;
   }

   bool send_raw(const std::string &bytes) { return conn_->send_raw(bytes); }
   std::string recv_raw(size_t n, int timeout_ms = 5000) { return conn_->recv_bytes(n, timeout_ms); }

   // Ends the connection: with a close_notify first, or without.
   void close(bool notify)
   {
      if (notify) {
         SSL_shutdown(ssl_);
      }
      ::shutdown(conn_->fd(), SHUT_RDWR);
   }

private:
   void set_timeout(int ms)
   {
      timeval tv = {ms / 1000, (ms % 1000) * 1000};
      setsockopt(conn_->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
   }

   std::unique_ptr<GwClient> conn_;
   SSL *ssl_ = nullptr;
   BIO *rbio_ = nullptr;
   BIO *wbio_ = nullptr;
};

} // namespace zutest

#endif
