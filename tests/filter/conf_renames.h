// A request that renames new configuration files over a disk's file while
// the filter removes that file: the removal hook (zu_conf_removal_hook) of
// the filter, which at its n-th call renames a file holding the n-th text
// over the path (none for an empty text), as a request's add_cg does.
#ifndef ZU_TEST_FILTER_CONF_RENAMES_H
#define ZU_TEST_FILTER_CONF_RENAMES_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "filter/vmdk_conf_import.h"
#include "tests/support/files.h"

namespace filtertest {

class ConfRenames {
public:
   explicit ConfRenames(std::vector<std::string> texts)
   {
      texts_ = std::move(texts);
      calls_ = 0;
      zu_conf_removal_hook.store(hook);
   }
   ~ConfRenames() { zu_conf_removal_hook.store(nullptr); }
   ConfRenames(const ConfRenames &) = delete;
   ConfRenames &operator=(const ConfRenames &) = delete;

   static size_t calls() { return calls_; }

private:
   static void hook(const char *path)
   {
      const size_t n = calls_++;
      if (n >= texts_.size() || texts_[n].empty()) {
         return;
      }
      const std::string next = std::string(path) + ".next";
      zutest::write_file(next, texts_[n]);
      EXPECT_EQ(rename(next.c_str(), path), 0);
   }

   static inline std::vector<std::string> texts_;
   static inline size_t calls_ = 0;
};

} // namespace filtertest

#endif
