// Replica image files.
#include "gateway/replica.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zugw {

namespace {

// Reads errno, so it must be called before anything else can change it.
std::string sys_error(const std::string &what, const std::string &path)
{
   return what + " " + path + ": " + strerror(errno);
}

} // namespace

// An existing image keeps its contents and is only truncated or extended when its size differs
// from the unit's; the extended part reads as zeros.
std::unique_ptr<Image> Image::open(const std::string &dir, const std::string &unit_id,
                                   uint64_t size, std::string *err)
{
   std::string path = dir + "/" + unit_id + ".img";
   // off_t is signed, so a larger size could not be passed to ftruncate.
   if (size > static_cast<uint64_t>(INT64_MAX)) {
      *err = "unit size " + std::to_string(size) + " too large for " + path;
      return nullptr;
   }
   int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
   if (fd < 0) {
      *err = sys_error("cannot open", path);
      return nullptr;
   }
   struct stat st;
   // A failed fstat and a failed ftruncate both report "cannot size", and the descriptor is closed
   // so nothing is left open on failure.
   if (fstat(fd, &st) != 0 ||
       (static_cast<uint64_t>(st.st_size) != size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
      *err = sys_error("cannot size", path);
      close(fd);
      return nullptr;
   }
   return std::unique_ptr<Image>(new Image(fd, std::move(path), size));
}

Image::~Image()
{
   close(fd_);
}

bool Image::write(uint64_t sector, const uint8_t *data, uint64_t len, std::string *err)
{
   // Compared so that nothing can wrap: the start inside the unit, then the
   // length inside what is left of it.
   if (sector > size_ / 512 || len > size_ - sector * 512) {
      *err = "write of " + std::to_string(len) + " bytes at sector " + std::to_string(sector) +
             " runs past the end of " + path_ + " (" + std::to_string(size_) + " bytes)";
      return false;
   }
   uint64_t off = sector * 512;
   // pwrite may write fewer bytes than asked, so the loop goes on from where it stopped until
   // every byte is in, retrying after EINTR.
   while (len > 0) {
      ssize_t n = pwrite(fd_, data, len, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // A zero return would otherwise loop forever, so it counts as a failure.
      if (n <= 0) {
         *err = sys_error("cannot write", path_);
         return false;
      }
      data += n;
      len -= static_cast<uint64_t>(n);
      off += static_cast<uint64_t>(n);
   }
   return true;
}

bool Image::sync(std::string *err)
{
   // fdatasync makes the data durable, along with the file size needed to read it back, but not
   // metadata such as timestamps.
   if (fdatasync(fd_) != 0) {
      *err = sys_error("cannot sync", path_);
      return false;
   }
   return true;
}

} // namespace zugw
