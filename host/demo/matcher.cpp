/*
 * Decides when each completed guest write's bytes are proven to be at the gateway, by matching
 * vmx's record lines against the gateway's acknowledgement lines. poll feeds both files' new lines
 * to on_record_line and on_ack_line, which parse them and call on_write, on_read or the
 * acknowledgement path. All of these meet in entries_, keyed by unit, offset, length and checksum,
 * so a write, a read and an acknowledgement of the same bytes find each other whichever arrives
 * first. Unproven writes and acknowledged reads are also indexed per unit by offset, so a sync
 * read can cover overlapping writes piece by piece; prove settles each write once and records its
 * lag.
 */
#include "host/demo/matcher.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zudemo {

namespace {

// Splits a line at blanks into at most n words (the last takes the rest).
std::vector<std::string> words(const std::string &line, size_t n)
{
   // Example with n = 2 on "a b c": "a" is taken, then the second word runs to the line's end,
   // giving "b c", trailing blanks included.
   std::vector<std::string> out;
   size_t at = 0;
   while (out.size() < n) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string::npos) {
         break;
      }
      // Only the n-th word ignores blanks, so a path with spaces stays whole in the last field.
      const size_t end = out.size() + 1 == n ? line.size() : line.find(' ', at);
      out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end;
   }
   return out;
}

// strtoull silently wraps a leading minus, so a first character of '-' is rejected explicitly;
// errno catches overflow and *end catches trailing text.
bool number(const std::string &s, uint64_t *v, int base = 10)
{
   char *end = nullptr;
   errno = 0;
   *v = strtoull(s.c_str(), &end, base);
   return !s.empty() && *end == '\0' && errno == 0 && s[0] != '-';
}

bool seconds(const std::string &s, double *v)
{
   char *end = nullptr;
   *v = strtod(s.c_str(), &end);
   return !s.empty() && *end == '\0';
}

} // namespace

// Mixes all four key fields so that equal offsets on different units, or equal sums at different
// offsets, tend to land in different buckets.
size_t Matcher::KeyHash::operator()(const Key &k) const
{
   return static_cast<size_t>(k.sum ^ (k.offset * 0x9e3779b97f4a7c15ull) ^ (k.length << 20) ^
                              k.unit);
}

Matcher::Matcher(const std::string &record_path, const std::string &ack_log_path,
                 std::map<std::string, std::string> vmdk_to_unit)
   : record_(record_path), acks_(ack_log_path), vmdk_to_unit_(std::move(vmdk_to_unit))
{
}

void Matcher::poll()
{
   // The record first: a read is recorded before its data enters the ring,
   // so an acknowledgement read now finds its read (a write's line may still
   // come later; the acknowledgement waits for it).
   for (const std::string &line : record_.new_lines()) {
      on_record_line(line);
   }
   for (const std::string &line : acks_.new_lines()) {
      on_ack_line(line);
   }
}

// Linear search over the few units; a new unit grows waiting_ and acked_reads_ in step with
// units_, so one index serves all three vectors.
uint32_t Matcher::unit_index(const std::string &unit)
{
   for (uint32_t i = 0; i < units_.size(); i++) {
      if (units_[i] == unit) {
         return i;
      }
   }
   units_.push_back(unit);
   waiting_.emplace_back();
   acked_reads_.emplace_back();
   return static_cast<uint32_t>(units_.size() - 1);
}

// SECONDS UUID OFFSET LENGTH STATUS KIND ORDER SUM PATH
void Matcher::on_record_line(const std::string &line)
{
   // PATH is optional, so eight words suffice; lines that do not parse, or are stamped before
   // ignore_before_, are dropped silently.
   const std::vector<std::string> w = words(line, 9);
   double when = 0;
   uint64_t offset = 0, length = 0, status = 0, order = 0, sum = 0;
   if (w.size() < 8 || !seconds(w[0], &when) || !number(w[2], &offset) ||
       !number(w[3], &length) || !number(w[6], &order) || !number(w[7], &sum, 16) ||
       when < ignore_before_) {
      return;
   }
   // Disks missing from vmdk_to_unit_ are skipped before any counting, so their failures are not
   // counted either.
   auto unit = vmdk_to_unit_.find(w[1]);
   if (unit == vmdk_to_unit_.end()) {
      return;
   }
   // A failed write is counted but never tracked, so it cannot wait for a proof; a failed or
   // unknown-kind line adds nothing.
   const bool good = number(w[4], &status) && status == 0;
   if (w[5] == "write") {
      if (!good) {
         t_.failed++;
         return;
      }
      on_write(when, unit_index(unit->second), offset, length, order, sum);
   } else if (w[5] == "read" && good) {
      on_read(when, unit_index(unit->second), offset, length, order, sum);
   }
}

// SECONDS UNIT OFFSET LENGTH SEQNO SUM
void Matcher::on_ack_line(const std::string &line)
{
   // The acknowledgement totals are updated before the duplicate check, so acked_ios and
   // acked_bytes count repeats too.
   const std::vector<std::string> w = words(line, 6);
   double when = 0;
   uint64_t offset = 0, length = 0, sum = 0;
   if (w.size() < 6 || !seconds(w[0], &when) || !number(w[2], &offset) ||
       !number(w[3], &length) || !number(w[5], &sum, 16) || when < ignore_before_) {
      return;
   }
   t_.acked_ios++;
   t_.acked_bytes += length;
   // first_ack of 0 means none yet, since real-time stamps are never 0.
   if (t_.first_ack == 0 || when < t_.first_ack) {
      t_.first_ack = when;
   }
   t_.last_ack = std::max(t_.last_ack, when);
   // entries_[key] creates the entry when no write or read carried these bytes yet; a later
   // on_write or on_read then finds e.ack already set.
   const Key key{unit_index(w[1]), offset, length, sum};
   Entry &e = entries_[key];
   if (e.ack >= 0) {
      return;  // the same bytes again: the first acknowledgement counts
   }
   e.ack = when;
   // Writes already on this entry are proven by their own record's acknowledgement; prove ignores
   // any that sync reads proved earlier.
   count_entry(e, key);
   for (uint32_t id : e.writes) {
      prove(id, when, false, 0);
   }
   // read_acked may add entries (never this key's), so the ids are copied.
   const std::vector<uint32_t> reads = e.reads;
   for (uint32_t id : reads) {
      reads_[id].ack = when;
      read_acked(id);
   }
}

// Called from both the acknowledgement side and the carrier side, so the bytes are counted exactly
// once, when the acknowledgement and at least one carrier are both known; an entry with any read
// counts as read bytes.
void Matcher::count_entry(Entry &e, const Key &k)
{
   if (e.counted || e.ack < 0 || (e.reads.empty() && e.writes.empty())) {
      return;
   }
   e.counted = true;
   (e.reads.empty() ? t_.acked_write_bytes : t_.acked_read_bytes) += k.length;
}

void Matcher::on_write(double when, uint32_t unit, uint64_t offset, uint64_t length,
                       uint64_t order, uint64_t sum)
{
   t_.writes++;
   t_.write_bytes += length;
   if (t_.first_write == 0 || when < t_.first_write) {
      t_.first_write = when;
   }
   t_.last_write = std::max(t_.last_write, when);
   const uint32_t id = static_cast<uint32_t>(writes_.size());
   Write w;
   w.done = when;
   w.unit = unit;
   w.offset = offset;
   w.length = length;
   w.order = order;
   writes_.push_back(std::move(w));
   longest_write_ = std::max(longest_write_, length);
   // waiting_since_ is a count per completion time, so writes finishing at the same stamp share
   // one key and totals() can read the oldest in O(1).
   waiting_since_[when]++;
   waiting_[unit].emplace(offset, id);

   const Key key{unit, offset, length, sum};
   Entry &e = entries_[key];
   e.writes.push_back(id);
   count_entry(e, key);
   // Sync reads already acknowledged that read the disk after this write.
   const uint64_t from = offset > longest_read_ ? offset - longest_read_ : 0;
   auto &reads = acked_reads_[unit];
   for (auto it = reads.lower_bound(from); it != reads.end() && it->first < offset + length; ++it) {
      add_piece(writes_[id], reads_[it->second]);
   }
   // The earlier of the two proofs wins. For example, an own acknowledgement at 5.0 and sync
   // coverage at 4.2 give a sync proof at 4.2; with only the own acknowledgement known, that is
   // used.
   double own = e.ack;
   double read_time = 0;
   const double synced = covered_at(writes_[id], &read_time);
   if (own >= 0 && (synced < 0 || own <= synced)) {
      prove(id, own, false, 0);
   } else if (synced >= 0) {
      prove(id, synced, true, read_time);
   }
}

void Matcher::on_read(double when, uint32_t unit, uint64_t offset, uint64_t length,
                      uint64_t order, uint64_t sum)
{
   t_.reads++;
   const uint32_t id = static_cast<uint32_t>(reads_.size());
   Read r;
   r.when = when;
   r.unit = unit;
   r.offset = offset;
   r.length = length;
   r.order = order;
   reads_.push_back(r);
   const Key key{unit, offset, length, sum};
   Entry &e = entries_[key];
   e.reads.push_back(id);
   count_entry(e, key);
   // When the read's bytes were acknowledged before its record line arrived, it counts as
   // acknowledged at once; otherwise on_ack_line does this later.
   if (e.ack >= 0) {
      reads_[id].ack = e.ack;
      read_acked(id);
   }
}

void Matcher::read_acked(uint32_t id)
{
   // longest_read_ is raised before the read is indexed, so a later on_write looking back by
   // longest_read_ cannot miss it.
   const Read r = reads_[id];
   longest_read_ = std::max(longest_read_, r.length);
   acked_reads_[r.unit].emplace(r.offset, id);
   auto &waiting = waiting_[r.unit];
   // Waiting writes starting up to longest_write_ before the read may reach into it; the test
   // below keeps only those that do and that came earlier in the transfer order.
   const uint64_t from = r.offset > longest_write_ ? r.offset - longest_write_ : 0;
   std::vector<uint32_t> touched;
   for (auto it = waiting.lower_bound(from); it != waiting.end() && it->first < r.offset + r.length;
        ++it) {
      Write &w = writes_[it->second];
      if (w.offset + w.length > r.offset && w.order < r.order) {
         add_piece(w, r);
         touched.push_back(it->second);
      }
   }
   // Coverage is rechecked only for the writes this read added a piece to, since no other write's
   // pieces changed.
   for (uint32_t wid : touched) {
      double read_time = 0;
      const double at = covered_at(writes_[wid], &read_time);
      if (at >= 0) {
         prove(wid, at, true, read_time);
      }
   }
}

// Keeps the overlap [lo, hi) as a piece: write [4096, 12288) and read [8192, 16384) give [8192,
// 12288). A read must be later in order and acknowledged.
void Matcher::add_piece(Write &w, const Read &r)
{
   const uint64_t lo = std::max(w.offset, r.offset);
   const uint64_t hi = std::min(w.offset + w.length, r.offset + r.length);
   if (hi > lo && r.order > w.order && r.ack >= 0) {
      w.pieces.push_back({lo, hi, r.ack, r.when});
   }
}

// The proof time is the acknowledgement of the piece that completes the cover. For example, write
// [0, 8192) with [4096, 8192) acknowledged at 2.0 and [0, 4096) at 3.0: after the first piece
// reach stays 0, after the second it is 8192, so 3.0 is returned.
double Matcher::covered_at(const Write &w, double *read_time)
{
   if (w.pieces.empty()) {
      return -1;
   }
   std::vector<Piece> by_time = w.pieces;
   std::sort(by_time.begin(), by_time.end(),
             [](const Piece &a, const Piece &b) { return a.at < b.at; });
   // Adds the pieces in time order; after each, whether the union covers
   // [offset, offset + length).
   std::vector<std::pair<uint64_t, uint64_t>> have;
   for (const Piece &p : by_time) {
      have.emplace_back(p.lo, p.hi);
      std::sort(have.begin(), have.end());
      // reach walks the sorted intervals from the write's start and stops at the first gap.
      uint64_t reach = w.offset;
      for (const auto &[lo, hi] : have) {
         if (lo > reach) {
            break;
         }
         reach = std::max(reach, hi);
      }
      if (reach >= w.offset + w.length) {
         *read_time = p.read_time;
         return p.at;
      }
   }
   return -1;
}

void Matcher::prove(uint32_t id, double at, bool by_sync, double read_time)
{
   Write &w = writes_[id];
   // Only the first proof counts, so a later own acknowledgement or sync cover leaves the lag
   // unchanged.
   if (w.proof >= 0) {
      return;
   }
   w.proof = at;
   w.by_sync = by_sync;
   w.sync_read_time = read_time;
   // Pieces are needed only until the proof, so their memory is released.
   w.pieces.clear();
   w.pieces.shrink_to_fit();
   // An acknowledgement stamped before the write's completion gives a lag of 0, not a negative
   // one.
   lags_.push_back(std::max(0.0, at - w.done));
   t_.proven++;
   t_.proven_bytes += w.length;
   (by_sync ? t_.by_sync : t_.by_own_ack)++;
   t_.last_proof = std::max(t_.last_proof, at);
   auto since = waiting_since_.find(w.done);
   if (since != waiting_since_.end() && --since->second == 0) {
      waiting_since_.erase(since);
   }
   auto &waiting = waiting_[w.unit];
   // Several waiting writes may share an offset, so the one with this id is searched among them.
   for (auto [it, end] = waiting.equal_range(w.offset); it != end; ++it) {
      if (it->second == id) {
         waiting.erase(it);
         break;
      }
   }
}

MatchTotals Matcher::totals() const
{
   MatchTotals t = t_;
   // The oldest unproven write is the smallest key left in waiting_since_; 0 when every write is
   // proven.
   t.oldest_waiting = waiting_since_.empty() ? 0 : waiting_since_.begin()->first;
   return t;
}

double Matcher::lag_quantile(double q) const
{
   if (lags_.empty()) {
      return 0;
   }
   std::vector<double> sorted = lags_;
   // Nearest rank: with 200 lags and q 0.99, rank is 198 and index 197; q 0 gives index 0 and q 1
   // the largest.
   const double rank = std::ceil(q * static_cast<double>(sorted.size()));
   const size_t i = std::min(sorted.size() - 1, rank > 0 ? static_cast<size_t>(rank) - 1 : 0);
   std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(i), sorted.end());
   return sorted[i];
}

std::map<std::string, uint64_t> Matcher::carried_by_sync(
   const std::function<std::string(const std::string &, double)> &label) const
{
   std::map<std::string, uint64_t> out;
   // Only writes whose first proof came from sync reads are counted, each under the label of its
   // unit and of the read that completed the cover.
   for (const Write &w : writes_) {
      if (w.proof >= 0 && w.by_sync) {
         out[label(units_[w.unit], w.sync_read_time)]++;
      }
   }
   return out;
}

} // namespace zudemo
