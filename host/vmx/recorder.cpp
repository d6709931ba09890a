/*
 * Writes the --record lines. Guest writes arrive through record, from any thread. The filter's
 * disk reads arrive through on_transfer, the host's transfer observer, which also stamps each
 * guest write with its place in the host's order of transfers. Both paths end in line: it reads
 * the real-time clock, formats one line under the mutex, and flushes on every read or once the
 * last flush is at least kFlushEvery old. Nothing is written until open succeeds, and flush and
 * the destructor push out whatever is still buffered.
 */
#include "host/vmx/recorder.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "host/data_sum.h"
#include "host/vmx/disk.h"

namespace vmx {

namespace {

// A line is flushed only when it is written at least this long after the previous flush; an
// earlier line waits in the stdio buffer for a later line, a read or flush().
constexpr auto kFlushEvery = std::chrono::milliseconds(50);

} // namespace

std::string disk_uuid_text(VMIOF_DiskHandle handle)
{
   VMIOF_UUID u;
   // A disk whose uuid cannot be read gets a dash, which keeps the line's space-separated fields
   // in place.
   if (VMIOF_DiskUuidGet(handle, &u) != VMIOF_SUCCESS) {
      return "-";
   }
   // Room for the 36 characters of the 8-4-4-4-12 form plus the terminating nul; each byte prints
   // as two lowercase hex digits, in array order.
   char text[37];
   snprintf(text, sizeof text,
            "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u.bytes[0],
            u.bytes[1], u.bytes[2], u.bytes[3], u.bytes[4], u.bytes[5], u.bytes[6], u.bytes[7],
            u.bytes[8], u.bytes[9], u.bytes[10], u.bytes[11], u.bytes[12], u.bytes[13],
            u.bytes[14], u.bytes[15]);
   return text;
}

Recorder::~Recorder()
{
   if (file_ != nullptr) {
      fclose(file_);
   }
}

std::string Recorder::open(const std::string &path)
{
   // Mode "a" appends and creates the file when missing; "e" is the glibc flag that sets
   // close-on-exec on the descriptor.
   file_ = fopen(path.c_str(), "ae");
   if (file_ == nullptr) {
      return "cannot open " + path + ": " + strerror(errno);
   }
   return "";
}

void Recorder::line(const char *kind, const std::string &uuid, uint64_t offset, uint64_t length,
                    VMIOF_Status status, uint64_t order, uint64_t sum, const std::string &path)
{
   struct timespec now;
   // The clock is read before the lock is taken, so a line can carry a slightly earlier time than
   // the line another thread wrote just before it.
   clock_gettime(CLOCK_REALTIME, &now);
   std::lock_guard<std::mutex> lock(mu_);
   if (file_ == nullptr) {
      return;
   }
   fprintf(file_, "%lld.%06ld %s %llu %llu %d %s %llu %016llx %s\n",
           static_cast<long long>(now.tv_sec), now.tv_nsec / 1000, uuid.c_str(),
           static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length), status,
           kind, static_cast<unsigned long long>(order), static_cast<unsigned long long>(sum),
           path.c_str());
   // A read goes out at once: the sync may end with it, and no write may
   // follow to carry it out.
   const auto steady = std::chrono::steady_clock::now();
   // For example, lines written 0, 20 and 60 ms after a flush: the first two stay buffered, and
   // the third flushes all three.
   if (kind[0] == 'r' || steady - flushed_ >= kFlushEvery) {
      fflush(file_);
      flushed_ = steady;
   }
}

void Recorder::record(const Disk &disk, uint64_t offset, uint64_t length, VMIOF_Status status,
                      uint64_t order, uint64_t sum)
{
   line("write", disk.uuid, offset, length, status, order, sum, disk.path);
}

void Recorder::on_transfer(void *ctx, const vmiofHostTransfer *t)
{
   // A guest transfer only hands its order back to the GuestWrite that issued it; that write's
   // line comes later, through record.
   if (t->guest) {
      // Every guest write of vmx is a GuestWrite (write_issue); guest reads
      // (the checksum's) are not recorded.
      if (t->flags == VMIOF_IO_WRITE && t->guestCtx != nullptr) {
         static_cast<GuestWrite *>(t->guestCtx)->order = t->order;
      }
      return;
   }
   // Host-side writes are never recorded; only the filter's reads are.
   if (t->flags != VMIOF_IO_READ) {
      return;
   }
   zuhost::DataSum sum;
   uint64_t length = 0;
   // The checksum and the length cover the scatter-gather elements in order, and each address is a
   // host pointer carried in an integer field.
   for (uint32_t i = 0; i < t->numElems; i++) {
      sum.add(reinterpret_cast<const void *>(static_cast<uintptr_t>(t->elems[i].addr)),
              static_cast<size_t>(t->elems[i].length));
      length += t->elems[i].length;
   }
   static_cast<Recorder *>(ctx)->line("read", disk_uuid_text(t->disk), t->offset, length,
                                      t->status, t->order, sum.value(),
                                      vmiofHostDiskPath(t->disk));
}

void Recorder::flush()
{
   std::lock_guard<std::mutex> lock(mu_);
   if (file_ != nullptr) {
      fflush(file_);
   }
}

} // namespace vmx
