/*
 * Pairs the guest's recorded writes with the gateway's acknowledgements to measure replication
 * lag. poll reads the new write lines, then the new ack lines. Each write is queued under its
 * exact unit, offset and length, and match pairs the queued writes and acks of that key in order.
 * An ack that pairs with nothing is taken as a sync read, and cover credits it to the earlier
 * writes it overlaps. A write finished either way leaves the pending count and the offset index,
 * and totals reports the oldest write still pending.
 */
#include "host/demo/tracker.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace zudemo {

namespace {

// An acknowledgement is never earlier than its write's completion; the two
// clocks are read in different processes, so allow this much.
constexpr double kClockSlack = 0.05;

} // namespace

Tracker::Tracker(const std::string &record_path, const std::string &ack_log_path,
                 std::map<std::string, std::string> vmdk_to_unit)
   : record_(record_path), acks_(ack_log_path), vmdk_to_unit_(std::move(vmdk_to_unit))
{
}

void Tracker::poll()
{
   // Writes first: an acknowledgement read now belongs to a write already
   // recorded (vmx's record lags by its buffer at most; an acknowledgement
   // that comes first waits for it).
   for (const std::string &line : record_.new_lines()) {
      on_write(line);
   }
   for (const std::string &line : acks_.new_lines()) {
      on_ack(line);
   }
}

// SECONDS UUID OFFSET LENGTH STATUS PATH
void Tracker::on_write(const std::string &line)
{
   std::istringstream in(line);
   double when = 0;
   std::string vmdk;
   uint64_t offset = 0, length = 0;
   int status = -1;
   // Malformed lines and lines stamped before ignore_before_ are dropped without being counted.
   if (!(in >> when >> vmdk >> offset >> length >> status) || when < ignore_before_) {
      return;
   }
   // Failed writes are counted but never wait for an acknowledgement.
   if (status != 0) {
      t_.failed++;
      return;
   }
   t_.writes++;
   t_.write_bytes += length;
   // A first_write of 0 means no write has been seen yet.
   if (t_.first_write == 0 || when < t_.first_write) {
      t_.first_write = when;
   }
   t_.last_write = std::max(t_.last_write, when);
   auto unit = vmdk_to_unit_.find(vmdk);
   // Writes to a disk with no known unit count in the totals but are not tracked for lag.
   if (unit == vmdk_to_unit_.end()) {
      return;
   }
   const size_t id = writes_.size();
   writes_.push_back({when, unit->second, offset, length});
   longest_ = std::max(longest_, length);
   const Key key{unit->second, offset, length};
   writes_waiting_[key].push_back(id);
   by_offset_[unit->second].emplace(offset, id);
   // pending_ counts unfinished writes per time stamp, so its first key is the oldest write still
   // waiting.
   pending_[when]++;
   match(key);
}

// SECONDS UNIT OFFSET LENGTH SEQNO
void Tracker::on_ack(const std::string &line)
{
   std::istringstream in(line);
   double when = 0;
   std::string unit;
   uint64_t offset = 0, length = 0;
   if (!(in >> when >> unit >> offset >> length) || when < ignore_before_) {
      return;
   }
   t_.acked_ios++;
   t_.acked_bytes += length;
   if (t_.first_ack == 0 || when < t_.first_ack) {
      t_.first_ack = when;
   }
   t_.last_ack = std::max(t_.last_ack, when);
   const Key key{unit, offset, length};
   const uint64_t before = t_.replicated;
   acks_waiting_[key].push_back(when);
   match(key);
   // Only an ack that paired with no write is taken as carrying data from a sync.
   if (t_.replicated == before) {
      cover(unit, offset, length, when);
   }
}

void Tracker::finish(size_t id)
{
   Write &w = writes_[id];
   w.done = true;
   auto p = pending_.find(w.when);
   if (p != pending_.end() && --p->second == 0) {
      pending_.erase(p);
   }
   auto &offsets = by_offset_[w.unit];
   for (auto [it, end] = offsets.equal_range(w.offset); it != end; ++it) {
      if (it->second == id) {
         offsets.erase(it);
         break;
      }
   }
}

void Tracker::match(const Key &key)
{
   auto w = writes_waiting_.find(key);
   auto a = acks_waiting_.find(key);
   if (w == writes_waiting_.end() || a == acks_waiting_.end()) {
      return;
   }
   std::deque<size_t> &ids = w->second;
   std::deque<double> &acks = a->second;
   while (!ids.empty() && !acks.empty()) {
      if (writes_[ids.front()].done) {
         ids.pop_front();  // carried by a sync meanwhile
         continue;
      }
      const double written = writes_[ids.front()].when;
      const double acked = acks.front();
      // E.g. an ack at 9.0 against a write at 10.0 is dropped as older than this write; an ack at
      // 9.97 pairs, with its lag clamped to 0.
      if (acked + kClockSlack < written) {
         acks.pop_front();  // an earlier IO of the same place
         continue;
      }
      lags_.push_back(std::max(0.0, acked - written));
      t_.replicated++;
      t_.replicated_bytes += std::get<2>(key);
      finish(ids.front());
      ids.pop_front();
      acks.pop_front();
   }
   if (ids.empty()) {
      writes_waiting_.erase(w);
   }
   if (acks.empty()) {
      acks_waiting_.erase(a);
   }
}

void Tracker::cover(const std::string &unit, uint64_t offset, uint64_t length, double when)
{
   auto u = by_offset_.find(unit);
   if (u == by_offset_.end()) {
      return;
   }
   // Writes that start up to longest_ bytes before the read may reach into it, so the scan starts
   // there; e.g. a read at 4096 with longest_ 8192 starts at 0.
   const uint64_t from = offset > longest_ ? offset - longest_ : 0;
   std::vector<size_t> carried;
   for (auto it = u->second.lower_bound(from); it != u->second.end() && it->first < offset + length;
        ++it) {
      Write &w = writes_[it->second];
      if (w.when > when + kClockSlack) {
         continue;  // written after this read was sent
      }
      const uint64_t lo = std::max(w.offset, offset);
      const uint64_t hi = std::min(w.offset + w.length, offset + length);
      if (hi > lo) {
         w.covered += hi - lo;
         // A write counts as carried once reads have covered as many bytes as it has; a partial
         // cover waits for later reads.
         if (w.covered >= w.length) {
            carried.push_back(it->second);
         }
      }
   }
   // Finishing waits until after the scan because finish erases entries from the map being
   // scanned.
   for (size_t id : carried) {
      t_.synced++;
      t_.synced_bytes += writes_[id].length;
      finish(id);
   }
}

TrackerTotals Tracker::totals() const
{
   TrackerTotals t = t_;
   t.oldest_pending = pending_.empty() ? 0 : pending_.begin()->first;
   return t;
}

double Tracker::lag_quantile(double q) const
{
   if (lags_.empty()) {
      return 0;
   }
   std::vector<double> sorted = lags_;
   // Uses the nearest rank: e.g. 200 lags with q 0.99 give rank 198 and index 197, and q 0 gives
   // index 0.
   const double rank = std::ceil(q * static_cast<double>(sorted.size()));
   const size_t i = std::min(sorted.size() - 1, rank > 0 ? static_cast<size_t>(rank) - 1 : 0);
   // Only a copy is partly ordered, enough to place the element at index i.
   std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(i), sorted.end());
   return sorted[i];
}

} // namespace zudemo
