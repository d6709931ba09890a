// The daemon library loaded by the real iofilterd host program, spoken to
// through its real management socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "common/config/todo_file.h"
#include "common/version.h"
#include "include/daemon_cim.h"
#include "include/net_common.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/cim_client.h"
#include "tests/support/host_process.h"
#include "tests/support/temp_root.h"

namespace zutest {
namespace {

const std::string kIofilterd = std::string(ZU_BUILD_DIR) + "/bin/iofilterd";
constexpr int kReadyMs = 10000;

int exit_code(int status)
{
   return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string raw(const cim_resp_msg_t &resp)
{
   return std::string(reinterpret_cast<const char *>(&resp), sizeof resp);
}

// A CG text for VM vm whose units are the disks numbered in `disks`.
std::string cg_text_of_disks(unsigned vm, const std::vector<unsigned> &disks, unsigned port)
{
   std::string text = "CG_START\n" +
                      cg_key_lines(cg_text_id(vm), vm_text(vm), uuid_text(0x10, vm), "127.0.0.1",
                                   port, static_cast<unsigned>(disks.size())) +
                      "\tFEATURE_SUPPORT = 0\n";
   for (unsigned i = 0; i < disks.size(); i++) {
      text += ru_block_text(ru_text(disks[i]), vmdk_text(disks[i]), i, unit_size(i));
   }
   return text + "CG_END\n";
}

// A FIFO at path that holds an iofilterd preloaded with
// tests/daemon/fixtures/hold_conf_step.cpp at the next call it is told to
// hold (by default a commit's first rename), until released (at the latest
// when it goes), or until the daemon is killed there and the hold dropped.
class CommitHold {
public:
   explicit CommitHold(std::string path) : path_(std::move(path))
   {
      armed_ = mkfifo(path_.c_str(), 0600) == 0;
   }
   ~CommitHold() { release(); }
   CommitHold(const CommitHold &) = delete;
   CommitHold &operator=(const CommitHold &) = delete;

   bool armed() const { return armed_; }

   // Removes the FIFO without waiting for a holder: the one held was killed.
   void drop()
   {
      if (armed_) {
         armed_ = false;
         unlink(path_.c_str());
      }
   }

   // Lets the held rename go once the holder has opened its end (the FIFO
   // is gone first, so no later rename is held); false when no holder came.
   bool release()
   {
      if (!armed_) {
         return false;
      }
      armed_ = false;
      int fd = -1;
      const bool opened = eventually([&] {
         fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
         return fd >= 0;
      });
      unlink(path_.c_str());
      if (fd >= 0) {
         close(fd);
      }
      return opened;
   }

private:
   std::string path_;
   bool armed_ = false;
};

class IofilterdTest : public ::testing::Test {
protected:
   std::unique_ptr<HostProcess> run(const std::vector<std::string> &args = {})
   {
      return std::make_unique<HostProcess>(kIofilterd, args,
                                           std::vector<std::string>{"ZU_ROOT=" + root_.path()});
   }
   void start()
   {
      proc_ = run();
      ASSERT_TRUE(proc_->started());
      ASSERT_TRUE(proc_->wait_for_line("iofilterd: ready", kReadyMs)) << proc_->err();
   }
   // Starts an iofilterd preloaded with the hold of
   // tests/daemon/fixtures/hold_conf_step.cpp, which holds a call named
   // `call` on a path holding `name` while a FIFO is at fifo.
   void start_holding(const std::string &fifo, const std::string &call = "renameat",
                      const std::string &name = ".conf_tmp")
   {
      start_preloaded(
         {"ZU_TEST_HOLD_FIFO=" + fifo, "ZU_TEST_HOLD_CALL=" + call, "ZU_TEST_HOLD_NAME=" + name});
   }
   // Starts an iofilterd preloaded with that library, with the settings of
   // env for it; waits for it to be ready unless told not to (a start that
   // is held).
   void start_preloaded(std::vector<std::string> env, bool ready = true)
   {
      env.push_back("ZU_ROOT=" + root_.path());
      env.push_back("LD_PRELOAD=" + std::string(ZU_BUILD_DIR) +
                    "/bin/libdaemon_hold_conf_step.so");
#if defined(__SANITIZE_ADDRESS__)
      // The sanitizer's runtime wants to be the first library loaded.
      const char *options = getenv("ASAN_OPTIONS");
      env.push_back("ASAN_OPTIONS=" + std::string(options != nullptr ? options : "") +
                    ":verify_asan_link_order=0");
#endif
      proc_ = std::make_unique<HostProcess>(kIofilterd, std::vector<std::string>{}, env);
      if (ready) {
         ASSERT_TRUE(proc_->wait_for_line("iofilterd: ready", kReadyMs)) << proc_->err();
      }
   }
   void TearDown() override
   {
      if (proc_ && proc_->started()) {
         proc_->signal(SIGTERM);
         EXPECT_EQ(exit_code(proc_->wait_exit(10000)), 0) << proc_->err();
      }
   }

   std::string cim_path() const { return root_.host_path(ZU_CIM_SOCK_PATH); }
   std::string li_path() const { return root_.host_path("/var/run/qorinsockli"); }
   std::string log_path() const { return root_.host_path("/scratch/log/iofilterd.log"); }
   bool log_has(const std::string &needle, int timeout_ms = 5000)
   {
      return eventually([&] { return read_file(log_path()).find(needle) != std::string::npos; },
                        std::chrono::milliseconds(timeout_ms));
   }

   TempRoot root_;
   std::unique_ptr<HostProcess> proc_;
};

TEST(IofilterdCommandLine, HelpDescribesTheProgramAndUnknownArgumentsFail)
{
   HostProcess help(kIofilterd, {"--help"}, {});
   ASSERT_TRUE(help.started());
   EXPECT_EQ(exit_code(help.wait_exit(5000)), 0);
   EXPECT_NE(help.out().find("usage: iofilterd [--library PATH] [--log PATH]"), std::string::npos);

   HostProcess bad(kIofilterd, {"--bogus"}, {});
   ASSERT_TRUE(bad.started());
   EXPECT_EQ(exit_code(bad.wait_exit(5000)), 2);
   EXPECT_NE(bad.err().find("--bogus"), std::string::npos);
}

TEST_F(IofilterdTest, LibraryAndLogPathsFromTheCommandLine)
{
   auto missing = run({"--library", root_.host_path("/no-such-library.so")});
   ASSERT_TRUE(missing->started());
   EXPECT_EQ(exit_code(missing->wait_exit(5000)), 1);
   EXPECT_NE(missing->err().find("cannot load the daemon library"), std::string::npos);
   unlink(log_path().c_str());

   const std::string log = root_.host_path("/own.log");
   proc_ = run({"--library", std::string(ZU_BUILD_DIR) + "/bin/libvmiof-disk-daemon-dorvel.so",
                "--log", log});
   ASSERT_TRUE(proc_->wait_for_line("iofilterd: ready", kReadyMs)) << proc_->err();
   EXPECT_NE(read_file(log).find("INFO added listener for li fd"), std::string::npos);
   EXPECT_FALSE(file_exists(log_path()));
}

TEST_F(IofilterdTest, SocketsAreOwnerOnlyAndSigtermStopsCleanly)
{
   start();
   for (const std::string &path : {cim_path(), li_path()}) {
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
      EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
   }
   proc_->signal(SIGTERM);
   EXPECT_EQ(exit_code(proc_->wait_exit(10000)), 0) << proc_->err();
   EXPECT_TRUE(log_has("daemon stopped successfully!"));
   proc_.reset();
}

TEST_F(IofilterdTest, AnswersEachSimpleRequestByteForByte)
{
   start();
   struct Case {
      uint32_t type;
      cim_resp_msg_t expected;
   };
   std::vector<Case> cases = {
      {CIM_GET_VERSION, cim_response(0, ZU_VERSION_TEXT)},
      {CIM_START_CG, cim_response(0, "")},
      {CIM_FLUSH_CG, cim_response(0, "")},
      {0, cim_response(0, "")},
      {19, cim_response(0, "")},
      {0xffffffffu, cim_response(0, "")},
   };
   for (uint32_t type = CIM_START_CG_NOSYNC; type <= CIM_RESUME_CG; type++) {
      cases.push_back({type, cim_response(0, "CIM operation " + std::to_string(type) +
                                                 " is successful")});
   }
   for (const Case &c : cases) {
      SCOPED_TRACE("type " + std::to_string(c.type));
      CimAnswer answer = cim_call(cim_path(), cim_request(c.type, vm_text(), cg_text_id()));
      ASSERT_TRUE(answer.connected);
      EXPECT_TRUE(answer.closed);
      EXPECT_EQ(answer.raw, raw(c.expected));
   }
}

TEST_F(IofilterdTest, CreateSplitsIntoPerDiskFilesAndDeleteRemovesThemWithTheTaskFile)
{
   start();
   // Identities in upper case: the files carry the lower-case texts.
   std::string text = cg_conf_text(1, 2, "127.0.0.1", 4000, upper(vm_text(1)));
   CimAnswer add = cim_call_with_payload(
      cim_path(), cim_request(CIM_ADD_CG, upper(vm_text(1)), cg_text_id(1)), text);
   ASSERT_TRUE(add.well_formed) << add.raw.size();
   EXPECT_EQ(add.final_resp.response_code, 0u) << add.message();
   EXPECT_EQ(add.message(), "Configuration for CG " + cg_text_id(1) + " is successful");
   for (unsigned n = 0; n < 2; n++) {
      std::string content = read_file(vmdk_file(root_, 1, n));
      EXPECT_NE(content.find(vmdk_text(n)), std::string::npos) << n;
      EXPECT_NE(content.find("RU_COUNT = 2"), std::string::npos) << n;
   }

   // A pending task of the VM goes with the CG.
   ASSERT_EQ(zu_add_task_todofile(vm_text(1).c_str(), cg_text_id(1).c_str(), "127.0.0.2", 1, 0),
             0);
   std::string todo = root_.host_path("/tmp//KJMB/todo_" + vm_text(1) + ".conf");
   ASSERT_TRUE(file_exists(todo));

   CimAnswer del = cim_call(cim_path(), cim_request(CIM_DEL_CG, vm_text(1), cg_text_id(1)));
   ASSERT_TRUE(del.well_formed);
   EXPECT_EQ(del.raw, raw(cim_response(0, "Unconfigure CG is successful for CG " +
                                               cg_text_id(1) + " on ESX " + host_name() + ".")));
   for (unsigned n = 0; n < 2; n++) {
      EXPECT_FALSE(file_exists(vmdk_file(root_, 1, n))) << n;
   }
   EXPECT_FALSE(file_exists(todo));
}

TEST_F(IofilterdTest, CreateForTheTargetSideAndRefusedTexts)
{
   start();
   cim_handshake_msg_t req = cim_request(CIM_ADD_CG, vm_text(2), cg_text_id(2));
   req.skip_vmcheck = 1;
   CimAnswer target = cim_call_with_payload(cim_path(), req, cg_conf_text(2, 1));
   EXPECT_EQ(target.final_resp.response_code, 0u) << target.message();
   EXPECT_TRUE(file_exists(vmdk_file(root_, 2, 0, "tgt")));
   EXPECT_FALSE(file_exists(vmdk_file(root_, 2, 0, "src")));

   CimAnswer bad_vm = cim_call_with_payload(
      cim_path(), cim_request(CIM_ADD_CG, "not-a-uuid", cg_text_id(3)), cg_conf_text(3, 1));
   EXPECT_EQ(bad_vm.raw,
             raw(cim_response(1, "invalid VM UUID not-a-uuid for CG " + cg_text_id(3) + "\n")));

   // One unit block fewer than RU_COUNT: the parser's text comes back.
   std::string text = cg_conf_text(3, 2);
   text.replace(text.rfind("\tRU_START"), text.rfind("CG_END") - text.rfind("\tRU_START"), "");
   CimAnswer short_text = cim_call_with_payload(
      cim_path(), cim_request(CIM_ADD_CG, vm_text(3), cg_text_id(3)), text);
   EXPECT_EQ(short_text.final_resp.response_code, 1u);
   EXPECT_NE(short_text.message().find("RU_COUNT 2 doesn't match"), std::string::npos)
      << short_text.message();
   EXPECT_FALSE(file_exists(vmdk_file(root_, 3, 0)));
}

TEST_F(IofilterdTest, RequestTextsAreCutInsideTheirArrays)
{
   start();
   cim_handshake_msg_t req = cim_request(CIM_SHM_STATS_START);
   memset(req.vm_instance_uuid, 'u', sizeof req.vm_instance_uuid);
   memset(req.cgid, 'c', sizeof req.cgid);
   memset(req.vm_name, 'A', sizeof req.vm_name);
   CimAnswer answer = cim_call(cim_path(), req);
   EXPECT_EQ(answer.raw, raw(cim_response(1, "Failed to execute SH_STATS_START command for VM " +
                                                 std::string(sizeof req.vm_name - 1, 'A') +
                                                 ". Invalid VM")));
}

TEST_F(IofilterdTest, TruncatedOrOversizedRequestsGetNoAnswer)
{
   start();
   struct Case {
      const char *name;
      size_t record_bytes;      // of the request record sent
      uint64_t payload_length;  // announced
      size_t payload_bytes;     // sent
   };
   const Case cases[] = {
      {"record cut short", 100, 0, 0},
      {"payload cut short", sizeof(cim_handshake_msg_t), 10, 5},
      {"payload over the limit", sizeof(cim_handshake_msg_t), (1u << 20) + 1, 0},
      {"payload length near 2^64", sizeof(cim_handshake_msg_t), ~0ull, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      cim_handshake_msg_t req = cim_request(CIM_GET_VERSION);
      req.payload_length = c.payload_length;
      std::string payload(c.payload_bytes, 'p');
      int fd = cim_connect(cim_path());
      ASSERT_GE(fd, 0);
      uint32_t hello = HELLO_CIM;
      ASSERT_TRUE(send_bytes(fd, &hello, sizeof hello));
      ASSERT_TRUE(send_bytes(fd, &req, c.record_bytes));
      ASSERT_TRUE(send_bytes(fd, payload.data(), payload.size()));
      shutdown(fd, SHUT_WR);
      bool closed = false;
      EXPECT_EQ(read_until_eof(fd, 5000, &closed), "");
      EXPECT_TRUE(closed);
      close(fd);
   }
   // The server still answers the next client.
   CimAnswer answer = cim_call(cim_path(), cim_request(CIM_GET_VERSION));
   EXPECT_EQ(answer.raw, raw(cim_response(0, ZU_VERSION_TEXT)));
   EXPECT_TRUE(log_has("is over the limit of 1048576 bytes, closing the connection"));
}

TEST_F(IofilterdTest, PayloadAtTheLimitIsServed)
{
   start();
   CimAnswer answer = cim_call_with_payload(cim_path(), cim_request(CIM_PAUSE_CG),
                                            std::string(1u << 20, 'p'));
   EXPECT_EQ(answer.raw, raw(cim_response(0, "CIM operation 8 is successful")));
}

TEST_F(IofilterdTest, UnknownConnectionTypeIsClosed)
{
   start();
   int fd = cim_connect(li_path());
   ASSERT_GE(fd, 0);
   uint32_t word = 7;
   ASSERT_TRUE(send_bytes(fd, &word, sizeof word));
   bool closed = false;
   EXPECT_EQ(read_until_eof(fd, 5000, &closed), "");
   EXPECT_TRUE(closed);
   close(fd);
   EXPECT_TRUE(log_has("received unknown connection type 7"));
}

TEST_F(IofilterdTest, FailedStartExitsNonZeroAndTheRootServesAgainAfterwards)
{
   // Something that is not a socket holds the LI path: start must fail and
   // undo everything.
   { std::ofstream(li_path()) << "not a socket"; }
   auto failed = run();
   ASSERT_TRUE(failed->started());
   EXPECT_EQ(exit_code(failed->wait_exit(10000)), 1);
   EXPECT_EQ(failed->out().find("iofilterd: ready"), std::string::npos);
   EXPECT_NE(failed->err().find("failed to start"), std::string::npos) << failed->err();
   EXPECT_TRUE(log_has("failed to open li network, status 98"));
   EXPECT_EQ(read_file(li_path()), "not a socket");

   // Started again on the same root: the management socket left by the
   // failed start is taken over.
   ASSERT_EQ(unlink(li_path().c_str()), 0);
   start();
   CimAnswer answer = cim_call(cim_path(), cim_request(CIM_GET_VERSION));
   EXPECT_EQ(answer.raw, raw(cim_response(0, ZU_VERSION_TEXT)));
}

TEST_F(IofilterdTest, StopsOnSigintAndStartsAgainOnTheSameRoot)
{
   start();
   proc_->signal(SIGINT);
   EXPECT_EQ(exit_code(proc_->wait_exit(10000)), 0) << proc_->err();
   // The socket files stay behind, as after a crash.
   EXPECT_TRUE(file_exists(cim_path()));
   start();
   CimAnswer answer = cim_call(cim_path(), cim_request(CIM_GET_VERSION));
   EXPECT_EQ(answer.raw, raw(cim_response(0, ZU_VERSION_TEXT)));
}

TEST_F(IofilterdTest, ASecondDaemonOnTheSameRootLeavesTheFirstOnesSockets)
{
   start();
   struct stat before[2];
   ASSERT_EQ(lstat(cim_path().c_str(), &before[0]), 0);
   ASSERT_EQ(lstat(li_path().c_str(), &before[1]), 0);

   const std::string second_log = root_.host_path("/second.log");
   auto second = run({"--log", second_log});
   ASSERT_TRUE(second->started());
   EXPECT_EQ(exit_code(second->wait_exit(10000)), 1) << second->err();
   EXPECT_EQ(second->out().find("iofilterd: ready"), std::string::npos);
   // The terminal says why in words, not by a status number.
   EXPECT_EQ(second->err(), "iofilterd: another iofilterd answers on " + cim_path() + "\n");
   const std::string log = read_file(second_log);
   EXPECT_NE(log.find("ERR another daemon holds " + root_.host_path("/var/run/qorinsock.lock") +
                      ", not starting"),
             std::string::npos)
      << log;

   // The same socket files, and the first daemon still answers on both.
   struct stat after[2];
   ASSERT_EQ(lstat(cim_path().c_str(), &after[0]), 0);
   ASSERT_EQ(lstat(li_path().c_str(), &after[1]), 0);
   for (int i = 0; i < 2; i++) {
      EXPECT_EQ(after[i].st_ino, before[i].st_ino) << i;
   }
   CimAnswer answer = cim_call(cim_path(), cim_request(CIM_GET_VERSION));
   EXPECT_EQ(answer.raw, raw(cim_response(0, ZU_VERSION_TEXT)));
   int fd = cim_connect(li_path());
   EXPECT_GE(fd, 0);
   if (fd >= 0) {
      close(fd);
   }
}

TEST_F(IofilterdTest, SocketsLeftByAKilledDaemonDoNotStopTheNextStart)
{
   start();
   proc_->signal(SIGKILL);
   EXPECT_EQ(proc_->wait_exit(10000) & 0x7f, SIGKILL);
   ASSERT_TRUE(file_exists(cim_path()));
   ASSERT_TRUE(file_exists(li_path()));
   start();
   EXPECT_TRUE(log_has("removed stale socket file " + li_path()));
   CimAnswer answer = cim_call(cim_path(), cim_request(CIM_GET_VERSION));
   EXPECT_EQ(answer.raw, raw(cim_response(0, ZU_VERSION_TEXT)));
}

// A daemon killed between a create's staging of the per-disk files and
// their commit leaves the staged names behind; nothing else ever removes
// them.  The next start does, before it takes a request, and touches no
// other file of the folder.  A daemon that does not start because another
// one answers on the root leaves them alone: they may be that one's staging,
// under way.
TEST_F(IofilterdTest, TheNextStartRemovesStagedFilesAKilledDaemonLeft)
{
   start();
   CimAnswer created = cim_call_with_payload(
      cim_path(), cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)), cg_conf_text(1, 2));
   ASSERT_EQ(created.final_resp.response_code, 0u) << created.message();
   proc_->signal(SIGKILL);
   EXPECT_EQ(proc_->wait_exit(10000) & 0x7f, SIGKILL);

   // A filter's taking of a file to remove it, left by a process that died
   // between the taking and the removal; the same of a live process stays.
   const pid_t gone = fork();
   if (gone == 0) {
      _exit(0);
   }
   ASSERT_GT(gone, 0);
   ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
   const std::vector<std::string> staged = {vmdk_file(root_, 1, 0) + "_tmp",
                                            vmdk_file(root_, 2, 5, "tgt") + "_tmp",
                                            vmdk_file(root_, 1, 1) + "_taken_" + std::to_string(gone) + "_3"};
   write_file(vmdk_file(root_, 1, 2) + "_taken_" + std::to_string(getpid()) + "_4", "a live taking");
   for (const std::string &path : staged) {
      write_file(path, cg_conf_text(1, 2));
   }
   const std::string folder = root_.host_path("/tmp//KJMB/");
   // Names that only look like one: left alone.
   write_file(folder + "notes.conf_tmp", "x");
   write_file(folder + "src_" + vm_text(1) + "_not-a-disk-identity-of-36-characters.conf_tmp",
              "x");
   write_file(folder + "todo_" + vm_text(1) + ".conf", "");
   // Nor are names that only look like the links a request's commit makes.
   for (const char *link :
        {"_placed_12_3_4", "_kept_12_3_4_5_6", "_commit_12_3", "_commit_1_2_x"}) {
      write_file(vmdk_file(root_, 1, 1) + link, "x");
   }
   auto kept = conf_folder(root_);
   for (const std::string &path : staged) {
      kept.erase(path.substr(path.rfind('/') + 1));
   }
   ASSERT_EQ(kept.size(), 10u);

   start();
   EXPECT_EQ(conf_folder(root_), kept);
   EXPECT_TRUE(log_has("Removing stale temporary VMDK config file " + staged[0]));
   EXPECT_TRUE(log_has("Removing stale temporary VMDK config file " + staged[1]));
   EXPECT_TRUE(log_has("Removing stale temporary VMDK config file " + staged[2]));

   write_file(staged[0], "the running daemon's staging");
   const std::string second_log = root_.host_path("/second.log");
   auto second = run({"--log", second_log});
   ASSERT_TRUE(second->started());
   EXPECT_EQ(exit_code(second->wait_exit(10000)), 1) << second->err();
   EXPECT_EQ(read_file(staged[0]), "the running daemon's staging");
}

// A stopping daemon still finishes the requests it has taken, though its
// sockets refuse connections from the moment it closed them: their staged
// files are its own until their commit.  A daemon started on the root
// meanwhile must neither take the root over nor sweep those files; once the
// first one has stopped, a start goes on and sweeps what was left.
TEST_F(IofilterdTest, AStartWhileAnotherDaemonStillStopsIsRefusedAndLeavesItsStagingAlone)
{
   const std::string fifo = root_.host_path("/hold.fifo");
   start_holding(fifo);
   CimAnswer stored =
      cim_call_with_payload(cim_path(), cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)),
                            cg_text_of_disks(1, {0, 1}, 4000));
   ASSERT_EQ(stored.final_resp.response_code, 0u) << stored.message();

   // Disks 0 and 2 instead of 0 and 1, on another port: held at its first
   // rename, when disk 1's file is gone already and both new files are
   // staged.
   // The answer is awaited after the hold goes, should the test end early.
   std::future<CimAnswer> change;
   CommitHold hold(fifo);
   ASSERT_TRUE(hold.armed());
   change = std::async(std::launch::async, [&] {
      return cim_call_with_payload(cim_path(),
                                   cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)),
                                   cg_text_of_disks(1, {0, 2}, 4001), 60000);
   });
   ASSERT_TRUE(proc_->wait_for_text("iofilterd-test: holding", 10000)) << proc_->out();
   const std::vector<std::string> staging = {vmdk_file(root_, 1, 0) + "_tmp",
                                             vmdk_file(root_, 1, 2) + "_tmp"};
   for (const std::string &path : staging) {
      ASSERT_TRUE(file_exists(path)) << path;
   }
   proc_->signal(SIGTERM);
   ASSERT_TRUE(log_has("conn workgroup stopped"));
   // Its sockets refuse connections now, as a dead daemon's do.
   const int refused = cim_connect(cim_path());
   EXPECT_LT(refused, 0);
   if (refused >= 0) {
      close(refused);
   }

   const std::string second_log = root_.host_path("/second.log");
   auto second = run({"--log", second_log});
   ASSERT_TRUE(second->started());
   EXPECT_EQ(exit_code(second->wait_exit(10000)), 1) << second->out() << second->err();
   EXPECT_EQ(second->out().find("iofilterd: ready"), std::string::npos);
   const std::string lock = root_.host_path("/var/run/qorinsock.lock");
   EXPECT_EQ(second->err(),
             "iofilterd: another iofilterd runs or is stopping on this root: it holds " + lock +
                "\n");
   EXPECT_NE(read_file(second_log).find("ERR another daemon holds " + lock + ", not starting"),
             std::string::npos)
      << read_file(second_log);
   for (const std::string &path : staging) {
      EXPECT_TRUE(file_exists(path)) << path;
   }
   EXPECT_EQ(proc_->wait_exit(0), -1) << "the first daemon ended before its request";

   ASSERT_TRUE(hold.release());
   const CimAnswer changed = change.get();
   EXPECT_EQ(changed.final_resp.response_code, 0u) << changed.message();
   EXPECT_EQ(changed.message(), "Configuration for CG " + cg_text_id(1) + " is successful");
   EXPECT_EQ(exit_code(proc_->wait_exit(10000)), 0) << proc_->err();
   proc_.reset();
   for (unsigned disk : {0u, 2u}) {
      SCOPED_TRACE(disk);
      const std::string content = read_file(vmdk_file(root_, 1, disk));
      EXPECT_NE(content.find(vmdk_text(disk)), std::string::npos) << content;
      EXPECT_NE(content.find("GATEWAY_PORT = 4001"), std::string::npos) << content;
   }
   EXPECT_FALSE(file_exists(vmdk_file(root_, 1, 1)));
   for (const auto &entry : conf_folder(root_)) {
      EXPECT_EQ(entry.first.find("_tmp"), std::string::npos) << entry.first;
   }

   // Now that nobody holds the root, a start takes it and sweeps a staged
   // name left behind.
   write_file(staging[1], "left behind");
   start();
   EXPECT_FALSE(file_exists(staging[1]));
   EXPECT_TRUE(log_has("Removing stale temporary VMDK config file " + staging[1]));
}

// The text of an add_ru for VM vm's CG, now of ru_count units: unit `ru`
// on disk `disk`.
std::string add_unit_text(unsigned vm, unsigned ru_count, unsigned ru, unsigned disk)
{
   return "CG_START\n" +
          cg_key_lines(cg_text_id(vm), vm_text(vm), uuid_text(0x10, vm), "127.0.0.2", 4000,
                       ru_count) +
          "\tFEATURE_SUPPORT = 0\n" +
          ru_block_text(ru_text(ru), vmdk_text(disk), disk, unit_size(disk)) + "CG_END\n";
}

// An add_ru, B, whose daemon is killed between two of its steps, for a VM
// that is not running: with an earlier add, A, accepted, of another unit
// on the same disk, or without one.  B's client never hears an answer.  A
// unit file put in place stands only once its task record is in: the next
// start withdraws one whose record never came (putting A's back where B
// replaced it) and keeps one whose record did, and leaves no other name
// behind -- also where a live process has the dead daemon's pid now.  A B
// refused because its record cannot be appended (the task file's name is
// a folder) and killed while it takes its file back is taken back at the
// start too.
TEST_F(IofilterdTest, AStartAfterAKillDuringAnAddOfUnitsKeepsOnlyTheUnitsWhoseRecordIsIn)
{
   struct Case {
      const char *name;
      std::string call, path;  // the call the daemon is killed at, and a text of its path
      bool earlier;            // A was accepted before
      bool refused;            // B's record cannot be appended
      int unit;                // the RU of disk 2's file after the start: 2 (A's), 7 (B's), -1 none
      size_t records;          // whole task records after the start
      bool reused_pid = false; // the dead daemon's pid is a live process's at the start
   };
   const Case cases[] = {
      {"B's file written, not linked", "linkat", "_placed_", true, false, 2, 1},
      {"B's file linked, A's not kept", "linkat", "_kept_", true, false, 2, 1},
      {"A's file kept, B's not in place", "renameat", ".conf_tmp", true, false, 2, 1},
      {"B's file in place, its record not in", "openat", "todo_", true, false, 2, 1},
      {"B's file in place, its record not in, its pid reused", "openat", "todo_", true, false, 2,
       1, true},
      {"B's record in, its links not let go", "unlinkat", "_placed_", true, false, 7, 2},
      {"B's record in, A's kept link not let go", "unlinkat", "_kept_", true, false, 7, 2},
      {"without A: B's file in place, its record not in", "openat", "todo_", false, false, -1, 0},
      {"without A: B's record in", "unlinkat", "_placed_", false, false, 7, 1},
      {"refused B: A not put back yet", "renameat", "_kept_", true, true, 2, 0},
      {"refused B: A put back, B's link not let go", "unlinkat", "_placed_", true, true, 2, 0},
   };
   const std::string fifo = root_.host_path("/hold.fifo");
   const std::string folder = root_.host_path("/tmp//KJMB/");
   // The start after a kill is the next row's daemon: the hold it is
   // preloaded with does nothing while no FIFO is there.
   start_holding(fifo, cases[0].call, cases[0].path);
   for (size_t row = 0; row < std::size(cases); row++) {
      const Case &c = cases[row];
      SCOPED_TRACE(c.name);
      const unsigned vm = static_cast<unsigned>(row) + 1;
      const std::string todo = folder + "todo_" + vm_text(vm) + ".conf";
      const std::string unit = vmdk_file(root_, vm, 2);
      ASSERT_EQ(cim_call_with_payload(cim_path(),
                                      cim_request(CIM_ADD_CG, vm_text(vm), cg_text_id(vm)),
                                      cg_text_of_disks(vm, {0, 1}, 4000))
                   .final_resp.response_code,
                0u);
      if (c.earlier) {
         const CimAnswer a = cim_call_with_payload(
            cim_path(), cim_request(CIM_ADD_RU, vm_text(vm), cg_text_id(vm)),
            add_unit_text(vm, 3, 2, 2));
         ASSERT_EQ(a.final_resp.response_code, 0u) << a.message();
      }
      // A's record and B's are the same: the same count and address.
      zu_todo_rec_t rec{};
      memcpy(rec.cg_id, cg_text_id(vm).data(), 36);
      memcpy(rec.vm_id, vm_text(vm).data(), 36);
      rec.task = TASK_UPDATE_RU_COUNT;
      memcpy(rec.gw_ip, "127.0.0.2", 9);
      rec.ru_count = 3;
      const std::string record(reinterpret_cast<const char *>(&rec), sizeof rec);
      if (c.earlier) {
         ASSERT_EQ(read_file(todo), record);
      }
      if (c.refused) {
         ASSERT_EQ(unlink(todo.c_str()), 0);
         ASSERT_EQ(mkdir(todo.c_str(), 0700), 0);
      }
      auto before = conf_folder(root_);

      CommitHold hold(fifo);
      ASSERT_TRUE(hold.armed());
      auto b = std::async(std::launch::async, [&] {
         return cim_call_with_payload(cim_path(),
                                      cim_request(CIM_ADD_RU, vm_text(vm), cg_text_id(vm)),
                                      add_unit_text(vm, 3, 7, 2), 30000);
      });
      const bool held = proc_->wait_for_text("iofilterd-test: holding " + c.call, 10000);
      const pid_t dead = proc_->pid();
      proc_->signal(SIGKILL);
      EXPECT_EQ(proc_->wait_exit(10000) & 0x7f, SIGKILL);
      hold.drop();
      const CimAnswer answer = b.get();
      ASSERT_TRUE(held) << proc_->out();
      EXPECT_FALSE(answer.well_formed) << answer.message();
      if (c.reused_pid) {
         // The links name the dead daemon by its pid: give them a live one's.
         const std::string from = "_" + std::to_string(dead) + "_";
         const std::string to = "_" + std::to_string(getpid()) + "_";
         for (const auto &entry : conf_folder(root_)) {
            const size_t at = entry.first.find(from, 82);
            if (at != std::string::npos) {
               std::string renamed = entry.first;
               renamed.replace(at, from.size(), to);
               ASSERT_EQ(rename((folder + entry.first).c_str(), (folder + renamed).c_str()), 0);
            }
         }
      }
      proc_.reset();

      if (row + 1 < std::size(cases)) {
         start_holding(fifo, cases[row + 1].call, cases[row + 1].path);
      } else {
         start();
      }
      // This VM's names only: the rows before left theirs.
      std::map<std::string, std::string> after;
      for (const auto &entry : conf_folder(root_)) {
         if (entry.first.find(vm_text(vm)) != std::string::npos) {
            after.insert(entry);
         }
      }
      // Disks 0 and 1 as add_cg left them, and nothing else but disk 2's
      // file and the task file.
      for (unsigned disk : {0u, 1u}) {
         const std::string name = std::filesystem::path(vmdk_file(root_, vm, disk)).filename();
         EXPECT_EQ(after[name], before[name]) << name;
         after.erase(name);
      }
      const std::string unit_name = std::filesystem::path(unit).filename();
      const std::string todo_name = std::filesystem::path(todo).filename();
      if (c.unit < 0) {
         EXPECT_EQ(after.count(unit_name), 0u);
      } else {
         const std::string ru = ru_text(static_cast<unsigned>(c.unit));
         EXPECT_NE(after[unit_name].find("RU_ID = " + ru + "\n"), std::string::npos)
            << after[unit_name];
      }
      after.erase(unit_name);
      if (c.refused) {
         EXPECT_EQ(after[todo_name], "<dir>");
      } else if (c.records == 0) {
         EXPECT_EQ(after.count(todo_name), 0u);
      } else {
         std::string records;
         for (size_t i = 0; i < c.records; i++) {
            records += record;
         }
         EXPECT_EQ(after[todo_name], records);
      }
      after.erase(todo_name);
      for (const auto &entry : after) {
         ADD_FAILURE() << "left behind: " << entry.first;
      }
   }
}

// An add_cg that replaces a stored configuration (disks 0 and 1 on port
// 4000) with another (disks 0 and 2 on port 4001), its daemon killed
// between two steps of its commit: the next start leaves the VM with the
// one configuration or the other, whole -- the old one before the commit
// began, the new one once it had.
TEST_F(IofilterdTest, AStartAfterAKillDuringACreateLeavesOneConfigurationWhole)
{
   struct Case {
      const char *name;
      std::string call, path;  // the call the daemon is killed at, and a text of its path
      bool replaced;           // the new configuration stands
   };
   const Case cases[] = {
      {"the commit not begun", "linkat", "_commit_", false},
      {"the commit begun, no file touched", "unlinkat", vmdk_text(1) + ".conf", true},
      {"disk 1's file removed, none renamed", "renameat", ".conf_tmp", true},
      {"disk 0's file renamed, disk 2's not", "renameat", vmdk_text(2) + ".conf_tmp", true},
      {"every file renamed, the links not let go", "unlinkat", "_commit_", true},
   };
   const std::string fifo = root_.host_path("/hold.fifo");
   // The start after a kill is the next row's daemon, as above.
   start_holding(fifo, cases[0].call, cases[0].path);
   for (size_t row = 0; row < std::size(cases); row++) {
      const Case &c = cases[row];
      SCOPED_TRACE(c.name);
      const unsigned vm = static_cast<unsigned>(row) + 1;
      ASSERT_EQ(cim_call_with_payload(cim_path(),
                                      cim_request(CIM_ADD_CG, vm_text(vm), cg_text_id(vm)),
                                      cg_text_of_disks(vm, {0, 1}, 4000))
                   .final_resp.response_code,
                0u);
      CommitHold hold(fifo);
      ASSERT_TRUE(hold.armed());
      auto change = std::async(std::launch::async, [&] {
         return cim_call_with_payload(cim_path(),
                                      cim_request(CIM_ADD_CG, vm_text(vm), cg_text_id(vm)),
                                      cg_text_of_disks(vm, {0, 2}, 4001), 30000);
      });
      const bool held = proc_->wait_for_text("iofilterd-test: holding " + c.call, 10000);
      proc_->signal(SIGKILL);
      EXPECT_EQ(proc_->wait_exit(10000) & 0x7f, SIGKILL);
      hold.drop();
      EXPECT_FALSE(change.get().well_formed);
      ASSERT_TRUE(held) << proc_->out();
      proc_.reset();

      if (row + 1 < std::size(cases)) {
         start_holding(fifo, cases[row + 1].call, cases[row + 1].path);
      } else {
         start();
      }
      std::map<std::string, std::string> left;
      for (const auto &entry : conf_folder(root_)) {
         if (entry.first.find(vm_text(vm)) != std::string::npos) {
            left.insert(entry);
         }
      }
      const std::vector<unsigned> disks =
         c.replaced ? std::vector<unsigned>{0, 2} : std::vector<unsigned>{0, 1};
      const std::string port = c.replaced ? "GATEWAY_PORT = 4001\n" : "GATEWAY_PORT = 4000\n";
      for (unsigned disk : disks) {
         const std::string name = std::filesystem::path(vmdk_file(root_, vm, disk)).filename();
         EXPECT_NE(left[name].find(port), std::string::npos) << name << ": " << left[name];
         EXPECT_NE(left[name].find("RU_ID = " + ru_text(disk) + "\n"), std::string::npos)
            << name << ": " << left[name];
         left.erase(name);
      }
      for (const auto &entry : left) {
         ADD_FAILURE() << "left behind: " << entry.first;
      }
   }
}

// A folder whose file system has no hard links: add_cg and an add_ru of a
// disk that has no file yet go as they did before their links, without the
// next start's care for a kill in their middle; an add_ru that would
// replace a disk's file is refused, since the file it replaces could not
// be put back, and leaves the folder as it was.
TEST_F(IofilterdTest, AFolderWithoutHardLinksTakesAConfigurationAndTheFirstUnitOfADisk)
{
   start_preloaded({"ZU_TEST_NO_HARD_LINKS=1"});
   const std::string folder = root_.host_path("/tmp//KJMB/");
   const CimAnswer created =
      cim_call_with_payload(cim_path(), cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)),
                            cg_text_of_disks(1, {0, 1}, 4000));
   EXPECT_EQ(created.final_resp.response_code, 0u) << created.message();
   for (unsigned disk : {0u, 1u}) {
      EXPECT_NE(read_file(vmdk_file(root_, 1, disk)).find("RU_ID = " + ru_text(disk) + "\n"),
                std::string::npos)
         << disk;
   }
   const CimAnswer added = cim_call_with_payload(
      cim_path(), cim_request(CIM_ADD_RU, vm_text(1), cg_text_id(1)), add_unit_text(1, 3, 2, 2));
   EXPECT_EQ(added.final_resp.response_code, 0u) << added.message();
   EXPECT_NE(read_file(vmdk_file(root_, 1, 2)).find("RU_ID = " + ru_text(2) + "\n"),
             std::string::npos);
   EXPECT_EQ(read_file(folder + "todo_" + vm_text(1) + ".conf").size(), sizeof(zu_todo_rec_t));

   const auto before = conf_folder(root_);
   const CimAnswer again = cim_call_with_payload(
      cim_path(), cim_request(CIM_ADD_RU, vm_text(1), cg_text_id(1)), add_unit_text(1, 3, 7, 2));
   EXPECT_EQ(again.final_resp.response_code, 1u) << again.message();
   EXPECT_NE(again.message().find("failed to keep VMDK config file " + vmdk_file(root_, 1, 2)),
             std::string::npos)
      << again.message();
   EXPECT_EQ(conf_folder(root_), before);
   EXPECT_EQ(before.size(), 4u);
}

// A start killed while it settles what a killed request left -- an add_ru
// whose record never came (with an earlier add's file to put back, or
// without), an add_cg whose commit had begun -- leaves the start after it
// the same outcome as a start not killed.
TEST_F(IofilterdTest, AStartKilledWhileItSettlesAKilledRequestLeavesTheNextStartTheSameOutcome)
{
   struct Case {
      const char *name;
      bool create;                    // an add_cg, else an add_ru (B) of disk 2's unit 7
      bool earlier;                   // add_ru: an add of unit 2 on disk 2 (A) was accepted
      std::string call, path;         // the request's kill
      std::string start_call, start_path;  // the start's kill
   };
   const std::string disk2 = vmdk_text(2) + ".conf";
   const Case cases[] = {
      {"A's file not put back yet", false, true, "openat", "todo_", "renameat", "_kept_"},
      {"A's file put back, the links not let go", false, true, "openat", "todo_", "unlinkat",
       "_placed_"},
      {"without A: B's file not removed yet", false, false, "openat", "todo_", "unlinkat",
       disk2},
      {"without A: B's file removed, its link not let go", false, false, "openat", "todo_",
       "unlinkat", "_placed_"},
      {"the commit carried through in part", true, false, "unlinkat", vmdk_text(1) + ".conf",
       "renameat", disk2 + "_tmp"},
      {"the commit carried through, its links not let go", true, false, "unlinkat",
       vmdk_text(1) + ".conf", "unlinkat", "_commit_"},
   };
   const std::string fifo = root_.host_path("/hold.fifo");
   const std::string folder = root_.host_path("/tmp//KJMB/");
   for (size_t row = 0; row < std::size(cases); row++) {
      const Case &c = cases[row];
      SCOPED_TRACE(c.name);
      const unsigned vm = static_cast<unsigned>(row) + 1;
      start_holding(fifo, c.call, c.path);
      ASSERT_EQ(cim_call_with_payload(cim_path(),
                                      cim_request(CIM_ADD_CG, vm_text(vm), cg_text_id(vm)),
                                      cg_text_of_disks(vm, {0, 1}, 4000))
                   .final_resp.response_code,
                0u);
      if (c.earlier) {
         ASSERT_EQ(cim_call_with_payload(cim_path(),
                                         cim_request(CIM_ADD_RU, vm_text(vm), cg_text_id(vm)),
                                         add_unit_text(vm, 3, 2, 2))
                      .final_resp.response_code,
                   0u);
      }
      const auto before = conf_folder(root_);
      {
         CommitHold hold(fifo);
         ASSERT_TRUE(hold.armed());
         auto request = std::async(std::launch::async, [&] {
            return c.create ? cim_call_with_payload(
                                 cim_path(), cim_request(CIM_ADD_CG, vm_text(vm), cg_text_id(vm)),
                                 cg_text_of_disks(vm, {0, 2}, 4001), 30000)
                            : cim_call_with_payload(
                                 cim_path(), cim_request(CIM_ADD_RU, vm_text(vm), cg_text_id(vm)),
                                 add_unit_text(vm, 3, 7, 2), 30000);
         });
         const bool held = proc_->wait_for_text("iofilterd-test: holding " + c.call, 10000);
         proc_->signal(SIGKILL);
         EXPECT_EQ(proc_->wait_exit(10000) & 0x7f, SIGKILL);
         hold.drop();
         EXPECT_FALSE(request.get().well_formed);
         ASSERT_TRUE(held) << proc_->out();
         proc_.reset();
      }
      {
         CommitHold hold(fifo);
         ASSERT_TRUE(hold.armed());
         start_preloaded({"ZU_TEST_HOLD_FIFO=" + fifo, "ZU_TEST_HOLD_CALL=" + c.start_call,
                          "ZU_TEST_HOLD_NAME=" + c.start_path},
                         false);
         const bool held =
            proc_->wait_for_text("iofilterd-test: holding " + c.start_call, 10000);
         proc_->signal(SIGKILL);
         EXPECT_EQ(proc_->wait_exit(10000) & 0x7f, SIGKILL);
         hold.drop();
         ASSERT_TRUE(held) << proc_->out();
         proc_.reset();
      }
      start();
      std::map<std::string, std::string> after;
      for (const auto &entry : conf_folder(root_)) {
         if (entry.first.find(vm_text(vm)) != std::string::npos) {
            after.insert(entry);
         }
      }
      if (c.create) {
         for (unsigned disk : {0u, 2u}) {
            const std::string name =
               std::filesystem::path(vmdk_file(root_, vm, disk)).filename();
            EXPECT_NE(after[name].find("GATEWAY_PORT = 4001\n"), std::string::npos)
               << name << ": " << after[name];
            after.erase(name);
         }
      } else {
         // The folder as A (or add_cg) left it.
         for (const auto &entry : before) {
            if (entry.first.find(vm_text(vm)) != std::string::npos) {
               EXPECT_EQ(after[entry.first], entry.second) << entry.first;
               after.erase(entry.first);
            }
         }
      }
      for (const auto &entry : after) {
         ADD_FAILURE() << "left behind: " << entry.first;
      }
      proc_->signal(SIGTERM);
      EXPECT_EQ(exit_code(proc_->wait_exit(10000)), 0) << proc_->err();
      proc_.reset();
   }
}

// A start that cannot carry a killed add_cg's commit through (a rename
// fails) leaves it as a failed commit leaves the VM's files, and logs so:
// the starts after it do not carry it through again, over what later
// requests made of the VM's files meanwhile.
TEST_F(IofilterdTest, ACommitAStartCannotCarryThroughIsNotTakenUpByALaterStart)
{
   const std::string fifo = root_.host_path("/hold.fifo");
   start_holding(fifo, "unlinkat", vmdk_text(1) + ".conf");
   ASSERT_EQ(cim_call_with_payload(cim_path(), cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)),
                                   cg_text_of_disks(1, {0, 1}, 4000))
                .final_resp.response_code,
             0u);
   {
      CommitHold hold(fifo);
      ASSERT_TRUE(hold.armed());
      auto change = std::async(std::launch::async, [&] {
         return cim_call_with_payload(cim_path(),
                                      cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)),
                                      cg_text_of_disks(1, {0, 2}, 4001), 30000);
      });
      const bool held = proc_->wait_for_text("iofilterd-test: holding unlinkat", 10000);
      proc_->signal(SIGKILL);
      EXPECT_EQ(proc_->wait_exit(10000) & 0x7f, SIGKILL);
      hold.drop();
      EXPECT_FALSE(change.get().well_formed);
      ASSERT_TRUE(held) << proc_->out();
      proc_.reset();
   }
   // Disk 2's file cannot be renamed in at this start.
   start_preloaded({"ZU_TEST_FAIL_RENAME=" + vmdk_text(2) + ".conf_tmp"});
   const CimAnswer later =
      cim_call_with_payload(cim_path(), cim_request(CIM_ADD_CG, vm_text(1), cg_text_id(1)),
                            cg_text_of_disks(1, {0, 3}, 4002));
   EXPECT_EQ(later.final_resp.response_code, 0u) << later.message();
   proc_->signal(SIGTERM);
   EXPECT_EQ(exit_code(proc_->wait_exit(10000)), 0) << proc_->err();
   proc_.reset();
   EXPECT_TRUE(log_has("that did not finish could not be carried through"));

   start();
   std::map<std::string, std::string> left = conf_folder(root_);
   for (unsigned disk : {0u, 3u}) {
      const std::string name = std::filesystem::path(vmdk_file(root_, 1, disk)).filename();
      EXPECT_NE(left[name].find("GATEWAY_PORT = 4002\n"), std::string::npos)
         << name << ": " << left[name];
      left.erase(name);
   }
   for (const auto &entry : left) {
      ADD_FAILURE() << "left behind: " << entry.first;
   }
}

} // namespace
} // namespace zutest
