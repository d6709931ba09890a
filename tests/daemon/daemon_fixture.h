// Shared pieces of the daemon tests: identity texts and CG configuration
// texts, the daemon started in the test process, live CG objects put into
// its list, and waiting for a log line.
#ifndef ZU_TEST_DAEMON_FIXTURE_H
#define ZU_TEST_DAEMON_FIXTURE_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/config/cg.h"
#include "common/uuid.h"
#include "daemon/cg/cg_list.h"
#include "daemon/daemon.h"
#include "include/daemon_cim.h"
#include "tests/support/cg_texts.h"
#include "tests/support/cim_client.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace zutest {

// The daemon tests' identity texts.
inline std::string vm_text(unsigned n = 1) { return uuid_text(0xa0, n); }
inline std::string cg_text_id(unsigned n = 1) { return uuid_text(0xc0, n); }
inline std::string ru_text(unsigned n) { return uuid_text(0xb0, n); }
inline std::string vmdk_text(unsigned n) { return uuid_text(0xd0, n); }

// A whole CG text for VM `vm` with `units` units (numbered 0..units-1).
inline std::string cg_conf_text(unsigned vm, unsigned units, const std::string &gw_ip = "127.0.0.1",
                                unsigned port = 4000, const std::string &vm_id = "")
{
   std::string text = "CG_START\n" +
                      cg_key_lines(cg_text_id(vm), vm_id.empty() ? vm_text(vm) : vm_id,
                                   uuid_text(0x10, vm), gw_ip, port, units) +
                      "\tFEATURE_SUPPORT = 0\n";
   for (unsigned i = 0; i < units; i++) {
      text += ru_block_text(ru_text(i), vmdk_text(i), i, unit_size(i));
   }
   return text + "CG_END\n";
}

// Path of the per-disk file of unit n of VM vm, side "src" or "tgt".
inline std::string vmdk_file(const TempRoot &root, unsigned vm, unsigned n,
                             const std::string &side = "src")
{
   return root.host_path("/tmp//KJMB/" + side + "_" + vm_text(vm) + "_" + vmdk_text(n) + ".conf");
}

inline bool file_exists(const std::string &path)
{
   return access(path.c_str(), F_OK) == 0;
}

// Every entry of the configuration folder by name, with a file's content
// ("<dir>" for a folder): what a request must leave as it was.
inline std::map<std::string, std::string> conf_folder(const TempRoot &root)
{
   std::map<std::string, std::string> entries;
   std::error_code ec;
   for (const auto &e : std::filesystem::directory_iterator(root.host_path("/tmp//KJMB"), ec)) {
      entries[e.path().filename().string()] =
         e.is_directory() ? std::string("<dir>") : read_file(e.path().string());
   }
   return entries;
}

inline std::string host_name()
{
   char name[120] = {};
   gethostname(name, sizeof name - 1);
   return name;
}

// Waits for the daemon's stop work to call its completion.
struct StopWaiter {
   std::mutex mu;
   std::condition_variable cv;
   int calls = 0;

   static void done(void *data)
   {
      auto *w = static_cast<StopWaiter *>(data);
      std::lock_guard<std::mutex> lock(w->mu);
      w->calls++;
      w->cv.notify_all();
   }
   bool wait(int timeout_ms = 10000)
   {
      std::unique_lock<std::mutex> lock(mu);
      return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return calls > 0; });
   }
};

// Stops a started daemon of this process: stop, wait for the completion,
// cleanup.  False when the completion did not come.
inline bool stop_daemon(StopWaiter *waiter = nullptr)
{
   StopWaiter own;
   StopWaiter *w = waiter != nullptr ? waiter : &own;
   zu_daemon_stop(StopWaiter::done, w);
   bool done = w->wait();
   if (done) {
      zu_daemon_cleanup();
   }
   return done;
}

// A live CG of VM vm with `units` unit slots, the first `taken` of them
// taken by units 0.., with its own work group and its worker parked, put into
// the list of the started daemon, which frees it at stop.
inline zu_cg_t *add_live_cg(unsigned vm, unsigned units, unsigned taken,
                            const std::string &gw_ip = "127.0.0.1", unsigned port = 4000)
{
   zu_uuid_t cg_id = uuid_of(cg_text_id(vm));
   zu_uuid_t vm_id = uuid_of(vm_text(vm));
   zu_cg_t *cg = zu_populate_cg_common_configuration(zu_daemon_heap_handle,
                                                     cg_text_id(vm).c_str(), &cg_id, &vm_id,
                                                     gw_ip.c_str(), port, units, 0);
   EXPECT_NE(cg, nullptr);
   if (cg == nullptr) {
      return nullptr;
   }
   for (unsigned i = 0; i < taken; i++) {
      zu_uuid_t ru = uuid_of(ru_text(i));
      zu_uuid_t vmdk = uuid_of(vmdk_text(i));
      EXPECT_EQ(zu_populate_ru_configuration(cg, &ru, &vmdk, unit_size(i)), static_cast<int>(i));
   }
   EXPECT_EQ(VMIOF_WorkGroupAlloc(1, &cg->cg_wg), 0);
   cg->wg_state = ZU_WG_WAITING;
   zu_add_cg_to_list(cg);
   return cg;
}

// The daemon started in this process under a fresh root, with short client
// budgets; stopped and its root removed at the end.
class DaemonTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      saved_timeout_ = zu_daemon_peer_timeout_s;
      zu_daemon_peer_timeout_s = 1;
      ASSERT_EQ(zu_daemon_start(), 0);
      started_ = true;
   }
   void TearDown() override
   {
      if (started_) {
         EXPECT_TRUE(stop_daemon());
      }
      zu_daemon_peer_timeout_s = saved_timeout_;
      if (HasFailure()) {
         fprintf(stderr, "The daemon's log:\n%s", log_.timed_text().c_str());
      }
   }

   std::string cim_path() const { return root_.host_path(ZU_CIM_SOCK_PATH); }
   std::string li_path() const { return root_.host_path("/var/run/qorinsockli"); }

   TempRoot root_;
   LogCapture log_;
   bool started_ = false;
   int32_t saved_timeout_ = 5;
};

} // namespace zutest

#endif
