#include "host/vmx/recorder.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "host/vmx/disk.h"

namespace vmx {

Recorder::~Recorder()
{
   if (file_ != nullptr) {
      fclose(file_);
   }
}

std::string Recorder::open(const std::string &path)
{
   file_ = fopen(path.c_str(), "ae");
   if (file_ == nullptr) {
      return "cannot open " + path + ": " + strerror(errno);
   }
   return "";
}

void Recorder::record(const Disk &disk, uint64_t offset, uint64_t length, VMIOF_Status status)
{
   struct timespec now;
   clock_gettime(CLOCK_REALTIME, &now);
   std::lock_guard<std::mutex> lock(mu_);
   if (file_ != nullptr) {
      fprintf(file_, "%lld.%06ld %s %llu %llu %d %s\n", static_cast<long long>(now.tv_sec),
              now.tv_nsec / 1000, disk.uuid.c_str(), static_cast<unsigned long long>(offset),
              static_cast<unsigned long long>(length), status, disk.path.c_str());
   }
}

void Recorder::flush()
{
   std::lock_guard<std::mutex> lock(mu_);
   if (file_ != nullptr) {
      fflush(file_);
   }
}

} // namespace vmx
