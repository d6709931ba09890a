// Name resolution for the gateway address.
#include "common/network/resolve.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/debug.h"

// Turns a host text and port into a list of stream-socket addresses. A literal IPv4 or IPv6
// address is pinned to its family with AI_NUMERICHOST, so no name lookup happens; any other text
// is looked up with AF_UNSPEC. is_valid_ip_address tests a text with port 0 and frees the list it
// gets.
struct addrinfo *zu_getaddrinfo(const char *host, int32_t port)
{
   struct addrinfo hints;
   memset(&hints, 0, sizeof hints);
   hints.ai_socktype = SOCK_STREAM;
   hints.ai_family = AF_UNSPEC;

   if (host == nullptr) {
      ZU_LOG_ERR("Getaddrinfo failed with return code [%s]", gai_strerror(EAI_NONAME));
      return nullptr;
   }
   // Sized for the larger family, since inet_pton writes 16 bytes for IPv6; only its success
   // result is used.
   unsigned char literal[sizeof(struct in6_addr)];
   if (inet_pton(AF_INET, host, literal) == 1) {
      hints.ai_family = AF_INET;
      hints.ai_flags = AI_NUMERICHOST;
   } else if (inet_pton(AF_INET6, host, literal) == 1) {
      hints.ai_family = AF_INET6;
      hints.ai_flags = AI_NUMERICHOST;
   }

   char service[16];
   snprintf(service, sizeof service, "%d", static_cast<int>(port));
   struct addrinfo *res = nullptr;
   int rc = getaddrinfo(host, service, &hints, &res);
   if (rc != 0) {
      ZU_LOG_ERR("Getaddrinfo failed with return code [%s]", gai_strerror(rc));
      return nullptr;
   }
   return res;
}

int is_valid_ip_address(const char *text)
{
   struct addrinfo *res = zu_getaddrinfo(text, 0);
   if (res == nullptr) {
      // The sense is inverted: 1 means the text did not resolve.
      return 1;
   }
   freeaddrinfo(res);
   return 0;
}
