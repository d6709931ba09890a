// Per-disk configuration files: the split of a CG text, the atomic writer,
// lookup, reading back for the daemon's reply, and removal.
#include "common/config/vmdk_files.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/cg_text.h"
#include "host/vmiof_host.h"
#include "tests/common/cg_fixture.h"
#include "tests/common/conf_files_fixture.h"

namespace {

using zutest::ConfFolderTest;
using zutest::list_dir;
using zutest::lower;
using zutest::read_file;
using zutest::write_file;

// Identities with letters in them, so that their case shows.
const std::string CG_UP = "CCCC0000-AAAA-4BBB-8CCC-0000000000C1";
const std::string VM_UP = "ABCDEF01-2345-4789-ABCD-EF0123456789";
const std::string LOCAL_UP = "1111AAAA-2222-4333-8444-55555555555A";
const std::string RU_UP[2] = {"7777AAAA-0000-4000-8000-0000000000A0",
                              "7777AAAA-0000-4000-8000-0000000000A1"};
const std::string DISK_UP[2] = {"DDDD0000-AAAA-4BBB-8CCC-EEEEEEEEEEE0",
                                "DDDD0001-AAAA-4BBB-8CCC-EEEEEEEEEEE1"};

// A two-unit CG text in a client's own layout: upper-case identities, the
// second unit with a disk type, FEATURE_SUPPORT last.
std::string client_text(const std::string &ru_count = "2")
{
   return "# from the management client\n"
          "CG_START\n"
          "CG_ID=" + CG_UP + "\n"
          "  VM_UUID =   " + VM_UP + "\n"
          "VM_PATH_FILE = /vmfs/volumes/ds1/vm/vm.vmx\n"
          "VM_VCPU = 4\nVM_MEMORY_MB = 2048\n"
          "LOCAL_CG_ID = " + LOCAL_UP + "\n"
          "GATEWAY_IP = 127.0.0.1\nGATEWAY_PORT = 5001\n"
          "RU_COUNT = " + ru_count + "\n"
          "RU_START\n"
          "RU_ID = " + RU_UP[0] + "\nVMDK_ID = " + DISK_UP[0] + "\n"
          "VMDK_PATH = /vmfs/volumes/ds1/vm/vm.vmdk\nRU_SIZE = 10737418240\n"
          "RU_END\n"
          "RU_START\n"
          "RU_ID = " + RU_UP[1] + "\nVMDK_ID = " + DISK_UP[1] + "\n"
          "VMDK_PATH = /vmfs/volumes/ds1/vm/vm_1.vmdk\nRU_SIZE = 2147483648\nDISK_TYPE = 2\n"
          "RU_END\n"
          "FEATURE_SUPPORT = 5\n"
          "CG_END\n";
}

// The file the system must write for unit i of client_text(), spelled out.
std::string expected_file(int i)
{
   const char *path[2] = {"/vmfs/volumes/ds1/vm/vm.vmdk", "/vmfs/volumes/ds1/vm/vm_1.vmdk"};
   const char *size[2] = {"10737418240", "2147483648"};
   const char *type[2] = {"-1", "2"};
   return "CG_START\n"
          "\tCG_ID = " + lower(CG_UP) + "\n"
          "\tVM_UUID = " + lower(VM_UP) + "\n"
          "\tVM_PATH_FILE = /vmfs/volumes/ds1/vm/vm.vmx\n"
          "\tVM_VCPU = 4\n"
          "\tVM_MEMORY_MB = 2048\n"
          "\tLOCAL_CG_ID = " + lower(LOCAL_UP) + "\n"
          "\tGATEWAY_IP = 127.0.0.1\n"
          "\tGATEWAY_PORT = 5001\n"
          "\tRU_COUNT = 2\n"
          "\tFEATURE_SUPPORT = 5\n"
          "\tRU_START\n"
          "\t\tRU_ID = " + lower(RU_UP[i]) + "\n"
          "\t\tVMDK_ID = " + lower(DISK_UP[i]) + "\n"
          "\t\tVMDK_PATH = " + path[i] + "\n"
          "\t\tRU_SIZE = " + size[i] + "\n"
          "\t\tDISK_TYPE = " + type[i] + "\n"
          "\tRU_END\n"
          "CG_END\n";
}

std::string file_name(const std::string &side, const std::string &vm, const std::string &disk)
{
   return side + "_" + lower(vm) + "_" + lower(disk) + ".conf";
}

class VmdkSplit : public ConfFolderTest {
protected:
   zutest::Heap heap;
   char err[ZU_POLICY_ERR_MAX] = "";
};

TEST_F(VmdkSplit, OneCanonicalLowerCaseFilePerUnitOnEitherSide)
{
   for (int is_target : {0, 1}) {
      SCOPED_TRACE(is_target);
      const std::string side = is_target ? "tgt" : "src";
      ASSERT_EQ(0, zu_write_cg_config_buf_to_vmdk_config_files(heap, client_text().c_str(),
                                                                is_target, 0, err))
         << err;
      const std::vector<std::string> names = {file_name(side, VM_UP, DISK_UP[0]),
                                              file_name(side, VM_UP, DISK_UP[1])};
      // Nothing else: no temporary file is left behind.
      EXPECT_EQ(names, list_dir(dir));
      for (int i = 0; i < 2; i++) {
         EXPECT_EQ(size_t{ZU_VMDK_FILE_NAME_LEN}, names[i].size());
         EXPECT_EQ(expected_file(i), read_file(in_dir(names[i])));
         struct stat st;
         ASSERT_EQ(0, stat(in_dir(names[i]).c_str(), &st));
         EXPECT_EQ(0600u, st.st_mode & 07777);
         unlink(in_dir(names[i]).c_str());
      }
      EXPECT_EQ(0u, heap.outstanding());
   }
}

TEST_F(VmdkSplit, FileReadsBackAsTheDisksConfiguration)
{
   ASSERT_EQ(0, zu_write_cg_config_buf_to_vmdk_config_files(heap, client_text().c_str(), 0, 0, err))
      << err;
   zu_vmdk_conf conf;
   memset(&conf, 0x55, sizeof conf);
   uint8_t disk_type = 0;
   uint8_t feature = 0;
   ASSERT_EQ(0, zu_populate_vmdk_conf(&conf, &disk_type, lower(DISK_UP[1]).c_str(),
                                      lower(VM_UP).c_str(), &feature));
   EXPECT_EQ(uint32_t{ZU_VMDK_CONF_VERSION}, conf.version);
   EXPECT_EQ(lower(CG_UP), conf.cg_uuid);
   EXPECT_EQ(lower(VM_UP), conf.vm_uuid);
   EXPECT_EQ(lower(LOCAL_UP), conf.local_cg_uuid);
   EXPECT_STREQ("127.0.0.1", conf.gw_ip);
   EXPECT_EQ(5001u, conf.gw_port);
   EXPECT_EQ(2u, conf.n_rus);
   EXPECT_EQ(4u, conf.ncpus);
   EXPECT_EQ(2048u, conf.memory);
   EXPECT_EQ(lower(RU_UP[1]), conf.ru_uuid);
   EXPECT_EQ(lower(DISK_UP[1]), conf.vmdk_uuid);
   EXPECT_EQ(2147483648ull, conf.vmdk_size);
   EXPECT_EQ(ZU_DISK_TYPE_THICK_LAZY, disk_type);
   EXPECT_EQ(5, feature);

   // Another VM's disk has no file; the datastores never hold one either.
   EXPECT_EQ(-1, zu_populate_vmdk_conf(&conf, &disk_type, lower(DISK_UP[1]).c_str(),
                                       zutest::vm_id(9).c_str(), &feature));
   EXPECT_TRUE(log.contains("failed to find config file. err -1"));
   EXPECT_EQ(-1, zu_populate_vmdk_conf_from_cg_conf(&conf, &disk_type, lower(DISK_UP[1]).c_str(),
                                                    lower(VM_UP).c_str(), &feature));
}

TEST_F(VmdkSplit, Refusals)
{
   struct Case {
      const char *what;
      std::string text;
      int flags;
      const char *alloc_fault;  // which allocation fails: skip count, or null
      uint32_t skip;
      std::string err;
   };
   const std::vector<Case> cases = {
      {"count check", client_text("3"), 0, nullptr, 0,
       "RU_COUNT 3 doesn't match with actual no. of RUs 2"},
      {"cg record", client_text(), 0, "VMIOF_HeapAllocate", 0,
       "failed to allocate memory for cg structure"},
      {"gateway record", client_text(), 0, "VMIOF_HeapAllocate", 1,
       "failed to allocate memory for gw config structure"},
      // cg, gateway, two units, then the text buffer.
      {"text buffer", client_text(), 0, "VMIOF_HeapAllocate", 4,
       "failed to allocate memory for vmdk_conf_buf, buf_size 8704"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.alloc_fault != nullptr) {
         ASSERT_EQ(0, vmiofHostFaultSet(c.alloc_fault, c.skip, 1, VMIOF_NO_MEMORY));
      }
      memset(err, 0, sizeof err);
      EXPECT_EQ(-1, zu_write_cg_config_buf_to_vmdk_config_files(heap, c.text.c_str(), 0,
                                                                 c.flags, err));
      vmiofHostFaultClear();
      EXPECT_EQ(c.err, err);
      EXPECT_TRUE(list_dir(dir).empty());
      EXPECT_EQ(0u, heap.outstanding());
   }
}

TEST_F(VmdkSplit, AddUnitListWithCountZeroWritesNothing)
{
   EXPECT_EQ(0, zu_write_cg_config_buf_to_vmdk_config_files(heap, client_text("0").c_str(), 0, 1,
                                                            err))
      << err;
   EXPECT_TRUE(list_dir(dir).empty());
   // Slots past RU_COUNT are not written either.
   EXPECT_EQ(0, zu_write_cg_config_buf_to_vmdk_config_files(heap, client_text("1").c_str(), 0, 1,
                                                            err))
      << err;
   EXPECT_EQ(std::vector<std::string>{file_name("src", VM_UP, DISK_UP[0])}, list_dir(dir));
}

TEST_F(VmdkSplit, MissingFolderIsAnOpenFailure)
{
   ASSERT_EQ(0, rmdir(dir.c_str()));
   EXPECT_EQ(-1, zu_write_cg_config_buf_to_vmdk_config_files(heap, client_text().c_str(), 0, 0, err));
   const std::string want = "failed to open temporary VMDK config file " +
                            in_dir(file_name("src", VM_UP, DISK_UP[0])) + "_tmp, errno 2";
   EXPECT_EQ(want, err);
}

// Replacing a VM's files with a parsed CG's: written first under temporary
// names, put in place by commit().
class VmdkStage : public VmdkSplit {
protected:
   void SetUp() override
   {
      VmdkSplit::SetUp();
      const std::string other_disk = "EEEE0000-AAAA-4BBB-8CCC-EEEEEEEEEEE9";
      for (const std::string &name :
           {file_name("src", VM_UP, DISK_UP[0]), file_name("src", VM_UP, other_disk),
            file_name("tgt", VM_UP, DISK_UP[1]), lower(VM_UP) + "_" + lower(other_disk) + ".conf",
            file_name("src", zutest::vm_id(2), DISK_UP[0]), "todo_" + lower(VM_UP) + ".conf"}) {
         write_file(in_dir(name), "earlier " + name);
      }
      parsed = zu_parse_cg_config_text(heap, client_text().c_str(), err);
      ASSERT_NE(nullptr, parsed) << err;
   }
   void TearDown() override { zu_free_cg_struct(heap, parsed); }

   // The folder's files, name and content.
   std::map<std::string, std::string> files() const
   {
      std::map<std::string, std::string> out;
      for (const std::string &name : list_dir(dir)) {
         out[name] = read_file(in_dir(name));
      }
      return out;
   }

   zu_cg_t *parsed = nullptr;
};

TEST_F(VmdkStage, TheVmsFilesChangeOnlyOnCommit)
{
   const auto before = files();
   const std::string written[2] = {file_name("src", VM_UP, DISK_UP[0]),
                                   file_name("src", VM_UP, DISK_UP[1])};
   {
      zu_vmdk_files_stage stage;
      ASSERT_EQ(0, stage.write(heap, parsed, 0, err)) << err;
      auto staged = before;
      for (int i = 0; i < 2; i++) {
         staged[written[i] + "_tmp"] = expected_file(i);
      }
      EXPECT_EQ(staged, files());

      ASSERT_EQ(0, stage.commit(lower(VM_UP).c_str(), err)) << err;
   }
   // The VM's files are the new ones, whatever side or name the earlier ones
   // had; the other VM's file and the task file stay.
   std::map<std::string, std::string> after;
   for (const auto &[name, content] : before) {
      if (name.find(lower(VM_UP)) == std::string::npos || name.rfind("todo_", 0) == 0) {
         after[name] = content;
      }
   }
   for (int i = 0; i < 2; i++) {
      after[written[i]] = expected_file(i);
   }
   EXPECT_EQ(after, files());
}

TEST_F(VmdkStage, AWriteThatFailsOrIsNotCommittedLeavesTheFolderAsItWas)
{
   const auto before = files();
   const std::string second = in_dir(file_name("src", VM_UP, DISK_UP[1])) + "_tmp";
   struct Case {
      const char *what;
      size_t room;      // bytes the device takes, or 0 for room enough
      bool sync_fails;
      std::string err;  // empty: the write succeeds and is dropped
   };
   const Case cases[] = {
      {"device full at the second file", expected_file(0).size() + 10, false,
       "failed to write VMDK config file " + second +
          ", errno 28, error_msg (No space left on device. Free some space on /tmp and retry "
          "the operation)"},
      {"sync fails", 0, true,
       "failed to sync VMDK config file " + in_dir(file_name("src", VM_UP, DISK_UP[0])) +
          "_tmp, errno 5, ret -1"},
      {"written and dropped", 0, false, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      memset(err, 0, sizeof err);
      {
         std::optional<zutest::FullDevice> full;
         std::optional<zutest::FailingSync> sync;
         if (c.room != 0) {
            full.emplace(c.room);
         }
         if (c.sync_fails) {
            sync.emplace();
         }
         zu_vmdk_files_stage stage;
         EXPECT_EQ(c.err.empty() ? 0 : -1, stage.write(heap, parsed, 0, err));
         EXPECT_EQ(c.err, err);
      }
      EXPECT_EQ(before, files());
   }
}

class VmdkWriter : public ConfFolderTest {
protected:
   char err[ZU_POLICY_ERR_MAX] = "";
};

TEST_F(VmdkWriter, ReplacesTheFileWholeAndClearsAStaleTemporary)
{
   const std::string path = in_dir("src_file.conf");
   write_file(path, "old");
   // A leftover temporary that is a link to a file elsewhere: the writer
   // must neither write through it nor stop at it.
   const std::string outside = root.path() + "/outside";
   write_file(outside, "keep");
   ASSERT_EQ(0, symlink(outside.c_str(), (path + "_tmp").c_str()));

   ASSERT_EQ(0, zu_write_vmdk_config(path.c_str(), "new text\n", err)) << err;
   EXPECT_EQ("new text\n", read_file(path));
   EXPECT_EQ("keep", read_file(outside));
   EXPECT_EQ(std::vector<std::string>{"src_file.conf"}, list_dir(dir));
   EXPECT_TRUE(log.contains("Successfully wrote VMDK config file " + path));
}

TEST_F(VmdkWriter, FullDeviceKeepsTheOldFileAndSaysSo)
{
   const std::string path = in_dir("src_file.conf");
   write_file(path, "old");
   {
      zutest::FullDevice full(4);
      EXPECT_EQ(-1, zu_write_vmdk_config(path.c_str(), "a text longer than four bytes\n", err));
   }
   EXPECT_EQ("failed to write VMDK config file " + path +
                "_tmp, errno 28, error_msg (No space left on device. Free some space on /tmp "
                "and retry the operation)",
             std::string(err));
   EXPECT_EQ("old", read_file(path));

   // Any other failure carries no note.
   {
      zutest::FullDevice full(0, EIO);
      EXPECT_EQ(-1, zu_write_vmdk_config(path.c_str(), "x\n", err));
   }
   EXPECT_EQ("failed to write VMDK config file " + path + "_tmp, errno 5", std::string(err));

   // The next write of the name replaces the temporary left behind.
   ASSERT_EQ(0, zu_write_vmdk_config(path.c_str(), "new\n", err)) << err;
   EXPECT_EQ("new\n", read_file(path));
}

TEST_F(VmdkWriter, FailedSyncGivesTheErrorAndLeavesTheOldFile)
{
   const std::string path = in_dir("src_file.conf");
   ASSERT_EQ(0, zu_write_vmdk_config(path.c_str(), "old text\n", err)) << err;
   {
      zutest::FailingSync sync(EIO);
      EXPECT_EQ(-1, zu_write_vmdk_config(path.c_str(), "new text\n", err));
   }
   EXPECT_EQ("failed to sync VMDK config file " + path + "_tmp, errno 5, ret -1", std::string(err));
   EXPECT_EQ("old text\n", read_file(path)) << "an unsynced file took the old one's place";
   EXPECT_TRUE(log.contains("failed to sync VMDK config file " + path + "_tmp"));

   ASSERT_EQ(0, zu_write_vmdk_config(path.c_str(), "new text\n", err)) << err;
   EXPECT_EQ("new text\n", read_file(path));
}

TEST_F(VmdkWriter, ErrorTextIsCutToItsBuffer)
{
   // A folder path long enough that the failure text cannot fit 256 bytes.
   std::string deep = root.path();
   for (int i = 0; i < 3; i++) {
      deep += "/" + std::string(120, 'a' + i);
      ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
   }
   char big[ZU_POLICY_ERR_MAX];
   memset(big, 'Z', sizeof big);
   zutest::FullDevice full(0);
   EXPECT_EQ(-1, zu_write_vmdk_config((deep + "/f.conf").c_str(), "text\n", big));
   EXPECT_EQ(size_t{ZU_CONF_ERR_MAX - 1}, strnlen(big, sizeof big));
   for (size_t i = ZU_CONF_ERR_MAX; i < sizeof big; i++) {
      ASSERT_EQ('Z', big[i]) << i;
   }
}

// Lookup over a folder holding the named files.
using Step = std::function<void()>;

// A filter moving the VM's files while a removal walks the folder: the
// removal's hook (zu_vmdk_removal_hook), which at its n-th call (a file
// about to be removed) makes the n-th move.
class RemovalMoves {
public:
   explicit RemovalMoves(std::vector<Step> moves)
   {
      moves_ = std::move(moves);
      calls_ = 0;
      zu_vmdk_removal_hook.store(hook);
   }
   ~RemovalMoves() { zu_vmdk_removal_hook.store(nullptr); }
   RemovalMoves(const RemovalMoves &) = delete;
   RemovalMoves &operator=(const RemovalMoves &) = delete;

   static size_t calls() { return calls_; }

private:
   static void hook(const char *)
   {
      const size_t n = calls_++;
      if (n < moves_.size()) {
         moves_[n]();
      }
   }

   static inline std::vector<Step> moves_;
   static inline size_t calls_ = 0;
};

class VmdkLookup : public ConfFolderTest {
protected:
   void put(const std::string &name) { write_file(in_dir(name), "CG_START\nCG_END\n"); }

   const std::string vm = zutest::vm_id(1);
   const std::string other_vm = zutest::vm_id(2);
   const std::string disk = lower(DISK_UP[0]);
};

TEST_F(VmdkLookup, WhichFileIsFound)
{
   struct Case {
      const char *what;
      std::vector<std::string> files;
      std::string vm;
      std::string disk;
      int rc;
      std::string found;  // name when rc is 0, else a logged text
   };
   const std::string own_src = file_name("src", vm, disk);
   const std::string tgt = file_name("tgt", other_vm, disk);
   const std::vector<Case> cases = {
      {"own source file", {own_src, file_name("src", vm, DISK_UP[1])}, vm, disk, 0, own_src},
      {"case ignored", {own_src}, zutest::upper(vm), zutest::upper(disk), 0, own_src},
      {"another VM's source file", {file_name("src", other_vm, disk)}, vm, disk, -1,
       "Couldn't find conf file for VMDK " + disk},
      {"target file for any VM", {tgt}, vm, disk, 0, tgt},
      {"source and target both", {own_src, tgt}, vm, disk, -1,
       "Found multiple conf files for VMDK " + disk},
      {"names not 82 characters", {own_src + "_tmp", own_src + "_taken_12_3", lower(vm) + "_" + disk + ".conf"},
       vm, disk, -1, "Couldn't find conf file"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      for (const std::string &f : list_dir(dir)) {
         unlink(in_dir(f).c_str());
      }
      for (const std::string &f : c.files) {
         put(f);
      }
      log.clear();
      char path[ZU_VMDK_CONF_PATH_MAX];
      memset(path, 'Z', sizeof path);
      EXPECT_EQ(c.rc, zu_get_vmdk_config_file(c.vm.c_str(), c.disk.c_str(), path));
      if (c.rc == 0) {
         EXPECT_EQ(in_dir(c.found), path);
      } else {
         EXPECT_STREQ("", path);
         EXPECT_TRUE(log.contains(c.found));
      }
   }
}

TEST_F(VmdkLookup, MissingFolderGivesErrno)
{
   ASSERT_EQ(0, rmdir(dir.c_str()));
   char path[ZU_VMDK_CONF_PATH_MAX] = "stale";
   EXPECT_EQ(ENOENT, zu_get_vmdk_config_file(vm.c_str(), disk.c_str(), path));
   EXPECT_STREQ("", path);
   EXPECT_TRUE(log.contains("failed to open config folder " + dir + ", errno 2"));
}

// A file a filter took away to remove it ("<name>_taken_<pid>_<n>") is
// removed with the file whose name it carries: the filter puts back a file
// it took that is not the one it meant to remove, which would bring back a
// configuration deleted meanwhile.
TEST_F(VmdkLookup, RemovalTakesEveryFileOfTheVmAndNothingElse)
{
   const std::string own = file_name("src", vm, DISK_UP[0]);
   const std::vector<std::string> gone = {
      own, file_name("src", vm, DISK_UP[1]),
      file_name("tgt", vm, DISK_UP[1]), lower(vm) + "_" + lower(DISK_UP[0]) + ".conf",
      own + "_taken_12_3", file_name("tgt", vm, DISK_UP[1]) + "_taken_" + std::to_string(getpid()) + "_0"};
   std::vector<std::string> kept = {
      file_name("src", other_vm, DISK_UP[0]),
      own + "_tmp",  // not a per-disk name
      "todo_" + lower(vm) + ".conf",
      file_name("src", other_vm, DISK_UP[0]) + "_taken_12_3",
      // Not a taking's name.
      own + "_taken_12", own + "_taken__3", own + "_taken_12_3x", own + "_taken_x_3", own + "_taken_12_",
      lower(vm) + "_" + lower(DISK_UP[0]) + ".conf_taken_12_3"};
   for (const auto &f : gone) {
      put(f);
   }
   for (const auto &f : kept) {
      put(f);
   }
   char err[ZU_POLICY_ERR_MAX] = "";
   // The management request may name the VM in any form of its identity.
   const std::string braced = "{" + zutest::upper(vm) + "}";
   EXPECT_EQ(0, zu_remove_vmdk_config_files(braced.c_str(), err)) << err;
   std::sort(kept.begin(), kept.end());
   EXPECT_EQ(kept, list_dir(dir));
   EXPECT_TRUE(log.contains("Removing vmdk config file " + in_dir(gone[3])));

   ASSERT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
   EXPECT_EQ(0, zu_remove_vmdk_config_files(vm.c_str(), err));
}

// An add_cg's commit removes the VM's files that no file it writes
// replaces, with their takings; the takings of the files it replaces stay
// for the filters that took them (each removes its taking or puts it back,
// and the commit then renames its file over the name).
TEST_F(VmdkLookup, RemovalOfAllButSomeLeavesTheTakingsOfThoseKept)
{
   const std::string kept_name = file_name("src", vm, DISK_UP[0]);
   const std::string dropped = file_name("src", vm, DISK_UP[1]);
   std::vector<std::string> kept = {kept_name, kept_name + "_taken_12_3"};
   for (const std::string &f : kept) {
      put(f);
   }
   put(dropped);
   put(dropped + "_taken_12_4");
   char err[ZU_POLICY_ERR_MAX] = "";
   EXPECT_EQ(0, zu_remove_vmdk_config_files_except(vm.c_str(), {kept_name}, err)) << err;
   std::sort(kept.begin(), kept.end());
   EXPECT_EQ(kept, list_dir(dir));
}

// A filter that removes a file takes it away under another name and may
// put it back (a link, then its taking let go) while a removal walks the
// folder, and a walk need not see a name that comes in while it runs: the
// file is then missed under both names, and the configuration stays.
TEST_F(VmdkLookup, RemovalMissesNoFileAFilterMovesWhileItWalks)
{
   const std::string file = in_dir(file_name("src", vm, DISK_UP[0]));
   const std::string taking = file + "_taken_12_3";
   const Step take = [&] { EXPECT_EQ(0, rename(file.c_str(), taking.c_str())); };
   const Step put_back = [&] { EXPECT_EQ(0, link(taking.c_str(), file.c_str())); };
   struct Row {
      const char *what;
      std::string there;  // before the removal
      std::vector<Step> moves;  // one per file the removal is about to remove
   };
   const Row rows[] = {
      {"taken as the removal reads its name", file, {take}},
      {"put back as the removal reads its taking", taking, {put_back}},
      {"taken, then put back as the removal reads its taking", file, {take, put_back}},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(row.what);
      zutest::write_file(row.there, "the VM's configuration");
      RemovalMoves moves(row.moves);
      char err[ZU_POLICY_ERR_MAX] = "";
      EXPECT_EQ(0, zu_remove_vmdk_config_files(vm.c_str(), err)) << err;
      EXPECT_LE(row.moves.size(), RemovalMoves::calls()) << "a move was not made";
      EXPECT_EQ(std::vector<std::string>{}, list_dir(dir));
      unlink(file.c_str());
      unlink(taking.c_str());
   }
}

// What a management request learns of the stored configurations: each
// per-disk file's VM (from its name) and CG (from its text, as the parsers
// read it), lower case.  A file whose CG cannot be read is still the VM's;
// a link or a FIFO named like one is never followed nor waited on.
TEST_F(VmdkLookup, StoredConfigurationsAreListedWithTheirVmAndCg)
{
   const std::string cg1 = zutest::cg_id(1), cg2 = zutest::cg_id(2);
   auto text = [](const std::string &cg_line) {
      return "CG_START\n\tCG_ID = " + zutest::cg_id(7) + "\n\tRU_START\n\t\tCG_ID = " +
             zutest::cg_id(8) + "\n\tRU_END\n" + cg_line + "CG_END\n\tCG_ID = " +
             zutest::cg_id(9) + "\n";
   };
   const std::string own = file_name("src", vm, DISK_UP[0]);
   const std::string target = file_name("tgt", other_vm, DISK_UP[1]);
   const std::string legacy = lower(vm) + "_" + lower(DISK_UP[1]) + ".conf";
   const std::string no_cg = file_name("src", vm, DISK_UP[1]);
   const std::string link = file_name("src", other_vm, DISK_UP[0]);
   const std::string fifo = file_name("tgt", vm, DISK_UP[0]);
   write_file(in_dir(own), text("\tCG_ID = " + zutest::upper(cg1) + "\n"));
   write_file(in_dir(target), text("\tCG_ID = " + cg2 + "\n"));
   write_file(in_dir(legacy), text("\tCG_ID = {" + cg1 + "}\n"));
   write_file(in_dir(no_cg), "CG_START\n\tCG_ID = nonsense\nCG_END\n");
   ASSERT_EQ(0, symlink(in_dir(own).c_str(), in_dir(link).c_str()));
   ASSERT_EQ(0, mkfifo(in_dir(fifo).c_str(), 0600));
   put(own + "_tmp");
   put(own + "_taken_12_3");  // away for a moment, not a stored configuration
   put("todo_" + lower(vm) + ".conf");

   std::vector<zu_stored_vmdk_conf> stored;
   char err[ZU_POLICY_ERR_MAX] = "";
   ASSERT_EQ(0, zu_list_stored_vmdk_confs(&stored, err)) << err;
   std::vector<std::string> got;
   for (const zu_stored_vmdk_conf &s : stored) {
      got.push_back(s.vm + " " + s.cg);
   }
   std::sort(got.begin(), got.end());
   std::vector<std::string> want = {
      lower(vm) + " " + cg1,          // own: the CG-level line, upper case read as lower
      lower(other_vm) + " " + cg2,    // target side
      lower(vm) + " " + cg1,          // the older name, braces read as the identity
      lower(vm) + " ",                // no CG_ID that reads
      lower(other_vm) + " ",          // a link: not followed
      lower(vm) + " ",                // a FIFO: not read
   };
   std::sort(want.begin(), want.end());
   EXPECT_EQ(want, got);

   ASSERT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
   EXPECT_EQ(0, zu_list_stored_vmdk_confs(&stored, err));
   EXPECT_TRUE(stored.empty());
}

} // namespace
