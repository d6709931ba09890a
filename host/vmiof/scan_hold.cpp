// Held extent scans: a host whose scan of a large disk is slow, on the test's
// command.  A scan of a held disk waits at its start for the next release.
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "host/vmiof.h"
#include "host/vmiof/internal.h"
#include "host/vmiof_host.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
// Held disks by path, with the releases made so far.
std::map<std::string, uint64_t> g_holds;

} // namespace

extern "C" void vmiofHostDiskScanHold(const char *path, int hold)
{
   if (path == nullptr) {
      return;
   }
   std::lock_guard<std::mutex> lock(g_mu);
   if (hold != 0) {
      g_holds.emplace(path, 0);
   } else {
      g_holds.erase(path);
   }
   g_cv.notify_all();
}

extern "C" void vmiofHostDiskScanRelease(const char *path)
{
   if (path == nullptr) {
      return;
   }
   std::lock_guard<std::mutex> lock(g_mu);
   auto it = g_holds.find(path);
   if (it != g_holds.end()) {
      it->second++;
      g_cv.notify_all();
   }
}

namespace vmiofi {

void scan_hold_wait(VMIOF_DiskHandle disk)
{
   const std::string path = disk_path(disk);
   std::unique_lock<std::mutex> lock(g_mu);
   auto it = g_holds.find(path);
   if (it == g_holds.end()) {
      return;
   }
   const uint64_t seen = it->second;
   VMIOF_Log(VMIOF_LOG_INFO, "vmiof: extent scan of %s held\n", path.c_str());
   g_cv.wait(lock, [&] {
      auto now = g_holds.find(path);
      return now == g_holds.end() || now->second != seen;
   });
   VMIOF_Log(VMIOF_LOG_INFO, "vmiof: extent scan of %s goes on\n", path.c_str());
}

} // namespace vmiofi
