// Daemon start, stop and cleanup in the test process: the unwinding of a
// failed start, the order of the stop work, starting again, the listeners'
// file modes and stale files, and the accept callback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "common/debug.h"
#include "common/infra/daemon_lock.h"
#include "common/version.h"
#include "daemon/cg/cg_list.h"
#include "daemon/daemon.h"
#include "host/vmiof_host.h"
#include "include/net_common.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/cim_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace zutest {
namespace {

std::string raw(const cim_resp_msg_t &resp)
{
   return std::string(reinterpret_cast<const char *>(&resp), sizeof resp);
}

// Binds a socket at path and closes it without removing the file, as a
// crashed daemon leaves it.
void leave_stale_socket(const std::string &path)
{
   int fd = socket(AF_UNIX, SOCK_STREAM, 0);
   ASSERT_GE(fd, 0);
   struct sockaddr_un addr;
   memset(&addr, 0, sizeof addr);
   addr.sun_family = AF_UNIX;
   memcpy(addr.sun_path, path.data(), path.size());
   ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
   close(fd);
}

// A listening socket at path, as a running daemon holds it; -1 on failure.
int listen_at(const std::string &path)
{
   int fd = socket(AF_UNIX, SOCK_STREAM, 0);
   struct sockaddr_un addr;
   memset(&addr, 0, sizeof addr);
   addr.sun_family = AF_UNIX;
   memcpy(addr.sun_path, path.data(), path.size());
   if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
       listen(fd, 4) != 0) {
      if (fd >= 0) {
         close(fd);
      }
      return -1;
   }
   return fd;
}

class DaemonStartTest : public ::testing::Test {
protected:
   DaemonStartTest()
      : polls_(vmiofHostPollsLive()), timers_(vmiofHostTimersLive()), heaps_(vmiofHostHeapsLive())
   {
   }
   ~DaemonStartTest() override { vmiofHostFaultClear(); }

   void expect_nothing_left()
   {
      EXPECT_EQ(zu_daemon_started.load(), 0);
      EXPECT_EQ(zu_daemon_heap_handle, nullptr);
      EXPECT_EQ(zu_daemon_conn_wg, nullptr);
      EXPECT_EQ(zu_daemon_cim_wg, nullptr);
      EXPECT_EQ(zu_daemon_wg, nullptr);
      EXPECT_EQ(zu_daemon_log_timer_handlep, nullptr);
      EXPECT_EQ(zu_cim_listener_sock, -1);
      EXPECT_EQ(zu_li_listener_sock, -1);
      EXPECT_EQ(zu_listener_cim_sock_poll_handle, nullptr);
      EXPECT_EQ(zu_listener_li_sock_poll_handle, nullptr);
      EXPECT_EQ(ssl_ctx, nullptr);
      EXPECT_EQ(zu_cg_list, nullptr);
      EXPECT_EQ(vmiofHostPollsLive(), polls_);
      EXPECT_EQ(vmiofHostTimersLive(), timers_);
      EXPECT_EQ(vmiofHostHeapsLive(), heaps_);
   }

   // A start from the clean state serves a request and stops again.
   void expect_full_cycle()
   {
      ASSERT_EQ(zu_daemon_start(), 0);
      CimAnswer answer =
         cim_call(root_.host_path(ZU_CIM_SOCK_PATH), cim_request(CIM_GET_VERSION));
      EXPECT_EQ(answer.raw, raw(cim_response(0, ZU_VERSION_TEXT)));
      EXPECT_TRUE(stop_daemon());
      expect_nothing_left();
   }

   TempRoot root_;
   LogCapture log_;
   uint32_t polls_;
   uint32_t timers_;
   uint32_t heaps_;
};

TEST_F(DaemonStartTest, EachFailingStepIsReportedAndEverythingBeforeItUndone)
{
   struct Case {
      const char *call;
      uint32_t skip;
      const char *line;
   };
   const Case cases[] = {
      {"VMIOF_WorkGroupAlloc", 0, "ERR failed to create conn workgroup, status 2"},
      {"VMIOF_WorkGroupAlloc", 1, "ERR failed to create cim workgroup, status 2"},
      {"VMIOF_TimerAdd", 0, "ERR failed to add log_config_timer, err = 2"},
      {"VMIOF_TimerAdd", 1, "ERR failed to create timer. err = 2"},
      {"VMIOF_WorkGroupAlloc", 2, "ERR failed to create daemon workgroup"},
      {"VMIOF_HeapCreate", 0, "ERR failed to create heap, status 2"},
      {"VMIOF_PollAdd", 0, "ERR failed to add listener cim fd to poll list, status 2"},
      {"VMIOF_PollAdd", 1, "ERR failed to add listener li fd to poll list, status 2"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.call) + " after " + std::to_string(c.skip));
      log_.clear();
      ASSERT_EQ(vmiofHostFaultSet(c.call, c.skip, 1, 2), 0);
      EXPECT_EQ(zu_daemon_start(), 2);
      vmiofHostFaultClear();
      EXPECT_TRUE(log_.contains(c.line));
      expect_nothing_left();
      zu_daemon_cleanup();
      EXPECT_FALSE(log_.contains("ASSERT"));
      expect_full_cycle();
   }
}

TEST_F(DaemonStartTest, WhatIsAtTheSocketPathDecidesWhetherStartCanTakeIt)
{
   const std::string li = root_.host_path("/var/run/qorinsockli");
   const std::string cim = root_.host_path(ZU_CIM_SOCK_PATH);
   enum Kind { File, StaleSocket, LiveSocket };
   struct Case {
      const char *name;
      std::string path;
      Kind kind;
      const char *failure;  // null: start succeeds
   };
   const Case cases[] = {
      {"regular file at the LI path", li, File, "ERR failed to open li network, status 98"},
      {"regular file at the management path", cim, File,
       "ERR failed to open cim network, status 98"},
      {"stale LI socket", li, StaleSocket, nullptr},
      {"stale management socket", cim, StaleSocket, nullptr},
      {"live LI socket", li, LiveSocket, "ERR failed to open li network, status 98"},
      {"live management socket", cim, LiveSocket, "ERR failed to open cim network, status 98"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      log_.clear();
      unlink(li.c_str());
      unlink(cim.c_str());
      int live = -1;
      if (c.kind == StaleSocket) {
         leave_stale_socket(c.path);
      } else if (c.kind == LiveSocket) {
         live = listen_at(c.path);
         ASSERT_GE(live, 0);
      } else {
         std::ofstream(c.path) << "keep me";
      }
      if (c.failure == nullptr) {
         expect_full_cycle();
         continue;
      }
      EXPECT_EQ(zu_daemon_start(), EADDRINUSE);
      EXPECT_TRUE(log_.contains(c.failure));
      EXPECT_TRUE(log_.contains("ERR failed to bind socket, errno is 98"));
      expect_nothing_left();
      if (c.kind == File) {
         EXPECT_EQ(read_file(c.path), "keep me");
         continue;
      }
      EXPECT_TRUE(log_.contains("ERR another daemon answers on socket " + c.path +
                                ", leaving it in place"));
      // The owner still receives connections on its path.
      int fd = cim_connect(c.path);
      EXPECT_GE(fd, 0);
      if (fd >= 0) {
         close(fd);
      }
      close(live);
   }
}

// One daemon at a time serves a root.  Whoever holds the root's lock file,
// another process or a start of this process that still runs, keeps a start
// out before it builds anything or looks at a socket file; a lock file that
// cannot be opened fails the start too.
TEST_F(DaemonStartTest, AStartWhileTheRootIsHeldIsRefusedBeforeItTouchesAnything)
{
   const std::string lock = root_.host_path(ZU_DAEMON_LOCK_PATH);
   const std::string li = root_.host_path("/var/run/qorinsockli");
   leave_stale_socket(li);
   {
      SCOPED_TRACE("held by another open of the file");
      const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
      ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
      const VMIOF_Status refused = zu_daemon_start();
      close(held);
      ASSERT_EQ(refused, EADDRINUSE);
      EXPECT_TRUE(log_.contains("ERR another daemon holds " + lock + ", not starting"));
      expect_nothing_left();
      // The stale socket was not even probed.
      EXPECT_FALSE(log_.contains("stale socket"));
      struct stat st;
      EXPECT_EQ(lstat(li.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
   }
   expect_full_cycle();

   {
      SCOPED_TRACE("held by a start of this process");
      ASSERT_EQ(zu_daemon_start(), 0);
      const VMIOF_WorkGroupHandle wg = zu_daemon_wg;
      const int cim_sock = zu_cim_listener_sock;
      log_.clear();
      ASSERT_EQ(zu_daemon_start(), EADDRINUSE);
      EXPECT_TRUE(log_.contains("ERR another daemon holds " + lock + ", not starting"));
      EXPECT_EQ(zu_daemon_wg, wg);
      EXPECT_EQ(zu_cim_listener_sock, cim_sock);
      CimAnswer answer =
         cim_call(root_.host_path(ZU_CIM_SOCK_PATH), cim_request(CIM_GET_VERSION));
      EXPECT_EQ(answer.raw, raw(cim_response(0, ZU_VERSION_TEXT)));
      EXPECT_TRUE(stop_daemon());
      expect_nothing_left();
   }
   // The stop gave the lock up.
   expect_full_cycle();

   {
      SCOPED_TRACE("a folder at the lock path");
      ASSERT_EQ(unlink(lock.c_str()), 0);
      ASSERT_EQ(mkdir(lock.c_str(), 0700), 0);
      log_.clear();
      EXPECT_EQ(zu_daemon_start(), EISDIR);
      EXPECT_TRUE(log_.contains("ERR failed to take the daemon lock " + lock + ", errno is 21"));
      expect_nothing_left();
      ASSERT_EQ(rmdir(lock.c_str()), 0);
   }
   expect_full_cycle();
}

TEST_F(DaemonStartTest, StopCompletesOnceAfterEveryCgIsFreedAndBeforeTheHeapGoes)
{
   ASSERT_EQ(zu_daemon_start(), 0);
   ASSERT_NE(add_live_cg(1, 2, 2), nullptr);
   ASSERT_NE(add_live_cg(2, 1, 1), nullptr);

   struct Seen {
      StopWaiter waiter;
      bool list_empty = false;
      bool heap_alive = false;
      size_t heap_blocks = 0;
   } seen;
   auto on_stop = [](void *data) {
      auto *s = static_cast<Seen *>(data);
      s->list_empty = zu_cg_list == nullptr;
      s->heap_alive = zu_daemon_heap_handle != nullptr;
      vmiofHostHeapInfo info{};
      if (vmiofHostHeapInfoGet(zu_daemon_heap_handle, &info) == 0) {
         s->heap_blocks = info.count;
      }
      StopWaiter::done(&s->waiter);
   };
   zu_daemon_stop(on_stop, &seen);
   // The daemon timers go at once; the rest with the stop work.
   EXPECT_EQ(zu_daemon_log_timer_handlep, nullptr);
   ASSERT_TRUE(seen.waiter.wait());
   zu_daemon_cleanup();
   EXPECT_EQ(seen.waiter.calls, 1);
   EXPECT_TRUE(seen.list_empty);
   EXPECT_TRUE(seen.heap_alive);
   EXPECT_EQ(seen.heap_blocks, 1u);  // the stop record alone
   EXPECT_TRUE(log_.contains("cg " + cg_text_id(1)));
   EXPECT_TRUE(log_.contains("INFO daemon stopped successfully!"));
   expect_nothing_left();
}

TEST_F(DaemonStartTest, CleanupBeforeStopIsAnInvariantViolation)
{
   ASSERT_EQ(zu_daemon_start(), 0);
   zu_daemon_cleanup();
   EXPECT_TRUE(log_.contains("ASSERT zu_daemon_started == 0"));
   EXPECT_NE(zu_daemon_wg, nullptr);
   EXPECT_TRUE(stop_daemon());
   expect_nothing_left();
}

TEST_F(DaemonStartTest, TheLogTimerRereadsTheSwitchesAndLogsTheCgsWhileIdOneIsOn)
{
   std::ofstream(root_.host_path(ZU_DAEMON_LOG_CONF_FILE)) << "1\n";
   vmiofHostSetTimerScale(3000);  // the 30 s timer every 10 ms
   ASSERT_EQ(zu_daemon_start(), 0);
   vmiofHostSetTimerScale(1);
   EXPECT_TRUE(zu_msg_on(1));
   ASSERT_NE(add_live_cg(1, 1, 1), nullptr);
   EXPECT_TRUE(eventually([&] { return log_.contains("INFO CG ID: " + cg_text_id(1)); }));

   // Switched off by a newer file (modification times count in seconds).
   std::this_thread::sleep_for(std::chrono::milliseconds(1100));
   log_.clear();
   // Written whole and renamed in: a timer tick between truncating and
   // writing the file would take its (new) time for an empty file, and
   // never read it again within the second.
   const std::string conf = root_.host_path(ZU_DAEMON_LOG_CONF_FILE);
   std::ofstream(conf + ".new") << "-1\n";
   ASSERT_EQ(rename((conf + ".new").c_str(), conf.c_str()), 0);
   EXPECT_TRUE(eventually([] { return !zu_msg_on(1); }));
   EXPECT_TRUE(stop_daemon());
   zu_disable_all_msgs();
   expect_nothing_left();
}

TEST_F(DaemonStartTest, StartsAgainInTheSameProcessAfterAStop)
{
   for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(round);
      expect_full_cycle();
   }
}

TEST_F(DaemonStartTest, ListenersAreOwnerOnlyAndOtherUsersAreNotServed)
{
   if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to act as another user";
   }
   ASSERT_EQ(zu_daemon_start(), 0);
   const std::string cim = root_.host_path(ZU_CIM_SOCK_PATH);
   // Only the socket's own mode may stand in the other user's way.
   ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
   ASSERT_EQ(chmod(root_.host_path("/var/run").c_str(), 0755), 0);
   struct stat st;
   ASSERT_EQ(stat(cim.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0600u);

   // As user 65534 the child reports: 1 connect refused by the file mode,
   // 2 connected and closed by the daemon without an answer, 3 answered.
   auto as_other_user = [&]() {
      pid_t pid = fork();
      if (pid == 0) {
         if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(9);
         }
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un addr;
         memset(&addr, 0, sizeof addr);
         addr.sun_family = AF_UNIX;
         memcpy(addr.sun_path, cim.data(), cim.size());
         if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
            _exit(1);
         }
         char buf[sizeof(uint32_t) + sizeof(cim_handshake_msg_t)] = {};
         buf[0] = HELLO_CIM;
         buf[sizeof(uint32_t)] = CIM_GET_VERSION;
         (void)send(fd, buf, sizeof buf, MSG_NOSIGNAL);
         alarm(5);
         _exit(recv(fd, buf, 1, 0) > 0 ? 3 : 2);
      }
      int status = -1;
      waitpid(pid, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
   };
   EXPECT_EQ(as_other_user(), 1);

   // With the file mode opened up, the credentials check still refuses.
   ASSERT_EQ(chmod(cim.c_str(), 0666), 0);
   EXPECT_EQ(as_other_user(), 2);
   EXPECT_TRUE(eventually([&] { return log_.contains("from uid 65534"); }));
   EXPECT_TRUE(log_.contains("not the daemon's user"));
   EXPECT_TRUE(stop_daemon());
}

class AcceptTest : public DaemonTest {};

TEST_F(AcceptTest, ConnectionsWithoutAKnownTypeAreClosed)
{
   struct Case {
      const char *name;
      std::string bytes;
      bool end;  // shut the writing side down after the bytes
      std::string line;
   };
   auto word = [](uint32_t w) { return std::string(reinterpret_cast<const char *>(&w), 4); };
   const Case cases[] = {
      {"unknown type", word(7), false, "INFO received unknown connection type 7"},
      {"declared only", word(HELLO_RELEASE_SEND), false, "INFO received unknown connection type 2"},
      {"two bytes then end", "\x01\x00", true, "ERR failed to recv connection type"},
      {"silent client", "", false, "ERR failed to recv connection type"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      log_.clear();
      int fd = cim_connect(li_path());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_bytes(fd, c.bytes.data(), c.bytes.size()));
      if (c.end) {
         shutdown(fd, SHUT_WR);
      }
      bool closed = false;
      EXPECT_EQ(read_until_eof(fd, 5000, &closed), "");
      EXPECT_TRUE(closed);
      close(fd);
      EXPECT_TRUE(eventually([&] { return log_.contains(c.line); }));
   }
}

TEST_F(AcceptTest, ASilentClientHoldsTheListenerOnlyForItsBudget)
{
   int silent = cim_connect(cim_path());
   ASSERT_GE(silent, 0);
   // Queued behind the silent one on the same listener.
   CimAnswer answer = cim_call(cim_path(), cim_request(CIM_GET_VERSION), "", 5000);
   EXPECT_EQ(answer.raw, raw(cim_response(0, ZU_VERSION_TEXT)));
   bool closed = false;
   EXPECT_EQ(read_until_eof(silent, 5000, &closed), "");
   EXPECT_TRUE(closed);
   close(silent);
}

} // namespace
} // namespace zutest
