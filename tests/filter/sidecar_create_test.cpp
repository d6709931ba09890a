// Sidecars made at attach (the header byte for byte, the configuration
// import, all or nothing) and the upgrade of a two-sidecar disk to five.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/config/cg_text.h"
#include "common/config/vmdk_files.h"
#include "filter/sidecar_create.h"
#include "filter/vmdk_conf_import.h"
#include "tests/filter/conf_renames.h"
#include "tests/filter/filter_disk.h"
#include "tests/support/eventually.h"

namespace filtertest {
namespace {

using zutest::eventually;

// Byte-level builder of an expected block.
struct Bytes {
   explicit Bytes(size_t n) : b(n, '\0') {}
   void put(size_t off, const std::string &s) { b.replace(off, s.size(), s); }
   void put_le(size_t off, uint64_t v, int width)
   {
      for (int i = 0; i < width; i++) {
         b[off + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
      }
   }
   std::string b;
};

class SidecarCreate : public FilterDiskTest {
protected:
   static bool all_bytes(const std::string &s, char c) { return s.find_first_not_of(c) == std::string::npos; }
   static VMIOF_DiskInfo info_with(const char *const *links, int n, uint64_t capacity = kGiB)
   {
      VMIOF_DiskInfo info = {};
      info.capacity = capacity;
      info.numLinks = n;
      info.linkNames = links;
      return info;
   }
   // The attach's import of disk d's configuration file (of the test's VM and
   // disk): 0, the file's path in path and the file held in *id.
   static int import(VMIOF_DiskHandle d, char *path, zu_conf_file_id *id)
   {
      const std::string vm = raw_uuid(kVm);
      const std::string disk = raw_uuid(kDiskUuid);
      zu_vmdk_conf conf{};
      int8_t type = -1;
      uint8_t flags = 0;
      return zu_fill_vmdk_conf(d, &conf, reinterpret_cast<const uint8_t *>(vm.data()),
                               reinterpret_cast<const uint8_t *>(disk.data()), path, &type,
                               &flags, id);
   }
};

TEST_F(SidecarCreate, HeaderBlockByteForByteInAllFiveSidecars)
{
   const std::string conf = write_conf(kDiskUuid, "\tFEATURE_SUPPORT = 5\n", "\t\tDISK_TYPE = 2\n");
   VMIOF_DiskHandle d = attached_disk();

   Bytes want(ZU_SIDECAR_HDR_SIZE);
   want.put(0, "QORINSIDECAR");
   want.put(80, vmiofHostDiskPath(d));
   want.put(4177, raw_uuid(kDiskUuid));
   want.put_le(4209, kGiB, 8);
   want.b[4815] = 2;                      // DISK_TYPE 2: thick, lazily zeroed
   want.b[4816] = static_cast<char>(0x85);  // FEATURE_SUPPORT 5 and the new-sidecar bit
   const size_t c = 4817;                 // the imported configuration
   want.put_le(c + 0, 1, 4);
   want.put(c + 4, kCg);
   want.put(c + 41, kVm);
   want.put(c + 78, kLocalCg);
   want.put(c + 115, "10.1.2.3");
   want.put_le(c + 179, 5001, 4);
   want.put_le(c + 183, 1, 4);
   want.put_le(c + 187, 2, 4);
   want.put_le(c + 191, 4096, 4);
   want.put(c + 195, kRu);
   want.put(c + 232, kDiskUuid);
   want.put_le(c + 269, 10 * kGiB, 8);
   for (int key = 1; key <= ZU_N_SIDECARS; key++) {
      SCOPED_TRACE(key);
      const std::string path = sidecar_path(d, key);
      EXPECT_EQ(file_bytes(path, 0, ZU_SIDECAR_HDR_SIZE), want.b);
      EXPECT_EQ(file_size(path), MY_SIDECAR_SIZE(kGiB));
      // An empty table and a zero map.
      ZU_DRL_TABLE table;
      memcpy(&table, file_bytes(path, ZU_DRL_TABLE_OFF, sizeof table).data(), sizeof table);
      EXPECT_EQ(table.drl_magic, ZU_DRL_MAGIC);
      EXPECT_EQ(table.n_table_entries, 0u);
      EXPECT_TRUE(all_bytes(file_bytes(path, ZU_DRL_MAP_OFF, ZU_DRL_CHUNK_SIZE), '\0'));
   }
   // Imported, so the file is gone.
   EXPECT_NE(access(conf.c_str(), F_OK), 0);
}

// A management request may replace a disk's configuration file between the
// import and the removal of the imported one: the new file is left for the
// disk's next attach, and only the file imported is removed.
TEST_F(SidecarCreate, OnlyTheFileImportedIsRemoved)
{
   VMIOF_DiskHandle d = make_disk(next_name());
   const std::string conf = write_conf();
   char path[ZU_IMPORT_PATH_MAX] = "";
   zu_conf_file_id imported;
   ASSERT_EQ(import(d, path, &imported), 0);
   ASSERT_EQ(std::string(path), conf);

   // Replaced as a request replaces it: a new file renamed over the name.
   const std::string text = zutest::read_file(conf);
   zutest::write_file(conf + ".next", text);
   ASSERT_EQ(rename((conf + ".next").c_str(), conf.c_str()), 0);
   zu_remove_vmdk_conf_file(d, path, imported);
   EXPECT_EQ(access(conf.c_str(), F_OK), 0);

   zu_conf_file_id again;
   ASSERT_EQ(import(d, path, &again), 0);
   zu_remove_vmdk_conf_file(d, path, again);
   EXPECT_NE(access(conf.c_str(), F_OK), 0);
}

// The file is checked and removed as one, whenever a request renames a new
// file over the name: after the name was checked and before the file is
// taken away, or after the file taken was checked and before it is removed
// or put back.  A del_cg and then an add_cg leave a new file that the file
// system may give the number of the one removed: it is not taken for the
// file imported either, whether it came while the sidecars were written or
// in the removal.  The last file put in stays under the name, the file
// imported goes, and nothing the removal took is left behind.
TEST_F(SidecarCreate, AFileRenamedInWhileTheImportedOneIsRemovedStays)
{
   VMIOF_DiskHandle d = make_disk(next_name());
   enum class Request { none, add_cg, del_and_add_cg };
   struct Row {
      const char *name;
      Request after_the_import;   // before the removal begins
      Request before_the_taking;  // after the name's check
      Request before_the_end;     // after the check of the file taken
   };
   using R = Request;
   for (const Row &row : {Row{"before_the_removal", R::none, R::none, R::add_cg},
                          Row{"before_the_taking", R::none, R::add_cg, R::none},
                          Row{"before_the_taking_and_before_the_return", R::none, R::add_cg, R::add_cg},
                          Row{"deleted_and_added_after_the_import", R::del_and_add_cg, R::none, R::none},
                          Row{"deleted_and_added_before_the_taking", R::none, R::del_and_add_cg, R::none}}) {
      SCOPED_TRACE(row.name);
      const std::string conf = write_conf();
      char path[ZU_IMPORT_PATH_MAX] = "";
      zu_conf_file_id imported;
      ASSERT_EQ(import(d, path, &imported), 0);
      struct stat at_import {};
      ASSERT_EQ(stat(conf.c_str(), &at_import), 0);
      const std::string text = zutest::read_file(conf);
      // The last file put in, which the name holds afterwards.
      std::string left;
      int n = 0;
      auto step = [&](Request r) {
         const std::string t = "# file " + std::to_string(++n) + "\n" + text;
         if (r == R::none) {
            return ConfRenames::Step();
         }
         left = t;
         return r == R::add_cg ? ConfRenames::add_cg(t) : ConfRenames::del_and_add_cg(t);
      };
      if (const ConfRenames::Step before = step(row.after_the_import)) {
         before(conf);
      }
      // Whether the file system would give a new file the number of one
      // removed (ext4 does, tmpfs never): the import holds its file open
      // until the removal, so that its number is never given to another.
      struct stat held {};
      ASSERT_EQ(fstat(imported.fd(), &held), 0) << "the imported file is not held";
      EXPECT_EQ(held.st_dev, at_import.st_dev);
      EXPECT_EQ(held.st_ino, at_import.st_ino);
      {
         ConfRenames renames({step(row.before_the_taking), step(row.before_the_end)});
         zu_remove_vmdk_conf_file(d, path, imported);
         // A file not the one imported any more is not taken at all.
         EXPECT_EQ(ConfRenames::calls(), row.after_the_import == R::none ? 2u : 0u);
      }
      EXPECT_EQ(zutest::read_file(conf), left) << "a newer configuration was lost";
      std::vector<std::string> names;
      for (const auto &e : std::filesystem::directory_iterator(conf_dir())) {
         names.push_back(e.path().filename().string());
      }
      EXPECT_EQ(names, std::vector<std::string>{std::filesystem::path(conf).filename().string()});
      std::filesystem::remove(conf);
   }
}

// A del_cg, or an add_cg's commit that drops the disk, while the filter has
// the disk's file away removes it there too: neither the file an add_cg
// put in just before (which the filter took, found not to be the one
// imported and would put back) nor the file imported comes back, and the
// filter reads its missing taking as the deletion it is, not as a failure.
TEST_F(SidecarCreate, AConfigurationDeletedWhileTheFileIsTakenAwayStaysDeleted)
{
   VMIOF_DiskHandle d = make_disk(next_name());
   const ConfRenames::Step del_cg = [](const std::string &) {
      char err[ZU_POLICY_ERR_MAX] = "";
      EXPECT_EQ(zu_remove_vmdk_config_files(kVm.c_str(), err), 0) << err;
   };
   const ConfRenames::Step commit_without_the_disk = [](const std::string &) {
      char err[ZU_POLICY_ERR_MAX] = "";
      // The CG now holds another disk of the VM only.
      const std::vector<std::string> keep = {"src_" + kVm + "_60c29b69-0000-4676-b4c4-079e10873bf9.conf"};
      EXPECT_EQ(zu_remove_vmdk_config_files_except(kVm.c_str(), keep, err), 0) << err;
   };
   struct Row {
      const char *name;
      bool added_before_the_taking;
      ConfRenames::Step before_the_end;
   };
   for (const Row &row : {Row{"added_then_deleted", true, del_cg},
                          Row{"added_then_dropped_by_a_commit", true, commit_without_the_disk},
                          Row{"deleted", false, del_cg}}) {
      SCOPED_TRACE(row.name);
      const std::string conf = write_conf();
      char path[ZU_IMPORT_PATH_MAX] = "";
      zu_conf_file_id imported;
      ASSERT_EQ(import(d, path, &imported), 0);
      const ConfRenames::Step add_cg =
         row.added_before_the_taking ? ConfRenames::add_cg("# added\n" + zutest::read_file(conf)) : nullptr;
      log.clear();
      {
         ConfRenames renames({add_cg, row.before_the_end});
         zu_remove_vmdk_conf_file(d, path, imported);
         EXPECT_EQ(ConfRenames::calls(), 2u);
      }
      EXPECT_FALSE(std::filesystem::exists(conf)) << "a deleted configuration came back";
      EXPECT_TRUE(std::filesystem::is_empty(conf_dir())) << "something the removal took was left behind";
      EXPECT_FALSE(log.contains(" ERR ")) << log.timed_text();
   }
}

TEST_F(SidecarCreate, ConfigurationImportTable)
{
   struct Case {
      const char *name;
      std::function<std::string(SidecarCreate *)> prepare;  // the file's path, "" for none
      uint32_t version;
      int8_t disk_type;
      uint8_t flags;
      bool file_stays;
   };
   const Case cases[] = {
      {"good file", [](SidecarCreate *t) { return t->write_conf(kDiskUuid, "", "\t\tDISK_TYPE = 1\n"); }, 1, 1,
       ZU_FEATURE_NEW_SIDECAR, false},
      {"parse error",
       [](SidecarCreate *t) {
          const std::string p = t->write_conf();
          zutest::write_file(p, "CG_START\n\tCG_ID = not-a-uuid\nCG_END\n");
          return p;
       },
       0, -1, ZU_FEATURE_NEW_SIDECAR, true},
      {"no VM uuid",
       [](SidecarCreate *t) {
          vmiofHostSetVmUuid(nullptr);
          return t->write_conf();
       },
       0, -1, 0, true},
      {"no file", [](SidecarCreate *) { return std::string(); }, 0, -1, ZU_FEATURE_NEW_SIDECAR, false},
      {"folder writable by others",
       [](SidecarCreate *t) {
          const std::string p = t->write_conf();
          chmod(t->conf_dir().c_str(), 0777);
          return p;
       },
       0, -1, ZU_FEATURE_NEW_SIDECAR, true},
      {"file is a link",
       [](SidecarCreate *t) {
          const std::string p = t->write_conf();
          const std::string elsewhere = t->root.path() + "/elsewhere.conf";
          rename(p.c_str(), elsewhere.c_str());
          EXPECT_EQ(symlink(elsewhere.c_str(), p.c_str()), 0);
          return p;
       },
       0, -1, ZU_FEATURE_NEW_SIDECAR, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      chmod(conf_dir_path().c_str(), 0700);
      vmiofHostSetVmUuidText(kVm.c_str());
      VMIOF_DiskHandle d = make_disk(next_name());
      const std::string path = c.prepare(this);
      ASSERT_EQ(vmiofHostOpAttach(d, 0), 0);
      const ZU_SIDECAR hdr = header(d);
      EXPECT_EQ(hdr.vmdk_conf.version, c.version);
      EXPECT_EQ(hdr.disk_type, c.disk_type);
      EXPECT_EQ(hdr.feature_flags, c.flags);
      if (c.version == 0) {
         EXPECT_TRUE(all_bytes(std::string(reinterpret_cast<const char *>(&hdr.vmdk_conf), sizeof hdr.vmdk_conf), '\0'));
      } else {
         EXPECT_STREQ(hdr.vmdk_conf.gw_ip, "10.1.2.3");
         EXPECT_STREQ(hdr.vmdk_conf.vmdk_uuid, kDiskUuid.c_str());
      }
      if (!path.empty()) {
         struct stat st;
         EXPECT_EQ(lstat(path.c_str(), &st) == 0, c.file_stays);
         unlink(path.c_str());
      }
   }
}

TEST_F(SidecarCreate, FailedCreationLeavesNoSidecar)
{
   const std::string p4095 = "/" + std::string(4094, 'p');
   const std::string p4096 = "/" + std::string(4095, 'p');
   struct Case {
      const char *name;
      const char *call;  // null: none
      uint32_t skip;
      bool any_disk;
      const std::string *path;
      VMIOF_Status want;
   };
   const Case cases[] = {
      {"path of 4095 characters", nullptr, 0, false, &p4095, 0},
      {"path of 4096 characters", nullptr, 0, false, &p4096, 1},
      {"creation of key 4", "VMIOF_DiskSidecarCreate", 3, false, nullptr, 5},
      {"header write of key 3", "VMIOF_DiskSidecarWrite", 2, false, nullptr, 5},
      {"table write of key 2", "VMIOF_DiskSidecarWrite", 6, false, nullptr, 5},
      {"map zeroing of key 5", "VMIOF_DiskSidecarWrite", 14, false, nullptr, 5},
      {"disk uuid", "VMIOF_DiskUuidGet", 0, false, nullptr, 1},
      {"header buffer", "VMIOF_HeapAllocateAligned", 0, true, nullptr, 2},
      {"table buffer", "VMIOF_HeapAllocateAligned", 1, true, nullptr, 2},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      VMIOF_DiskHandle d = make_disk(next_name());
      const std::string own = vmiofHostDiskPath(d);
      const char *links[1] = {c.path != nullptr ? c.path->c_str() : own.c_str()};
      const VMIOF_DiskInfo info = info_with(links, 1);
      if (c.call != nullptr) {
         ASSERT_EQ(c.any_disk ? vmiofHostFaultSet(c.call, c.skip, 1, 5) : vmiofHostFaultSetDisk(c.call, d, c.skip, 1, 5),
                   0);
      }
      EXPECT_EQ(vmiofHostOpAttachInfo(d, &info), c.want);
      vmiofHostFaultClear();
      if (c.want == 0) {
         EXPECT_EQ(sidecars_present(d), ZU_N_SIDECARS);
         EXPECT_EQ(std::string(header(d).vmdk_path), *c.path);
      } else {
         EXPECT_EQ(sidecars_present(d), 0);
      }
   }
   EXPECT_TRUE(log.contains("is too long. Failing attach."));
}

// The file imported is held open while the sidecars are written, and let go
// when the attach ends, however it ends.
TEST_F(SidecarCreate, TheFileImportedIsLetGoWhenTheAttachEnds)
{
   // Whether a descriptor of this process names the file (under its name,
   // the filter's name for it or removed).
   auto held = [](const std::string &conf) {
      const std::string path = std::filesystem::path(conf).lexically_normal().string();
      for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
         std::error_code ec;
         const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
         if (!ec && target.rfind(path, 0) == 0) {
            return true;
         }
      }
      return false;
   };
   struct Case {
      const char *name;
      const char *call;  // null: none fails
      uint32_t skip;
      VMIOF_Status want;  // 5: the status a failing call gives
      bool parse_error;
   };
   const Case cases[] = {
      {"attached", nullptr, 0, VMIOF_SUCCESS, false},
      {"header write of key 3 fails", "VMIOF_DiskSidecarWrite", 2, 5, false},
      {"map zeroing of key 5 fails", "VMIOF_DiskSidecarWrite", 14, 5, false},
      {"file that does not parse", nullptr, 0, VMIOF_SUCCESS, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      VMIOF_DiskHandle d = make_disk(next_name());
      const std::string conf = write_conf();
      if (c.parse_error) {
         zutest::write_file(conf, "CG_START\n\tCG_ID = not-a-uuid\nCG_END\n");
      }
      if (c.call != nullptr) {
         ASSERT_EQ(vmiofHostFaultSetDisk(c.call, d, c.skip, 1, 5), 0);
      }
      EXPECT_EQ(vmiofHostOpAttach(d, 0), c.want);
      vmiofHostFaultClear();
      EXPECT_FALSE(held(conf)) << "the file imported is still open";
      // Imported and removed only by an attach that succeeds.
      EXPECT_EQ(std::filesystem::exists(conf), c.want != VMIOF_SUCCESS || c.parse_error);
      std::filesystem::remove(conf);
   }
}

TEST_F(SidecarCreate, SidecarLeftFromBeforeIsMadeAfresh)
{
   VMIOF_DiskHandle d = make_disk();
   VMIOF_SidecarHandle old = nullptr;
   ASSERT_EQ(VMIOF_DiskSidecarCreate(d, 3, 2 * ZU_DRL_MAP_OFF, &old), 0);
   ASSERT_EQ(VMIOF_DiskSidecarWrite(old, std::string(4096, 'j').data(), 4096, ZU_DRL_MAP_OFF), 0);
   ASSERT_EQ(VMIOF_DiskSidecarClose(old), 0);

   ASSERT_EQ(vmiofHostOpAttach(d, 0), 0);
   EXPECT_TRUE(log.contains("ERR Deleting existing sidecar#3"));
   EXPECT_EQ(file_size(sidecar_path(d, 3)), MY_SIDECAR_SIZE(kGiB));
   EXPECT_TRUE(all_bytes(file_bytes(sidecar_path(d, 3), ZU_DRL_MAP_OFF, 4096), '\0'));
   EXPECT_STREQ(header(d, 3).magic, ZU_SIDECAR_MAGIC);
}

TEST_F(SidecarCreate, SizesFollowTheCapacity)
{
   VMIOF_DiskHandle d = attached_disk("big.vmdk", 100 * kGiB);
   for (int key = 1; key <= ZU_N_SIDECARS; key++) {
      EXPECT_EQ(file_size(sidecar_path(d, key)), 1073152u) << key;
   }
   EXPECT_EQ(header(d).capacity, 100 * kGiB);
}

class SidecarUpgrade : public SidecarCreate {
protected:
   // An open disk whose sidecars 3 to 5 are gone.
   VMIOF_DiskHandle two_sidecar_disk()
   {
      VMIOF_DiskHandle d = attached_disk();
      for (VMIOF_SidecarKey key : {3u, 4u, 5u}) {
         EXPECT_EQ(VMIOF_DiskSidecarDelete(d, key), 0);
      }
      EXPECT_EQ(vmiofHostOpOpen(d, 0), 0);
      EXPECT_EQ(zu_disk_instance(d)->n_scars, 2);
      return d;
   }
   static VMIOF_Status set_encoding(VMIOF_DiskHandle d, const char *value)
   {
      VMIOF_DiskFilterProperty p = {"encoding", value};
      VMIOF_DiskFilterProperty *list[] = {&p, nullptr};
      return vmiofHostOpSetProperties(d, list);
   }
};

TEST_F(SidecarUpgrade, EncodingOnTwoSidecarsCreatesKeysThreeToFive)
{
   VMIOF_DiskHandle d = two_sidecar_disk();
   ASSERT_EQ(set_encoding(d, "4"), 0);
   zu_instance_id_t *p_id = zu_disk_instance(d);
   EXPECT_EQ(p_id->n_scars, 5);
   EXPECT_EQ(sidecars_present(d), 5);
   const std::string live = file_bytes(sidecar_path(d, 1), 0, ZU_SIDECAR_HDR_SIZE);
   EXPECT_EQ(static_cast<int>(live[4289]), 4);
   for (int key = 3; key <= 5; key++) {
      SCOPED_TRACE(key);
      EXPECT_EQ(file_bytes(sidecar_path(d, key), 0, ZU_SIDECAR_HDR_SIZE), live);
      EXPECT_EQ(file_bytes(sidecar_path(d, key), ZU_DRL_TABLE_OFF, 8), std::string("DRL\0\0\0\0\0", 8));
      EXPECT_EQ(file_size(sidecar_path(d, key)), MY_SIDECAR_SIZE(kGiB));
   }
   // The passive target map marks the whole disk; keys 3 and 4 stay zero.
   EXPECT_TRUE(all_bytes(file_bytes(sidecar_path(d, 5), ZU_DRL_MAP_OFF, ZU_DRL_CHUNK_SIZE), '\xff'));
   EXPECT_TRUE(all_bytes(file_bytes(sidecar_path(d, 3), ZU_DRL_MAP_OFF, ZU_DRL_CHUNK_SIZE), '\0'));
   EXPECT_TRUE(all_bytes(file_bytes(sidecar_path(d, 4), ZU_DRL_MAP_OFF, ZU_DRL_CHUNK_SIZE), '\0'));

   // A second setting only rewrites the live header.
   ASSERT_EQ(set_encoding(d, "8"), 0);
   EXPECT_EQ(header(d, 1).encoding, 8);
   EXPECT_EQ(header(d, 3).encoding, 4);
   EXPECT_EQ(vmiofHostOpClose(d), 0);
}

TEST_F(SidecarUpgrade, FailedUpgradeRemovesWhatItMadeAndAsksForNoop)
{
   VMIOF_DiskHandle d = two_sidecar_disk();
   ASSERT_EQ(vmiofHostFaultSetDisk("VMIOF_DiskSidecarCreate", d, 1, 1, 5), 0);
   EXPECT_EQ(set_encoding(d, "4"), 14);
   zu_instance_id_t *p_id = zu_disk_instance(d);
   EXPECT_EQ(p_id->n_scars, 2);
   EXPECT_EQ(sidecars_present(d), 2);
   EXPECT_EQ(p_id->sidecar_hdl[2], nullptr);
   EXPECT_TRUE(log.contains("Creation of sidecar#4 failed with error (5)."));
   ASSERT_TRUE(eventually([&] { return alerts().size() == 1; }));
   EXPECT_TRUE(zu_is_li_mode_noop(d));
   EXPECT_EQ(vmiofHostOpClose(d), 0);
}

TEST_F(SidecarUpgrade, UpgradeWithoutDiskContextFails)
{
   VMIOF_DiskHandle d = make_disk();
   zu_instance_id_t bare = {};
   bare.disk_handle = d;
   pthread_mutex_init(&bare.noop_mutex, nullptr);
   EXPECT_NE(zu_create_additional_sidecars(&bare), 0);
   EXPECT_TRUE(log.contains("p_id->p_svd_ctxt is NULL"));
   EXPECT_NE(noop_file.load(), nullptr);
   zu_reset_li_mode_noop_timer(&bare);
   EXPECT_EQ(sidecars_present(d), 0);
}

} // namespace
} // namespace filtertest
