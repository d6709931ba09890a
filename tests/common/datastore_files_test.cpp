// CG files in a datastore's folder: moving them between datastores.
#include "common/config/datastore_files.h"

#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/common/conf_files_fixture.h"

namespace {

using zutest::exists;
using zutest::read_file;
using zutest::write_file;

const std::string CG = "cccc0000-aaaa-4bbb-8ccc-0000000000c1";

class Datastores : public ::testing::Test {
protected:
   void SetUp() override
   {
      ds1 = root.path() + "/ds1";
      ds2 = root.path() + "/ds2";
      ASSERT_EQ(0, mkdir(ds1.c_str(), 0755));
      ASSERT_EQ(0, mkdir((ds1 + "/KJMB").c_str(), 0700));
      ASSERT_EQ(0, mkdir(ds2.c_str(), 0755));
   }

   zutest::TempRoot root;
   zutest::LogCapture log;
   std::string ds1;
   std::string ds2;
};

TEST_F(Datastores, MoveCopiesWholeFilesAndRemovesTheSource)
{
   // More than one 4096-byte piece, and not a multiple of it.
   std::string big;
   for (int i = 0; big.size() < 10000; i++) {
      big += "line " + std::to_string(i) + "\n";
   }
   write_file(ds1 + "/KJMB/" + CG + ".conf", big);
   EXPECT_EQ(0, zu_move_cg_files(ds1.c_str(), ds2.c_str(), CG.c_str()));

   EXPECT_EQ(big, read_file(ds2 + "/KJMB/" + CG + ".conf"));
   EXPECT_FALSE(exists(ds1 + "/KJMB/" + CG + ".conf"));
   struct stat st;
   ASSERT_EQ(0, stat((ds2 + "/KJMB").c_str(), &st));
   EXPECT_EQ(0700u, st.st_mode & 07777);
   ASSERT_EQ(0, stat((ds2 + "/KJMB/" + CG + ".conf").c_str(), &st));
   EXPECT_EQ(0600u, st.st_mode & 07777);
   // No state file: skipped, not an error.
   EXPECT_TRUE(log.contains("state file " + ds1 + "/KJMB/" + CG + ".state not found, ignored"));
   EXPECT_FALSE(exists(ds2 + "/KJMB/" + CG + ".state"));
}

TEST_F(Datastores, MoveFailures)
{
   EXPECT_EQ(-1, zu_mv_file((ds1 + "/missing").c_str(), (ds2 + "/out").c_str()));
   EXPECT_TRUE(log.contains("failed to open file " + ds1 + "/missing"));
   EXPECT_EQ(-1, zu_mv_file((ds1 + "/missing").c_str(), (ds2 + "/no/such/out").c_str()));
   EXPECT_TRUE(log.contains("failed to create file " + ds2 + "/no/such/out"));

   // A destination datastore whose folder cannot be made.
   write_file(ds1 + "/KJMB/" + CG + ".state", "CG_START\n");
   EXPECT_EQ(-1, zu_move_cg_files(ds1.c_str(), (ds2 + "/absent").c_str(), CG.c_str()));
   EXPECT_TRUE(exists(ds1 + "/KJMB/" + CG + ".state"));
}

TEST(DatastoreSearch, FindsNothing)
{
   char path[64] = "stale";
   EXPECT_EQ(-1, zu_get_config_file("abcdef01-2345-4789-abcd-ef0123456789", nullptr, path,
                                    sizeof path));
   EXPECT_STREQ("", path);
}

} // namespace
