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
   size_t ring_fills = 0;                         // times the ring filled
   double sync_seconds = -1;                      // the first sync, -1 when none ended
   bool compared = true;                          // false: interrupted, nothing compared
   std::vector<DemoDisk> disks;
   std::vector<Comparison> comparisons;
   std::string link = "plain TCP";  // the link to the gateway
};

void print_summary(FILE *out, const Summary &s);

// What carried the writes of a run whose ring filled, and why their lag is
// long: the words below the summary's lag ("" when the ring never filled).
std::string ring_fill_words(size_t fills, uint64_t carried);

// "once", "twice", "N times".
std::string times_text(size_t n);

} // namespace zudemo

#endif
