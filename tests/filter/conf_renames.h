// Requests that change a disk's configuration file while the filter removes
// that file: the removal hook (zu_conf_removal_hook) of the filter, which at
// its n-th call runs the n-th step on the path.  A step of a text renames a
// file holding it over the path (none for an empty text), as a request's
// add_cg does.
#ifndef ZU_TEST_FILTER_CONF_RENAMES_H
#define ZU_TEST_FILTER_CONF_RENAMES_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "filter/vmdk_conf_import.h"
#include "tests/support/files.h"

namespace filtertest {

class ConfRenames {
public:
   using Step = std::function<void(const std::string &path)>;

   explicit ConfRenames(const std::vector<std::string> &texts)
   {
      std::vector<Step> steps;
      for (const std::string &text : texts) {
         steps.push_back(text.empty() ? Step() : add_cg(text));
      }
      start(std::move(steps));
   }
   explicit ConfRenames(std::vector<Step> steps) { start(std::move(steps)); }
   ~ConfRenames() { zu_conf_removal_hook.store(nullptr); }
   ConfRenames(const ConfRenames &) = delete;
   ConfRenames &operator=(const ConfRenames &) = delete;

   static size_t calls() { return calls_; }

   // An add_cg: a new file holding text staged beside the path and renamed
   // over it.
   static Step add_cg(std::string text)
   {
      return [text = std::move(text)](const std::string &path) {
         const std::string staged = path + "_tmp";
         zutest::write_file(staged, text);
         EXPECT_EQ(rename(staged.c_str(), path.c_str()), 0);
      };
   }
   // A del_cg and then an add_cg: the file under the path removed, its
   // inode free for the new file, which is then staged and renamed in.
   static Step del_and_add_cg(std::string text)
   {
      return [add = add_cg(std::move(text))](const std::string &path) {
         EXPECT_EQ(unlink(path.c_str()), 0);
         add(path);
      };
   }

private:
   void start(std::vector<Step> steps)
   {
      steps_ = std::move(steps);
      calls_ = 0;
      zu_conf_removal_hook.store(hook);
   }

   static void hook(const char *path)
   {
      const size_t n = calls_++;
      if (n < steps_.size() && steps_[n]) {
         steps_[n](path);
      }
   }

   static inline std::vector<Step> steps_;
   static inline size_t calls_ = 0;
};

} // namespace filtertest

#endif
