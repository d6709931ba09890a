// The record of completed guest writes (--record FILE): one line per write,
//   SECONDS.MICROSECONDS UUID OFFSET LENGTH STATUS PATH
// the completion time (the real-time clock), the disk's uuid, the write's
// byte offset and length, its status (0: written) and the disk's descriptor
// path, so that writes can be matched with what a replica acknowledged.
#ifndef VMX_RECORDER_H
#define VMX_RECORDER_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "host/vmiof.h"

namespace vmx {

struct Disk;

class Recorder {
public:
   Recorder() = default;
   ~Recorder();
   Recorder(const Recorder &) = delete;
   Recorder &operator=(const Recorder &) = delete;

   // Appends to path (created when missing): "" or why not.
   std::string open(const std::string &path);
   // Any thread.
   void record(const Disk &disk, uint64_t offset, uint64_t length, VMIOF_Status status);
   void flush();

private:
   std::mutex mu_;
   FILE *file_ = nullptr;
};

} // namespace vmx

#endif
