// An errno value in words: its name and description, and what stands for a
// value that names nothing.
#include "common/errno_words.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ErrnoWords, NameAndDescriptionOrWhatTheValueIs)
{
   struct Case {
      int e;
      const char *words;
   } cases[] = {
      {ENOENT, "ENOENT: No such file or directory"},
      {ECONNREFUSED, "ECONNREFUSED: Connection refused"},
      {EACCES, "EACCES: Permission denied"},
      {0, "no error"},
      {-1, "unknown error"},
      {4095, "unknown error"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(std::string(zu_errno_words(c.e).text), c.words) << c.e;
   }
}

} // namespace
