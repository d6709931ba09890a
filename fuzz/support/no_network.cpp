/*
 * Interposes getaddrinfo and connect over the C library's versions, reaching the real ones through
 * dlsym(RTLD_NEXT). getaddrinfo always adds AI_NUMERICHOST to the hints. connect refuses any IPv4
 * or IPv6 address unless loopback_allowed finds a loopback address whose port allow_loopback_port
 * recorded in g_ports. Other families, such as AF_UNIX, pass straight through.
 */
#include "fuzz/support/no_network.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kMaxPorts = 8;
// Each slot holds port + 1, so 0 marks an empty slot and port 0 can still be stored (as 1).
std::atomic<uint32_t> g_ports[kMaxPorts];

bool port_allowed(uint16_t port)
{
   for (auto &p : g_ports) {
      if (p.load() == port + 1u) {
         return true;
      }
   }
   return false;
}

bool loopback_allowed(const struct sockaddr *addr, socklen_t len)
{
   // The length is checked before the cast, so a short address is never read past its end; a short
   // address is refused.
   if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
      const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
      return ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK && port_allowed(ntohs(in->sin_port));
   }
   if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
      const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
      return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) && port_allowed(ntohs(in6->sin6_port));
   }
   return false;
}

template <typename Fn>
Fn next_symbol(const char *name)
{
   return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

namespace zufuzz {

void allow_loopback_port(uint16_t port)
{
   for (auto &p : g_ports) {
      uint32_t free_slot = 0;
      // Returns once the port is already recorded or an empty slot has been claimed for it.
      // compare_exchange_strong keeps two threads from claiming the same slot. When all eight
      // slots hold other ports, the port is not recorded.
      if (p.load() == port + 1u || p.compare_exchange_strong(free_slot, port + 1u)) {
         return;
      }
   }
}

} // namespace zufuzz

extern "C" int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **res)
{
   using fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
   static const fn real = next_symbol<fn>("getaddrinfo");
   struct addrinfo numeric;
   memset(&numeric, 0, sizeof numeric);
   if (hints != nullptr) {
      // The caller's hints are copied, so the flag is added without changing them.
      numeric = *hints;
   }
   numeric.ai_flags |= AI_NUMERICHOST;
   return real(node, service, &numeric, res);
}

extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len)
{
   using fn = int (*)(int, const struct sockaddr *, socklen_t);
   static const fn real = next_symbol<fn>("connect");
   if (addr != nullptr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6) &&
       !loopback_allowed(addr, len)) {
      errno = ECONNREFUSED;
      return -1;
   }
   return real(fd, addr, len);
}
