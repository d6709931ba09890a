// The byte stream of one gateway connection: plain TCP, or TLS over it.
//
// The peer speaks the protocol through these calls only.  The TLS stream
// wraps the same accepted socket, runs its handshake inside read and write,
// and reports "would block" the same way (SSL_ERROR_WANT_READ / WANT_WRITE);
// it may also hold bytes already taken from the socket, or need the socket
// writable to go on reading, which the poll loop learns from the last three
// calls.
#ifndef ZU_GATEWAY_STREAM_H
#define ZU_GATEWAY_STREAM_H

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace zugw {

// Results of read and write besides a byte count.
constexpr ssize_t kStreamAgain = -1;  // nothing can move now: poll and retry
constexpr ssize_t kStreamError = -2;  // the connection failed

class Stream {
public:
   virtual ~Stream() = default;
   // Bytes read (> 0), 0 at end of stream, kStreamAgain or kStreamError.
   virtual ssize_t read(void *buf, size_t len) = 0;
   // Bytes written (> 0), kStreamAgain or kStreamError.  Never raises SIGPIPE.
   virtual ssize_t write(const void *buf, size_t len) = 0;
   // The descriptor to poll.
   virtual int fd() const = 0;
   // What went wrong after kStreamError.
   virtual std::string error_text() const { return strerror(errno); }

   // The poll events for a connection that wants these.
   virtual short poll_events(short wanted) const { return wanted; }
   // Whether read may make progress although poll reported no POLLIN
   // (revents are its events).
   virtual bool read_ready(short /*revents*/) const { return false; }
   // Bytes already taken from the socket wait to be read: poll must not wait.
   virtual bool buffered() const { return false; }
};

// A plain TCP stream over an accepted, non-blocking socket, which it owns.
std::unique_ptr<Stream> plain_stream(int fd);

// The server context of the TLS streams: TLS 1.2, the certificate chain and
// private key of these PEM files.  Null with *err set when they cannot be
// used.
SSL_CTX *tls_server_context(const std::string &cert_file, const std::string &key_file,
                            std::string *err);
// A TLS stream over an accepted, non-blocking socket, which it owns.
std::unique_ptr<Stream> tls_stream(int fd, SSL_CTX *ctx);

} // namespace zugw

#endif
