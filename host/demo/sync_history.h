// What the syncs of a run were, from the filter's lines in vmx's log (each
// after the host's time stamp): which unit each disk's index stands for, why
// a disk paused, and when each disk started a full or a differential sync.
// It names the sync that a read of a disk at a given time belonged to, so
// that the demo can say what carried the writes that the ring did not.
#ifndef ZU_DEMO_SYNC_HISTORY_H
#define ZU_DEMO_SYNC_HISTORY_H

#include <map>
#include <string>
#include <vector>

namespace zudemo {

class SyncHistory {
public:
   void on_log_line(const std::string &line);
   // The sync that unit's read at `when` (real-time seconds) belonged to:
   // "the first full sync", "a differential sync after the ring filled", ...
   std::string sync_of(const std::string &unit, double when) const;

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
};

// The host's time stamp at the start of a log line as real-time seconds, or
// -1 when the line has none.
double log_stamp_seconds(const std::string &line);

} // namespace zudemo

#endif
