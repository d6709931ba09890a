// Holding disks: the lock that keeps a disk a host has open from being opened
// by another process meanwhile.
//
// One open-file-description lock per flat file and process, taken on a
// description of its own, so that every handle of the process shares it: a
// write lock while any of them holds the disk exclusively, else a read lock.
// That description is opened for writing whatever the handles' extents say,
// since a write lock needs one: a disk whose extent is read-only is held
// exclusively all the same (its sidecars are not read-only).  Only a flat
// file this process cannot open for writing at all is held with a read lock
// alone.  A change of lock type is one fcntl, which either takes the new
// type or leaves the old one (flock's conversion may drop the old lock on the
// way, which would let another process in).  The kernel drops the lock with
// the last descriptor of the description, so a killed process leaves none
// behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "host/vmiof/internal.h"

namespace vmiofi {

namespace {

struct FileHold {
   int fd = -1;             // the description the lock belongs to
   bool read_only = false;  // fd cannot take a write lock
   uint32_t shared = 0;     // holds of the process's handles, by kind
   uint32_t exclusive = 0;
   short type = F_UNLCK;    // the lock the process has now
};

std::mutex g_mu;
std::map<std::pair<dev_t, ino_t>, FileHold> g_holds;  // guarded by g_mu

// The whole file, locked as type on fd: 0, or the errno (EAGAIN or EACCES:
// another description holds a lock in the way).
int set_lock(int fd, short type)
{
   struct flock fl = {};
   fl.l_type = type;
   fl.l_whence = SEEK_SET;
   fl.l_start = 0;
   fl.l_len = 0;
   return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

// A description of the file open as data_fd for the process's lock: opened
// anew for reading and writing through the descriptor (the same file,
// whatever its name is now), else, when the process may not write it, a
// duplicate of data_fd.  -1 and errno when neither can be had.
int lock_description(int data_fd, bool *read_only)
{
   const std::string self = "/proc/self/fd/" + std::to_string(data_fd);
   int fd = open(self.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
   if (fd >= 0) {
      *read_only = false;
      return fd;
   }
   fd = fcntl(data_fd, F_DUPFD_CLOEXEC, 0);
   if (fd < 0) {
      return -1;
   }
   const int mode = fcntl(fd, F_GETFL);
   *read_only = mode >= 0 && (mode & O_ACCMODE) == O_RDONLY;
   return fd;
}

// What the process's holds of the file need.
short wanted(const FileHold &h)
{
   return h.exclusive > 0 && !h.read_only ? F_WRLCK : F_RDLCK;
}

} // namespace

int hold_take(int data_fd, bool shared, DiskHold *hold)
{
   struct stat st;
   if (fstat(data_fd, &st) != 0) {
      return errno;
   }
   const std::pair<dev_t, ino_t> key(st.st_dev, st.st_ino);
   std::lock_guard<std::mutex> lock(g_mu);
   auto it = g_holds.find(key);
   const bool fresh = it == g_holds.end();
   if (fresh) {
      FileHold h;
      h.fd = lock_description(data_fd, &h.read_only);
      if (h.fd < 0) {
         return errno;
      }
      it = g_holds.emplace(key, h).first;
   }
   FileHold &h = it->second;
   (shared ? h.shared : h.exclusive)++;
   const short type = wanted(h);
   const int err = type == h.type ? 0 : set_lock(h.fd, type);
   if (err != 0) {
      (shared ? h.shared : h.exclusive)--;
      if (fresh) {
         close(h.fd);
         g_holds.erase(it);
      }
      return err == EACCES || err == EAGAIN ? EWOULDBLOCK : err;
   }
   h.type = type;
   hold->dev = st.st_dev;
   hold->ino = st.st_ino;
   hold->shared = shared;
   hold->first = fresh;
   return 0;
}

void hold_give(const DiskHold &hold)
{
   std::lock_guard<std::mutex> lock(g_mu);
   auto it = g_holds.find(std::make_pair(hold.dev, hold.ino));
   if (it == g_holds.end()) {
      return;
   }
   FileHold &h = it->second;
   uint32_t &count = hold.shared ? h.shared : h.exclusive;
   if (count > 0) {
      count--;
   }
   if (h.shared == 0 && h.exclusive == 0) {
      // Unlocked before the close: when fd is a duplicate, a handle of the
      // process still has the description open, and the lock would live on
      // with it.
      set_lock(h.fd, F_UNLCK);
      close(h.fd);
      g_holds.erase(it);
      return;
   }
   // A read lock replaces a write lock whatever else holds the file.
   if (wanted(h) != h.type && set_lock(h.fd, wanted(h)) == 0) {
      h.type = wanted(h);
   }
}

} // namespace vmiofi
