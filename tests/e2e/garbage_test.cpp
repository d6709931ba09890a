// Garbage on the management socket and the LI socket, and a gateway that
// answers nonsense: every process keeps running and no write is lost.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "include/net_common.h"
#include "tests/e2e/e2e_system.h"

namespace e2etest {
namespace {

// Connects to the AF_UNIX socket at path, sends bytes and closes.
void send_unix(const std::string &path, const std::string &bytes)
{
   const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(fd, 0);
   sockaddr_un sa = {};
   sa.sun_family = AF_UNIX;
   ASSERT_LT(path.size(), sizeof sa.sun_path);
   memcpy(sa.sun_path, path.c_str(), path.size());
   ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << path;
   EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
   close(fd);
}

std::string random_bytes(size_t n, uint64_t seed)
{
   std::mt19937_64 rng(seed);
   std::string s(n, '\0');
   for (char &c : s) {
      c = static_cast<char>(rng());
   }
   return s;
}

// The connection type word, then what follows it.
std::string after_hello(uint32_t hello, const std::string &rest)
{
   std::string s(reinterpret_cast<const char *>(&hello), sizeof hello);
   return s + rest;
}

TEST_F(E2eTest, GarbageOnEverySocketLeavesEveryProcessRunningAndNoWriteLost)
{
   // The gateway's first connection answers its first IO with nonsense.
   ASSERT_NO_FATAL_FAILURE(start_all({"--nonsense", "1"}));
   ASSERT_NO_FATAL_FAILURE(start_workload(3, 71));
   const std::string cim = h.host_path("/var/run/qorinsockcim");
   const std::string li = h.host_path("/var/run/qorinsockli");
   for (uint64_t seed = 1; seed <= 4; seed++) {
      ASSERT_NO_FATAL_FAILURE(send_unix(cim, random_bytes(64 << seed, seed)));
      ASSERT_NO_FATAL_FAILURE(send_unix(li, random_bytes(64 << seed, seed + 10)));
      ASSERT_NO_FATAL_FAILURE(send_unix(cim, after_hello(HELLO_CIM, random_bytes(9000, seed + 20))));
      ASSERT_NO_FATAL_FAILURE(send_unix(li, after_hello(HELLO_LI, random_bytes(300, seed + 30))));
      pause_ms(100);
   }
   EXPECT_EQ(wait_idle().rfind("ok ", 0), 0u);
   EXPECT_TRUE(h.wait_log(E2eHarness::Gateway, "answering IO seqno"));
   EXPECT_TRUE(replicas_equal());
   EXPECT_TRUE(all_running());
   // The daemon still answers management requests.
   const E2eHarness::CimResult list = h.cim({"get_cg_list"});
   EXPECT_EQ(list.code, 0) << list.out;
   EXPECT_NE(list.out.find(kCg), std::string::npos) << list.out;
}

} // namespace
} // namespace e2etest
