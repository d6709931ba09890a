// The demo's progress line and its final summary table.
#ifndef ZU_DEMO_REPORT_H
#define ZU_DEMO_REPORT_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/demo/disks.h"
#include "host/demo/matcher.h"

namespace zudemo {

// One progress line: the clock (as the logs stamp their lines), seconds
// since the guest began, what was written and how much of it is at the
// gateway, the lag p99 of the writes at the gateway so far, and how long the
// oldest write not there yet has waited.  now: real-time seconds.
void print_progress(FILE *out, double elapsed, const MatchTotals &t, double lag_p99, double now);

struct Summary {
   MatchTotals totals;
   double lag_p50 = 0, lag_p99 = 0, lag_max = 0;  // seconds
   std::map<std::string, uint64_t> carried_by;    // writes per sync that carried them
   double sync_seconds = -1;                      // the first sync, -1 when none ended
   bool compared = true;                          // false: interrupted, nothing compared
   std::vector<DemoDisk> disks;
   std::vector<Comparison> comparisons;
   std::string link = "plain TCP";  // the link to the gateway
};

void print_summary(FILE *out, const Summary &s);

} // namespace zudemo

#endif
