// The byte stream of one gateway connection.
//
// The peer speaks the protocol through these three calls only, so the TLS
// stream of a later step slots in beside the plain one: it wraps the same
// accepted socket, runs its handshake inside read and write, and reports
// "would block" the same way (SSL_ERROR_WANT_READ / WANT_WRITE).
#ifndef ZU_GATEWAY_STREAM_H
#define ZU_GATEWAY_STREAM_H

#include <sys/types.h>

#include <cstddef>
#include <memory>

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
};

// A plain TCP stream over an accepted, non-blocking socket, which it owns.
std::unique_ptr<Stream> plain_stream(int fd);

} // namespace zugw

#endif
