// The replica image of one unit: "<dir>/<unit id>.img", as large as the unit,
// with each write at sector × 512.  Writes go straight to the file (no buffer
// of ours), so whoever reads the image after a write was acknowledged sees it.
#ifndef ZU_GATEWAY_REPLICA_H
#define ZU_GATEWAY_REPLICA_H

#include <cstdint>
#include <memory>
#include <string>

namespace zugw {

class Image {
public:
   // Opens, or creates, the image of unit_id (UUID text) in dir and gives it
   // the unit's size.  Null with the reason in err on failure.
   static std::unique_ptr<Image> open(const std::string &dir, const std::string &unit_id,
                                      uint64_t size, std::string *err);
   ~Image();
   Image(const Image &) = delete;
   Image &operator=(const Image &) = delete;

   // Writes len bytes at sector × 512.  Refused (false, err) when the range
   // does not lie inside the unit or the write fails.
   bool write(uint64_t sector, const uint8_t *data, uint64_t len, std::string *err);
   // Makes what was written durable.
   bool sync(std::string *err);

   const std::string &path() const { return path_; }
   uint64_t size() const { return size_; }

private:
   Image(int fd, std::string path, uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
   int fd_;
   std::string path_;
   uint64_t size_;
};

} // namespace zugw

#endif
