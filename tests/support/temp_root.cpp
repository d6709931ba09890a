#include "tests/support/temp_root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/debug.h"
#include "common/infra/root.h"

namespace zutest {

TempRoot::TempRoot()
{
   char tmpl[] = "/tmp/zuXXXXXX";
   if (mkdtemp(tmpl) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
   }
   path_ = tmpl;
   for (const char *sub : {"/var/run", "/etc", "/tmp", "/scratch/log"}) {
      std::filesystem::create_directories(path_ + sub);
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
}

} // namespace zutest
