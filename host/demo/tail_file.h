// Reads the complete lines appended to a file since the last call (a file
// another process writes, such as vmx's record of writes or the gateway's
// ack log).
#ifndef ZU_DEMO_TAIL_FILE_H
#define ZU_DEMO_TAIL_FILE_H

#include <cstdint>
#include <string>
#include <vector>

namespace zudemo {

class TailFile {
public:
   explicit TailFile(std::string path) : path_(std::move(path)) {}
   // The lines completed since the last call (none while the file is missing).
   std::vector<std::string> new_lines();

private:
   std::string path_;
   uint64_t offset_ = 0;
   std::string partial_;
};

} // namespace zudemo

#endif
