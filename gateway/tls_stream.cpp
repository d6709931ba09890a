// TLS stream of a gateway connection, and the server context it runs in.
#include "gateway/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

namespace zugw {

namespace {

// Returns "no detail" when the error queue is empty, then empties the queue so the next OpenSSL
// call starts clean.
std::string openssl_error(const char *what)
{
   const unsigned long e = ERR_peek_last_error();
   char text[256] = "no detail";
   if (e != 0) {
      ERR_error_string_n(e, text, sizeof text);
   }
   ERR_clear_error();
   return std::string(what) + ": " + text;
}

class TlsStream : public Stream {
public:
   // ssl is null when SSL_new failed; the stream is still made, and every read and write then
   // reports "no TLS session". The accept state makes the first read or write run the server side
   // of the handshake.
   TlsStream(int fd, SSL *ssl) : fd_(fd), ssl_(ssl)
   {
      if (ssl_ != nullptr) {
         SSL_set_fd(ssl_, fd_);
         SSL_set_accept_state(ssl_);
      }
   }
   ~TlsStream() override
   {
      // The session is freed before the socket it used is closed.
      SSL_free(ssl_);
      close(fd_);
   }
   TlsStream(const TlsStream &) = delete;
   TlsStream &operator=(const TlsStream &) = delete;

   ssize_t read(void *buf, size_t len) override
   {
      // Cleared on each call, so the flag describes only the latest read.
      read_wants_write_ = false;
      if (ssl_ == nullptr) {
         error_ = "no TLS session";
         return kStreamError;
      }
      // SSL_get_error consults the thread's error queue, so stale entries must go first or a
      // harmless result could look like a failure.
      ERR_clear_error();
      // SSL_read takes an int length, so larger buffers are capped at INT32_MAX and the caller
      // gets a short read.
      const int n = SSL_read(ssl_, buf, len > INT32_MAX ? INT32_MAX : static_cast<int>(len));
      if (n > 0) {
         return n;
      }
      switch (SSL_get_error(ssl_, n)) {
      // The read must send handshake data first: the flag makes poll_events add POLLOUT and
      // read_ready treat POLLOUT as a chance to read.
      case SSL_ERROR_WANT_WRITE:
         read_wants_write_ = true;
         return kStreamAgain;
      case SSL_ERROR_WANT_READ:
         return kStreamAgain;
      // A close_notify from the other side ends the stream just as a TCP close would.
      case SSL_ERROR_ZERO_RETURN:
         return 0;
      default:
         return failed();
      }
   }

   ssize_t write(const void *buf, size_t len) override
   {
      write_wants_read_ = false;
      if (ssl_ == nullptr) {
         error_ = "no TLS session";
         return kStreamError;
      }
      ERR_clear_error();
      const int n = SSL_write(ssl_, buf, len > INT32_MAX ? INT32_MAX : static_cast<int>(len));
      if (n > 0) {
         return n;
      }
      switch (SSL_get_error(ssl_, n)) {
      case SSL_ERROR_WANT_READ:
         // The mirror case: poll_events adds POLLIN so the write can be retried once data arrives.
         write_wants_read_ = true;
         return kStreamAgain;
      case SSL_ERROR_WANT_WRITE:
         return kStreamAgain;
      default:
         return failed();
      }
   }

   int fd() const override { return fd_; }
   std::string error_text() const override { return error_; }

   short poll_events(short wanted) const override
   {
      return static_cast<short>(wanted | (read_wants_write_ ? POLLOUT : 0) |
                                (write_wants_read_ ? POLLIN : 0));
   }
   // Either decrypted bytes already wait in the session, or a read that stalled on writing can now
   // go on.
   bool read_ready(short revents) const override
   {
      return buffered() || (read_wants_write_ && (revents & POLLOUT) != 0);
   }
   bool buffered() const override { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

private:
   // errno is saved first because building the OpenSSL text may change it; when OpenSSL queued
   // nothing, the system error text is used instead.
   ssize_t failed()
   {
      const int sys = errno;
      error_ = openssl_error("TLS");
      if (error_.find("no detail") != std::string::npos && sys != 0) {
         error_ = std::string("TLS: ") + strerror(sys);
      }
      return kStreamError;
   }

   int fd_;
   SSL *ssl_;
   bool read_wants_write_ = false;
   bool write_wants_read_ = false;
   std::string error_;
};

} // namespace

SSL_CTX *tls_server_context(const std::string &cert_file, const std::string &key_file,
                            std::string *err)
{
   SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
   if (ctx == nullptr) {
      *err = openssl_error("cannot make a TLS context");
      return nullptr;
   }
   // What the daemon speaks: TLS 1.2, no renegotiation; a daemon closes its
   // link without a close_notify, which ends the stream like any close.
   SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
   SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
   SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
   // The output queue is written from wherever it now starts.
   SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
   // A callback returning 0 makes an encrypted key file fail to load rather than prompt on the
   // terminal.
   SSL_CTX_set_default_passwd_cb(ctx, [](char *, int, int, void *) { return 0; });
   if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
      *err = openssl_error(("cannot use certificate " + cert_file).c_str());
   } else if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      *err = openssl_error(("cannot use private key " + key_file).c_str());
   } else if (SSL_CTX_check_private_key(ctx) != 1) {
      *err = openssl_error(("private key " + key_file + " does not match the certificate").c_str());
   } else {
      return ctx;
   }
   SSL_CTX_free(ctx);
   return nullptr;
}

std::unique_ptr<Stream> tls_stream(int fd, SSL_CTX *ctx)
{
   // A null result of SSL_new is handled by TlsStream, which then fails every read and write.
   return std::make_unique<TlsStream>(fd, SSL_new(ctx));
}

} // namespace zugw
