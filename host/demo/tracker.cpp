#include "host/demo/tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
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
   // Acknowledgements first: a write's line may reach its file later than
   // its acknowledgement reaches the other.
   for (const std::string &line : acks_.new_lines()) {
      on_ack(line);
   }
   for (const std::string &line : record_.new_lines()) {
      on_write(line);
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
   if (!(in >> when >> vmdk >> offset >> length >> status) || when < ignore_before_) {
      return;
   }
   if (status != 0) {
      t_.failed++;
      return;
   }
   t_.writes++;
   t_.write_bytes += length;
   if (t_.first_write == 0 || when < t_.first_write) {
      t_.first_write = when;
   }
   t_.last_write = std::max(t_.last_write, when);
   auto unit = vmdk_to_unit_.find(vmdk);
   if (unit == vmdk_to_unit_.end()) {
      return;
   }
   const Key key{unit->second, offset, length};
   writes_waiting_[key].push_back(when);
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
   acks_waiting_[key].push_back(when);
   match(key);
}

void Tracker::match(const Key &key)
{
   auto w = writes_waiting_.find(key);
   auto a = acks_waiting_.find(key);
   if (w == writes_waiting_.end() || a == acks_waiting_.end()) {
      return;
   }
   std::deque<double> &writes = w->second;
   std::deque<double> &acks = a->second;
   while (!writes.empty() && !acks.empty()) {
      const double written = writes.front();
      const double acked = acks.front();
      if (acked + kClockSlack < written) {
         acks.pop_front();  // an earlier IO of the same place (a sync read, an older write)
         continue;
      }
      writes.pop_front();
      acks.pop_front();
      lags_.push_back(std::max(0.0, acked - written));
      t_.replicated++;
      t_.replicated_bytes += std::get<2>(key);
      auto p = pending_.find(written);
      if (p != pending_.end() && --p->second == 0) {
         pending_.erase(p);
      }
   }
   if (writes.empty()) {
      writes_waiting_.erase(w);
   }
   if (acks.empty()) {
      acks_waiting_.erase(a);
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
   const size_t i = std::min(sorted.size() - 1,
                             static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size()))) -
                                (q > 0 ? 1 : 0));
   std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(i), sorted.end());
   return sorted[i];
}

} // namespace zudemo
