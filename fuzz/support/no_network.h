// Fuzz targets never reach the network, whatever address an input names:
// this support library defines getaddrinfo and connect for the whole target
// program.  A host name is never looked up (only literal addresses resolve),
// and an IP connection is refused (ECONNREFUSED) unless it goes to a
// loopback port the target has opened itself and allowed here.
#ifndef ZU_FUZZ_NO_NETWORK_H
#define ZU_FUZZ_NO_NETWORK_H

#include <cstdint>

namespace zufuzz {

// Connections to 127.0.0.1:port (or [::1]:port) go through from now on.
void allow_loopback_port(uint16_t port);

} // namespace zufuzz

#endif
