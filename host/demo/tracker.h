// Matches the guest's completed writes (vmx --record) with the gateway's IO
// acknowledgements (zu-gateway --ack-log).  A write is replicated once an
// acknowledgement of the same unit, offset and length follows it; its lag is
// the time from its completion to that acknowledgement.  Acknowledged IOs
// that match no write are synchronisation reads: a write whose bytes they
// cover after its completion is replicated by a sync (when the ring was full
// or the link down, the filter tracked it instead of copying it).
#ifndef ZU_DEMO_TRACKER_H
#define ZU_DEMO_TRACKER_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "host/demo/tail_file.h"

namespace zudemo {

struct TrackerTotals {
   uint64_t writes = 0;          // completed guest writes (successful)
   uint64_t write_bytes = 0;
   uint64_t failed = 0;          // completed with an error
   uint64_t replicated = 0;      // writes whose own acknowledgement came
   uint64_t replicated_bytes = 0;
   uint64_t synced = 0;          // writes whose bytes a later sync carried
   uint64_t synced_bytes = 0;
   uint64_t acked_bytes = 0;     // every IO the gateway acknowledged (sync reads too)
   uint64_t acked_ios = 0;
   double first_write = 0, last_write = 0;  // completion times (real-time seconds)
   double first_ack = 0, last_ack = 0;
   double oldest_pending = 0;    // completion time of the oldest write not yet replicated (0: none)

   bool all_replicated() const { return replicated + synced == writes; }
};

class Tracker {
public:
   // vmdk_to_unit: each disk's uuid (as vmx records it) to its unit's id (as
   // the gateway logs it).
   Tracker(const std::string &record_path, const std::string &ack_log_path,
           std::map<std::string, std::string> vmdk_to_unit);

   // Reads what both files gained.
   void poll();
   // Lines of either file stamped before t (real-time seconds) are skipped:
   // a run that shares the gateway's log with earlier ones.
   void ignore_before(double t) { ignore_before_ = t; }
   TrackerTotals totals() const;
   // The lag quantile q (0..1) in seconds over the writes acknowledged so
   // far (0 when none).
   double lag_quantile(double q) const;

private:
   using Key = std::tuple<std::string, uint64_t, uint64_t>;  // unit, offset, length
   struct Write {
      double when;
      std::string unit;
      uint64_t offset, length;
      uint64_t covered = 0;  // bytes of it sync reads carried
      bool done = false;
   };
   void on_write(const std::string &line);
   void on_ack(const std::string &line);
   // Pairs the waiting writes and acknowledgements of key.
   void match(const Key &key);
   // A sync read of unit [offset, offset + length) acknowledged at `when`.
   void cover(const std::string &unit, uint64_t offset, uint64_t length, double when);
   void finish(size_t id);

   TailFile record_;
   TailFile acks_;
   std::map<std::string, std::string> vmdk_to_unit_;
   std::vector<Write> writes_;
   std::map<Key, std::deque<size_t>> writes_waiting_;  // ids, in completion order
   std::map<Key, std::deque<double>> acks_waiting_;    // ack times that came first
   std::map<std::string, std::multimap<uint64_t, size_t>> by_offset_;  // unit: offset -> id
   std::map<double, uint64_t> pending_;                // completion time -> writes waiting
   uint64_t longest_ = 0;                              // the longest write seen
   std::vector<double> lags_;
   TrackerTotals t_;
   double ignore_before_ = 0;
};

} // namespace zudemo

#endif
