/*
 * Makes the demo's virtual disks and compares a disk with its replica. make_disk creates a
 * descriptor and its flat data file through the host library, writes whole MiB of seeded
 * pseudo-random data spread over the disk and syncs it; compare_with_replica reads the flat file
 * and the replica image side by side, one MiB at a time.
 */
#include "host/demo/disks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "host/vmiof_host.h"

namespace zudemo {

namespace {

constexpr uint64_t kMiB = 1ull << 20;

// Reads len bytes at off; short only at the file's end.
ssize_t read_at(int fd, uint8_t *buf, size_t len, uint64_t off)
{
   // Loops over short reads; returns the byte count, which is below len only at end of file, or -1
   // on an error other than EINTR.
   size_t got = 0;
   while (got < len) {
      const ssize_t n = pread(fd, buf + got, len - got, static_cast<off_t>(off + got));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         return -1;
      }
      if (n == 0) {
         break;
      }
      got += static_cast<size_t>(n);
   }
   return static_cast<ssize_t>(got);
}

} // namespace

std::string fresh_uuid()
{
   std::random_device rd;
   uint8_t b[16];
   for (uint8_t &x : b) {
      x = static_cast<uint8_t>(rd());
   }
   // Sets the version and variant bits of a random (version 4) UUID.
   b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
   b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
   char text[40];
   snprintf(text, sizeof text,
            "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
            b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
            b[15]);
   return text;
}

std::string make_disk(const std::string &dir, unsigned n, uint64_t size, uint64_t prefill,
                      DemoDisk *disk)
{
   disk->descriptor = dir + "/disk" + std::to_string(n) + ".vmdk";
   disk->vmdk_uuid = fresh_uuid();
   disk->unit_uuid = fresh_uuid();
   disk->size = size;
   VMIOF_UUID uuid;
   if (vmiofHostUuidParse(disk->vmdk_uuid.c_str(), &uuid) != VMIOF_SUCCESS) {
      return "bad uuid " + disk->vmdk_uuid;
   }
   VMIOF_DiskHandle handle = nullptr;
   const VMIOF_Status st = vmiofHostDiskNew(disk->descriptor.c_str(), size, &uuid, &handle);
   if (st != VMIOF_SUCCESS) {
      return "cannot make " + disk->descriptor + ": status " + std::to_string(st);
   }
   // The flat path is copied out of the handle before the handle is freed.
   disk->flat = vmiofHostDiskDataPath(handle);
   vmiofHostDiskFree(handle);

   const int fd = open(disk->flat.c_str(), O_WRONLY | O_CLOEXEC);
   if (fd < 0) {
      return "cannot open " + disk->flat + ": " + strerror(errno);
   }
   // Prefill is capped at the disk size and rounded down to whole MiB; below 1 MiB nothing is
   // written, and the loop never divides by a zero pieces.
   const uint64_t pieces = std::min(prefill, size) / kMiB;
   std::vector<uint8_t> buf(kMiB);
   // Seeded by disk number, so each disk gets the same data on every run but different data from
   // the other disk.
   std::mt19937_64 rng(n + 1);
   std::string err;
   for (uint64_t i = 0; i < pieces && err.empty(); i++) {
      for (size_t j = 0; j < buf.size(); j += 8) {
         const uint64_t v = rng();
         memcpy(buf.data() + j, &v, 8);
      }
      // Spreads the pieces over the disk, each start rounded down to a MiB: for a 10 MiB disk with
      // 3 MiB of prefill, size / pieces is 3495253 and the offsets are 0, 3 and 6 MiB.
      const uint64_t off = i * (size / pieces) / kMiB * kMiB;
      if (pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(off)) !=
          static_cast<ssize_t>(buf.size())) {
         err = "cannot write " + disk->flat + ": " + strerror(errno);
      }
   }
   if (err.empty() && fsync(fd) != 0) {
      err = "cannot sync " + disk->flat + ": " + strerror(errno);
   }
   close(fd);
   disk->prefilled = pieces * kMiB;
   return err;
}

Comparison compare_with_replica(const DemoDisk &disk, const std::string &image)
{
   Comparison c;
   const int a = open(disk.flat.c_str(), O_RDONLY | O_CLOEXEC);
   const int b = open(image.c_str(), O_RDONLY | O_CLOEXEC);
   if (a < 0 || b < 0) {
      c.error = "cannot open " + (a < 0 ? disk.flat : image) + ": " + strerror(errno);
   }
   std::vector<uint8_t> x(kMiB), y(kMiB);
   // Skipped when an open failed; the last chunk is shorter when the size is not a multiple of a
   // MiB.
   for (uint64_t off = 0; c.error.empty() && off < disk.size; off += kMiB) {
      const size_t len = static_cast<size_t>(std::min<uint64_t>(kMiB, disk.size - off));
      const ssize_t nx = read_at(a, x.data(), len, off);
      const ssize_t ny = read_at(b, y.data(), len, off);
      if (nx < 0 || ny < 0) {
         c.error = "cannot read " + (nx < 0 ? disk.flat : image) + ": " + strerror(errno);
         break;
      }
      // A file shorter than the disk reads as zeros past its end.
      memset(x.data() + nx, 0, len - static_cast<size_t>(nx));
      memset(y.data() + ny, 0, len - static_cast<size_t>(ny));
      if (memcmp(x.data(), y.data(), len) != 0) {
         // Only the first differing chunk is searched; memcmp has already found a difference
         // there, so the scan stops within len.
         if (c.differing_mib == 0) {
            size_t i = 0;
            while (x[i] == y[i]) {
               i++;
            }
            c.first_difference = off + i;
         }
         // Counts differing chunks, so a single differing byte counts as a whole MiB.
         c.differing_mib++;
      }
   }
   if (a >= 0) {
      close(a);
   }
   if (b >= 0) {
      close(b);
   }
   c.equal = c.error.empty() && c.differing_mib == 0;
   return c;
}

} // namespace zudemo
