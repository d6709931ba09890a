// Helpers for the tests of the configuration folder's files: a fresh root with
// the folder made, file and folder inspection, and a stand-in for a device
// that fills up.
#ifndef ZU_TEST_CONF_FILES_FIXTURE_H
#define ZU_TEST_CONF_FILES_FIXTURE_H

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/conf_folder.h"
#include "tests/support/cg_texts.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace zutest {

inline bool exists(const std::string &path)
{
   struct stat64 st;
   return lstat64(path.c_str(), &st) == 0;
}

// Names in a folder other than "." and "..", sorted; empty when it is missing.
inline std::vector<std::string> list_dir(const std::string &dir)
{
   std::vector<std::string> names;
   if (DIR *d = opendir(dir.c_str())) {
      while (struct dirent64 *e = readdir64(d)) {
         std::string n = e->d_name;
         if (n != "." && n != "..") {
            names.push_back(n);
         }
      }
      closedir(d);
   }
   std::sort(names.begin(), names.end());
   return names;
}

// A fresh root with the configuration folder made (mode 0700) and the log
// captured.
class ConfFolderTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      char path[ZU_CONF_PATH_MAX];
      ASSERT_EQ(0, zu_conf_dir_create(path, sizeof path, nullptr));
      dir = path;
   }

   std::string in_dir(const std::string &name) const { return dir + "/" + name; }

   TempRoot root;
   LogCapture log;
   std::string dir;
};

// While alive, the configuration writers' write call takes at most `room`
// more bytes in all and then fails with `error`, as on a device that fills up.
class FullDevice {
public:
   FullDevice(size_t room, int error = ENOSPC)
   {
      room_ = room;
      error_ = error;
      zu_conf_write_fn = &FullDevice::write;
   }
   ~FullDevice() { zu_conf_write_fn = ::write; }
   FullDevice(const FullDevice &) = delete;
   FullDevice &operator=(const FullDevice &) = delete;

private:
   static ssize_t write(int fd, const void *buf, size_t len)
   {
      if (room_ == 0) {
         errno = error_;
         return -1;
      }
      size_t n = std::min(len, room_);
      ssize_t done = ::write(fd, buf, n);
      if (done > 0) {
         room_ -= static_cast<size_t>(done);
      }
      return done;
   }
   static inline size_t room_ = 0;
   static inline int error_ = ENOSPC;
};

// While alive, the per-disk file writer's sync call fails with `error`
// without syncing, as on a device that cannot write back.
class FailingSync {
public:
   explicit FailingSync(int error = EIO)
   {
      error_ = error;
      zu_conf_fsync_fn = &FailingSync::fsync;
   }
   ~FailingSync() { zu_conf_fsync_fn = ::fsync; }
   FailingSync(const FailingSync &) = delete;
   FailingSync &operator=(const FailingSync &) = delete;

private:
   static int fsync(int)
   {
      errno = error_;
      return -1;
   }
   static inline int error_ = EIO;
};

} // namespace zutest

#endif
