// Playing the peer of a stream socket: send a byte stream to the system
// while reading and dropping what the system sends back, then wait for the
// system to close its end.  Every wait is bounded.
#ifndef ZU_FUZZ_PEER_IO_H
#define ZU_FUZZ_PEER_IO_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zufuzz {

// Writes len bytes to fd while reading what arrives (kept in *got when not
// null), within timeout_ms; false when the system stopped reading or closed
// first.  fd is made non-blocking.
bool play(int fd, const void *data, size_t len, int timeout_ms, std::string *got = nullptr);

// Reads until the other end closes (true) or timeout_ms passes (false),
// appending to *got when not null.
bool read_to_end(int fd, int timeout_ms, std::string *got = nullptr);

// Reads exactly len bytes within timeout_ms; false on end of stream or time.
bool read_exact(int fd, void *buf, size_t len, int timeout_ms);

// A connected pair of AF_UNIX stream sockets, or aborts.
void stream_pair(int fds[2]);

// A TCP listener on 127.0.0.1 at an ephemeral port that connect may reach
// (no_network.h); *port receives the port.
int loopback_listener(uint16_t *port);

// Accepts one connection within timeout_ms, or -1.  A byte on cancel_fd
// (when >= 0) ends the wait early.
int accept_within(int listener, int timeout_ms, int cancel_fd = -1);

// Reports a system that neither finished nor failed within its time as a
// hang: the input's bytes name the scenario.
[[noreturn]] void hang(const char *what);

} // namespace zufuzz

#endif
