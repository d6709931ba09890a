#include "tests/support/temp_root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/debug.h"
#include "common/infra/root.h"

namespace zutest {

namespace {

// Segment keys are ftok() of the root's "/tmp/": 8 bits of the device and 16
// of the inode.  Roots made side by side by other tests (or left with a
// segment by a test that was killed) can share those 24 bits, and then the
// same keys, and a segment one test makes is refused to the other.  A root is
// kept only while no other live root holds the same bits (a lock file per
// identity, held for the root's life) and no segment answers to any of its
// keys.
int claim_key_identity(const std::string &root)
{
   struct stat st;
   if (stat((root + "/tmp").c_str(), &st) != 0) {
      return -1;
   }
   const unsigned dev = static_cast<unsigned>(st.st_dev) & 0xffu;
   const unsigned ino = static_cast<unsigned>(st.st_ino) & 0xffffu;
   std::filesystem::create_directories("/tmp/zu-test-keys");
   chmod("/tmp/zu-test-keys", 01777);
   char lock_path[64];
   std::snprintf(lock_path, sizeof lock_path, "/tmp/zu-test-keys/%02x%04x", dev, ino);
   const int fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
   if (fd < 0) {
      return -1;
   }
   if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return -1;
   }
   const std::string tmp = root + "/tmp/";
   for (int seq = 0; seq < 256; seq++) {
      const key_t key = ftok(tmp.c_str(), seq);
      if (key != -1 && key != IPC_PRIVATE && shmget(key, 0, 0) >= 0) {
         close(fd);
         return -1;
      }
   }
   return fd;
}

std::string make_root()
{
   char tmpl[] = "/tmp/zuXXXXXX";
   if (mkdtemp(tmpl) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
   }
   const std::string path = tmpl;
   for (const char *sub : {"/var/run", "/etc", "/tmp", "/scratch/log"}) {
      std::filesystem::create_directories(path + sub);
   }
   return path;
}

} // namespace

TempRoot::TempRoot()
{
   std::vector<std::string> discarded;
   for (int tries = 0; key_lock_ < 0; tries++) {
      if (tries == 1000) {
         throw std::runtime_error("no temporary root whose segment keys are free");
      }
      std::string path = make_root();
      key_lock_ = claim_key_identity(path);
      if (key_lock_ >= 0) {
         path_ = path;
      } else {
         // Keep this one until a free root is found, so that mkdtemp does
         // not hand back the same inode.
         discarded.push_back(path);
      }
   }
   for (const std::string &d : discarded) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
   }
   zu_root_set(path_.c_str());
   zu_log_paths_init();
}

TempRoot::~TempRoot()
{
   zu_root_set(nullptr);
   zu_log_paths_init();
   std::error_code ec;
   std::filesystem::remove_all(path_, ec);
   if (key_lock_ >= 0) {
      close(key_lock_);
   }
}

} // namespace zutest
