// Real disks of the framework stand-in (a descriptor and its flat file) driven
// through the filter's own operation table with the host-side calls
// (vmiofHostOpAttach, vmiofHostOpOpen, ...), with the host's alerts recorded
// in a file of the test's root and the VM's uuid set.
#ifndef ZU_TESTS_FILTER_FILTER_DISK_H
#define ZU_TESTS_FILTER_FILTER_DISK_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/config/conf_folder.h"
#include "common/debug.h"
#include "filter/disk_ops.h"
#include "filter/filter_class.h"
#include "filter/noop_mode.h"
#include "filter/sidecar_hdr.h"
#include "host/vmiof_host.h"
#include "host/vmkuser.h"
#include "tests/filter/disk_fixture.h"
#include "tests/support/cg_texts.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace filtertest {

inline const std::string kVm = "5f0e9a7c-1d2b-4c3d-8e4f-a1b2c3d4e5f6";
inline const std::string kDiskUuid = "60c29b69-2fc9-4676-b4c4-079e10873bf9";

// The host's snapshot event (snapshot true) or VM migration event of one
// phase on a disk, with the host's progress and completion functions (none
// where null).
inline VMIOF_Status host_event(VMIOF_DiskHandle d, bool snapshot, uint32_t phase,
                               VMIOF_EventProgressFn progress = nullptr,
                               VMIOF_EventCompletionFn completion = nullptr)
{
   if (snapshot) {
      VMIOF_DiskSnapshotInfo info = {};
      info.phase = phase;
      info.progressFunc = progress;
      info.completionFunc = completion;
      return vmiofHostOpSnapshot(d, &info);
   }
   VMIOF_VmMigrationInfo info = {};
   info.phase = phase;
   info.kind = VMIOF_MIGRATION_VM;
   info.progressFunc = progress;
   info.completionFunc = completion;
   return vmiofHostOpVmMigration(d, &info);
}

// The 16 raw bytes of a uuid text, as the host gives them.
inline std::string raw_uuid(const std::string &text)
{
   VMIOF_UUID u;
   EXPECT_EQ(vmiofHostUuidParse(text.c_str(), &u), 0) << text;
   return std::string(reinterpret_cast<const char *>(u.bytes), sizeof u.bytes);
}

class FilterDiskTest : public ::testing::Test {
public:
   // Timers run 100 times faster: the no-op timer ticks every 10 ms.
   static constexpr uint32_t kTimerScale = 100;

   FilterDiskTest()
   {
      alerts_file_ = root.path() + "/alerts";
      vmkuserSetAlertsFile(alerts_file_.c_str());
      vmiofHostSetVmUuidText(kVm.c_str());
      vmiofHostSetTimerScale(kTimerScale);
      noop_file.store(nullptr);
      noop_line.store(0);
   }

   ~FilterDiskTest() override
   {
      for (VMIOF_DiskHandle d : disks_) {
         if (VMIOF_DiskFilterPrivateDataGet(d) != 0) {
            vmiofHostOpClose(d);
         }
         vmiofHostDiskFree(d);
      }
      vmiofHostFaultClear();
      vmiofHostSetTimerScale(1);
      vmiofHostSetVmUuid(nullptr);
      vmkuserSetAlertsFile(nullptr);
      zu_quick_logreload = 0;
      zu_disable_all_msgs();
   }

   // A new disk "<root>/vm/<name>" of capacity bytes whose filter is ours.
   VMIOF_DiskHandle make_disk(const std::string &name = "disk.vmdk", uint64_t capacity = kGiB,
                              const std::string &uuid = kDiskUuid)
   {
      std::filesystem::create_directories(root.path() + "/vm");
      VMIOF_UUID u;
      EXPECT_EQ(vmiofHostUuidParse(uuid.c_str(), &u), 0);
      VMIOF_DiskHandle d = nullptr;
      EXPECT_EQ(vmiofHostDiskNew((root.path() + "/vm/" + name).c_str(), capacity, &u, &d), 0);
      vmiofHostDiskSetFilter(d, &zu_filter_class);
      disks_.push_back(d);
      return d;
   }

   // A fresh disk name for the cases of a table.
   std::string next_name() { return "d" + std::to_string(named_++) + ".vmdk"; }

   // A new disk, attached.
   VMIOF_DiskHandle attached_disk(const std::string &name = "disk.vmdk", uint64_t capacity = kGiB)
   {
      VMIOF_DiskHandle d = make_disk(name, capacity);
      EXPECT_EQ(vmiofHostOpAttach(d, 0), 0);
      return d;
   }

   // A disk attached and opened (writable).
   VMIOF_DiskHandle open_disk(const std::string &name = "disk.vmdk", uint64_t capacity = kGiB)
   {
      VMIOF_DiskHandle d = attached_disk(name, capacity);
      EXPECT_EQ(vmiofHostOpOpen(d, 0), 0);
      EXPECT_NE(zu_disk_instance(d), nullptr);
      return d;
   }

   static std::string sidecar_path(VMIOF_DiskHandle d, int key)
   {
      char buf[4096];
      EXPECT_EQ(vmiofHostSidecarPath(d, static_cast<VMIOF_SidecarKey>(key), buf, sizeof buf), 0);
      return buf;
   }
   static bool sidecar_exists(VMIOF_DiskHandle d, int key) { return access(sidecar_path(d, key).c_str(), F_OK) == 0; }
   static int sidecars_present(VMIOF_DiskHandle d)
   {
      int n = 0;
      for (int key = 1; key <= ZU_N_SIDECARS; key++) {
         n += sidecar_exists(d, key) ? 1 : 0;
      }
      return n;
   }

   // The header of a sidecar as it lies in the file.
   static ZU_SIDECAR header(VMIOF_DiskHandle d, int key = 1)
   {
      ZU_SIDECAR hdr;
      const std::string bytes = file_bytes(sidecar_path(d, key), 0, sizeof hdr);
      EXPECT_EQ(bytes.size(), sizeof hdr);
      memcpy(&hdr, bytes.data(), std::min(bytes.size(), sizeof hdr));
      return hdr;
   }

   // The alerts raised so far.
   std::vector<vmkuserAlert> alerts() const
   {
      std::vector<vmkuserAlert> out;
      std::ifstream in(alerts_file_);
      for (std::string line; std::getline(in, line);) {
         vmkuserAlert a;
         EXPECT_EQ(vmkuserAlertParse(line.c_str(), &a), 0) << line;
         out.push_back(a);
      }
      return out;
   }

   // The configuration folder's path.
   static std::string conf_dir_path()
   {
      char path[ZU_CONF_PATH_MAX];
      EXPECT_EQ(zu_conf_dir_path(path, sizeof path), 0);
      return path;
   }

   // The configuration folder, made as the daemon makes it.
   std::string conf_dir() const
   {
      char path[ZU_CONF_PATH_MAX];
      EXPECT_EQ(zu_conf_dir_create(path, sizeof path, nullptr), 0);
      return path;
   }

   // A per-disk configuration file of the test's VM for disk `disk` (text
   // form), with the given DISK_TYPE and FEATURE_SUPPORT lines.
   std::string write_conf(const std::string &disk = kDiskUuid, const std::string &extra_cg = "",
                          const std::string &extra_ru = "") const
   {
      const std::string text = "CG_START\n" +
                                zutest::cg_key_lines(kCg, kVm, kLocalCg, "10.1.2.3", 5001, 1) + extra_cg +
                                zutest::ru_block_text(kRu, disk, 0, 10 * kGiB, extra_ru) + "CG_END\n";
      const std::string path = conf_dir() + "/src_" + kVm + "_" + disk + ".conf";
      zutest::write_file(path, text);
      return path;
   }

   static inline const std::string kCg = "0c0c0c0c-0000-4000-8000-00000000c001";
   static inline const std::string kLocalCg = "1c1c1c1c-0000-4000-8000-00000000c002";
   static inline const std::string kRu = "7a7a7a7a-0000-4000-8000-0000000000a1";

   zutest::TempRoot root;
   zutest::LogCapture log;

private:
   std::string alerts_file_;
   std::vector<VMIOF_DiskHandle> disks_;
   int named_ = 0;
};

} // namespace filtertest

#endif
