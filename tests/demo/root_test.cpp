// Where zu-demo makes its root: in the temporary folder TMPDIR names, as
// temporary files go by convention, else /tmp.  A kept root holds gigabytes,
// so a user who points TMPDIR at a roomy disk must find it there.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "host/demo/system.h"

namespace zutest {
namespace {

// Sets TMPDIR (or unsets it, for nullopt) for the test's life.
class TmpdirSetting {
public:
   explicit TmpdirSetting(const std::optional<std::string> &value)
   {
      if (const char *was = getenv("TMPDIR")) {
         saved_ = was;
      }
      if (value) {
         setenv("TMPDIR", value->c_str(), 1);
      } else {
         unsetenv("TMPDIR");
      }
   }
   ~TmpdirSetting()
   {
      if (saved_) {
         setenv("TMPDIR", saved_->c_str(), 1);
      } else {
         unsetenv("TMPDIR");
      }
   }
   TmpdirSetting(const TmpdirSetting &) = delete;
   TmpdirSetting &operator=(const TmpdirSetting &) = delete;

private:
   std::optional<std::string> saved_;
};

// A folder of the test's own under /tmp, removed afterwards.
class OwnFolder {
public:
   OwnFolder()
   {
      char tmpl[] = "/tmp/zu-tmpdir.XXXXXX";
      if (mkdtemp(tmpl) != nullptr) {
         path_ = tmpl;
      }
   }
   ~OwnFolder()
   {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
   }
   OwnFolder(const OwnFolder &) = delete;
   OwnFolder &operator=(const OwnFolder &) = delete;
   const std::string &path() const { return path_; }

private:
   std::string path_;
};

struct RootPlace {
   const char *name;
   // TMPDIR as the test sets it: "@" stands for the test's own folder;
   // nullptr unsets it.
   const char *tmpdir;
   const char *parent;  // where the root must be made, "@" as above
};

void PrintTo(const RootPlace &p, std::ostream *os)
{
   *os << p.name;
}

std::string with_folder(const std::string &text, const std::string &folder)
{
   const size_t at = text.find('@');
   return at == std::string::npos ? text : text.substr(0, at) + folder + text.substr(at + 1);
}

class DemoRoot : public ::testing::TestWithParam<RootPlace> {};

TEST_P(DemoRoot, IsMadeInTheTemporaryFolder)
{
   const RootPlace &p = GetParam();
   OwnFolder own;
   ASSERT_FALSE(own.path().empty());
   std::optional<std::string> tmpdir;
   if (p.tmpdir != nullptr) {
      tmpdir = with_folder(p.tmpdir, own.path());
   }
   TmpdirSetting setting(tmpdir);
   std::string root;
   {
      zudemo::System sys(".", false);
      ASSERT_EQ(sys.make_root(), "");
      root = sys.root();
      const std::filesystem::path made(root);
      EXPECT_EQ(made.parent_path().string(), with_folder(p.parent, own.path())) << root;
      EXPECT_EQ(made.filename().string().rfind("zu-demo.", 0), 0u) << root;
      EXPECT_TRUE(std::filesystem::is_directory(root + "/var/run")) << root;
   }
   EXPECT_FALSE(std::filesystem::exists(root)) << root;  // not kept: gone with the System
}

const RootPlace kPlaces[] = {
   {"TmpdirNamesAFolder", "@", "@"},
   {"TmpdirEndsInASlash", "@/", "@"},
   {"TmpdirIsUnset", nullptr, "/tmp"},
   {"TmpdirIsEmpty", "", "/tmp"},
};

INSTANTIATE_TEST_SUITE_P(Places, DemoRoot, ::testing::ValuesIn(kPlaces),
                         [](const ::testing::TestParamInfo<RootPlace> &info) {
                            return std::string(info.param.name);
                         });

// A TMPDIR the programs under the root cannot take is refused with a reason
// that names it, before anything is made there, rather than left for the
// daemon or vmx to fail on later: a path too long for the daemon's sockets
// under the root, or one holding what the commands zu-demo gives vmx cannot
// carry (a double quote, a line break).
struct Refusal {
   const char *name;
   std::string child;  // the folder TMPDIR names, in the test's own
   const char *reason;
};

void PrintTo(const Refusal &r, std::ostream *os)
{
   *os << r.name;
}

class DemoRootRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(DemoRootRefusal, TheTemporaryFolderIsNamedWithTheReason)
{
   const Refusal &r = GetParam();
   OwnFolder own;
   ASSERT_FALSE(own.path().empty());
   const std::string folder = own.path() + "/" + r.child;
   ASSERT_TRUE(std::filesystem::create_directory(folder));
   TmpdirSetting setting(folder);
   zudemo::System sys(".", false);
   const std::string why = sys.make_root();
   EXPECT_NE(why.find("cannot make a root folder in " + folder + " (TMPDIR): "), std::string::npos)
      << why;
   EXPECT_NE(why.find(r.reason), std::string::npos) << why;
   EXPECT_TRUE(std::filesystem::is_empty(folder));
   EXPECT_EQ(sys.root(), "");
}

const Refusal kRefusals[] = {
   {"TooLongForTheSockets", std::string(100, 'd'),
    "set TMPDIR to a shorter path (at most 71 characters)"},
   {"HoldsADoubleQuote", "a\"b", "a double quote"},
   {"HoldsALineBreak", "a\nb", "a line break"},
};

INSTANTIATE_TEST_SUITE_P(Folders, DemoRootRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &info) {
                            return std::string(info.param.name);
                         });

} // namespace
} // namespace zutest
