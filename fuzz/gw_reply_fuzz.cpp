// What a CG's gateway sends, as the daemon reads it: the handshake reply,
// then acknowledgements, heartbeats, flow control, US acks and persist-id
// acknowledgements, while three writes of the ring go out so that
// acknowledgements can match them.  The gateway is a loopback peer that
// reads the daemon's handshake and then sends the input's bytes after its
// first, and closes.  The first byte's bit 0 has the daemon send the flush
// marker of a stop right after the handshake, which reads the gateway's
// answers on its own.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "daemon/cg/cg_list.h"
#include "daemon/gateway/gw_link.h"
#include "daemon/gateway/gw_msg.h"
#include "fuzz/support/daemon_host.h"
#include "fuzz/support/peer_io.h"

namespace {

constexpr int kWrites = 3;
constexpr int kWaitMs = 5000;

struct Target {
   int listener = -1;
   uint16_t port = 0;
   zu_cg_t *cg = nullptr;
};

Target &target()
{
   static Target t = [] {
      Target made;
      made.listener = zufuzz::loopback_listener(&made.port);
      made.cg = zufuzz::held_cg(2, made.port, 1u << 20);
      return made;
   }();
   return t;
}

// The gateway: the daemon's handshake read, the stream sent, its end closed,
// and the daemon's end awaited.  A byte on cancel ends the wait for a
// connection that never came.
void gateway(int listener, int cancel, const uint8_t *stream, size_t len)
{
   const int fd = zufuzz::accept_within(listener, kWaitMs, cancel);
   if (fd < 0) {
      return;
   }
   zu_gw_msg_hdr hdr;
   std::string elems;
   if (zufuzz::read_exact(fd, &hdr, sizeof hdr, kWaitMs) && hdr.length < (1u << 20)) {
      elems.resize(hdr.length);
      if (zufuzz::read_exact(fd, elems.data(), elems.size(), kWaitMs)) {
         zufuzz::play(fd, stream, len, kWaitMs);
      }
   }
   shutdown(fd, SHUT_WR);
   zufuzz::read_to_end(fd, kWaitMs);
   close(fd);
}

uint32_t link_state(zu_cg_t *cg)
{
   zu_cg_mutex_guard lock(cg);
   return cg->gw_conn_state;
}

// The worker's gateway passes, until the gateway's end of the stream drops
// the link.
void run_link(zu_cg_t *cg)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
   while (link_state(cg) == ZU_GW_CSTATE_CONNECTED) {
      if (std::chrono::steady_clock::now() > deadline) {
         zufuzz::hang("the daemon kept a link whose gateway had closed");
      }
      int more = 0;
      zu_transfer_data_to_gw(cg, 0, &more);
      zu_gw_recv_msg(cg, &more);
      if (more == 0 && link_state(cg) == ZU_GW_CSTATE_CONNECTED) {
         struct pollfd pfd = {cg->gw_config->gw_sock, POLLIN, 0};
         poll(&pfd, 1, 100);
      }
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Target &t = target();
   zu_cg_t *cg = t.cg;
   const uint8_t mode = size > 0 ? data[0] : 0;
   const uint8_t *stream = size > 0 ? data + 1 : data;
   const size_t len = size > 0 ? size - 1 : 0;

   zufuzz::reset_held_cg(cg);
   for (int i = 0; i < kWrites; i++) {
      zufuzz::put_write(cg->shm_meta, static_cast<uint32_t>(i % 2), static_cast<uint64_t>(i + 1),
                        static_cast<uint64_t>(i) * 8, 4096);
   }
   int cancel[2];
   zufuzz::stream_pair(cancel);
   std::thread peer(gateway, t.listener, cancel[0], stream, len);
   if (zu_gw_connect_and_handshake(cg) == 0) {
      if ((mode & 1) != 0) {
         zu_send_flush_marker(cg);
      }
      run_link(cg);
   }
   zu_gw_connection_cleanup(cg, ZU_GW_CSTATE_READY2CONN);
   (void)!write(cancel[1], "x", 1);
   peer.join();
   close(cancel[0]);
   close(cancel[1]);
   return 0;
}
