/*
 * Parses the filter's log lines into per-disk state and a per-unit timeline of syncs, then answers
 * which sync a read at a given time belonged to. on_log_line learns each svd_ndx's unit from the
 * handshake and keeps the first pause asked for. On a sync start it labels the sync by its kind
 * and that pause, then clears the pause. Ring-fill lines add a time stamp. A disk whose handshake
 * has not been seen files its syncs under an empty unit, so sync_of finds them only under that
 * unit.
 */
#include "host/demo/sync_history.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zudemo {

const char *const kAfterRingFilled = "a differential sync after the ring filled";

namespace {

// "svd_ndx N" after `from`: N, or -1.
int index_after(const std::string &line, size_t from)
{
   const size_t at = line.find("svd_ndx ", from);
   // Offset 8 is the length of "svd_ndx ", so atoi reads the digits that follow; text that is not
   // a number gives 0.
   return at == std::string::npos ? -1 : atoi(line.c_str() + at + 8);
}

// The word after `marker` in line, "" when absent.
std::string word_after(const std::string &line, const std::string &marker)
{
   const size_t at = line.find(marker);
   if (at == std::string::npos) {
      return "";
   }
   const size_t from = at + marker.size();
   // A word ends at a space or a comma, or else runs to the end of the line.
   const size_t end = line.find_first_of(" ,", from);
   return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string after_pause(const std::string &pause)
{
   if (pause == "PAUSE_MEM_CAP") {
      return kAfterRingFilled;
   }
   if (pause == "PAUSE_DAEMON") {
      return "a differential sync after the gateway link was down";
   }
   if (pause == "PAUSE_DAEMON_DISC") {
      return "a differential sync after the daemon was lost";
   }
   if (pause == "PAUSE_EVENT") {
      return "a differential sync after a disk event";
   }
   return "a differential sync";
}

} // namespace

double log_stamp_seconds(const std::string &line)
{
   // "2024-05-01 13:45:07.123456 "
   struct tm tm = {};
   const char *rest = strptime(line.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
   // The stamp must be followed by a dot and exactly six digits of microseconds, or the line
   // counts as having none.
   if (rest == nullptr || *rest != '.') {
      return -1;
   }
   char *end = nullptr;
   const long us = strtol(rest + 1, &end, 10);
   if (end != rest + 7) {
      return -1;
   }
   // The stamp is local time; -1 lets mktime work out whether daylight saving applied.
   tm.tm_isdst = -1;
   const time_t secs = mktime(&tm);
   return secs == static_cast<time_t>(-1) ? -1 : static_cast<double>(secs) + us / 1e6;
}

void SyncHistory::on_log_line(const std::string &line)
{
   if (line.find(" SHM took ") != std::string::npos &&
       line.find(" to fill. ") != std::string::npos) {
      const double when = log_stamp_seconds(line);
      if (when >= 0) {
         ring_fills_.push_back(when);
      }
      return;
   }
   if (line.find(": svd_ndx ") != std::string::npos && line.find(", ruid ") != std::string::npos) {
      // The handshake: "handle H: svd_ndx N, cgid C, ruid R, shm_key K".
      const int ndx = index_after(line, 0);
      if (ndx >= 0) {
         disks_[ndx].unit = word_after(line, ", ruid ");
      }
      return;
   }
   const size_t change = line.find(": Request to change LI state from ");
   if (change != std::string::npos) {
      const size_t to = line.find(" to LI_STATE_PAUSED, pause ", change);
      const int ndx = index_after(line, 0);
      // Only the first pause since the last sync start is kept; later requests before that sync do
      // not overwrite it.
      if (to != std::string::npos && ndx >= 0 && disks_[ndx].pause.empty()) {
         // The substring starts at the marker, so word_after reads the pause name right after it.
         const std::string pause = word_after(line.substr(to), " to LI_STATE_PAUSED, pause ");
         if (pause != "PAUSE_NONE") {
            disks_[ndx].pause = pause;
         }
      }
      return;
   }
   const bool full = line.find(": Starting full sync") != std::string::npos;
   if (!full && line.find(": Starting diff sync") == std::string::npos) {
      return;
   }
   const int ndx = index_after(line, 0);
   const double when = log_stamp_seconds(line);
   if (ndx < 0 || when < 0) {
      return;
   }
   Disk &d = disks_[ndx];
   std::string what;
   if (full) {
      // The first full sync a disk shows is its initial one; any later full sync is labelled as
      // asked for by the gateway.
      what = d.had_full ? "a full sync the gateway asked for" : "the first full sync";
      d.had_full = true;
   } else {
      what = after_pause(d.pause);
   }
   // Each sync start uses up the pause, so a later differential sync without a new pause is
   // labelled plainly.
   d.pause.clear();
   syncs_[d.unit].push_back({when, what});
}

std::string SyncHistory::sync_of(const std::string &unit, double when) const
{
   auto it = syncs_.find(unit);
   const Sync *found = nullptr;
   if (it != syncs_.end()) {
      for (const Sync &s : it->second) {
         // Keeps the last sync that started at or before `when`, relying on the per-unit list
         // being appended in log order; e.g. starts at 10 and 20 with `when` 15 give the one at
         // 10.
         if (s.start <= when) {
            found = &s;
         }
      }
   }
   return found != nullptr ? found->what : "a sync";
}

} // namespace zudemo
