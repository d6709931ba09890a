// The filter's daemon link with the real programs: iofilterd (the daemon
// library) and vmx (the filter library) under one root.  A VM's disks join
// their CG; a daemon killed under them makes them pause with the lost-daemon
// pause and join a new daemon once one runs.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/e2e_harness.h"
#include "tests/support/files.h"

namespace {

using zutest::E2eHarness;

const std::string kVm = "5b1d2c3e-4f50-4a61-8b72-c3d4e5f60718";
const std::string kCg = "c9000000-0000-4000-8000-0000000000c9";
const std::string kLocalCg = "c9000000-0000-4000-8000-0000000000ca";
const std::string kDisks[] = {"d1500000-0000-4000-8000-000000000001", "d1500000-0000-4000-8000-000000000002"};
const std::string kRus[] = {"a1500000-0000-4000-8000-000000000001", "a1500000-0000-4000-8000-000000000002"};
constexpr uint64_t kDiskSize = 64ull << 20;

// Timers ten times faster: the first attempt 5 ms after unstun, the
// reconnect 500 ms after a lost daemon.
const std::vector<std::string> kEnv = {"VMIOF_TIMER_SCALE=10"};

std::string cg_text(unsigned units, int gw_port)
{
   std::ostringstream t;
   t << "CG_START\n"
     << "\tCG_ID = " << kCg << "\n\tVM_UUID = " << kVm << "\n\tVM_PATH_FILE = /vmfs/volumes/ds1/vm/vm.vmx\n"
     << "\tVM_VCPU = 2\n\tVM_MEMORY_MB = 1024\n\tLOCAL_CG_ID = " << kLocalCg << "\n"
     << "\tGATEWAY_IP = 127.0.0.1\n\tGATEWAY_PORT = " << gw_port << "\n\tRU_COUNT = " << units << "\n";
   for (unsigned i = 0; i < units; i++) {
      t << "\tRU_START\n\t\tRU_ID = " << kRus[i] << "\n\t\tVMDK_ID = " << kDisks[i]
        << "\n\t\tVMDK_PATH = /vmfs/volumes/ds1/vm/disk" << i << ".vmdk\n\t\tRU_SIZE = " << kDiskSize
        << "\n\tRU_END\n";
   }
   t << "CG_END\n";
   return t.str();
}

// Lines of the keys file.
size_t keys_in_file(const E2eHarness &h)
{
   std::ifstream in(h.host_path("/etc/zu_shm_keys.txt"));
   size_t n = 0;
   for (std::string line; std::getline(in, line);) {
      n += line.empty() ? 0 : 1;
   }
   return n;
}

// The System V segments created by process pid.
size_t segments_of(pid_t pid)
{
   std::ifstream in("/proc/sysvipc/shm");
   std::string line;
   std::getline(in, line);
   size_t n = 0;
   while (std::getline(in, line)) {
      std::istringstream f(line);
      long long key, shmid, perms, size, cpid;
      if (f >> key >> shmid >> perms >> size >> cpid && cpid == pid) {
         n++;
      }
   }
   return n;
}

// Times needle occurs in text.
size_t occurrences(const std::string &text, const std::string &needle)
{
   size_t n = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      n++;
   }
   return n;
}

class LiLink : public ::testing::Test {
protected:
   LiLink() : h(kEnv) {}

   // The daemon, the CG of `units` disks, and vmx on them.
   void start(unsigned units)
   {
      std::vector<std::string> disks;
      for (unsigned i = 0; i < units; i++) {
         disks.push_back(h.make_disk("disk" + std::to_string(i), kDiskSize, kDisks[i]));
      }
      ASSERT_TRUE(h.start_daemon()) << h.err(E2eHarness::Daemon);
      const std::string conf = h.root() + "/cg.conf";
      zutest::write_file(conf, cg_text(units, 9));
      const E2eHarness::CimResult add =
         h.cim({"add_cg", "payload=@" + conf, "vm_instance_uuid=" + kVm, "cgid=" + kCg, "vm_name=vm"});
      ASSERT_EQ(add.code, 0) << add.out;
      ASSERT_TRUE(h.start_vmx(kVm, disks)) << h.err(E2eHarness::Vmx);
   }

   // Whether get_cg_info shows n units connected within the time; none also
   // when the CG has gone with its last unit (get_cg_info then fails).
   bool units_connected(size_t n)
   {
      for (int i = 0; i < 200; i++) {
         const E2eHarness::CimResult info = h.cim({"get_cg_info", "cgid=" + kCg});
         if (info.code == 0 && occurrences(info.out, "\"Connected\"") == n) {
            return true;
         }
         if (n == 0 && info.code == 1 && info.out.find("no running CG has the id") != std::string::npos) {
            return true;
         }
         usleep(50000);
      }
      return false;
   }

   E2eHarness h;
};

// Two disks of one VM join one CG: slots 0 and 1, one key, one segment made
// by the VM's process, both units connected.
TEST_F(LiLink, TwoDisksOfOneVmJoinOneCgInSlotsZeroAndOneWithOneSegment)
{
   start(2);
   ASSERT_TRUE(h.wait_log(E2eHarness::Vmx, "handshake with daemon successful", 2)) << h.log(E2eHarness::Vmx);
   EXPECT_TRUE(h.wait_log(E2eHarness::Vmx, "successfully setup poll for daemon socket", 2));
   const std::string vmx_log = h.log(E2eHarness::Vmx);
   std::set<std::string> slots;
   std::istringstream in(vmx_log);
   for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("connect and handshake successful");
      if (at != std::string::npos) {
         const size_t ndx = line.find("svd_ndx ");
         slots.insert(line.substr(ndx + 8, line.find(':', ndx) - ndx - 8));
      }
   }
   EXPECT_EQ(slots, (std::set<std::string>{"0", "1"}));
   EXPECT_EQ(h.log_count(E2eHarness::Daemon, "shared mem key created"), 1u);
   EXPECT_EQ(keys_in_file(h), 1u);
   EXPECT_EQ(segments_of(h.pid(E2eHarness::Vmx)), 1u);
   EXPECT_TRUE(units_connected(2));

   // An orderly stop of the VM closes both LIs for business: each says
   // LI_CLOSE and the daemon sees them go.
   EXPECT_EQ(h.stop(E2eHarness::Vmx), 0);
   EXPECT_EQ(h.log_count(E2eHarness::Vmx, "sending close to daemon"), 2u);
   EXPECT_TRUE(units_connected(0));
}

// A daemon killed under connected LIs: they pause with PAUSE_DAEMON_DISC,
// drop the segment, and join the next daemon, which gives the CG a segment
// of its own again.
TEST_F(LiLink, KilledDaemonPausesTheLisWhichReconnectToANewDaemon)
{
   start(2);
   ASSERT_TRUE(h.wait_log(E2eHarness::Vmx, "handshake with daemon successful", 2)) << h.log(E2eHarness::Vmx);
   ASSERT_TRUE(units_connected(2));
   h.kill(E2eHarness::Daemon, SIGKILL);
   ASSERT_TRUE(h.wait_log(E2eHarness::Vmx, "New LI state LI_STATE_PAUSED, pause PAUSE_DAEMON_DISC", 2))
      << h.log(E2eHarness::Vmx);
   // Without a daemon the attempts fail and are retried.
   EXPECT_TRUE(h.wait_log(E2eHarness::Vmx, "failed to connect to daemon", 2));
   EXPECT_EQ(h.vmx("write " + h.root() + "/vm/disk0.vmdk 0 4096"), "ok");

   ASSERT_TRUE(h.start_daemon()) << h.err(E2eHarness::Daemon);
   ASSERT_TRUE(h.wait_log(E2eHarness::Vmx, "handshake with daemon successful", 4, 90000)) << h.log(E2eHarness::Vmx);
   EXPECT_TRUE(units_connected(2));
   EXPECT_EQ(keys_in_file(h), 1u);
   EXPECT_EQ(segments_of(h.pid(E2eHarness::Vmx)), 1u);
   EXPECT_EQ(h.stop(E2eHarness::Vmx), 0);
}

} // namespace
