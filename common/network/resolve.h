// Name resolution for the gateway address.
#ifndef ZU_NETWORK_RESOLVE_H
#define ZU_NETWORK_RESOLVE_H

#include <cstdint>
#include <netdb.h>

// The stream-socket addresses of host at port.  A literal IPv4 or IPv6 address
// is taken numerically (no lookup); anything else goes through the host's
// resolver, which may wait on the name service.  Returns the list (release it
// with freeaddrinfo), or null after logging the resolver's error.
struct addrinfo *zu_getaddrinfo(const char *host, int32_t port);

// 0 when text resolves to a TCP address (see zu_getaddrinfo), 1 otherwise.
int is_valid_ip_address(const char *text);

#endif
