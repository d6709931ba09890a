#include "host/demo/report.h"

namespace zudemo {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

double rate_mib(uint64_t bytes, double from, double to)
{
   return to > from ? static_cast<double>(bytes) / kMiB / (to - from) : 0;
}

void row(FILE *out, const char *what, const std::string &value)
{
   fprintf(out, "  %-46s %s\n", what, value.c_str());
}

std::string format(const char *fmt, double v)
{
   char text[64];
   snprintf(text, sizeof text, fmt, v);
   return text;
}

} // namespace

void print_progress(FILE *out, double elapsed, const TrackerTotals &t, double now)
{
   const double lag = t.oldest_pending > 0 && now > t.oldest_pending ? now - t.oldest_pending : 0;
   fprintf(out,
           "zu-demo: %5.1fs written %8.1f MiB (%llu writes), replicated %8.1f MiB (%llu), "
           "lag %6.0f ms\n",
           elapsed, static_cast<double>(t.write_bytes) / kMiB,
           static_cast<unsigned long long>(t.writes),
           static_cast<double>(t.replicated_bytes + t.synced_bytes) / kMiB,
           static_cast<unsigned long long>(t.replicated + t.synced), lag * 1000);
   fflush(out);
}

void print_summary(FILE *out, const Summary &s)
{
   const TrackerTotals &t = s.totals;
   fprintf(out, "\nzu-demo: summary\n");
   row(out, "link to the gateway", s.link);
   row(out, "guest writes", std::to_string(t.writes) + " (" + std::to_string(t.failed) + " failed)");
   row(out, "bytes written", format("%.1f MiB", static_cast<double>(t.write_bytes) / kMiB));
   row(out, "guest write throughput",
       format("%.1f MiB/s", rate_mib(t.write_bytes, t.first_write, t.last_write)));
   row(out, "writes acknowledged by the gateway one by one",
       std::to_string(t.replicated) + " of " + std::to_string(t.writes));
   row(out, "writes carried by a later sync instead",
       std::to_string(t.synced) + " (the ring was full or the link down meanwhile)");
   row(out, "bytes replicated (writes and sync reads)",
       format("%.1f MiB", static_cast<double>(t.acked_bytes) / kMiB));
   row(out, "replication throughput",
       format("%.1f MiB/s", rate_mib(t.acked_bytes, t.first_ack, t.last_ack)));
   row(out, "lag, write completion to gateway ack, p50", format("%.1f ms", s.lag_p50 * 1000));
   row(out, "lag, write completion to gateway ack, p99", format("%.1f ms", s.lag_p99 * 1000));
   row(out, "sync time (first full sync)",
       s.sync_seconds < 0 ? std::string("did not end") : format("%.2f s", s.sync_seconds));
   for (size_t i = 0; i < s.disks.size(); i++) {
      const Comparison &c = i < s.comparisons.size() ? s.comparisons[i] : Comparison{};
      std::string verdict = c.equal ? "yes" : "NO";
      if (!c.error.empty()) {
         verdict += " (" + c.error + ")";
      } else if (!c.equal) {
         verdict += " (" + std::to_string(c.differing_mib) + " MiB differ, first at byte " +
                    std::to_string(c.first_difference) + ")";
      }
      const std::string what = "replica equal: disk" + std::to_string(i) + " (" +
                               format("%.0f MiB", static_cast<double>(s.disks[i].size) / kMiB) + ")";
      row(out, what.c_str(), verdict);
   }
   fflush(out);
}

} // namespace zudemo
