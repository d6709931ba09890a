/*
 * Starts a reader thread that answers an LI socket until stopped or until the daemon goes away.
 * run() polls every 20 ms so that stop_ is seen promptly, reads one header and its payload, and
 * passes them to handle(). handle() counts each type and keeps the last SYNC_START under mu_, then
 * replies. Replies take send_mu_, as send() from the test's thread does, so the two never
 * interleave on the socket.
 */
#include "tests/support/li_responder.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "tests/support/eventually.h"

namespace zutest {

// thread_ is declared last, so every field run() reads is set before the thread starts.
LiResponder::LiResponder(FakeLi *li, FakeSegment *seg, uint32_t svd, zu_li_sync_ack_t ack)
   : li_(li), seg_(seg), svd_(svd), ack_(ack), thread_([this] { run(); })
{
}

LiResponder::~LiResponder()
{
   // run() sees the flag after its current 20 ms poll, or after a read in progress (up to 2000
   // ms), so join waits at most that long.
   stop_ = true;
   thread_.join();
}

size_t LiResponder::count(uint32_t type) const
{
   std::lock_guard<std::mutex> lock(mu_);
   auto it = counts_.find(type);
   return it == counts_.end() ? 0 : it->second;
}

bool LiResponder::wait_count(uint32_t type, size_t n, int timeout_ms) const
{
   // count() takes mu_ on each check, so the wait sees what the reader thread has counted.
   return eventually([&] { return count(type) >= n; }, std::chrono::milliseconds(timeout_ms));
}

zu_li_sync_start_t LiResponder::last_sync_start() const
{
   std::lock_guard<std::mutex> lock(mu_);
   return sync_start_;
}

bool LiResponder::send(uint32_t type, const void *payload, size_t len)
{
   std::lock_guard<std::mutex> lock(send_mu_);
   return li_->send_msg(type, payload, len);
}

void LiResponder::run()
{
   while (!stop_ && !gone_) {
      pollfd p = {li_->fd(), POLLIN, 0};
      // A timeout or a failed poll only rechecks stop_ and gone_.
      if (poll(&p, 1, 20) <= 0) {
         continue;
      }
      std::string hdr_bytes = li_->read(sizeof(zu_li_msg_hdr_t), 2000);
      // A short header means the daemon closed the socket or nothing arrived within 2000 ms; the
      // loop ends for good.
      if (hdr_bytes.size() != sizeof(zu_li_msg_hdr_t)) {
         gone_ = true;
         break;
      }
      zu_li_msg_hdr_t hdr;
      memcpy(&hdr, hdr_bytes.data(), sizeof hdr);
      std::string payload;
      if (hdr.data_len > 0) {
         // At most 4096 bytes of payload are read, and the read may return fewer.
         payload = li_->read(hdr.data_len > 4096 ? 4096 : hdr.data_len, 2000);
      }
      handle(hdr.msg_type, payload);
   }
}

void LiResponder::handle(uint32_t type, const std::string &payload)
{
   {
      std::lock_guard<std::mutex> lock(mu_);
      counts_[type]++;
      // Only a payload of exactly the struct's size replaces the stored one.
      if (type == SYNC_START && payload.size() == sizeof sync_start_) {
         memcpy(&sync_start_, payload.data(), sizeof sync_start_);
      }
   }
   switch (type) {
   case TRACK_ON:
      send(ACK_TRACK_ON);
      break;
   case SYNC_START: {
      zu_li_sync_start_t start{};
      // start is zeroed first, so a short payload leaves the fields it lacks at zero (a missing
      // sync_type is not SYNCTYPE_FULL).
      memcpy(&start, payload.data(), std::min(payload.size(), sizeof start));
      send(ACK_SYNC_START, &ack_, sizeof ack_);
      const bool full = start.sync_type == SYNCTYPE_FULL;
      zu_li_sync_marker_data_t d{};
      d.svd_total_sync_bytes = ack_.svd_total_sync_bytes;
      d.svd_pending_sync_bytes = ack_.svd_pending_sync_bytes;
      // The start marker carries the byte counts from ack_, and the end marker follows it at once.
      seg_->put_marker(svd_, full ? FULL_SYNC_START : DRL_SYNC_START, &d);
      seg_->put_marker(svd_, full ? FULL_SYNC_END : DRL_SYNC_END);
      notify();
      break;
   }
   case SMAP_SWITCH:
   case TMAP_SWITCH: {
      zu_li_map_switch_marker_data_t d{};
      memcpy(&d.map_switch, payload.data(), std::min(payload.size(), sizeof d.map_switch));
      // The marker goes into the ring before the ack is sent.
      seg_->put_marker(svd_, type == SMAP_SWITCH ? SMAP_SWITCH_DONE : TMAP_SWITCH_DONE, &d);
      send(type == SMAP_SWITCH ? ACK_SMAP_SWITCH : ACK_TMAP_SWITCH);
      break;
   }
   case SMAP_CLEAN:
      send(ACK_SMAP_CLEAN);
      break;
   case TMAP_CLEAN:
      send(ACK_TMAP_CLEAN);
      break;
   case UPDATE_GW_IP:
      send(ACK_UPDATE_GW_IP);
      break;
   // Other types are only counted.
   default:
      break;
   }
}

} // namespace zutest
