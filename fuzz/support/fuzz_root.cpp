/*
 * Creates the target's root folder once under /tmp, points the system and ZU_ROOT at it, and
 * removes it with everything in it at exit. put_file and file_text move input bytes into and out
 * of files under it.
 */
#include "fuzz/support/fuzz_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/debug.h"
#include "common/infra/root.h"

namespace zufuzz {

namespace {

std::string make_root()
{
   // mkdtemp replaces the six X characters with a unique suffix and creates the folder with mode
   // 0700.
   char tmpl[] = "/tmp/zufzXXXXXX";
   if (mkdtemp(tmpl) == nullptr) {
      perror("mkdtemp");
      abort();
   }
   std::string path = tmpl;
   for (const char *sub : {"/var/run", "/etc", "/tmp", "/scratch/log"}) {
      std::filesystem::create_directories(path + sub);
   }
   // Created separately with mode 0700, after create_directories has made its parent tmp.
   mkdir((path + "/tmp/KJMB").c_str(), 0700);
   setenv("ZU_ROOT", path.c_str(), 1);
   zu_root_set(path.c_str());
   zu_log_paths_init();
   return path;
}

std::string &root_path()
{
   static std::string path = make_root();
   return path;
}

void remove_root()
{
   std::error_code ec;
   std::filesystem::remove_all(root_path(), ec);
}

} // namespace

const std::string &root()
{
   // remove_root is registered only on the first call. Handlers registered later therefore run
   // before the folder is removed at exit.
   static const bool registered = (atexit(remove_root), true);
   (void)registered;
   return root_path();
}

std::string host_path(const std::string &fixed)
{
   return root() + fixed;
}

bool put_file(const std::string &path, const void *data, size_t size)
{
   const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   if (fd < 0) {
      return false;
   }
   const char *p = static_cast<const char *>(data);
   size_t done = 0;
   // Loops over partial writes. A zero or failed write ends the loop early, and the short count
   // then makes the result false.
   while (done < size) {
      const ssize_t n = write(fd, p + done, size - done);
      if (n <= 0) {
         break;
      }
      done += static_cast<size_t>(n);
   }
   close(fd);
   return done == size;
}

bool put_file(const std::string &path, const std::string &bytes)
{
   return put_file(path, bytes.data(), bytes.size());
}

std::string file_text(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream s;
   s << in.rdbuf();
   return s.str();
}

} // namespace zufuzz
