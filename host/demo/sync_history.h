// What the syncs of a run were, from the filter's lines in vmx's log (each
// after the host's time stamp): which unit each disk's index stands for, why
// a disk paused, when each disk started a full or a differential sync, and
// when the ring filled.  It names the sync that a read of a disk at a given
// time belonged to, so that the demo can say what carried the writes that the
// ring did not.
#ifndef ZU_DEMO_SYNC_HISTORY_H
#define ZU_DEMO_SYNC_HISTORY_H

#include <map>
#include <string>
#include <vector>

namespace zudemo {

// What sync_of() calls the differential sync that follows a full ring.
extern const char *const kAfterRingFilled;

class SyncHistory {
public:
   void on_log_line(const std::string &line);
   // The sync that unit's read at `when` (real-time seconds) belonged to:
   // "the first full sync", "a differential sync after the ring filled", ...
   std::string sync_of(const std::string &unit, double when) const;
   // When the ring filled (real-time seconds), once per time: the filter
   // reports the fill once, and again only after space has returned.
   const std::vector<double> &ring_fills() const { return ring_fills_; }

private:
   struct Sync {
      double start;
      std::string what;
   };
   struct Disk {
      std::string unit;
      std::string pause;  // the first pause asked for since the last sync began
      bool had_full = false;
   };
   std::map<int, Disk> disks_;                      // by svd_ndx
   std::map<std::string, std::vector<Sync>> syncs_;  // by unit, in time order
   std::vector<double> ring_fills_;
};

// The host's time stamp at the start of a log line as real-time seconds, or
// -1 when the line has none.
double log_stamp_seconds(const std::string &line);

} // namespace zudemo

#endif
