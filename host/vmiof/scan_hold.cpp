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
// Disks by path: whether scans of it are held, and how many times waiting
// scans were let go (a release or the end of the hold).  An entry stays once
// made, so that an end and a new hold straight after it still let go the
// scans that waited before.
struct Hold {
   bool held = false;
   uint64_t let_go = 0;
};
std::map<std::string, Hold> g_holds;

} // namespace

extern "C" void vmiofHostDiskScanHold(const char *path, int hold)
{
   if (path == nullptr) {
      return;
   }
   std::lock_guard<std::mutex> lock(g_mu);
   Hold &h = g_holds[path];
   if (hold != 0) {
      h.held = true;
   } else if (h.held) {
      h.held = false;
      h.let_go++;
      g_cv.notify_all();
   }
}

extern "C" void vmiofHostDiskScanRelease(const char *path)
{
   if (path == nullptr) {
      return;
   }
   std::lock_guard<std::mutex> lock(g_mu);
   auto it = g_holds.find(path);
   if (it != g_holds.end() && it->second.held) {
      it->second.let_go++;
      g_cv.notify_all();
   }
}

namespace vmiofi {

void scan_hold_wait(VMIOF_DiskHandle disk)
{
   const std::string path = disk_path(disk);
   std::unique_lock<std::mutex> lock(g_mu);
   auto it = g_holds.find(path);
   if (it == g_holds.end() || !it->second.held) {
      return;
   }
   const uint64_t seen = it->second.let_go;
   VMIOF_Log(VMIOF_LOG_INFO, "vmiof: extent scan of %s held\n", path.c_str());
   // The entry is never erased: the reference stays good.
   g_cv.wait(lock, [&] { return it->second.let_go != seen; });
   VMIOF_Log(VMIOF_LOG_INFO, "vmiof: extent scan of %s goes on\n", path.c_str());
}

} // namespace vmiofi
