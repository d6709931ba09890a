// Decides, for every completed guest write, when its bytes were proven to be
// at the gateway, from vmx's record (vmx --record: the guest's writes and the
// filter's reads of the disks, each with its place in the host's order of
// transfers and its data's checksum) and the gateway's ack log (zu-gateway
// --ack-log: every IO acknowledged, with its data's checksum).
//
// A write is proven by whichever comes first:
//  - the acknowledgement of its own ring record: an IO of its unit, offset,
//    length and checksum (the guest's writes carry bytes no other write has);
//  - acknowledgements of sync reads that read the disk after the write was on
//    it (a higher place in the order of transfers) and together cover its
//    bytes.
// Nothing else counts: an acknowledgement that merely overlaps a write, or
// that came after it, proves nothing.  A write's lag is the time from its
// completion to its proof, the same for both roads.
#ifndef ZU_DEMO_MATCHER_H
#define ZU_DEMO_MATCHER_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/demo/tail_file.h"

namespace zudemo {

struct MatchTotals {
   uint64_t writes = 0;        // completed guest writes of the CG's disks (successful)
   uint64_t write_bytes = 0;
   uint64_t failed = 0;        // completed with an error
   uint64_t proven = 0;        // writes whose bytes are proven at the gateway
   uint64_t proven_bytes = 0;
   uint64_t by_own_ack = 0;    // proven first by their own record's acknowledgement
   uint64_t by_sync = 0;       // proven first by sync reads made after them
   uint64_t reads = 0;         // reads the filter made of the disks (sync reads)
   uint64_t acked_ios = 0;     // every IO the gateway acknowledged
   uint64_t acked_bytes = 0;
   uint64_t acked_write_bytes = 0;  // of those, IOs that were guest writes' records
   uint64_t acked_read_bytes = 0;   // and IOs that were sync reads
   double first_write = 0, last_write = 0;  // completion times (real-time seconds)
   double first_ack = 0, last_ack = 0;
   double last_proof = 0;      // when the last write proven so far was proven
   double oldest_waiting = 0;  // completion time of the oldest write not yet proven (0: none)

   bool all_proven() const { return proven == writes; }
};

class Matcher {
public:
   // vmdk_to_unit: each disk's uuid (as vmx records it) to its unit's id (as
   // the gateway logs it); writes and reads of other disks are left out.
   Matcher(const std::string &record_path, const std::string &ack_log_path,
           std::map<std::string, std::string> vmdk_to_unit);

   // Reads what both files gained.
   void poll();
   // Lines of either file stamped before t (real-time seconds) are skipped:
   // a run that shares the files with earlier ones.
   void ignore_before(double t) { ignore_before_ = t; }

   // The lines themselves, for tests and for a file read some other way.
   void on_record_line(const std::string &line);
   void on_ack_line(const std::string &line);

   MatchTotals totals() const;
   // The lag quantile q (0..1) in seconds over the writes proven so far (0
   // when none).
   double lag_quantile(double q) const;
   // Every proven write's lag in seconds, in the order of their proofs.
   const std::vector<double> &lags() const { return lags_; }
   // The writes that sync reads carried, counted by what `label` (a unit and
   // the time of the read that completed the proof) calls the sync.
   std::map<std::string, uint64_t>
   carried_by_sync(const std::function<std::string(const std::string &, double)> &label) const;

private:
   struct Key {
      uint32_t unit;
      uint64_t offset, length, sum;
      bool operator==(const Key &) const = default;
   };
   struct KeyHash {
      size_t operator()(const Key &k) const;
   };
   // Everything known of one run of bytes: its acknowledgement (the first),
   // and the writes and reads that carried those bytes.
   struct Entry {
      double ack = -1;
      bool counted = false;  // its bytes counted as a write's or a read's
      std::vector<uint32_t> writes, reads;
   };
   struct Piece {
      uint64_t lo, hi;
      double at;         // the read's acknowledgement
      double read_time;  // the read's transfer
   };
   struct Write {
      double done;
      uint32_t unit;
      uint64_t offset, length, order;
      double proof = -1;
      bool by_sync = false;
      double sync_read_time = 0;  // the read that completed the proof
      std::vector<Piece> pieces;
   };
   struct Read {
      double when;
      uint32_t unit;
      uint64_t offset, length, order;
      double ack = -1;
   };

   uint32_t unit_index(const std::string &unit);
   void on_write(double when, uint32_t unit, uint64_t offset, uint64_t length, uint64_t order,
                 uint64_t sum);
   void on_read(double when, uint32_t unit, uint64_t offset, uint64_t length, uint64_t order,
                uint64_t sum);
   void count_entry(Entry &e, const Key &k);
   // The read is acknowledged: it covers what it read of the waiting writes
   // that were on the disk before it.
   void read_acked(uint32_t id);
   void add_piece(Write &w, const Read &r);
   // Proves the write at `at` (no-op when already proven).
   void prove(uint32_t id, double at, bool by_sync, double read_time);
   // When the pieces (taken in the order of their times) first cover the
   // write, -1 when they do not; *read_time: the read of the last piece used.
   static double covered_at(const Write &w, double *read_time);

   TailFile record_;
   TailFile acks_;
   std::map<std::string, std::string> vmdk_to_unit_;
   std::vector<std::string> units_;
   std::vector<Write> writes_;
   std::vector<Read> reads_;
   std::unordered_map<Key, Entry, KeyHash> entries_;
   // Per unit: writes not yet proven and acknowledged reads, by offset.
   std::vector<std::multimap<uint64_t, uint32_t>> waiting_, acked_reads_;
   std::map<double, uint64_t> waiting_since_;  // completion time -> writes waiting
   uint64_t longest_write_ = 0, longest_read_ = 0;
   std::vector<double> lags_;
   MatchTotals t_;
   double ignore_before_ = 0;
};

} // namespace zudemo

#endif
