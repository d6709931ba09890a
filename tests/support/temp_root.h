// A fresh root folder for the system's fixed host paths, removed afterwards.
#ifndef ZU_TEST_TEMP_ROOT_H
#define ZU_TEST_TEMP_ROOT_H

#include <string>

namespace zutest {

// Creates a short folder under /tmp (short, because AF_UNIX socket paths are
// built under it) with the standard sub-folders var/run, etc, tmp and
// scratch/log, points the process's root at it (zu_root_set and the log file
// paths) and removes the folder and everything in it when destroyed.  The
// segment keys drawn from its "/tmp/" are no other live root's keys.
class TempRoot {
public:
   TempRoot();
   ~TempRoot();
   TempRoot(const TempRoot &) = delete;
   TempRoot &operator=(const TempRoot &) = delete;

   const std::string &path() const { return path_; }
   // path() + fixed, for an absolute fixed path of the system.
   std::string host_path(const std::string &fixed) const { return path_ + fixed; }

private:
   std::string path_;
   int key_lock_ = -1;
};

} // namespace zutest

#endif
