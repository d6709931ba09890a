// The figures of the benchmark's repetitions and the table made of them: each
// repetition gives named values; a row shows one value's median over the
// repetitions, its spread (min-max) and, for a ratio, the median of the
// per-repetition ratios.
#ifndef ZU_BENCH_FIGURES_H
#define ZU_BENCH_FIGURES_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zubench {

// One repetition's values by name, and for some of them a word saying what
// they were measured against (the bound that binds a ratio).
struct Figures {
   std::map<std::string, double> values;
   std::map<std::string, std::string> against;
};

struct Spread {
   int count = 0;  // repetitions that gave the value
   double median = 0, min = 0, max = 0;
};

Spread spread_of(const std::vector<Figures> &reps, const std::string &key);
// The word that `against[key]` names most often over the repetitions.
std::string most_often(const std::vector<Figures> &reps, const std::string &key);

struct Row {
   std::string label;
   std::string key;
   std::string unit;      // "MiB/s", "ms", "" for a count
   std::string ratio;     // key of a ratio to show beside it ("": none)
   std::string ratio_of;  // what the ratio is of ("detached"); "" and an
                          // `against` entry: "its bound (<against>)"
};

void print_table(FILE *out, const std::vector<Figures> &reps, const std::vector<Row> &rows);

} // namespace zubench

#endif
