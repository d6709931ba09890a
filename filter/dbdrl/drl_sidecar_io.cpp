// Sidecar wrappers: fault markers, the per-sidecar mutex and the logs.
#include "filter/dbdrl/drl_sidecar_io.h"

#include <atomic>

#include "common/debug.h"
#include "filter/test_hooks.h"

namespace {

// The tunable is re-read by the log timer while I/O runs.
bool serial_sidecar()
{
   // A relaxed load through atomic_ref lets the log timer change the int while I/O runs without a
   // data race. Any non-zero value counts, not just 1.
   return std::atomic_ref<int>(zu_serial_sidecar).load(std::memory_order_relaxed) != 0;
}

// Holds the sidecar's mutex around one platform call when the tunable asks
// for it.
class SidecarLock {
public:
   // A null mutex, or a non-zero tunable, leaves mutex_ null. The tunable is read once here, so
   // the destructor unlocks exactly what the constructor locked, even if the tunable changes
   // mid-call.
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
   // Copying is deleted so that two objects can never unlock the same mutex.
   SidecarLock(const SidecarLock &) = delete;
   SidecarLock &operator=(const SidecarLock &) = delete;

private:
   pthread_mutex_t *mutex_;
};

} // namespace

namespace {

enum class Dir { read, write };

// The bitmap transfer of either direction: marker file, mutex, logs.
VMIOF_Status bitmap_io(Dir dir, VMIOF_SidecarHandle sidecar, void *buffer, uint64_t offset,
                       uint64_t length, pthread_mutex_t *mutex)
{
   const bool write = dir == Dir::write;
   // The hook is checked before any log, lock or platform call. An emulated failure returns 1 and
   // leaves the buffer untouched.
   if (zu_test_hook_present(write ? ZU_HOOK_SIDECAR_WR_FAILURE : ZU_HOOK_SIDECAR_RD_FAILURE)) {
      ZU_LOG_INFO("emulating sidecar %s failure", write ? "write" : "read");
      return 1;
   }
   const auto off = static_cast<unsigned long long>(offset);
   const auto len = static_cast<unsigned long long>(length);
   if (write) {
      ZU_LOG_DEBUG(151, "Initiating DRL disk write at offset %llu size %llu sidecar", off, len);
   } else {
      ZU_LOG_DEBUG(154, "Initiating DRL disk read at offset %llu size %llu sidecar", off, len);
   }
   VMIOF_Status st;
   {
      // The inner scope releases the mutex before the logging below, so it is held only around the
      // platform call. The platform takes length before offset, the reverse of this function's
      // parameters.
      SidecarLock lock(mutex);
      st = write ? VMIOF_DiskSidecarWrite(sidecar, buffer, length, offset)
                 : VMIOF_DiskSidecarRead(sidecar, buffer, length, offset);
   }
   if (st != VMIOF_SUCCESS && write) {
      ZU_LOG_ERR("DRL disk write to update DRL bits in sidecar failed with error (%d)", st);
   } else if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("DRL disk read from sidecar failed with error (%d)", st);
   } else if (write) {
      ZU_LOG_DEBUG(152, "DRL disk write to update DRL bits in sidecar succeeded");
   } else {
      ZU_LOG_DEBUG(155, "DRL disk read from sidecar succeeded");
   }
   return st;
}

} // namespace

// The bitmap wrappers take offset before length; the header and table wrappers below take length
// before offset, as the platform does.
VMIOF_Status zu_dbdrl_disk_write(VMIOF_SidecarHandle sidecar, const void *buffer, uint64_t offset,
                                 uint64_t length, pthread_mutex_t *mutex)
{
   // Only read from: the platform's write takes a const buffer.
   return bitmap_io(Dir::write, sidecar, const_cast<void *>(buffer), offset, length, mutex);
}

VMIOF_Status zu_dbdrl_disk_read(VMIOF_SidecarHandle sidecar, void *buffer, uint64_t offset,
                                uint64_t length, pthread_mutex_t *mutex)
{
   return bitmap_io(Dir::read, sidecar, buffer, offset, length, mutex);
}

// Unlike bitmap_io, this has no hook check and no logging. Only the optional lock wraps the
// platform call, whose status is returned unchanged.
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
