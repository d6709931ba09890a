// An LI that answers its daemon by itself, on a thread of its own, as the
// filter's LI does: TRACK_ON is acknowledged; SYNC_START is acknowledged and
// the sync's start and end markers go into the ring (a sync with nothing to
// read back); a map switch puts its switch marker into the ring and is then
// acknowledged; cleans and gateway addresses are acknowledged.  Every message
// received is counted.  The test's own thread writes into the ring meanwhile
// through the same segment, whose lock keeps the producers apart.
#ifndef ZU_TEST_LI_RESPONDER_H
#define ZU_TEST_LI_RESPONDER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "common/network/li_proto.h"
#include "tests/support/fake_li.h"

namespace zutest {

class LiResponder {
public:
   // Answers on li (which must stay alive) for unit svd of the CG whose
   // segment is seg; ACK_SYNC_START carries `ack`.
   LiResponder(FakeLi *li, FakeSegment *seg, uint32_t svd, zu_li_sync_ack_t ack = {});
   // Stops the thread (the socket stays open).
   ~LiResponder();
   LiResponder(const LiResponder &) = delete;
   LiResponder &operator=(const LiResponder &) = delete;

   // Messages of this type received so far.
   size_t count(uint32_t type) const;
   // Waits until at least n of this type have come.
   bool wait_count(uint32_t type, size_t n, int timeout_ms = 10000) const;
   // The payload of the last SYNC_START.
   zu_li_sync_start_t last_sync_start() const;
   // True once the daemon has closed the socket.
   bool gone() const { return gone_.load(); }

   // A message to the daemon (the reading thread sends too: one at a time).
   bool send(uint32_t type, const void *payload = nullptr, size_t len = 0);
   // IO_NTF: records wait in the ring.
   bool notify() { return send(IO_NTF); }

private:
   void run();
   void handle(uint32_t type, const std::string &payload);

   FakeLi *li_;
   FakeSegment *seg_;
   uint32_t svd_;
   zu_li_sync_ack_t ack_;
   mutable std::mutex mu_;
   std::map<uint32_t, size_t> counts_;
   zu_li_sync_start_t sync_start_{};
   std::mutex send_mu_;
   std::atomic<bool> stop_{false};
   std::atomic<bool> gone_{false};
   std::thread thread_;
};

} // namespace zutest

#endif
