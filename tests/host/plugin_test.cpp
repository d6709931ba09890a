// Loading plug-ins through the real dynamic loader and driving what they
// register.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/host/host_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace {

const std::string kTiny = std::string(ZU_BUILD_DIR) + "/bin/libvmiof_test_plugin.so";

TEST(Plugin, FilterEntryRegistersItsClassAndTheHostDrivesItsOperations)
{
   vmiofHostPlugin *p = nullptr;
   ASSERT_EQ(vmiofHostPluginLoad(kTiny.c_str(), "tiny_VmiofInitDiskFilter", &p), VMIOF_SUCCESS);
   const VMIOF_DiskFilterClass *cls = vmiofHostPluginFilterClass(p);
   ASSERT_NE(cls, nullptr);
   EXPECT_EQ(vmiofHostPluginDaemonClass(p), nullptr);
   EXPECT_STREQ(cls->name, "tiny");
   EXPECT_STREQ(cls->filterClass, "replication");

   VMIOF_DiskRequirements req;
   vmiofHostFilterRequirements(cls, &req);
   EXPECT_EQ(req.requiredMemoryPerDiskMiB, 7u);

   zutest::TempRoot root;
   const std::string path = root.path() + "/d.vmdk";
   VMIOF_DiskHandle disk = nullptr;
   ASSERT_EQ(vmiofHostDiskNew(path.c_str(), 1 << 20, nullptr, &disk), VMIOF_SUCCESS);
   vmiofHostDiskSetFilter(disk, cls);
   EXPECT_EQ(vmiofHostOpAttach(disk, VMIOF_OPEN_CREATE), VMIOF_SUCCESS);
   auto count = reinterpret_cast<int (*)(void)>(vmiofHostPluginSymbol(p, "tiny_attach_count"));
   auto capacity =
      reinterpret_cast<uint64_t (*)(void)>(vmiofHostPluginSymbol(p, "tiny_attach_capacity"));
   auto link = reinterpret_cast<const char *(*)(void)>(vmiofHostPluginSymbol(p, "tiny_attach_link"));
   ASSERT_NE(count, nullptr);
   ASSERT_NE(capacity, nullptr);
   ASSERT_NE(link, nullptr);
   EXPECT_EQ(count(), 1);
   EXPECT_EQ(capacity(), 1u << 20);
   EXPECT_EQ(std::string(link()), path);
   // Empty slots succeed.
   EXPECT_EQ(vmiofHostOpStun(disk, nullptr), VMIOF_SUCCESS);
   vmiofHostOpUnstun(disk);
   EXPECT_EQ(vmiofHostOpRelease(disk), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostOpOpen(disk, 0), VMIOF_SUCCESS);
   VMIOF_DiskFilterProperty **props = reinterpret_cast<VMIOF_DiskFilterProperty **>(1);
   vmiofHostOpGetProperties(disk, &props);
   EXPECT_EQ(props, nullptr);
   // Guest I/O passes the plug-in's start_io.
   const char data[512] = "through the plug-in";
   EXPECT_EQ(vmiofHostGuestWrite(disk, data, sizeof data, 0), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostPluginSymbol(p, "no_such_symbol"), nullptr);

   vmiofHostDiskSetFilter(disk, nullptr);
   vmiofHostDiskFree(disk);
   vmiofHostPluginUnload(p);
}

TEST(Plugin, DaemonEntryStartsAndStopIsWaitedFor)
{
   vmiofHostPlugin *p = nullptr;
   ASSERT_EQ(vmiofHostPluginLoad(kTiny.c_str(), "tiny_VmiofInitDaemon", &p), VMIOF_SUCCESS);
   const VMIOF_DaemonClass *cls = vmiofHostPluginDaemonClass(p);
   ASSERT_NE(cls, nullptr);
   EXPECT_STREQ(cls->name, "tiny");
   ASSERT_EQ(vmiofHostDaemonStart(cls), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostDaemonStop(cls, 0), VMIOF_SUCCESS);  // returns only once the plug-in's worker completed it
   vmiofHostDaemonCleanup(cls);
   vmiofHostPluginUnload(p);
}

TEST(Plugin, LoadFailuresAreReportedAndLeaveNothingOpen)
{
   zutest::LogCapture logs;
   struct Case {
      std::string path;
      const char *entry;
      VMIOF_Status want;
      const char *log;
   };
   const Case cases[] = {
      {"/nonexistent/libnothing.so", "x_VmiofInit", VMIOF_FAILURE, "cannot load"},
      {kTiny, "tiny_NoSuchEntry", VMIOF_NOT_FOUND, "has no entry tiny_NoSuchEntry"},
      {kTiny, "tiny_VmiofInitFail", VMIOF_BAD_PARAM, "returned 3"},
      {kTiny, "tiny_VmiofInitNothing", VMIOF_FAILURE, "registered no class"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.entry);
      vmiofHostPlugin *p = nullptr;
      EXPECT_EQ(vmiofHostPluginLoad(c.path.c_str(), c.entry, &p), c.want);
      EXPECT_EQ(p, nullptr);
      EXPECT_TRUE(logs.contains(c.log, VMIOF_LOG_ERROR));
   }
}

TEST(Plugin, TheRealDaemonLibraryRegistersDorvel)
{
   const std::string lib = std::string(ZU_BUILD_DIR) + "/bin/libvmiof-disk-daemon-dorvel.so";
   if (access(lib.c_str(), R_OK) != 0) {
      GTEST_SKIP() << "the daemon plug-in is not built";
   }
   vmiofHostPlugin *p = nullptr;
   ASSERT_EQ(vmiofHostPluginLoad(lib.c_str(), "dorvel_VmiofInitDaemon", &p), VMIOF_SUCCESS);
   ASSERT_NE(vmiofHostPluginDaemonClass(p), nullptr);
   EXPECT_STREQ(vmiofHostPluginDaemonClass(p)->name, "dorvel");
   vmiofHostPluginUnload(p);
}

// A call of the plug-in's code that gave up its timer, its poll or its work
// group and runs on: unloading waits until it has returned.  Without the wait
// dlclose unmaps the code under it and the call dies of SIGSEGV on its way
// back; so the scenario runs in a child process, which exits 0 only when
// the unload was still waiting once the call was let go.
void unload_under_a_lingering_call(int kind)
{
   zutest::LogCapture logs;
   vmiofHostPlugin *p = nullptr;
   if (vmiofHostPluginLoad(kTiny.c_str(), "tiny_VmiofInitDaemon", &p) != VMIOF_SUCCESS) {
      _exit(10);
   }
   auto start = reinterpret_cast<int (*)(int, int, int, int)>(vmiofHostPluginSymbol(p, "tiny_linger"));
   int fire[2], told[2], go[2];
   if (start == nullptr || pipe2(fire, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0 ||
       pipe2(go, O_CLOEXEC) != 0 || start(kind, fire[0], told[1], go[0]) != 0) {
      _exit(11);
   }
   char c = 1;
   if (write(fire[1], &c, 1) != 1 || read(told[0], &c, 1) != 1) {
      _exit(12);
   }
   // The call has given up its handle and runs on.
   std::atomic<bool> unloaded{false};
   std::thread unload([&] {
      vmiofHostPluginUnload(p);
      unloaded = true;
   });
   const bool waits = hosttest::eventually(
      [&] { return unloaded.load() || logs.contains("waits for a running call of "); },
      std::chrono::seconds(20));
   const bool early = unloaded.load();
   if (write(go[1], &c, 1) != 1) {
      _exit(13);
   }
   unload.join();
   _exit(!waits ? 14 : early ? 15 : 0);
}

class LingeringCall : public ::testing::TestWithParam<int> {};

TEST_P(LingeringCall, UnloadWaitsUntilItHasReturned)
{
   // The child is best a fresh exec of this test; under a user-mode emulator
   // the exec would be of the emulated binary itself, which a host without
   // the emulator registered for it cannot run, so there the child is a fork.
   GTEST_FLAG_SET(death_test_style, std::string(ZU_TEST_EMULATOR).empty() ? "threadsafe" : "fast");
   EXPECT_EXIT(unload_under_a_lingering_call(GetParam()), ::testing::ExitedWithCode(0), "");
}

std::string kind_name(const ::testing::TestParamInfo<int> &info)
{
   static const char *const names[] = {"self_removed_poll", "self_removed_timer",
                                       "self_freed_work_group"};
   return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Kinds, LingeringCall, ::testing::Values(0, 1, 2), kind_name);

} // namespace
