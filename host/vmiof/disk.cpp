// Disks: a file that the host program names, with its identity, capacity,
// filter and the filter's private word.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "host/vmiof.h"
#include "host/vmiof/internal.h"
#include "host/vmiof_host.h"

struct VMIOF_Disk {
   std::string path;
   int fd = -1;
   std::atomic<uint64_t> capacity{0};
   bool uuid_set = false;
   VMIOF_UUID uuid = {};
   std::atomic<uintptr_t> private_data{0};
   std::atomic<const VMIOF_DiskFilterClass *> filter{nullptr};
   std::mutex mu;
   std::condition_variable idle_cv;
   uint32_t inflight = 0;
};

namespace vmiofi {

int disk_fd(VMIOF_DiskHandle disk)
{
   return disk->fd;
}

uint64_t disk_capacity(VMIOF_DiskHandle disk)
{
   return disk->capacity.load(std::memory_order_acquire);
}

const char *disk_path(VMIOF_DiskHandle disk)
{
   return disk->path.c_str();
}

const VMIOF_DiskFilterClass *disk_filter(VMIOF_DiskHandle disk)
{
   return disk->filter.load(std::memory_order_acquire);
}

void disk_io_begin(VMIOF_DiskHandle disk)
{
   std::lock_guard<std::mutex> lock(disk->mu);
   disk->inflight++;
}

void disk_io_end(VMIOF_DiskHandle disk)
{
   std::lock_guard<std::mutex> lock(disk->mu);
   if (--disk->inflight == 0) {
      disk->idle_cv.notify_all();
   }
}

} // namespace vmiofi

namespace {

// Grows the file to at least `size` bytes; never shrinks it, so that a disk
// file is not cut short by a host program that names a smaller capacity.
int extend_file(int fd, uint64_t size)
{
   struct stat st;
   if (fstat(fd, &st) != 0) {
      return errno;
   }
   if (static_cast<uint64_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
      return errno;
   }
   return 0;
}

} // namespace

extern "C" VMIOF_Status vmiofHostDiskNew(const char *path, uint64_t capacity,
                                         const VMIOF_UUID *uuid, VMIOF_DiskHandle *disk)
{
   if (path == nullptr || path[0] == '\0' || disk == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
   if (fd < 0) {
      return errno;
   }
   if (capacity == 0) {
      struct stat st;
      if (fstat(fd, &st) != 0) {
         const int err = errno;
         close(fd);
         return err;
      }
      capacity = static_cast<uint64_t>(st.st_size);
   } else if (int err = extend_file(fd, capacity); err != 0) {
      close(fd);
      return err;
   }
   VMIOF_Disk *d = new (std::nothrow) VMIOF_Disk;
   if (d == nullptr) {
      close(fd);
      return VMIOF_NO_MEMORY;
   }
   d->path = path;
   d->fd = fd;
   d->capacity = capacity;
   if (uuid != nullptr) {
      d->uuid = *uuid;
      d->uuid_set = true;
   }
   *disk = d;
   return VMIOF_SUCCESS;
}

extern "C" void vmiofHostDiskFree(VMIOF_DiskHandle disk)
{
   if (disk == nullptr) {
      return;
   }
   {
      std::unique_lock<std::mutex> lock(disk->mu);
      if (disk->inflight != 0) {
         VMIOF_Log(VMIOF_LOG_WARNING, "vmiof: disk %s: waiting for %u I/Os before it goes\n",
                   disk->path.c_str(), disk->inflight);
      }
      disk->idle_cv.wait(lock, [disk] { return disk->inflight == 0; });
   }
   close(disk->fd);
   delete disk;
}

extern "C" void vmiofHostDiskSetFilter(VMIOF_DiskHandle disk, const VMIOF_DiskFilterClass *cls)
{
   if (disk != nullptr) {
      disk->filter.store(cls, std::memory_order_release);
   }
}

extern "C" VMIOF_Status vmiofHostDiskSetCapacity(VMIOF_DiskHandle disk, uint64_t capacity)
{
   if (disk == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   if (int err = extend_file(disk->fd, capacity); err != 0) {
      return err;
   }
   disk->capacity.store(capacity, std::memory_order_release);
   return VMIOF_SUCCESS;
}

extern "C" uint64_t vmiofHostDiskCapacity(VMIOF_DiskHandle disk)
{
   return disk == nullptr ? 0 : vmiofi::disk_capacity(disk);
}

extern "C" const char *vmiofHostDiskPath(VMIOF_DiskHandle disk)
{
   return disk == nullptr ? nullptr : disk->path.c_str();
}

extern "C" uintptr_t VMIOF_DiskFilterPrivateDataGet(VMIOF_DiskHandle disk)
{
   return disk == nullptr ? 0 : disk->private_data.load(std::memory_order_acquire);
}

extern "C" void VMIOF_DiskFilterPrivateDataSet(VMIOF_DiskHandle disk, uintptr_t value)
{
   if (disk != nullptr) {
      disk->private_data.store(value, std::memory_order_release);
   }
}

extern "C" VMIOF_Status VMIOF_DiskUuidGet(VMIOF_DiskHandle disk, VMIOF_UUID *uuid)
{
   VMIOF_Status st;
   if (disk == nullptr || uuid == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_DiskUuidGet", &st)) {
      return st;
   }
   if (!disk->uuid_set) {
      return VMIOF_NOT_FOUND;
   }
   *uuid = disk->uuid;
   return VMIOF_SUCCESS;
}
