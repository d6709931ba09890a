/*
 * Measures loopback TCP throughput between a sending thread and the calling thread, which
 * receives. It counts bytes received for the given number of seconds and returns MiB per second.
 */
#include "bench/table/tcp_rate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zubench {

double measure_loopback_tcp(double seconds)
{
   const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in sa = {};
   sa.sin_family = AF_INET;
   sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof sa;
   // Binding with a zero port lets the kernel choose one, and getsockname writes that port back
   // into sa for the connect below.
   if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
       listen(lfd, 1) != 0 || getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
      if (lfd >= 0) {
         close(lfd);
      }
      return 0;
   }
   const int cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   // connect can finish before accept because listen queues the single pending connection.
   if (cfd < 0 || connect(cfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      close(lfd);
      if (cfd >= 0) {
         close(cfd);
      }
      return 0;
   }
   const int afd = accept(lfd, nullptr, nullptr);
   close(lfd);
   std::atomic<bool> stop{false};
   std::thread sender([&] {
      std::vector<char> buf(64 * 1024, 0x5a);
      while (!stop.load(std::memory_order_relaxed)) {
         if (send(cfd, buf.data(), buf.size(), MSG_NOSIGNAL) < 0) {
            break;
         }
      }
      // Shutting down the write side lets the receiver's draining loop see end of stream once the
      // sender stops.
      shutdown(cfd, SHUT_WR);
   });
   std::vector<char> buf(256 * 1024);
   uint64_t got = 0;
   const auto start = std::chrono::steady_clock::now();
   const auto end = start + std::chrono::duration<double>(seconds);
   auto now = start;
   while (afd >= 0 && now < end) {
      const ssize_t n = recv(afd, buf.data(), buf.size(), 0);
      if (n <= 0) {
         break;
      }
      got += static_cast<uint64_t>(n);
      now = std::chrono::steady_clock::now();
   }
   stop.store(true);
   if (afd >= 0) {
      // Draining unblocks a sender stuck in send on a full buffer, so it can see stop and the join
      // below returns.
      while (recv(afd, buf.data(), buf.size(), 0) > 0) {
      }
      close(afd);
   }
   sender.join();
   close(cfd);
   // The time runs up to the last receive, not to the deadline.
   const double s = std::chrono::duration<double>(now - start).count();
   return s > 0 ? static_cast<double>(got) / (1024.0 * 1024.0) / s : 0;
}

} // namespace zubench
