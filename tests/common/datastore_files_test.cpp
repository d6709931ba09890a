// CG files in a datastore's folder: moving them between datastores and
// finding a disk in them.
#include "common/config/datastore_files.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/uuid.h"
#include "tests/common/cg_fixture.h"
#include "tests/common/conf_files_fixture.h"

namespace {

using zutest::exists;
using zutest::read_file;
using zutest::write_file;

const std::string CG = "cccc0000-aaaa-4bbb-8ccc-0000000000c1";

// ds1 starts with its KJMB folder and ds2 without one, so a move into ds2 must create the folder
// itself.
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
   // Numbered lines are added until the text passes 10000 bytes, which makes each line distinct
   // and a lost or repeated piece visible.
   for (int i = 0; big.size() < 10000; i++) {
      big += "line " + std::to_string(i) + "\n";
   }
   write_file(ds1 + "/KJMB/" + CG + ".conf", big);
   EXPECT_EQ(0, zu_move_cg_files(ds1.c_str(), ds2.c_str(), CG.c_str()));

   EXPECT_EQ(big, read_file(ds2 + "/KJMB/" + CG + ".conf"));
   EXPECT_FALSE(exists(ds1 + "/KJMB/" + CG + ".conf"));
   struct stat st;
   ASSERT_EQ(0, stat((ds2 + "/KJMB").c_str(), &st));
   // The created folder is private (0700), and the file below is readable by its owner only
   // (0600).
   EXPECT_EQ(0700u, st.st_mode & 07777);
   ASSERT_EQ(0, stat((ds2 + "/KJMB/" + CG + ".conf").c_str(), &st));
   EXPECT_EQ(0600u, st.st_mode & 07777);
   // No state file: skipped, not an error.
   EXPECT_TRUE(log.contains("state file " + ds1 + "/KJMB/" + CG + ".state not found, ignored"));
   EXPECT_FALSE(exists(ds2 + "/KJMB/" + CG + ".state"));
}

TEST_F(Datastores, MoveFailures)
{
   // The log is not cleared between calls, so each check looks for message text that only its own
   // call would write.
   EXPECT_EQ(-1, zu_mv_file((ds1 + "/missing").c_str(), (ds2 + "/out").c_str()));
   EXPECT_TRUE(log.contains("failed to open file " + ds1 + "/missing"));
   EXPECT_EQ(-1, zu_mv_file((ds1 + "/missing").c_str(), (ds2 + "/no/such/out").c_str()));
   EXPECT_TRUE(log.contains("failed to create file " + ds2 + "/no/such/out"));

   // A destination datastore whose folder cannot be made.
   write_file(ds1 + "/KJMB/" + CG + ".state", "CG_START\n");
   EXPECT_EQ(-1, zu_move_cg_files(ds1.c_str(), (ds2 + "/absent").c_str(), CG.c_str()));
   // The move fails because the destination folder cannot be made, and the state file must stay in
   // the source.
   EXPECT_TRUE(exists(ds1 + "/KJMB/" + CG + ".state"));
}

// A CG configuration file listing disks 0..2 of the fixture, the second in
// upper case.
std::string three_disk_text()
{
   // Disk 1's line is replaced with an upper-case id, and disk 7 appears only on a line starting
   // with '#', which the lookups must ignore.
   return "CG_START\n" + zutest::cg_keys(3) + zutest::ru_block(0) +
          zutest::with_line(zutest::ru_block(1), "VMDK_ID",
                            "\t\tVMDK_ID = " + zutest::upper(zutest::vmdk_id(1))) +
          "# VMDK_ID = " + zutest::vmdk_id(7) + "\n" + zutest::ru_block(2) + "CG_END\n";
}

TEST_F(Datastores, DiskPositionInACgFile)
{
   const std::string conf = ds1 + "/KJMB/" + CG + ".conf";
   write_file(conf, three_disk_text());
   struct Case {
      std::string disk;
      int index;
   };
   const Case cases[] = {
      {zutest::vmdk_id(0), 0},
      {zutest::vmdk_id(1), 1},  // case ignored
      {zutest::upper(zutest::vmdk_id(2)), 2},
      {zutest::vmdk_id(7), -1},  // only in a comment
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.disk);
      EXPECT_EQ(c.index, zu_get_vmdk_index(c.disk.c_str(), conf.c_str()));
      // A disk counts as attached exactly when its index is found; a missing one gives index -1
      // and attached 0.
      EXPECT_EQ(c.index >= 0 ? 1 : 0, zu_is_vmdk_attached_to_vm(c.disk.c_str(), conf.c_str()));
   }
   EXPECT_EQ(-1, zu_get_vmdk_index(zutest::vmdk_id(0).c_str(), (ds1 + "/none").c_str()));
   // errno 2 is ENOENT, the error that opening a missing file reports.
   EXPECT_TRUE(log.contains("could not open CG conf file. errno = 2"));
   // A missing file means not attached, so the call returns 0 rather than a separate error code.
   EXPECT_EQ(0, zu_is_vmdk_attached_to_vm(zutest::vmdk_id(0).c_str(), (ds1 + "/none").c_str()));
}

TEST_F(Datastores, VmOfADisk)
{
   const std::string vm = "abcdef01-2345-4789-abcd-ef0123456789";
   // Only names of 36 characters and ".conf" count.
   write_file(ds1 + "/KJMB/x" + vm + ".conf", three_disk_text());
   write_file(ds1 + "/KJMB/" + vm + ".conf", three_disk_text());
   write_file(ds1 + "/KJMB/" + CG + ".conf", "CG_START\n" + zutest::cg_keys(1) +
                                                zutest::ru_block(5) + "CG_END\n");
   char name[ZU_UUID_STR_LEN];
   // Filling the buffer with 'Z' means a string left unset or unterminated would fail the
   // comparisons.
   memset(name, 'Z', sizeof name);
   zu_get_vm_uuid_str(ds1.c_str(), zutest::vmdk_id(2).c_str(), name);
   EXPECT_EQ(vm, name);
   zu_get_vm_uuid_str(ds1.c_str(), zutest::vmdk_id(5).c_str(), name);
   // The answer is the base name of the file that lists the disk, so disk 5 gives back the CG
   // file's id.
   EXPECT_EQ(CG, name);
   zu_get_vm_uuid_str(ds1.c_str(), zutest::vmdk_id(9).c_str(), name);
   EXPECT_STREQ("", name);
   // ds2 has no KJMB folder, so the search finds nothing and the name comes back empty.
   zu_get_vm_uuid_str(ds2.c_str(), zutest::vmdk_id(2).c_str(), name);
   EXPECT_STREQ("", name);
}

TEST(DatastoreSearch, FindsNothing)
{
   // Pre-filled with "stale" so the test shows that a failed search empties the output instead of
   // leaving it as it was.
   char path[64] = "stale";
   EXPECT_EQ(-1, zu_get_config_file("abcdef01-2345-4789-abcd-ef0123456789", nullptr, path,
                                    sizeof path));
   EXPECT_STREQ("", path);
   strcpy(path, "stale");
   EXPECT_EQ(-1, zu_get_datastore("abcdef01-2345-4789-abcd-ef0123456789", "/vmfs/volumes/ds1",
                                  path, sizeof path));
   EXPECT_STREQ("", path);
}

} // namespace
