// The demo's progress line and its final summary table.
#ifndef ZU_DEMO_REPORT_H
#define ZU_DEMO_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

#include "host/demo/disks.h"
#include "host/demo/tracker.h"

namespace zudemo {

// One progress line: elapsed seconds, what was written and replicated so
// far, and the age of the oldest write not yet acknowledged.
void print_progress(FILE *out, double elapsed, const TrackerTotals &t, double now);

struct Summary {
   TrackerTotals totals;
   double lag_p50 = 0, lag_p99 = 0;  // seconds
   double sync_seconds = -1;         // the first sync, -1 when none ended
   std::vector<DemoDisk> disks;
   std::vector<Comparison> comparisons;
   std::string link = "plain TCP";  // the link to the gateway
};

void print_summary(FILE *out, const Summary &s);

} // namespace zudemo

#endif
