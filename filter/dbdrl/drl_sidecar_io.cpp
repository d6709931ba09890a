// Sidecar wrappers: fault markers, the per-sidecar mutex and the logs.
#include "filter/dbdrl/drl_sidecar_io.h"

#include <atomic>

#include "common/debug.h"
#include "filter/test_hooks.h"

namespace {

// The tunable is re-read by the log timer while I/O runs.
bool serial_sidecar()
{
   return std::atomic_ref<int>(zu_serial_sidecar).load(std::memory_order_relaxed) != 0;
}

// Holds the sidecar's mutex around one platform call when the tunable asks
// for it.
class SidecarLock {
public:
   explicit SidecarLock(pthread_mutex_t *mutex)
      : mutex_(mutex != nullptr && !serial_sidecar() ? mutex : nullptr)
   {
      if (mutex_ != nullptr) {
         pthread_mutex_lock(mutex_);
      }
   }
   ~SidecarLock()
   {
      if (mutex_ != nullptr) {
         pthread_mutex_unlock(mutex_);
      }
   }
   SidecarLock(const SidecarLock &) = delete;
   SidecarLock &operator=(const SidecarLock &) = delete;

private:
   pthread_mutex_t *mutex_;
};

} // namespace

VMIOF_Status zu_dbdrl_disk_write(VMIOF_SidecarHandle sidecar, const void *buffer, uint64_t offset,
                                 uint64_t length, pthread_mutex_t *mutex)
{
   if (zu_test_hook_present(ZU_HOOK_SIDECAR_WR_FAILURE)) {
      ZU_LOG_INFO("emulating sidecar write failure");
      return 1;
   }
   ZU_LOG_DEBUG(151, "Initiating DRL disk write at offset %llu size %llu sidecar",
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
   VMIOF_Status st;
   {
      SidecarLock lock(mutex);
      st = VMIOF_DiskSidecarWrite(sidecar, buffer, length, offset);
   }
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("DRL disk write to update DRL bits in sidecar failed with error (%d)", st);
   } else {
      ZU_LOG_DEBUG(152, "DRL disk write to update DRL bits in sidecar succeeded");
   }
   return st;
}

VMIOF_Status zu_dbdrl_disk_read(VMIOF_SidecarHandle sidecar, void *buffer, uint64_t offset,
                                uint64_t length, pthread_mutex_t *mutex)
{
   if (zu_test_hook_present(ZU_HOOK_SIDECAR_RD_FAILURE)) {
      ZU_LOG_INFO("emulating sidecar read failure");
      return 1;
   }
   ZU_LOG_DEBUG(154, "Initiating DRL disk read at offset %llu size %llu sidecar",
                static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
   VMIOF_Status st;
   {
      SidecarLock lock(mutex);
      st = VMIOF_DiskSidecarRead(sidecar, buffer, length, offset);
   }
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("DRL disk read from sidecar failed with error (%d)", st);
   } else {
      ZU_LOG_DEBUG(155, "DRL disk read from sidecar succeeded");
   }
   return st;
}

VMIOF_Status zu_disksidecar_write(VMIOF_SidecarHandle sidecar, const void *buffer, uint64_t length,
                                  uint64_t offset, pthread_mutex_t *mutex)
{
   SidecarLock lock(mutex);
   return VMIOF_DiskSidecarWrite(sidecar, buffer, length, offset);
}

VMIOF_Status zu_disksidecar_read(VMIOF_SidecarHandle sidecar, void *buffer, uint64_t length,
                                 uint64_t offset, pthread_mutex_t *mutex)
{
   SidecarLock lock(mutex);
   return VMIOF_DiskSidecarRead(sidecar, buffer, length, offset);
}
