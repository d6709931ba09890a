/*
 * Formats zu-demo's output: one progress line per call, and a summary of matcher totals, lag
 * quantiles, the syncs that carried writes, the first sync's duration and each disk's comparison
 * with its replica. Small helpers turn byte counts into MiB text, rates into MiB/s, clock times
 * into local HH:MM:SS.d and long explanations into wrapped, indented lines under a row.
 */
#include "host/demo/report.h"

#include <ctime>

#include "host/demo/sync_history.h"

namespace zudemo {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Zero when the interval is empty or reversed, so a run without writes or proofs prints 0.0 MiB/s;
// 100 MiB over 4 s gives 25.0.
double rate_mib(uint64_t bytes, double from, double to)
{
   return to > from ? static_cast<double>(bytes) / kMiB / (to - from) : 0;
}

void row(FILE *out, const std::string &what, const std::string &value)
{
   // The label is padded to 52 columns so the values line up.
   fprintf(out, "  %-52s %s\n", what.c_str(), value.c_str());
}

// Words under a row, wrapped and indented below it.
void words(FILE *out, const std::string &text)
{
   // Greedy wrap at 96 characters with a four-space indent; a word longer than that stands alone
   // on its line.
   constexpr size_t kWidth = 96;
   std::string line;
   size_t from = 0;
   while (from < text.size()) {
      size_t end = text.find(' ', from);
      end = end == std::string::npos ? text.size() : end;
      const std::string word = text.substr(from, end - from);
      if (!line.empty() && line.size() + 1 + word.size() > kWidth) {
         fprintf(out, "    %s\n", line.c_str());
         line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
      from = end + 1;
   }
   if (!line.empty()) {
      fprintf(out, "    %s\n", line.c_str());
   }
}

// The count stored under kAfterRingFilled in carried_by, 0 when that label is absent.
uint64_t carried_after_fill(const Summary &s)
{
   auto it = s.carried_by.find(kAfterRingFilled);
   return it == s.carried_by.end() ? 0 : it->second;
}

std::string format(const char *fmt, double v)
{
   char text[64];
   snprintf(text, sizeof text, fmt, v);
   return text;
}

std::string mib(uint64_t bytes)
{
   return format("%.1f MiB", static_cast<double>(bytes) / kMiB);
}

// HH:MM:SS.d of the local clock, as the log lines' stamps give it.
std::string clock_text(double now)
{
   const time_t secs = static_cast<time_t>(now);
   struct tm tm;
   localtime_r(&secs, &tm);
   char text[32];
   const size_t n = strftime(text, sizeof text, "%H:%M:%S", &tm);
   // Tenths are truncated, not rounded: a fraction of .37 prints ".3".
   snprintf(text + n, sizeof text - n, ".%d",
            static_cast<int>((now - static_cast<double>(secs)) * 10));
   return text;
}

} // namespace

std::string times_text(size_t n)
{
   // For example, 1 gives "once", 2 "twice" and 5 "5 times".
   return n == 1 ? "once" : n == 2 ? "twice" : std::to_string(n) + " times";
}

std::string ring_fill_words(size_t fills, uint64_t carried)
{
   // Empty when the ring never filled, so print_summary prints no explanation.
   if (fills == 0) {
      return "";
   }
   return "the guest wrote faster than its writes reached the gateway: the ring filled " +
          times_text(fills) + ", the disks paused, and differential syncs carried " +
          std::to_string(carried) + (carried == 1 ? " write" : " writes") +
          " written meanwhile; the lag is that backlog";
}

void print_progress(FILE *out, double elapsed, const MatchTotals &t, double lag_p99, double now)
{
   // The oldest waiting write's age is 0 when none waits or the clock reads earlier than its
   // completion.
   const double oldest = t.oldest_waiting > 0 && now > t.oldest_waiting ? now - t.oldest_waiting : 0;
   fprintf(out,
           "zu-demo: %s %5.1fs written %8.1f MiB (%llu writes), at the gateway %8.1f MiB (%llu), "
           "lag p99 %5.0f ms, oldest waiting %5.0f ms\n",
           clock_text(now).c_str(), elapsed, static_cast<double>(t.write_bytes) / kMiB,
           static_cast<unsigned long long>(t.writes), static_cast<double>(t.proven_bytes) / kMiB,
           static_cast<unsigned long long>(t.proven), lag_p99 * 1000, oldest * 1000);
   fflush(out);
}

void print_summary(FILE *out, const Summary &s)
{
   const MatchTotals &t = s.totals;
   fprintf(out, "\nzu-demo: summary\n");
   row(out, "link to the gateway", s.link);
   row(out, "guest writes", std::to_string(t.writes) + " (" + std::to_string(t.failed) + " failed)");
   row(out, "bytes written", mib(t.write_bytes));
   row(out, "guest write rate", format("%.1f MiB/s", rate_mib(t.write_bytes, t.first_write, t.last_write)));
   row(out, "writes at the gateway", std::to_string(t.proven) + " of " + std::to_string(t.writes));
   row(out, "  carried by their own record", std::to_string(t.by_own_ack));
   row(out, "  carried by sync reads made after them", std::to_string(t.by_sync));
   for (const auto &[what, count] : s.carried_by) {
      row(out, "    " + what, std::to_string(count));
   }
   row(out, "bytes written that are at the gateway", mib(t.proven_bytes));
   row(out, "replication rate (those bytes, first write to last)",
       format("%.1f MiB/s", rate_mib(t.proven_bytes, t.first_write, t.last_proof)));
   row(out, "bytes the gateway acknowledged",
       mib(t.acked_bytes) + " (write records " + mib(t.acked_write_bytes) + ", sync reads " +
          mib(t.acked_read_bytes) + ")");
   row(out, "lag, write completion to its bytes at the gateway",
       format("p50 %.1f ms, ", s.lag_p50 * 1000) + format("p99 %.1f ms, ", s.lag_p99 * 1000) +
          format("max %.1f ms", s.lag_max * 1000));
   // A long lag with nothing to say why reads as a fault.
   const std::string why = ring_fill_words(s.ring_fills, carried_after_fill(s));
   if (!why.empty()) {
      words(out, why);
   }
   // A negative sync_seconds means the first sync did not end.
   row(out, "first sync, gateway's handshake to its end",
       s.sync_seconds < 0 ? std::string("did not end") : format("%.2f s", s.sync_seconds));
   for (size_t i = 0; i < s.disks.size(); i++) {
      const std::string what = "replica equal: disk" + std::to_string(i) + " (" +
                               format("%.0f MiB", static_cast<double>(s.disks[i].size) / kMiB) + ")";
      // After an interruption nothing was compared, so each disk gets this row instead of a
      // verdict.
      if (!s.compared) {
         row(out, what, "not compared (interrupted)");
         continue;
      }
      // A disk without a comparison gets a default Comparison, which reads as unequal with no
      // error.
      const Comparison &c = i < s.comparisons.size() ? s.comparisons[i] : Comparison{};
      std::string verdict = c.equal ? "yes" : "NO";
      if (!c.error.empty()) {
         verdict += " (" + c.error + ")";
      } else if (!c.equal) {
         verdict += " (" + std::to_string(c.differing_mib) + " MiB differ, first at byte " +
                    std::to_string(c.first_difference) + ")";
      }
      row(out, what, verdict);
   }
   fflush(out);
}

} // namespace zudemo
