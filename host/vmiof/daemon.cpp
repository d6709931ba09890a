// Driving a loaded daemon: start, stop (waiting for its completion) and
// cleanup, as the host's filter daemon process does.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "host/vmiof.h"
#include "host/vmiof_host.h"

namespace {

struct StopWait {
   std::mutex mu;
   std::condition_variable cv;
   bool done = false;
};

// The waiter is shared with the completion: a caller that gave up waiting may
// be gone when the daemon completes its stop after all.
void stopped(void *data)
{
   auto *ref = static_cast<std::shared_ptr<StopWait> *>(data);
   {
      std::lock_guard<std::mutex> lock((*ref)->mu);
      (*ref)->done = true;
      (*ref)->cv.notify_all();
   }
   delete ref;
}

} // namespace

extern "C" VMIOF_Status vmiofHostDaemonStart(const VMIOF_DaemonClass *cls)
{
   if (cls == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   return cls->ops == nullptr || cls->ops->start == nullptr ? VMIOF_SUCCESS : cls->ops->start();
}

extern "C" VMIOF_Status vmiofHostDaemonStop(const VMIOF_DaemonClass *cls, uint32_t timeout_ms)
{
   if (cls == nullptr || cls->ops == nullptr || cls->ops->stop == nullptr) {
      return VMIOF_SUCCESS;
   }
   auto w = std::make_shared<StopWait>();
   cls->ops->stop(stopped, new std::shared_ptr<StopWait>(w));
   std::unique_lock<std::mutex> lock(w->mu);
   auto done = [&w] { return w->done; };
   if (timeout_ms == 0) {
      w->cv.wait(lock, done);
      return VMIOF_SUCCESS;
   }
   return w->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), done) ? VMIOF_SUCCESS
                                                                           : VMIOF_FAILURE;
}

extern "C" void vmiofHostDaemonCleanup(const VMIOF_DaemonClass *cls)
{
   if (cls != nullptr && cls->ops != nullptr && cls->ops->cleanup != nullptr) {
      cls->ops->cleanup();
   }
}
