// Used extents of a disk: the data regions of its (sparse) file.
#include <unistd.h>

#include <cerrno>
#include <new>

#include "host/vmiof.h"
#include "host/vmiof/internal.h"
#include "host/vmiof_host.h"

// The record behind a scan handle; its magic lets the other scan calls reject a handle that did
// not come from VMIOF_DiskScanBegin or has already ended.
struct VMIOF_DiskScan {
   uint32_t magic;
   VMIOF_DiskHandle disk;
   VMIOF_HeapHandle heap;
};

namespace {

constexpr uint32_t kScanMagic = 0x4e414353;  // "SCAN"

} // namespace

// Waits for the disk's scan hold before allocating the record from the filter's heap;
// VMIOF_DiskScanEnd gives it back.
extern "C" VMIOF_Status VMIOF_DiskScanBegin(VMIOF_DiskHandle disk, VMIOF_HeapHandle heap,
                                            VMIOF_DiskScanHandle *scan)
{
   VMIOF_Status st;
   if (disk == nullptr || heap == nullptr || scan == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_DiskScanBegin", disk, &st)) {
      return st;
   }
   vmiofi::scan_hold_wait(disk);
   void *mem = vmiofi::heap_alloc_own(heap, sizeof(VMIOF_DiskScan));
   if (mem == nullptr) {
      return VMIOF_NO_MEMORY;
   }
   *scan = new (mem) VMIOF_DiskScan{kScanMagic, disk, heap};
   return VMIOF_SUCCESS;
}

// Finds the first data region at or after *offset with SEEK_DATA, its end with SEEK_HOLE, shifts
// both by the data offset and clips to capacity. Example: base 512, capacity 8192, data at file
// offset 4608 and a hole at 9216 give offset 4096 and length min(8704, 8192) - 4096 = 4096.
extern "C" VMIOF_Status VMIOF_DiskExtentGetUsed(VMIOF_DiskScanHandle scan, uint64_t *offset,
                                                uint64_t *length)
{
   VMIOF_Status st;
   if (scan == nullptr || scan->magic != kScanMagic || offset == nullptr || length == nullptr) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_DiskExtentGetUsed", scan->disk, &st)) {
      return st;
   }
   const uint64_t capacity = vmiofi::disk_capacity(scan->disk);
   // An offset at or past capacity, or beyond off_t's range, ends the scan with VMIOF_NOT_FOUND.
   if (*offset >= capacity || *offset > static_cast<uint64_t>(INT64_MAX)) {
      return VMIOF_NOT_FOUND;
   }
   // The disk starts `base` bytes into its flat file.
   const int fd = vmiofi::disk_fd(scan->disk);
   const uint64_t base = vmiofi::disk_data_offset(scan->disk);
   const off_t data_at = lseek(fd, static_cast<off_t>(base + *offset), SEEK_DATA);
   if (data_at < 0) {
      // ENXIO: no data at or after the offset.
      return errno == ENXIO ? VMIOF_NOT_FOUND : errno;
   }
   const uint64_t data = static_cast<uint64_t>(data_at) - base;
   // Data the file holds past the disk's capacity is never reported.
   if (data >= capacity) {
      return VMIOF_NOT_FOUND;
   }
   off_t hole_at = lseek(fd, data_at, SEEK_HOLE);
   if (hole_at < 0) {
      return errno;
   }
   const uint64_t hole = static_cast<uint64_t>(hole_at) - base;
   const uint64_t end = hole < capacity ? hole : capacity;
   *offset = data;
   *length = end - data;
   return VMIOF_SUCCESS;
}

// Clears the magic, then frees the record to the heap it was allocated from.
extern "C" VMIOF_Status VMIOF_DiskScanEnd(VMIOF_DiskScanHandle scan)
{
   if (scan == nullptr || scan->magic != kScanMagic) {
      return VMIOF_BAD_PARAM;
   }
   VMIOF_HeapHandle heap = scan->heap;
   scan->magic = 0;
   VMIOF_HeapFree(heap, scan);
   return VMIOF_SUCCESS;
}
