/*
 * Measures how fast a freshly started zu-gateway acknowledges IO messages over loopback TCP. The
 * function starts the gateway, reads its port from the listening line, connects and sends a
 * handshake describing two units. A sender thread then streams IO messages while the calling
 * thread reads replies. The two threads share an acknowledgement counter, a stop flag, a mutex and
 * a condition variable. These keep at most kWindow messages unacknowledged, and the rate is taken
 * over the final two thirds of the run.
 */
#include "bench/table/peer_rate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/uuid.h"
#include "daemon/gateway/gw_msg.h"
#include "daemon/gateway/gw_msg_codec.h"
#include "host/demo/child.h"
#include "host/demo/system.h"

namespace zubench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every IO message carries this many bytes. The final rate multiplies the number of
// acknowledgements by it.
constexpr uint64_t kIo = 64 * 1024;
// IOs sent and not yet acknowledged at most: what the smallest ring holds.
constexpr uint64_t kWindow = 4096;

// Builds a fixed 16-byte id whose bytes depend only on seed, so each run uses the same unit, group
// and VM ids.
zu_uuid_t seeded(uint8_t seed)
{
   zu_uuid_t u;
   auto *p = reinterpret_cast<uint8_t *>(&u);
   for (int i = 0; i < 16; i++) {
      p[i] = static_cast<uint8_t>(seed * 29 + i);
   }
   return u;
}

// Loops until all n bytes are written, because send may accept fewer. A zero or negative return
// means failure. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool send_all(int fd, const void *data, size_t n)
{
   const char *p = static_cast<const char *>(data);
   while (n > 0) {
      const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) {
         return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
   }
   return true;
}

// Loops until n bytes arrive. Returns false on error, on timeout (SO_RCVTIMEO from connect_to) or
// when the peer closes the connection (recv returns 0).
bool recv_all(int fd, void *data, size_t n)
{
   char *p = static_cast<char *>(data);
   while (n > 0) {
      const ssize_t r = recv(fd, p, n, 0);
      if (r <= 0) {
         return false;
      }
      p += r;
      n -= static_cast<size_t>(r);
   }
   return true;
}

// Initialises the message context, then sends each stream chunk that zu_get_msg_nw_stream returns
// until it returns null.
bool send_msg(int fd, zu_gw_msg_ctx *ctx)
{
   zu_init_msg_context(ctx);
   uint64_t len = 0;
   for (const uint8_t *p; (p = zu_get_msg_nw_stream(ctx, &len)) != nullptr;) {
      if (!send_all(fd, p, len)) {
         return false;
      }
   }
   return true;
}

// One message from the peer: its header, its elements skipped.
bool recv_msg(int fd, zu_gw_msg_hdr *hdr)
{
   if (!recv_all(fd, hdr, sizeof *hdr)) {
      return false;
   }
   // The scratch buffer is capped at 1 MiB and reused chunk by chunk. It is never empty when the
   // loop runs, because its size is min(length, 1 MiB) and the loop runs only for a nonzero
   // length.
   std::vector<char> skip(static_cast<size_t>(std::min<uint64_t>(hdr->length, 1 << 20)));
   for (uint64_t left = hdr->length; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, skip.size()));
      if (!recv_all(fd, skip.data(), n)) {
         return false;
      }
      left -= n;
   }
   return true;
}

// Returns a connected loopback socket or -1.
int connect_to(unsigned port)
{
   const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in sa = {};
   sa.sin_family = AF_INET;
   sa.sin_port = htons(static_cast<uint16_t>(port));
   sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
   }
   timeval tv = {30, 0};  // a peer that stops answering ends the measurement
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
   setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
   return fd;
}

} // namespace

double measure_peer_apply(const std::string &bin_dir, const std::string &dir, uint64_t unit_size,
                          double seconds, std::string *error)
{
   std::error_code ec;
   std::filesystem::create_directories(dir + "/replica", ec);
   zudemo::Child gw("zu-gateway", bin_dir + "/zu-gateway",
                    {"--listen", "127.0.0.1:0", "--replica-dir", dir + "/replica", "--ack-log",
                     dir + "/acks.log"},
                    dir + "/zu-gateway.err");
   const std::string line = gw.wait_line(
      [](const std::string &l) { return zudemo::starts_with(l, "zu-gateway: listening on "); },
      10s);
   const size_t colon = line.rfind(':');
   const int fd = colon == std::string::npos ? -1 : connect_to(atoi(line.c_str() + colon + 1));
   if (fd < 0) {
      *error = "cannot reach a zu-gateway of its own (see " + dir + "/zu-gateway.err)";
      return 0;
   }
   const zu_gw_unit_desc units[2] = {{seeded(1), unit_size, seeded(2)},
                                     {seeded(3), unit_size, seeded(4)}};
   std::vector<uint8_t> hs(ZU_GW_HANDSHAKE_BUF_LEN);
   zu_gw_msg_ctx ctx;
   const zu_uuid_t cg = seeded(5), vm = seeded(6);
   zu_gw_msg_hdr hdr;
   if (zu_gw_build_handshake(&ctx, hs.data(), hs.size(), &cg, &vm, 2, units, nullptr) != 0 ||
       !send_msg(fd, &ctx) || !recv_msg(fd, &hdr)) {
      close(fd);
      *error = "the gateway peer did not answer the handshake";
      return 0;
   }

   // The sender reads acked; only the receiving loop below increments it.
   std::atomic<uint64_t> acked{0};
   std::atomic<bool> stop{false};
   // The sender waits for room in the window here, not spinning: on a busy
   // machine a spinning sender would take the peer's CPU.
   std::mutex mu;
   std::condition_variable room;
   std::thread sender([&] {
      std::vector<uint8_t> data(kIo);
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
      }
      uint8_t buf[ZU_GW_CTL_BUF_LEN];
      uint64_t rng = 88172645463325252ull;
      for (uint64_t seqno = 1; !stop.load(std::memory_order_relaxed); seqno++) {
         {
            std::unique_lock<std::mutex> lock(mu);
            room.wait(lock, [&] {
               // Sequence number seqno may be sent once seqno <= acked + kWindow. With 0
               // acknowledgements, seqnos 1 to 4096 go out and 4097 waits for the first reply.
               return stop.load() || seqno <= acked.load(std::memory_order_acquire) + kWindow;
            });
            if (stop.load()) {
               return;
            }
         }
         rng ^= rng << 13;
         rng ^= rng >> 7;
         rng ^= rng << 17;
         // Odd and even sequence numbers alternate between the two units.
         const zu_gw_unit_desc &u = units[seqno & 1];
         // Picks a random 64 KiB-aligned slot within the unit. For a 1 GiB unit that is one of
         // 16384 slots; the offset divided by 512 is passed as a sector.
         const uint64_t offset = rng % (unit_size / kIo) * kIo;
         zu_gw_msg_ctx io;
         if (zu_gw_build_io(&io, buf, sizeof buf, seqno, &u.svdid, offset / 512, data.data(),
                            data.size()) != 0 ||
             !send_msg(fd, &io)) {
            return;
         }
      }
   });
   // The rate from a third of the time on to the end, so that neither the
   // connection's start nor the images' first allocation counts.
   const auto begin = Clock::now();
   const auto from = begin + std::chrono::duration<double>(seconds / 3);
   const auto end = begin + std::chrono::duration<double>(seconds);
   Clock::time_point first{}, last{};
   uint64_t first_count = 0;
   bool failed = false;
   while (Clock::now() < end) {
      if (!recv_msg(fd, &hdr)) {
         failed = true;
         break;
      }
      // Only IO-type replies count as acknowledgements; any other message is read and ignored.
      if (hdr.messagetype != ZU_GW_MSG_IO) {
         continue;
      }
      uint64_t n;
      {
         std::lock_guard<std::mutex> lock(mu);
         // Incrementing under the mutex means the sender cannot test its wait condition between
         // this increment and the notify, so no wakeup is lost.
         n = acked.fetch_add(1) + 1;
      }
      room.notify_one();
      last = Clock::now();
      // The first acknowledgement at or after the one-third mark fixes the starting time and
      // count.
      if (first_count == 0 && last >= from) {
         first = last;
         first_count = n;
      }
   }
   {
      std::lock_guard<std::mutex> lock(mu);
      // Setting stop under the mutex, then notifying, wakes a sender blocked on the window.
      // shutdown makes a sender blocked in send fail and return, so join cannot hang.
      stop.store(true);
   }
   room.notify_one();
   shutdown(fd, SHUT_RDWR);
   sender.join();
   close(fd);
   gw.signal(SIGTERM);
   gw.wait_exit(30s);
   const double s = std::chrono::duration<double>(last - first).count();
   if (failed || s <= 0) {
      *error = "the gateway peer stopped acknowledging";
      return 0;
   }
   // Bytes acknowledged after the start point, in MiB, divided by the time between them. For
   // example, counts 1000 and then 33000 over 20 s give 32000 × 64 KiB = 2000 MiB, which is 100
   // MiB/s.
   return static_cast<double>((acked.load() - first_count) * kIo) / (1024.0 * 1024.0) / s;
}

} // namespace zubench
