// Gateway address resolution.  Only texts that resolve or fail without asking
// a name server: the machine's resolver is not one to send queries to.
#include "common/network/resolve.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "host/vmiof_host.h"

namespace {

// While alive, routes host log lines into a vector, and on destruction sets the sink back to null;
// the mutex guards the vector in case lines arrive from another thread.
class Logged {
public:
   Logged() { vmiofHostSetLogSink(&Logged::sink, this); }
   ~Logged() { vmiofHostSetLogSink(nullptr, nullptr); }
   std::vector<std::string> lines() const
   {
      std::lock_guard<std::mutex> lock(mu_);
      return lines_;
   }

private:
   // ctx is the Logged that registered the sink; the level argument is ignored and only the text
   // is kept.
   static void sink(void *ctx, int, const char *line)
   {
      auto *self = static_cast<Logged *>(ctx);
      std::lock_guard<std::mutex> lock(self->mu_);
      self->lines_.emplace_back(line);
   }
   mutable std::mutex mu_;
   std::vector<std::string> lines_;
};

// The address text and port of one resolved entry.
std::string describe(const struct addrinfo *ai)
{
   // Zero-filled so that a family other than AF_INET or AF_INET6 describes as empty text with port
   // -1.
   char text[INET6_ADDRSTRLEN] = {};
   int port = -1;
   if (ai->ai_family == AF_INET) {
      auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      port = ntohs(sin->sin_port);
   } else if (ai->ai_family == AF_INET6) {
      auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      port = ntohs(sin6->sin6_port);
   }
   return std::string(text) + " port " + std::to_string(port);
}

// Every entry returned for a literal must be in the literal's own family and be SOCK_STREAM; a
// v4-mapped v6 literal stays AF_INET6.
TEST(Getaddrinfo, LiteralsResolveInTheirOwnFamily)
{
   struct Case {
      const char *host;
      int32_t port;
      int family;
      const char *first;
   } cases[] = {
      {"127.0.0.1", 4000, AF_INET, "127.0.0.1 port 4000"},
      {"10.1.2.3", 65535, AF_INET, "10.1.2.3 port 65535"},
      {"::1", 4000, AF_INET6, "::1 port 4000"},
      {"fe80::1:2", 0, AF_INET6, "fe80::1:2 port 0"},
      {"::ffff:192.0.2.7", 80, AF_INET6, "::ffff:192.0.2.7 port 80"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.host);
      struct addrinfo *res = zu_getaddrinfo(c.host, c.port);
      ASSERT_NE(res, nullptr);
      for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
         EXPECT_EQ(ai->ai_family, c.family);
         EXPECT_EQ(ai->ai_socktype, SOCK_STREAM);
      }
      EXPECT_EQ(describe(res), c.first);
      freeaddrinfo(res);
   }
}

TEST(Getaddrinfo, HostNameGoesThroughTheResolver)
{
   struct addrinfo *res = zu_getaddrinfo("localhost", 9000);
   ASSERT_NE(res, nullptr);
   bool loopback = false;
   for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
      EXPECT_EQ(ai->ai_socktype, SOCK_STREAM);
      std::string d = describe(ai);
      // Either loopback form passes, since which families localhost yields depends on the
      // machine's host configuration.
      loopback = loopback || d == "127.0.0.1 port 9000" || d == "::1 port 9000";
   }
   EXPECT_TRUE(loopback);
   freeaddrinfo(res);
}

TEST(Getaddrinfo, FailureLogsTheResolverTextAndGivesNull)
{
   Logged log;
   // A name with an empty label fails with EAI_NONAME, and exactly one log line carries that
   // resolver text.
   EXPECT_EQ(zu_getaddrinfo("bad..name", 80), nullptr);
   std::vector<std::string> lines = log.lines();
   ASSERT_EQ(lines.size(), 1u);
   EXPECT_NE(lines[0].find(" ERR Getaddrinfo failed with return code [" +
                           std::string(gai_strerror(EAI_NONAME)) + "]\n"),
             std::string::npos)
      << lines[0];
}

// Returns 0 only when the text resolves and 1 otherwise, including for null, empty text, a bad v6
// literal and an address with a port suffix.
TEST(IsValidIpAddress, ZeroOnlyForTextsThatResolve)
{
   struct Case {
      const char *text;
      int expect;
   } cases[] = {
      {"192.168.10.20", 0},
      {"2001:db8::5", 0},
      {"localhost", 0},
      {"", 1},
      {"bad..name", 1},
      {"a b", 1},
      {"::g", 1},
      {"1.2.3.4:80", 1},
      {nullptr, 1},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
      EXPECT_EQ(is_valid_ip_address(c.text), c.expect);
   }
}

} // namespace
