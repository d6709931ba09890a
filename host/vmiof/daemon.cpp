// Driving a loaded daemon: start, stop (waiting for its completion) and
// cleanup, as the host's filter daemon process does.
#include <condition_variable>
#include <mutex>

#include "host/vmiof.h"
#include "host/vmiof_host.h"

namespace {

struct StopWait {
   std::mutex mu;
   std::condition_variable cv;
   bool done = false;
};

void stopped(void *data)
{
   auto *w = static_cast<StopWait *>(data);
   std::lock_guard<std::mutex> lock(w->mu);
   w->done = true;
   w->cv.notify_all();
}

} // namespace

extern "C" VMIOF_Status vmiofHostDaemonStart(const VMIOF_DaemonClass *cls)
{
   if (cls == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   return cls->ops == nullptr || cls->ops->start == nullptr ? VMIOF_SUCCESS : cls->ops->start();
}

extern "C" void vmiofHostDaemonStop(const VMIOF_DaemonClass *cls)
{
   if (cls == nullptr || cls->ops == nullptr || cls->ops->stop == nullptr) {
      return;
   }
   StopWait w;
   cls->ops->stop(stopped, &w);
   std::unique_lock<std::mutex> lock(w.mu);
   w.cv.wait(lock, [&w] { return w.done; });
}

extern "C" void vmiofHostDaemonCleanup(const VMIOF_DaemonClass *cls)
{
   if (cls != nullptr && cls->ops != nullptr && cls->ops->cleanup != nullptr) {
      cls->ops->cleanup();
   }
}
