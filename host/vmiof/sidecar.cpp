// Sidecars: one file per disk and key beside the disk's descriptor
// ("<disk path>-sidecar<key>"), read and written synchronously and whole,
// never past the size the sidecar was created or set to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "host/vmiof.h"
#include "host/vmiof/internal.h"
#include "host/vmiof_host.h"

// valid() accepts a handle only while magic equals kSidecarMagic, and sidecar_drop zeroes magic
// before the record is freed. disk is kept for logs, fault checks and the disk's record of open
// sidecars.
struct VMIOF_Sidecar {
   uint32_t magic;
   int fd;
   uint32_t key;
   VMIOF_DiskHandle disk;
};

namespace {

// Keys run from 1 to kMaxKey. Every entry point rejects 0 and anything above.
constexpr uint32_t kMaxKey = 5;
constexpr uint32_t kSidecarMagic = 0x52434453;  // "SDCR"

bool sidecar_path(VMIOF_DiskHandle disk, VMIOF_SidecarKey key, char *out, size_t size)
{
   // For example, disk "/vm/a.vmdk" with key 2 gives "/vm/a.vmdk-sidecar2". A path cut off by size
   // counts as failure.
   const int n = snprintf(out, size, "%s-sidecar%u", vmiofi::disk_path(disk), key);
   return n > 0 && static_cast<size_t>(n) < size;
}

bool valid(VMIOF_SidecarHandle s)
{
   return s != nullptr && s->magic == kSidecarMagic;
}

VMIOF_Status open_sidecar(VMIOF_DiskHandle disk, VMIOF_SidecarKey key, int flags,
                          VMIOF_SidecarHandle *sidecar, int *fd_out)
{
   char path[4096];
   if (disk == nullptr || sidecar == nullptr || key < 1 || key > kMaxKey ||
       !sidecar_path(disk, key, path, sizeof path)) {
      return VMIOF_BAD_PARAM;
   }
   // The 0600 mode applies only when O_CREAT makes the file. EEXIST comes from create's O_EXCL and
   // ENOENT from opening a missing sidecar; any other errno is returned as the status.
   const int fd = open(path, O_RDWR | O_CLOEXEC | flags, 0600);
   if (fd < 0) {
      if (errno == EEXIST) {
         return VMIOF_EXISTS;
      }
      return errno == ENOENT ? VMIOF_NOT_FOUND : errno;
   }
   *fd_out = fd;
   return VMIOF_SUCCESS;
}

VMIOF_Status wrap(VMIOF_DiskHandle disk, int fd, VMIOF_SidecarKey key, VMIOF_SidecarHandle *sidecar)
{
   VMIOF_Sidecar *s = new (std::nothrow) VMIOF_Sidecar{kSidecarMagic, fd, key, disk};
   if (s == nullptr) {
      close(fd);
      return VMIOF_NO_MEMORY;
   }
   // Registered with the disk here and unregistered by VMIOF_DiskSidecarClose before the record is
   // freed.
   vmiofi::disk_sidecar_opened(disk, s);
   *sidecar = s;
   return VMIOF_SUCCESS;
}

// 0 when [offset, offset + length) lies within the sidecar's size; 1 (logged)
// when it runs past it; an errno when the size cannot be read.
VMIOF_Status within_size(VMIOF_SidecarHandle s, const char *call, uint64_t length,
                         uint64_t offset)
{
   const uint64_t max = static_cast<uint64_t>(INT64_MAX);
   // These bounds keep offset + length within INT64_MAX, so the sum below and the off_t casts
   // cannot overflow, and length fits in size_t. For example, offset INT64_MAX with length 1 is
   // rejected.
   if (length > max || offset > max - length || length > SIZE_MAX) {
      return VMIOF_BAD_PARAM;
   }
   struct stat st;
   if (fstat(s->fd, &st) != 0) {
      return errno;
   }
   const uint64_t size = static_cast<uint64_t>(st.st_size);
   // A range may end exactly at the size. For example, with size 4096, offset 4000 and length 96
   // pass, while length 100 reaches 4100 and fails.
   if (offset + length > size) {
      VMIOF_Log(VMIOF_LOG_ERROR,
                "vmiof: %s: %llu bytes at %llu run past the %llu bytes of sidecar %u of %s\n",
                call, static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(size), s->key, vmiofi::disk_path(s->disk));
      return VMIOF_FAILURE;
   }
   return VMIOF_SUCCESS;
}

} // namespace

namespace vmiofi {

void sidecar_drop(VMIOF_SidecarHandle sidecar)
{
   sidecar->magic = 0;
   close(sidecar->fd);
   delete sidecar;
}

} // namespace vmiofi

extern "C" VMIOF_Status VMIOF_DiskSidecarCreate(VMIOF_DiskHandle disk, VMIOF_SidecarKey key,
                                                uint64_t size, VMIOF_SidecarHandle *sidecar)
{
   VMIOF_Status st;
   // The size is checked before the fault hook, so a bad size gives VMIOF_BAD_PARAM whatever fault
   // is armed.
   if (size > static_cast<uint64_t>(INT64_MAX)) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_DiskSidecarCreate", disk, &st)) {
      return st;
   }
   int fd = -1;
   // O_EXCL means an existing sidecar is never overwritten; it yields VMIOF_EXISTS.
   st = open_sidecar(disk, key, O_CREAT | O_EXCL, sidecar, &fd);
   if (st != VMIOF_SUCCESS) {
      return st;
   }
   // A fresh file extended by truncation is sparse and reads as zeros.
   if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      const int err = errno;
      char path[4096];
      close(fd);
      // The file just made is removed, so a retried create does not fail with VMIOF_EXISTS.
      if (sidecar_path(disk, key, path, sizeof path)) {
         unlink(path);
      }
      return err;
   }
   return wrap(disk, fd, key, sidecar);
}

extern "C" VMIOF_Status VMIOF_DiskSidecarOpen(VMIOF_DiskHandle disk, VMIOF_SidecarKey key,
                                              VMIOF_SidecarHandle *sidecar)
{
   VMIOF_Status st;
   if (vmiofi::fault_hit("VMIOF_DiskSidecarOpen", disk, &st)) {
      return st;
   }
   int fd = -1;
   st = open_sidecar(disk, key, 0, sidecar, &fd);
   return st == VMIOF_SUCCESS ? wrap(disk, fd, key, sidecar) : st;
}

extern "C" VMIOF_Status VMIOF_DiskSidecarRead(VMIOF_SidecarHandle sidecar, void *buffer,
                                              uint64_t length, uint64_t offset)
{
   VMIOF_Status st;
   // A null buffer is allowed only with length 0, which reads nothing.
   if (!valid(sidecar) || (buffer == nullptr && length != 0)) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_DiskSidecarRead", sidecar->disk, &st)) {
      return st;
   }
   if (st = within_size(sidecar, "VMIOF_DiskSidecarRead", length, offset); st != VMIOF_SUCCESS) {
      return st;
   }
   auto *p = static_cast<char *>(buffer);
   size_t left = static_cast<size_t>(length);
   off_t at = static_cast<off_t>(offset);
   // pread may return fewer bytes than asked, so the loop continues from where it stopped, and
   // EINTR is retried.
   while (left > 0) {
      const ssize_t n = pread(sidecar->fd, p, left, at);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return errno;
      }
      if (n == 0) {
         // The sidecar shrank meanwhile: a short read is a failed read.
         return VMIOF_FAILURE;
      }
      p += n;
      left -= static_cast<size_t>(n);
      at += n;
   }
   return VMIOF_SUCCESS;
}

extern "C" VMIOF_Status VMIOF_DiskSidecarWrite(VMIOF_SidecarHandle sidecar, const void *buffer,
                                               uint64_t length, uint64_t offset)
{
   VMIOF_Status st;
   if (!valid(sidecar) || (buffer == nullptr && length != 0)) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_DiskSidecarWrite", sidecar->disk, &st)) {
      return st;
   }
   if (st = within_size(sidecar, "VMIOF_DiskSidecarWrite", length, offset); st != VMIOF_SUCCESS) {
      return st;
   }
   auto *p = static_cast<const char *>(buffer);
   size_t left = static_cast<size_t>(length);
   off_t at = static_cast<off_t>(offset);
   // The whole range was checked against the size first, so these writes never grow the file.
   while (left > 0) {
      const ssize_t n = pwrite(sidecar->fd, p, left, at);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return errno;
      }
      p += n;
      left -= static_cast<size_t>(n);
      at += n;
   }
   return VMIOF_SUCCESS;
}

extern "C" VMIOF_Status VMIOF_DiskSidecarSetSize(VMIOF_SidecarHandle sidecar, uint64_t size)
{
   VMIOF_Status st;
   if (!valid(sidecar) || size > static_cast<uint64_t>(INT64_MAX)) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_DiskSidecarSetSize", sidecar->disk, &st)) {
      return st;
   }
   // Shrinking discards the bytes past the new size. Growing adds bytes that read as zeros. Later
   // reads and writes are bounded by the new size.
   return ftruncate(sidecar->fd, static_cast<off_t>(size)) == 0 ? VMIOF_SUCCESS : errno;
}

extern "C" VMIOF_Status VMIOF_DiskSidecarClose(VMIOF_SidecarHandle sidecar)
{
   VMIOF_Status st;
   if (!valid(sidecar)) {
      return VMIOF_BAD_PARAM;
   }
   // A failed close leaves the sidecar open and its handle usable.
   if (vmiofi::fault_hit("VMIOF_DiskSidecarClose", sidecar->disk, &st)) {
      return st;
   }
   // The disk forgets the sidecar before the record is freed.
   vmiofi::disk_sidecar_closed(sidecar->disk, sidecar);
   vmiofi::sidecar_drop(sidecar);
   return VMIOF_SUCCESS;
}

extern "C" VMIOF_Status VMIOF_DiskSidecarDelete(VMIOF_DiskHandle disk, VMIOF_SidecarKey key)
{
   VMIOF_Status st;
   char path[4096];
   if (disk == nullptr || key < 1 || key > kMaxKey || !sidecar_path(disk, key, path, sizeof path)) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_DiskSidecarDelete", disk, &st)) {
      return st;
   }
   // Deletion goes by path and needs no open handle. An open handle's descriptor keeps working,
   // because POSIX keeps an unlinked file until its last descriptor closes.
   if (unlink(path) != 0) {
      return errno == ENOENT ? VMIOF_NOT_FOUND : errno;
   }
   return VMIOF_SUCCESS;
}

extern "C" VMIOF_Status vmiofHostSidecarPath(VMIOF_DiskHandle disk, VMIOF_SidecarKey key,
                                             char *out, size_t size)
{
   // When size is too small for the whole path, this returns VMIOF_BAD_PARAM, and out may hold a
   // cut-off path.
   if (disk == nullptr || out == nullptr || key < 1 || key > kMaxKey ||
       !sidecar_path(disk, key, out, size)) {
      return VMIOF_BAD_PARAM;
   }
   return VMIOF_SUCCESS;
}
