/*
 * Reduces the repetitions' figures to one table: spread_of gathers one key's values over the
 * repetitions into a count, median and range, most_often picks the word most often recorded
 * against a ratio key, and print_table writes one pipe-delimited row per Row, pairing a value's
 * spread with its ratio's median. A key that no repetition gave shows as "-", and a missing ratio
 * leaves its cell empty.
 */
#include "bench/table/figures.h"

#include <algorithm>

namespace zubench {

Spread spread_of(const std::vector<Figures> &reps, const std::string &key)
{
   std::vector<double> v;
   for (const Figures &f : reps) {
      auto it = f.values.find(key);
      if (it != f.values.end()) {
         v.push_back(it->second);
      }
   }
   Spread s;
   // No repetition gave the key: count stays 0 and the rest stay 0, which print_table shows as
   // "-".
   if (v.empty()) {
      return s;
   }
   std::sort(v.begin(), v.end());
   s.count = static_cast<int>(v.size());
   s.min = v.front();
   s.max = v.back();
   const size_t mid = v.size() / 2;
   // An even count averages the two middle values: for 3, 5, 8, 10, mid is 2 and the median is (5
   // + 8) / 2 = 6.5.
   s.median = v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
   return s;
}

std::string most_often(const std::vector<Figures> &reps, const std::string &key)
{
   std::map<std::string, int> seen;
   for (const Figures &f : reps) {
      auto it = f.against.find(key);
      if (it != f.against.end()) {
         seen[it->second]++;
      }
   }
   std::string best;
   int most = 0;
   // Only a strictly higher count replaces the best, so a tie goes to the word that sorts first in
   // the map; no entry at all gives "".
   for (const auto &[word, n] : seen) {
      if (n > most) {
         best = word;
         most = n;
      }
   }
   return best;
}

namespace {

std::string number(double v, const std::string &unit)
{
   char text[32];
   // A row with no unit is a count and is shown without decimals; any unit gets one decimal.
   snprintf(text, sizeof text, unit.empty() ? "%.0f" : "%.1f", v);
   return text;
}

} // namespace

void print_table(FILE *out, const std::vector<Figures> &reps, const std::vector<Row> &rows)
{
   fprintf(out, "| %-46s | %16s | %-19s | %-38s |\n", "measure", "median", "min-max", "ratio");
   fprintf(out, "|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(18, '-').c_str(),
           std::string(21, '-').c_str(), std::string(40, '-').c_str());
   for (const Row &r : rows) {
      const Spread s = spread_of(reps, r.key);
      std::string value = "-", range = "-";
      if (s.count > 0) {
         value = number(s.median, r.unit) + (r.unit.empty() ? "" : " " + r.unit);
         range = number(s.min, r.unit) + "-" + number(s.max, r.unit);
      }
      std::string ratio;
      if (!r.ratio.empty()) {
         const Spread q = spread_of(reps, r.ratio);
         if (q.count > 0) {
            char text[96];
            const std::string of = r.ratio_of.empty()
                                      ? "its bound (" + most_often(reps, r.ratio) + ")"
                                      : r.ratio_of;
            snprintf(text, sizeof text, "%.3f of %s", q.median, of.c_str());
            ratio = text;
         }
      }
      fprintf(out, "| %-46s | %16s | %-19s | %-38s |\n", r.label.c_str(), value.c_str(),
              range.c_str(), ratio.c_str());
   }
   fflush(out);
}

} // namespace zubench
