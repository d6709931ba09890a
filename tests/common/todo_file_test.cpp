// The VM's task file: record layout on disk, append, search and removal.
#include "common/config/todo_file.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/debug.h"
#include "tests/common/conf_files_fixture.h"

namespace {

using zutest::list_dir;
using zutest::read_file;
using zutest::upper;

const std::string VM = "abcdef01-2345-4789-abcd-ef0123456789";
const std::string CG = "cccc0000-aaaa-4bbb-8ccc-0000000000c1";
const std::string CG2 = "cccc0000-aaaa-4bbb-8ccc-0000000000c2";

class TodoFile : public zutest::ConfFolderTest {
protected:
   std::string todo_path(const std::string &vm = VM) const { return in_dir("todo_" + vm + ".conf"); }

   // Runs the search with the outputs preset as the daemon presets them.
   int search(const std::string &vm, const std::string &cg)
   {
      memset(gw, 0, sizeof gw);
      strcpy(gw, "unset");
      count = -1;
      return zu_search_task_in_todofile(vm.c_str(), cg.c_str(), gw, &count);
   }

   char gw[ZU_TODO_GW_IP_LEN];
   int32_t count = -1;
};

TEST_F(TodoFile, RecordBytesOnDisk)
{
   ASSERT_EQ(0, zu_add_task_todofile(VM.c_str(), CG.c_str(), "10.1.2.3", TASK_UPDATE_RU_COUNT, 3));
   ASSERT_EQ(0, zu_add_task_todofile(VM.c_str(), CG.c_str(), "gw.example", TASK_UPDATE_GW_IP, 9));
   const std::string bytes = read_file(todo_path());
   ASSERT_EQ(2 * 148u, bytes.size());

   auto u32 = [&](size_t off) {
      uint32_t v;
      memcpy(&v, bytes.data() + off, sizeof v);
      return v;
   };
   // Every byte outside the texts and numbers is zero.
   auto zero_from = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; i++) {
         EXPECT_EQ(0, bytes[i]) << "byte " << i;
      }
   };
   for (size_t base : {size_t{0}, size_t{148}}) {
      SCOPED_TRACE(base);
      EXPECT_EQ(CG, bytes.substr(base + 0, 36));
      zero_from(base + 36, base + 37);
      EXPECT_EQ(VM, bytes.substr(base + 37, 36));
      zero_from(base + 73, base + 76);
   }
   EXPECT_EQ(uint32_t{TASK_UPDATE_RU_COUNT}, u32(76));
   EXPECT_EQ("10.1.2.3", bytes.substr(80, 8));
   zero_from(88, 144);
   EXPECT_EQ(3u, u32(144));
   EXPECT_EQ(uint32_t{TASK_UPDATE_GW_IP}, u32(148 + 76));
   EXPECT_EQ("gw.example", bytes.substr(148 + 80, 10));
   zero_from(148 + 90, 148 + 144);
   EXPECT_EQ(0u, u32(148 + 144));  // no count with an address-only task

   struct stat st;
   ASSERT_EQ(0, stat(todo_path().c_str(), &st));
   EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(TodoFile, LaterRecordsOfTheCgWinOthersAreIgnored)
{
   ASSERT_EQ(0, zu_add_task_todofile(VM.c_str(), CG.c_str(), "10.0.0.1", TASK_UPDATE_RU_COUNT, 3));
   ASSERT_EQ(0, zu_add_task_todofile(VM.c_str(), CG2.c_str(), "10.0.0.9", TASK_UPDATE_RU_COUNT, 7));
   ASSERT_EQ(0, zu_add_task_todofile(VM.c_str(), CG.c_str(), "10.0.0.2", TASK_UPDATE_GW_IP, 0));

   EXPECT_EQ(0, search(VM, CG));
   EXPECT_EQ(3, count);
   EXPECT_STREQ("10.0.0.2", gw);
   EXPECT_EQ(0, search(VM, CG2));
   EXPECT_EQ(7, count);
   EXPECT_STREQ("10.0.0.9", gw);

   // A CG with no record, and a VM with no file, leave the outputs alone.
   EXPECT_EQ(-1, search(VM, "cccc0000-aaaa-4bbb-8ccc-0000000000c3"));
   EXPECT_EQ(-1, count);
   EXPECT_STREQ("unset", gw);
   EXPECT_EQ(-1, search("abcdef01-2345-4789-abcd-ef0123456780", CG));
   EXPECT_TRUE(log.contains("Task file"));
}

TEST_F(TodoFile, AnyFormOfTheIdentitiesFindsTheSameTask)
{
   struct Case {
      std::string vm;
      std::string cg;
   };
   const Case writes[] = {
      {upper(VM), upper(CG)},
      {"{" + VM + "}", "{" + upper(CG) + "}"},
   };
   int n = 0;
   for (const Case &w : writes) {
      SCOPED_TRACE(w.vm);
      ASSERT_EQ(0, zu_add_task_todofile(w.vm.c_str(), w.cg.c_str(), "10.0.0.5",
                                        TASK_UPDATE_RU_COUNT, 10 + n));
      // One file, named in lower case, found by the LI's lower-case texts.
      EXPECT_EQ(std::vector<std::string>{"todo_" + VM + ".conf"}, list_dir(dir));
      EXPECT_EQ(0, search(VM, CG));
      EXPECT_EQ(10 + n, count);
      n++;
   }
   zu_remove_todofile(upper(VM).c_str());
   EXPECT_TRUE(list_dir(dir).empty());
}

TEST_F(TodoFile, RefusedArgumentsWriteNothing)
{
   struct Case {
      const char *what;
      std::string vm;
      std::string cg;
      uint32_t task;
   };
   const Case cases[] = {
      {"task value", VM, CG, 2},
      {"VM text that is no identity", "../../etc/x", CG, TASK_UPDATE_GW_IP},
      {"VM text with a tail", VM + "x", CG, TASK_UPDATE_GW_IP},
      {"CG text that is no identity", VM, "cg-1", TASK_UPDATE_GW_IP},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(-1, zu_add_task_todofile(c.vm.c_str(), c.cg.c_str(), "10.0.0.1", c.task, 1));
      EXPECT_TRUE(list_dir(dir).empty());
      EXPECT_TRUE(list_dir(root.path() + "/etc").empty());
      EXPECT_EQ(-1, search(c.vm, c.cg));
   }
   EXPECT_TRUE(log.contains("Not a valid task " + todo_path() + ", task  2"));
}

TEST_F(TodoFile, TrailingPartialRecordIsIgnored)
{
   ASSERT_EQ(0, zu_add_task_todofile(VM.c_str(), CG.c_str(), "10.0.0.1", TASK_UPDATE_RU_COUNT, 3));
   ASSERT_EQ(0, zu_add_task_todofile(VM.c_str(), CG.c_str(), "10.0.0.2", TASK_UPDATE_RU_COUNT, 4));
   // Cut the second record after its identities, task and address, before
   // its count: a partial record read as a task would name 10.0.0.2.
   ASSERT_EQ(0, truncate(todo_path().c_str(), 148 + 100));
   EXPECT_EQ(0, search(VM, CG));
   EXPECT_EQ(3, count);
   EXPECT_STREQ("10.0.0.1", gw);
}

TEST_F(TodoFile, ShortAppendIsUndone)
{
   ASSERT_EQ(0, zu_add_task_todofile(VM.c_str(), CG.c_str(), "10.0.0.1", TASK_UPDATE_RU_COUNT, 3));
   {
      zutest::FullDevice full(100);
      EXPECT_EQ(-1, zu_add_task_todofile(VM.c_str(), CG.c_str(), "10.0.0.2", TASK_UPDATE_GW_IP, 0));
   }
   EXPECT_EQ(148u, read_file(todo_path()).size());
   EXPECT_TRUE(log.contains("failed to write task file " + todo_path() + ", errno 28"));

   // Records appended afterwards stay aligned and are found.
   ASSERT_EQ(0, zu_add_task_todofile(VM.c_str(), CG.c_str(), "10.0.0.3", TASK_UPDATE_GW_IP, 0));
   EXPECT_EQ(0, search(VM, CG));
   EXPECT_EQ(3, count);
   EXPECT_STREQ("10.0.0.3", gw);
}

TEST_F(TodoFile, FileSizeLimitCutsAnAppendWhichIsUndone)
{
   ASSERT_EQ(0, zu_add_task_todofile(VM.c_str(), CG.c_str(), "10.0.0.1", TASK_UPDATE_RU_COUNT, 3));
   // The kernel itself writes part of the record and then refuses the rest.
   struct rlimit old;
   ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
   struct sigaction ign = {}, prev = {};
   ign.sa_handler = SIG_IGN;
   ASSERT_EQ(0, sigaction(SIGXFSZ, &ign, &prev));
   struct rlimit small = old;
   small.rlim_cur = 148 + 60;
   ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
   const int rc = zu_add_task_todofile(VM.c_str(), CG.c_str(), "10.0.0.2", TASK_UPDATE_GW_IP, 0);
   setrlimit(RLIMIT_FSIZE, &old);
   sigaction(SIGXFSZ, &prev, nullptr);

   EXPECT_EQ(-1, rc);
   EXPECT_EQ(148u, read_file(todo_path()).size());
   EXPECT_TRUE(log.contains("errno 27"));
}

TEST_F(TodoFile, FolderIsCreatedWhenMissing)
{
   ASSERT_EQ(0, rmdir(dir.c_str()));
   ASSERT_EQ(0, zu_add_task_todofile(VM.c_str(), CG.c_str(), "10.0.0.1", TASK_UPDATE_GW_IP, 0));
   struct stat st;
   ASSERT_EQ(0, lstat(dir.c_str(), &st));
   EXPECT_TRUE(S_ISDIR(st.st_mode));
   EXPECT_EQ(0700u, st.st_mode & 07777);
   EXPECT_EQ(0, search(VM, CG));
}

// Removal: a task file there is removed and logged; none there, in a folder
// there or not, is the usual case (each gateway connection and each CG delete
// removes the file) and only a debug line; any other failure is an error with
// the errno's name and text.
TEST_F(TodoFile, RemovalLogsAnErrorOnlyForAFailureOtherThanAMissingFile)
{
   struct Case {
      const char *name;
      std::function<void()> prepare;
      std::string line;  // the line the removal logs
      int level;
      bool gone;
   };
   const std::string debug_line = "DEBUG-58 no task file " + todo_path() + " to remove";
   const Case cases[] = {
      {"a task file",
       [&] {
          ASSERT_EQ(0,
                    zu_add_task_todofile(VM.c_str(), CG.c_str(), "10.0.0.1", TASK_UPDATE_GW_IP, 0));
       },
       "INFO Removed file " + todo_path(), VMIOF_LOG_INFO, true},
      {"no task file", [] {}, debug_line, VMIOF_LOG_INFO, true},
      {"no folder", [&] { ASSERT_EQ(0, rmdir(dir.c_str())); }, debug_line, VMIOF_LOG_INFO, true},
      {"a folder in the task file's place",
       [&] { ASSERT_EQ(0, mkdir(todo_path().c_str(), 0700)); },
       "ERR failed to remove config file " + todo_path() + ", errno 21 (EISDIR: Is a directory)",
       VMIOF_LOG_ERROR, false},
   };
   struct DebugOn {
      DebugOn() { zu_msg_set(58, true); }
      ~DebugOn() { zu_msg_set(58, false); }
   };
   auto debug = std::make_unique<DebugOn>();
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(0, zu_conf_dir_create(nullptr, 0, nullptr));
      ASSERT_NO_FATAL_FAILURE(c.prepare());
      log.clear();
      zu_remove_todofile(VM.c_str());
      EXPECT_TRUE(log.contains(c.line, c.level)) << log.timed_text();
      EXPECT_EQ(log.lines().size(), 1u) << log.timed_text();
      EXPECT_EQ(!zutest::exists(todo_path()), c.gone);
      rmdir(todo_path().c_str());
   }
   debug.reset();
   // The debug line is only there when its id is on.
   log.clear();
   zu_remove_todofile(VM.c_str());
   EXPECT_TRUE(log.lines().empty()) << log.timed_text();
}

// A request that finds after appending that it must refuse takes its
// record back: only when it is still the file's last, byte for byte, and
// the file with it when no record is left.  A file removed meanwhile (its
// CG went to its gateway) left nothing to take back.
TEST_F(TodoFile, TheLastRecordIsTakenBackOnlyWhenItIsTheOneAppended)
{
   struct Record {
      std::string cg, gw;
      uint32_t task, count;
   };
   const Record first{CG, "10.0.0.1", TASK_UPDATE_RU_COUNT, 3};
   const Record second{CG2, "10.0.0.2", TASK_UPDATE_GW_IP, 0};
   struct Case {
      const char *name;
      std::vector<Record> appended;
      std::string vm;  // the form the taking back names the VM in
      Record taken;
      int rc;
      size_t left;  // records left; 0: no file
   };
   const Case cases[] = {
      {"the only record", {first}, VM, first, 0, 0},
      {"the last of two", {first, second}, upper(VM), second, 0, 1},
      // The count is not part of an address-only record.
      {"the last, its count not recorded", {second}, VM, {CG2, "10.0.0.2", TASK_UPDATE_GW_IP, 7},
       0, 0},
      {"not the last", {first, second}, VM, first, -1, 2},
      {"another address", {first}, VM, {CG, "10.0.0.9", TASK_UPDATE_RU_COUNT, 3}, -1, 1},
      {"another count", {first}, VM, {CG, "10.0.0.1", TASK_UPDATE_RU_COUNT, 4}, -1, 1},
      {"no file", {}, VM, first, 0, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      zu_remove_todofile(VM.c_str());
      for (const Record &r : c.appended) {
         ASSERT_EQ(0, zu_add_task_todofile(VM.c_str(), r.cg.c_str(), r.gw.c_str(), r.task, r.count));
      }
      const std::string before = zutest::exists(todo_path()) ? read_file(todo_path()) : "";
      EXPECT_EQ(c.rc, zu_take_back_task_todofile(c.vm.c_str(), c.taken.cg.c_str(),
                                                 c.taken.gw.c_str(), c.taken.task, c.taken.count));
      EXPECT_EQ(c.left != 0, zutest::exists(todo_path()));
      if (c.left != 0) {
         EXPECT_EQ(before.substr(0, 148 * c.left), read_file(todo_path()));
      }
   }
}

// What a daemon's start asks of a request a kill cut short: whether the
// record it was about to append when it noted the task file is in.  The
// file grows past the mark only by that append; a take-back or no append
// leaves it at the mark; a file removed (its CG went to its gateway) holds
// no record of the request, and one made anew after that holds it only
// once a whole record is in.
TEST_F(TodoFile, AnAppendIsToldFromTheFileAsItWasNoted)
{
   const auto append = [] {
      return zu_add_task_todofile(VM.c_str(), CG.c_str(), "10.0.0.1", TASK_UPDATE_RU_COUNT, 3);
   };
   const auto take_back = [] {
      return zu_take_back_task_todofile(VM.c_str(), CG.c_str(), "10.0.0.1", TASK_UPDATE_RU_COUNT,
                                        3);
   };
   struct Case {
      const char *name;
      int records;                       // records before the mark; -1: a folder instead
      std::function<void()> after_mark;  // what the request did
      bool appended;
   };
   const std::string path = todo_path();
   const std::string held = in_dir("held");
   const Case cases[] = {
      {"no file, none appended", 0, [] {}, false},
      {"no file, one appended", 0, [&] { ASSERT_EQ(0, append()); }, true},
      {"a record, none appended", 1, [] {}, false},
      {"a record, one appended", 1, [&] { ASSERT_EQ(0, append()); }, true},
      {"a record, one appended and taken back", 1,
       [&] {
          ASSERT_EQ(0, append());
          ASSERT_EQ(0, take_back());
       },
       false},
      {"the only record appended and taken back", 0,
       [&] {
          ASSERT_EQ(0, append());
          ASSERT_EQ(0, take_back());
       },
       false},
      {"a piece of a record", 1,
       [&] {
          const std::string bytes = read_file(path);
          zutest::write_file(path, bytes + bytes.substr(0, 100));
       },
       false},
      {"removed", 2, [&] { ASSERT_EQ(0, unlink(path.c_str())); }, false},
      // The removed file is kept under another name, so that the new one
      // cannot be given its number.
      {"removed, then made anew by the append", 2,
       [&] {
          ASSERT_EQ(0, link(path.c_str(), held.c_str()));
          ASSERT_EQ(0, unlink(path.c_str()));
          ASSERT_EQ(0, append());
       },
       true},
      {"a folder under the name, the append refused", -1, [&] { ASSERT_NE(0, append()); },
       false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      zu_remove_todofile(VM.c_str());
      unlink(held.c_str());
      rmdir(path.c_str());
      if (c.records < 0) {
         ASSERT_EQ(0, mkdir(path.c_str(), 0700));
      }
      for (int i = 0; i < c.records; i++) {
         ASSERT_EQ(0, append());
      }
      zu_task_file_mark mark;
      ASSERT_EQ(0, zu_mark_task_todofile(upper(VM).c_str(), &mark));
      c.after_mark();
      EXPECT_EQ(c.appended, zu_task_todofile_appended_since(VM.c_str(), mark));
   }
   rmdir(path.c_str());
   unlink(held.c_str());
}

// What a management request learns of the task files: each whole record's
// VM and CG, lower case, of every VM; a trailing piece, a record whose ids
// do not read, another file and a link named like a task file are left out.
TEST_F(TodoFile, StoredTasksAreListedWithTheirVmAndCg)
{
   const std::string vm2 = "abcdef01-2345-4789-abcd-ef0123456780";
   ASSERT_EQ(0, zu_add_task_todofile(upper(VM).c_str(), CG.c_str(), "10.0.0.1",
                                     TASK_UPDATE_RU_COUNT, 3));
   ASSERT_EQ(0, zu_add_task_todofile(VM.c_str(), upper(CG2).c_str(), "10.0.0.2",
                                     TASK_UPDATE_GW_IP, 0));
   ASSERT_EQ(0, zu_add_task_todofile(vm2.c_str(), CG.c_str(), "10.0.0.3", TASK_UPDATE_GW_IP, 0));
   zu_todo_rec_t unreadable{};
   memcpy(unreadable.cg_id, "nonsense", 8);
   memcpy(unreadable.vm_id, vm2.data(), 36);
   {
      std::string bytes = read_file(todo_path(vm2));
      bytes.append(reinterpret_cast<const char *>(&unreadable), sizeof unreadable);
      bytes.append(100, 'x');
      zutest::write_file(todo_path(vm2), bytes);
   }
   const std::string vm3 = "abcdef01-2345-4789-abcd-ef0123456781";
   ASSERT_EQ(0, symlink(todo_path().c_str(), todo_path(vm3).c_str()));
   zutest::write_file(in_dir("todo_" + VM + ".conf_tmp"), read_file(todo_path()));

   std::vector<zu_stored_task> tasks;
   char err[1024] = "";
   ASSERT_EQ(0, zu_list_stored_tasks(&tasks, err)) << err;
   std::vector<std::string> got;
   for (const zu_stored_task &t : tasks) {
      got.push_back(t.vm + " " + t.cg);
   }
   std::sort(got.begin(), got.end());
   std::vector<std::string> want = {VM + " " + CG, VM + " " + CG2, vm2 + " " + CG};
   std::sort(want.begin(), want.end());
   EXPECT_EQ(want, got);

   ASSERT_EQ(0, system(("rm -rf '" + dir + "'").c_str()));
   EXPECT_EQ(0, zu_list_stored_tasks(&tasks, err));
   EXPECT_TRUE(tasks.empty());
}

} // namespace
