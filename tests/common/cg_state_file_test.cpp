// The CG state file: its text, reading it back, marking a stopped disk, the
// datastore update and the lock file.
#include "common/config/cg_state_file.h"

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/config/cg_text.h"
#include "tests/common/conf_files_fixture.h"

namespace {

using zutest::exists;
using zutest::list_dir;
using zutest::read_file;
using zutest::write_file;

// Names both the state file (NAME.state) and the lock file.
const std::string NAME = "abcdef01-2345-4789-abcd-ef0123456789";

// A CG whose unit slots 0..n-1 hold units with the given sync types.
struct TestCg {
   // A CG on the ordinary heap with only its state and unit sync types set; make_unique
   // value-initialises the other fields, units owns the unit records, and the slots point into
   // them.
   explicit TestCg(uint32_t state, std::vector<uint32_t> synctypes)
   {
      cg->cg_state = state;
      cg->n_rus = static_cast<uint32_t>(synctypes.size());
      for (size_t i = 0; i < synctypes.size(); i++) {
         units.push_back(std::make_unique<zu_ru_t>());
         units.back()->ru_synctype = synctypes[i];
         cg->svd_ctxt[i] = units.back().get();
      }
   }
   // Reads back a unit's sync type after a parse.
   uint32_t synctype(int i) const { return units[i]->ru_synctype; }

   std::unique_ptr<zu_cg_t> cg = std::make_unique<zu_cg_t>();
   std::vector<std::unique_ptr<zu_ru_t>> units;
};

// The exact bytes zu_persist_cg_state writes for state Sync with units DRL and NONE: tab-indented,
// DRL written as DiffSync, NONE as NoSync, and a blank line before CG_END.
const std::string SYNC_DIFF_NONE = "CG_START\n"
                                   "\tCG_STATE = Sync\n"
                                   "\tRU_START\n"
                                   "\t\tRU_SYNCTYPE = DiffSync\n"
                                   "\tRU_END\n"
                                   "\tRU_START\n"
                                   "\t\tRU_SYNCTYPE = NoSync\n"
                                   "\tRU_END\n"
                                   "\n"
                                   "CG_END\n";

class CgStateFile : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The datastore holds a KJMB directory, where zu_update_cg_state_file finds NAME.state.
      ds = root.path() + "/ds1";
      ASSERT_EQ(0, mkdir(ds.c_str(), 0755));
      ASSERT_EQ(0, mkdir((ds + "/KJMB").c_str(), 0755));
      path = ds + "/KJMB/" + NAME + ".state";
   }

   zutest::TempRoot root;
   zutest::LogCapture log;
   std::string ds;
   std::string path;
   // Holds the message of the last refused call.
   char err[ZU_CONF_ERR_MAX] = "";
};

TEST_F(CgStateFile, TextByteForByte)
{
   TestCg t(ZU_CG_STATE_SYNC, {SYNCTYPE_DRL, SYNCTYPE_NONE});
   ASSERT_EQ(0, zu_persist_cg_state(path.c_str(), t.cg.get(), err)) << err;
   EXPECT_EQ(SYNC_DIFF_NONE, read_file(path));
   // Only the state file remains in the directory, so the temporary file used for the write does
   // not stay behind.
   EXPECT_EQ(std::vector<std::string>{NAME + ".state"}, list_dir(ds + "/KJMB"));
   struct stat st;
   ASSERT_EQ(0, stat(path.c_str(), &st));
   // The file is readable and writable by its owner only.
   EXPECT_EQ(0600u, st.st_mode & 07777);

   // Every state and sync type word.
   const struct {
      uint32_t state;
      const char *word;
   } states[] = {{ZU_CG_STATE_ACTIVE, "Active"},
                 {ZU_CG_STATE_PAUSED, "Paused"},
                 {ZU_CG_STATE_STOPPED, "Stopped"}};
   for (const auto &s : states) {
      TestCg u(s.state, {SYNCTYPE_FULL});
      ASSERT_EQ(0, zu_persist_cg_state(path.c_str(), u.cg.get(), err)) << err;
      EXPECT_EQ(std::string("CG_START\n\tCG_STATE = ") + s.word +
                   "\n\tRU_START\n\t\tRU_SYNCTYPE = FullSync\n\tRU_END\n\nCG_END\n",
                read_file(path));
   }
}

TEST_F(CgStateFile, RefusedValuesLeaveTheFileAlone)
{
   write_file(path, SYNC_DIFF_NONE);
   struct Case {
      uint32_t state;
      uint32_t synctype;
      std::string err;
   };
   const Case cases[] = {
      {3, SYNCTYPE_FULL, "unexpected cg state 3"},
      {ZU_CG_STATE_CONFIGURED, SYNCTYPE_FULL, "unexpected cg state 1"},
      {ZU_CG_STATE_ACTIVE, 3, "unexpected synctype 3"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.err);
      // The refused sync type sits in the second unit, and the unchanged file shows that every
      // value is checked before anything is written.
      TestCg t(c.state, {SYNCTYPE_FULL, c.synctype});
      EXPECT_EQ(-1, zu_persist_cg_state(path.c_str(), t.cg.get(), err));
      EXPECT_EQ(c.err, err);
      EXPECT_EQ(SYNC_DIFF_NONE, read_file(path));
   }
   TestCg t(ZU_CG_STATE_ACTIVE, {SYNCTYPE_FULL});
   const std::string nowhere = ds + "/absent/x.state";
   EXPECT_EQ(-1, zu_persist_cg_state(nowhere.c_str(), t.cg.get(), err));
   // The temporary file cannot be opened in a missing directory (errno 2, ENOENT); the message
   // names the final path.
   EXPECT_EQ("failed to open temporary cg state file " + nowhere + ", errno 2", std::string(err));
}

TEST_F(CgStateFile, ReadBack)
{
   write_file(path, SYNC_DIFF_NONE);
   struct Case {
      const char *what;
      uint32_t units;
      int rc;
      std::string err;
   };
   // The file has two blocks: three units leave one unit without a sync type and fail, while one
   // unit reads the first block and only logs the surplus.
   const Case cases[] = {
      {"as many units", 2, 0, ""},
      {"a unit more than the file", 3, -1, "missing synctype for 1 RUs"},
      {"a unit less than the file", 1, 0, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      TestCg t(ZU_CG_STATE_ACTIVE, std::vector<uint32_t>(c.units, SYNCTYPE_FULL));
      // Reset for each case so that one case's log line or message is never seen by the next.
      log.clear();
      err[0] = '\0';
      EXPECT_EQ(c.rc, zu_parse_cg_state(path.c_str(), t.cg.get(), err));
      EXPECT_EQ(c.err, err);
      if (c.rc == 0) {
         EXPECT_EQ(uint32_t{ZU_CG_STATE_SYNC}, t.cg->cg_state);
         EXPECT_EQ(uint32_t{SYNCTYPE_DRL}, t.synctype(0));
         if (c.units > 1) {
            EXPECT_EQ(uint32_t{SYNCTYPE_NONE}, t.synctype(1));
         }
      }
      EXPECT_EQ(c.units == 1,
                log.contains("state file " + path + " contains more RUs than the conf file"));
   }
}

TEST_F(CgStateFile, ReadRefusals)
{
   struct Case {
      const char *what;
      std::string text;
      int rc;
      std::string err;
   };
   // Words match in any case; a missing marker or an unknown word is reported before anything
   // later in the text, so texts cut short still give the error for their first fault.
   const Case cases[] = {
      {"words ignore case", "CG_START\nCG_STATE = paused\nRU_START\nRU_SYNCTYPE = FULLSYNC\nRU_END\nCG_END\n",
       0, ""},
      {"no CG_START", "CG_STATE = Active\nRU_START\nRU_SYNCTYPE = NoSync\nRU_END\n", -1,
       "invalid state file, CG_START not found"},
      {"no block", "CG_START\nCG_STATE = Active\nCG_END\n", -1,
       "invalid state file, RU_START not found"},
      {"no state", "CG_START\nRU_START\nRU_SYNCTYPE = NoSync\nRU_END\nCG_END\n", -1,
       "missing cg state"},
      {"unknown state", "CG_START\nCG_STATE = Running\nRU_START\nRU_SYNCTYPE = NoSync\nRU_END\n",
       -1, "invalid cg state Running"},
      {"state without value", "CG_START\nCG_STATE\n", -1,
       "invalid configuration, no value for CG_STATE"},
      {"unknown sync type", "CG_START\nCG_STATE = Active\nRU_START\nRU_SYNCTYPE = Half\nRU_END\n",
       -1, "invalid synctype Half"},
      {"block without RU_END", "CG_START\nCG_STATE = Active\nRU_START\nRU_SYNCTYPE = NoSync\n", -1,
       "invalid state file, RU_END not found"},
      {"block without sync type", "CG_START\nCG_STATE = Active\nRU_START\nOTHER = 1\nRU_END\n", -1,
       "invalid state file, synctype missing"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      write_file(path, c.text);
      TestCg t(ZU_CG_STATE_ACTIVE, {SYNCTYPE_DRL});
      err[0] = '\0';
      EXPECT_EQ(c.rc, zu_parse_cg_state(path.c_str(), t.cg.get(), err));
      EXPECT_EQ(c.err, err);
   }
   TestCg t(ZU_CG_STATE_ACTIVE, {SYNCTYPE_DRL});
   EXPECT_EQ(-1, zu_parse_cg_state((ds + "/none").c_str(), t.cg.get(), err));
   EXPECT_EQ("failed to open cg state file " + ds + "/none", std::string(err));
}

TEST_F(CgStateFile, StoppedDiskMarksTheFile)
{
   write_file(path, SYNC_DIFF_NONE);
   // Marks unit 1 FullSync and the CG Stopped; the rewritten text drops the indentation and the
   // blank line, and zu_parse_cg_state reads it back.
   ASSERT_EQ(0, zu_update_ru_state(1, path.c_str()));
   EXPECT_EQ("CG_START\n"
             "CG_STATE = Stopped\n"
             "RU_START\n"
             "RU_SYNCTYPE = DiffSync\n"
             "RU_END\n"
             "RU_START\n"
             "RU_SYNCTYPE = FullSync\n"
             "RU_END\n"
             "CG_END\n",
             read_file(path));
   TestCg t(ZU_CG_STATE_ACTIVE, {SYNCTYPE_NONE, SYNCTYPE_NONE});
   ASSERT_EQ(0, zu_parse_cg_state(path.c_str(), t.cg.get(), err)) << err;
   EXPECT_EQ(uint32_t{ZU_CG_STATE_STOPPED}, t.cg->cg_state);
   EXPECT_EQ(uint32_t{SYNCTYPE_DRL}, t.synctype(0));
   EXPECT_EQ(uint32_t{SYNCTYPE_FULL}, t.synctype(1));
}

TEST_F(CgStateFile, StoppedDiskOutOfRangeOrUnwritableChangesNothing)
{
   write_file(path, SYNC_DIFF_NONE);
   // Index 2 is past the two blocks and -1 is negative; both calls are refused, a log line is
   // written, and the file keeps its bytes.
   EXPECT_EQ(-1, zu_update_ru_state(2, path.c_str()));
   EXPECT_EQ(SYNC_DIFF_NONE, read_file(path));
   EXPECT_TRUE(log.contains("called changed = 1"));
   EXPECT_EQ(-1, zu_update_ru_state(-1, path.c_str()));
   EXPECT_EQ(SYNC_DIFF_NONE, read_file(path));

   // A copy that the device cuts short never replaces the file.
   ASSERT_EQ(0, unlink((path + ".tmp").c_str()));
   ASSERT_EQ(0, symlink("/dev/full", (path + ".tmp").c_str()));
   EXPECT_EQ(-1, zu_update_ru_state(0, path.c_str()));
   // Had the link been renamed over the file, reading it would never end.
   struct stat st;
   // lstat looks at the path itself rather than the link's target, showing the file is still a
   // regular file.
   ASSERT_EQ(0, lstat(path.c_str(), &st));
   ASSERT_TRUE(S_ISREG(st.st_mode));
   EXPECT_EQ(SYNC_DIFF_NONE, read_file(path));

   // A missing state file is reported in the log with errno 2.
   EXPECT_EQ(-1, zu_update_ru_state(0, (ds + "/none").c_str()));
   EXPECT_TRUE(log.contains("could not open CG state file. errno = 2"));
}

TEST_F(CgStateFile, DatastoreUpdateUnderTheLock)
{
   TestCg t(ZU_CG_STATE_SYNC, {SYNCTYPE_DRL, SYNCTYPE_NONE});
   // With no state file in the datastore the call fails, names the file it looked for, and creates
   // nothing.
   EXPECT_EQ(-1, zu_update_cg_state_file(nullptr, NAME.c_str(), ds.c_str(), t.cg.get(), err));
   EXPECT_EQ("Couldn't find cg state file " + NAME + ".state in any of the datastores",
             std::string(err));
   EXPECT_FALSE(exists(path));

   // An existing file with any content is replaced whole; the log shows the lock file being taken
   // and then released around the write.
   write_file(path, "old\n");
   ASSERT_EQ(0, zu_update_cg_state_file(nullptr, NAME.c_str(), ds.c_str(), t.cg.get(), err))
      << err;
   EXPECT_EQ(SYNC_DIFF_NONE, read_file(path));
   EXPECT_TRUE(log.contains("lock file: " + root.path() + "/scratch/log/qorin_" + NAME + ".lk"));
   EXPECT_TRUE(log.contains("unlock file: "));
}

// Whether another process can take a write lock on the file now.
bool lockable_by_other_process(const std::string &file)
{
   // fcntl record locks are per process, so a lock held by this process only shows up when another
   // process tries; the child attempts a non-blocking write lock over the whole file (l_start and
   // l_len left at 0) and reports the outcome in its exit status.
   pid_t pid = fork();
   if (pid == 0) {
      int fd = open(file.c_str(), O_WRONLY);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      // _exit ends the child without running the test framework's exit handlers or flushing its
      // buffers twice.
      _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
   }
   int status = 0;
   waitpid(pid, &status, 0);
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(CgStateFile, LockFileRoundTrip)
{
   const std::string lock = root.path() + "/scratch/log/qorin_" + NAME + ".lk";
   int fd = zu_lock_cg_config(NAME.c_str());
   ASSERT_GE(fd, 0);
   struct stat st;
   ASSERT_EQ(0, stat(lock.c_str(), &st));
   // The lock file is created with mode 0640.
   EXPECT_EQ(0640u, st.st_mode & 07777);
   // While the lock is held, another process cannot take it.
   EXPECT_FALSE(lockable_by_other_process(lock));

   EXPECT_EQ(0, zu_unlock_cg_config(NAME.c_str(), fd));
   EXPECT_TRUE(lockable_by_other_process(lock));
   // F_GETFD failing shows that unlocking also closed the descriptor.
   EXPECT_EQ(-1, fcntl(fd, F_GETFD));  // closed
   EXPECT_TRUE(exists(lock));          // never removed

   // Taken again later, and a negative descriptor is nothing to release.
   fd = zu_lock_cg_config(NAME.c_str());
   ASSERT_GE(fd, 0);
   EXPECT_EQ(0, zu_unlock_cg_config(NAME.c_str(), fd));
   EXPECT_EQ(0, zu_unlock_cg_config(NAME.c_str(), -1));

   // Removing scratch takes away the lock file's directory, so the lock file cannot be created and
   // errno 2 is logged.
   ASSERT_EQ(0, system(("rm -rf '" + root.path() + "/scratch'").c_str()));
   EXPECT_EQ(-1, zu_lock_cg_config(NAME.c_str()));
   EXPECT_TRUE(log.contains("unable to create/open lock file " + lock + ", errno 2"));
}

} // namespace
