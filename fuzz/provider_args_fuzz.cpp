// The management provider's handling of a method call: the method's name
// and input arguments as the broker hands them over (texts, arguments given
// without a value, numbers), the request it builds from them, and the
// daemon's answer it reads back (the final response, and the CG records of
// the CG list and info methods, which become JSON texts).  The provider is
// the real library, loaded as the broker loads it; the daemon is played on
// the root's management socket.
//
// Input: the method name and a NUL; then arguments, each a kind byte ('s' a
// text, 'n' given without a value, any other non-zero byte a number of the
// integer type it selects), the name and a NUL, the value and a NUL; a zero
// kind byte ends them; every byte after it is the daemon's answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/cimbroker_host.h"
#include "include/daemon_cim.h"
#include "include/net_common.h"
#include "fuzz/support/fuzz_root.h"
#include "fuzz/support/peer_io.h"

namespace {

constexpr int kWaitMs = 5000;

struct Target {
   cimHostProvider *provider = nullptr;
   int listener = -1;
};

Target &target()
{
   static Target t = [] {
      Target made;
      zufuzz::root();
      // Every line of the provider goes to syslog: none leaves the process.
      setlogmask(LOG_MASK(LOG_DEBUG));
      std::string why;
      made.provider = cimHostProviderLoad(ZU_FUZZ_PROVIDER_PATH, "DorvelProvider", &why);
      if (made.provider == nullptr) {
         fprintf(stderr, "%s\n", why.c_str());
         abort();
      }
      made.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
               zufuzz::host_path(ZU_CIM_SOCK_PATH).c_str());
      if (bind(made.listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
          listen(made.listener, 4) != 0) {
         perror("the management socket");
         abort();
      }
      return made;
   }();
   return t;
}

// The daemon: reads the connection word, the request and its payload as far
// as they come, sends the answer and closes.
void daemon_side(int listener, int cancel, const uint8_t *answer, size_t len)
{
   const int fd = zufuzz::accept_within(listener, kWaitMs, cancel);
   if (fd < 0) {
      return;
   }
   uint32_t hello = 0;
   cim_handshake_msg_t req;
   if (zufuzz::read_exact(fd, &hello, sizeof hello, kWaitMs) &&
       zufuzz::read_exact(fd, &req, sizeof req, kWaitMs) && req.payload_length <= (1u << 20)) {
      std::string payload(req.payload_length, '\0');
      if (zufuzz::read_exact(fd, payload.data(), payload.size(), kWaitMs)) {
         zufuzz::play(fd, answer, len, kWaitMs);
      }
   }
   shutdown(fd, SHUT_WR);
   zufuzz::read_to_end(fd, kWaitMs);
   close(fd);
}

// The next NUL-terminated text of the input, or false at its end.
bool next_text(const uint8_t *&p, const uint8_t *end, std::string *out)
{
   const void *nul = memchr(p, 0, static_cast<size_t>(end - p));
   if (nul == nullptr) {
      return false;
   }
   out->assign(reinterpret_cast<const char *>(p), static_cast<const uint8_t *>(nul) - p);
   p = static_cast<const uint8_t *>(nul) + 1;
   return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Target &t = target();
   const uint8_t *p = data;
   const uint8_t *end = data + size;
   std::string method;
   if (!next_text(p, end, &method)) {
      return 0;
   }
   std::vector<cimHostArg> args;
   while (p < end && *p != 0) {
      const uint8_t kind = *p++;
      std::string name;
      std::string value;
      if (!next_text(p, end, &name) || !next_text(p, end, &value)) {
         return 0;
      }
      if (kind == 's') {
         args.push_back(cimHostStringArg(name, value));
      } else if (kind == 'n') {
         args.push_back(cimHostNullArg(name, CMPI_string));
      } else {
         const CMPIType type = static_cast<CMPIType>(CMPI_boolean + kind % 5);
         args.push_back(cimHostNumberArg(name, type, strtoull(value.c_str(), nullptr, 0)));
      }
   }
   if (p < end) {
      p++;
   }
   int cancel[2];
   zufuzz::stream_pair(cancel);
   std::thread daemon(daemon_side, t.listener, cancel[0], p, static_cast<size_t>(end - p));
   cimHostInvoke(t.provider, method.c_str(), args);
   (void)!write(cancel[1], "x", 1);
   daemon.join();
   close(cancel[0]);
   close(cancel[1]);
   return 0;
}
