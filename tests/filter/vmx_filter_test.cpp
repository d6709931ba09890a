// The filter library as the vmx host program loads and drives it: a new
// disk attached with its configuration imported, opened, stunned, unstunned,
// closed and detached, seen in the sidecar files and the alerts file.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/filter/filter_disk.h"
#include "tests/support/vmx_process.h"

namespace filtertest {
namespace {

const std::string kVmx = std::string(ZU_BUILD_DIR) + "/bin/vmx";

class VmxFilter : public FilterDiskTest {
protected:
   void SetUp() override
   {
      if (access(kVmx.c_str(), X_OK) != 0) {
         GTEST_SKIP() << "vmx is not built for this target";
      }
   }

   // A new disk's files (descriptor with the test's disk uuid, flat file).
   std::string disk_files(const std::string &name)
   {
      VMIOF_DiskHandle d = make_disk(name);
      const std::string path = vmiofHostDiskPath(d);
      return path;
   }

   std::unique_ptr<zutest::VmxProcess> vmx(const std::string &disk)
   {
      auto p = std::make_unique<zutest::VmxProcess>(
         ZU_BUILD_DIR, root.path(), std::vector<std::string>{"--vm-uuid", kVm, "--commands", "-", disk},
         std::vector<std::string>{"VMKUSER_ALERTS_FILE=" + root.path() + "/vmx-alerts"});
      std::string line;
      EXPECT_TRUE(p->next_line(&line, 10000)) << p->err();
      EXPECT_EQ(line, "vmx: ready") << p->err();
      return p;
   }

   static ZU_SIDECAR header_of(const std::string &disk)
   {
      ZU_SIDECAR hdr;
      const std::string bytes = file_bytes(disk + "-sidecar1", 0, sizeof hdr);
      EXPECT_EQ(bytes.size(), sizeof hdr);
      memcpy(&hdr, bytes.data(), std::min(bytes.size(), sizeof hdr));
      return hdr;
   }

   std::string vmx_alerts() const { return zutest::read_file(root.path() + "/vmx-alerts"); }
};

TEST_F(VmxFilter, NewDiskIsAttachedWithItsConfigurationAndClosedCleanly)
{
   const std::string disk = disk_files("vmx.vmdk");
   const std::string conf = write_conf();
   auto p = vmx(disk);
   // vmx attached the new disk (importing its configuration), opened and
   // unstunned it.
   for (int key = 1; key <= ZU_N_SIDECARS; key++) {
      EXPECT_EQ(access((disk + "-sidecar" + std::to_string(key)).c_str(), F_OK), 0) << key;
   }
   EXPECT_NE(access(conf.c_str(), F_OK), 0);
   EXPECT_EQ(p->ask("stun " + disk), "ok");
   EXPECT_EQ(p->ask("unstun " + disk), "ok");
   EXPECT_EQ(p->ask("close " + disk), "ok");
   ZU_SIDECAR hdr = header_of(disk);
   EXPECT_EQ(hdr.open_count, 1u);
   EXPECT_EQ(hdr.clean_close_count, 1u);
   EXPECT_EQ(hdr.vmdk_conf.version, 1u);
   EXPECT_STREQ(hdr.vmdk_conf.gw_ip, "10.1.2.3");
   EXPECT_EQ(hdr.feature_flags, ZU_FEATURE_NEW_SIDECAR);

   // Reopened and detached: the sidecars go and the host is told.
   EXPECT_EQ(p->ask("open " + disk), "ok");
   EXPECT_EQ(p->ask("detach " + disk), "ok");
   for (int key = 1; key <= ZU_N_SIDECARS; key++) {
      EXPECT_NE(access((disk + "-sidecar" + std::to_string(key)).c_str(), F_OK), 0) << key;
   }
   EXPECT_EQ(vmx_alerts(), "3|io filter||iofilter-qorin is detached, vm_uuid:" + kVm + "\n");
   EXPECT_EQ(p->ask("close " + disk), "ok");
   EXPECT_EQ(p->ask("quit"), "ok");
   EXPECT_EQ(p->wait_exit(), 0) << p->err();
}

} // namespace
} // namespace filtertest
