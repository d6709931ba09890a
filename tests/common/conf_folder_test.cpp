// The configuration folder under /tmp: made private, and refused by every
// operation when someone else could have planted or swapped its files.
#include "common/config/conf_folder.h"

#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/config/cg_text.h"
#include "common/config/todo_file.h"
#include "common/config/vmdk_files.h"
#include "tests/common/conf_files_fixture.h"

namespace {

using zutest::list_dir;
using zutest::write_file;

// Fixed UUIDs, so the planted files' names match what the operations build from the same ids.
const std::string VM = "abcdef01-2345-4789-abcd-ef0123456789";
const std::string CG = "cccc0000-aaaa-4bbb-8ccc-0000000000c1";
const std::string DISK = "dddd0000-aaaa-4bbb-8ccc-eeeeeeeeeee0";

// Uses EXPECT rather than ASSERT so the helper can still return a value, and the path can be used
// inside the operation lambdas.
std::string folder()
{
   char path[ZU_CONF_PATH_MAX];
   EXPECT_EQ(0, zu_conf_dir_path(path, sizeof path));
   return path;
}

TEST(ConfFolder, PathKeepsTheDoubleSlashUnderTheRoot)
{
   zutest::TempRoot root;
   // The folder path is the root followed by "/tmp//KJMB", and the test checks that the two
   // slashes are kept.
   EXPECT_EQ(root.path() + "/tmp//KJMB", folder());
}

TEST(ConfFolder, CreatedPrivateAndFoundAgain)
{
   zutest::TempRoot root;
   char path[ZU_CONF_PATH_MAX];
   int existed = -1;
   ASSERT_EQ(0, zu_conf_dir_create(path, sizeof path, &existed));
   EXPECT_EQ(folder(), path);
   // The first call makes the folder and reports 0. The second call below finds it and reports 1,
   // even with no buffer to receive the path.
   EXPECT_EQ(0, existed);
   struct stat st;
   ASSERT_EQ(0, lstat(path, &st));
   // Only the permission bits are compared, so the file-type bits do not matter.
   EXPECT_EQ(0700u, st.st_mode & 07777);
   ASSERT_EQ(0, zu_conf_dir_create(nullptr, 0, &existed));
   EXPECT_EQ(1, existed);
}

// Each operation on the folder's files, and whether it was refused.
struct Operation {
   const char *name;
   // True only when the operation failed in its own distinctive way, such as a return code plus an
   // emptied path or filled error text, and not merely because of a missing file.
   std::function<bool()> refused;
};

std::vector<Operation> operations()
{
   return {
      {"folder create", [] { return zu_conf_dir_create(nullptr, 0, nullptr) != 0; }},
      {"per-disk write",
       [] {
          char err[ZU_POLICY_ERR_MAX] = "";
          const std::string path = folder() + "/src_" + VM + "_" + DISK + ".conf";
          // The refusal must show up when the temporary file is opened, so nothing gets written
          // into the folder.
          return zu_write_vmdk_config(path.c_str(), "CG_START\nCG_END\n", err) == -1 &&
                 strstr(err, "failed to open temporary VMDK config file") != nullptr;
       }},
      {"lookup",
       [] {
          char path[ZU_VMDK_CONF_PATH_MAX];
          // A refused lookup must also leave the path empty, so the planted per-disk file is not
          // handed out.
          return zu_get_vmdk_config_file(VM.c_str(), DISK.c_str(), path) != 0 && path[0] == '\0';
       }},
      {"removal",
       [] {
          char err[ZU_POLICY_ERR_MAX] = "";
          return zu_remove_vmdk_config_files(VM.c_str(), err) == -1 && err[0] != '\0';
       }},
      {"task append",
       [] {
          // For the task append, a return of 1 is the refusal signal.
          return zu_add_task_todofile(VM.c_str(), CG.c_str(), "10.0.0.1", TASK_UPDATE_GW_IP, 0) ==
                 1;
       }},
      {"task search",
       [] {
          char gw[ZU_TODO_GW_IP_LEN] = "";
          int32_t n = -1;
          return zu_search_task_in_todofile(VM.c_str(), CG.c_str(), gw, &n) == -1;
       }},
   };
}

// A folder someone else could write into: a link to a folder, another
// user's folder, or one writable by group or others.
TEST(ConfFolder, UntrustedFolderIsRefusedByEveryOperation)
{
   struct Kind {
      const char *what;
      std::function<void(const std::string &dir, const std::string &elsewhere)> make;
      // Handing a folder to uid 4242 needs root, so this kind is skipped for other users.
      bool needs_root;
   };
   const Kind kinds[] = {
      {"symbolic link",
       [](const std::string &dir, const std::string &elsewhere) {
          ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
          ASSERT_EQ(0, symlink(elsewhere.c_str(), dir.c_str()));
       },
       false},
      {"another user's folder",
       [](const std::string &dir, const std::string &) {
          ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
          // A group of -1 leaves the folder's group unchanged, so only the owner changes.
          ASSERT_EQ(0, chown(dir.c_str(), 4242, static_cast<gid_t>(-1)));
       },
       true},
      {"writable by all",
       [](const std::string &dir, const std::string &) {
          ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
          // 01777 makes the folder writable by everyone, with the sticky bit set.
          ASSERT_EQ(0, chmod(dir.c_str(), 01777));
       },
       false},
      {"writable by the group",
       [](const std::string &dir, const std::string &) {
          ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
          ASSERT_EQ(0, chmod(dir.c_str(), 0770));
       },
       false},
   };
   for (const Kind &k : kinds) {
      SCOPED_TRACE(k.what);
      if (k.needs_root && geteuid() != 0) {
         continue;
      }
      // A new root for each kind, so the previous kind's folder or link does not carry over.
      zutest::TempRoot root;
      zutest::LogCapture log;
      const std::string dir = folder();
      const std::string elsewhere = root.path() + "/elsewhere";
      // The untrusted folder, or a link to one, must exist before the files are planted through
      // it.
      k.make(dir, elsewhere);
      // A planted file that a trusting lookup or search would hand out.
      write_file(dir + "/src_" + VM + "_" + DISK + ".conf", "CG_START\nCG_END\n");
      zu_todo_rec_t rec{};
      // Copies the 36 UUID characters with no terminator; the zeroed record supplies any bytes
      // after them.
      memcpy(rec.cg_id, CG.data(), 36);
      memcpy(rec.vm_id, VM.data(), 36);
      rec.task = TASK_UPDATE_GW_IP;
      strcpy(rec.gw_ip, "10.6.6.6");
      write_file(dir + "/todo_" + VM + ".conf",
                 std::string(reinterpret_cast<const char *>(&rec), sizeof rec));
      const std::vector<std::string> before = list_dir(dir);
      for (const Operation &op : operations()) {
         SCOPED_TRACE(op.name);
         // Cleared before each operation, so the error line has to come from that operation and
         // not an earlier one.
         log.clear();
         EXPECT_TRUE(op.refused());
         EXPECT_TRUE(log.contains("config folder " + dir)) << "no error line";
      }
      // No operation may create, remove or rename anything in the folder it refused.
      EXPECT_EQ(before, list_dir(dir));
   }
}

} // namespace
