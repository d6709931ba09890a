// The filter's registration, its memory requirements and the four disk
// properties, through the host's calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/version.h"
#include "filter/dbdrl/drl.h"
#include "filter/disk_properties.h"
#include "tests/filter/filter_disk.h"

namespace filtertest {
namespace {

// Full path of the built filter library; only the registration test loads it, while the other
// tests drive the class linked into the test binary.
const std::string kPlugin = std::string(ZU_BUILD_DIR) + "/bin/libvmiof-disk-dorvel.so";

// Adds helpers for building host-style property lists and for reading back the encoding both as
// stored in the disk header and as reported through the host.
class DiskProperties : public FilterDiskTest {
protected:
   // A property list of the host's kind from {name, value} pairs.
   struct List {
      // The pairs are copied into props once and props is never resized afterwards, so the element
      // addresses kept in ptrs stay valid for the List's lifetime.
      List(std::initializer_list<VMIOF_DiskFilterProperty> p) : props(p)
      {
         for (VMIOF_DiskFilterProperty &prop : props) {
            ptrs.push_back(&prop);
         }
         // The host's lists end at a null pointer, so an empty List still holds one entry: the
         // terminator.
         ptrs.push_back(nullptr);
      }
      // Returns the null-terminated pointer array, the form every vmiofHostOp property call takes.
      VMIOF_DiskFilterProperty **get() { return ptrs.data(); }
      std::vector<VMIOF_DiskFilterProperty> props;
      std::vector<VMIOF_DiskFilterProperty *> ptrs;
   };

   // Fetches the properties through the host's getProperties path and requires exactly one entry,
   // named "encoding". The reported value is not always the stored number: after storing 8, the
   // report is "2".
   static std::string reported(VMIOF_DiskHandle d)
   {
      VMIOF_DiskFilterProperty **list = nullptr;
      vmiofHostOpGetProperties(d, &list);
      EXPECT_NE(list, nullptr);
      EXPECT_NE(list[0], nullptr);
      // A second non-null entry would mean more than one property is reported.
      EXPECT_EQ(list[1], nullptr);
      EXPECT_STREQ(list[0]->name, "encoding");
      return list[0]->value;
   }
   // Reads the encoding field of the header the fixture's header(d) returns, bypassing the report
   // path, so the tests can compare the two.
   static int8_t encoding_on_disk(VMIOF_DiskHandle d) { return header(d).encoding; }
};

// Each pair is validated alone, and the validator must return 0 for a valid pair and 3 for an
// invalid one.
TEST_F(DiskProperties, ValidatorsTable)
{
   struct Case {
      const char *name;
      const char *value;
      bool valid;
   };
   // The table fixes the accepted forms. Encoding accepts 2, 4, 6 and 8, and " +4x" passes despite
   // its leading space, plus sign and trailing text, while "3", "" and "-4" fail. Encryption must
   // match exactly, so case and trailing spaces matter. Replication takes 1 to 5. Twizzling takes
   // 0 to 65535 and "abc", but rejects "-1", 65536 and a value too long for 64 bits. Names are
   // case-sensitive, and unknown names fail.
   const Case cases[] = {
      {"encoding", "2", true},        {"encoding", "4", true},         {"encoding", "6", true},
      {"encoding", "8", true},        {"encoding", " +4x", true},      {"encoding", "3", false},
      {"encoding", "", false},        {"encoding", "abc", false},      {"encoding", "-4", false},
      {"encryption", "none", true},   {"encryption", "weak", true},    {"encryption", "strong", true},
      {"encryption", "None", false},  {"encryption", "none ", false},  {"encryption", "", false},
      {"replication", "1", true},     {"replication", "5", true},      {"replication", "0", false},
      {"replication", "6", false},    {"twizzling", "0", true},        {"twizzling", "65535", true},
      {"twizzling", "abc", true},     {"twizzling", "-1", false},      {"twizzling", "65536", false},
      {"twizzling", "99999999999999999999", false},
      {"Encoding", "4", false},       {"compression", "1", false},
   };
   // Validation runs on a disk that is only made, not opened, so it needs no open instance.
   VMIOF_DiskHandle d = make_disk();
   for (const Case &c : cases) {
      // Labels any failing expectation with the pair being checked, e.g. "encoding=3".
      SCOPED_TRACE(std::string(c.name) + "=" + c.value);
      List list{{c.name, c.value}};
      EXPECT_EQ(vmiofHostOpPropertiesValid(d, list.get()), c.valid ? 0 : 3);
   }
   // Lists: empty and null are valid; one bad pair spoils the list.
   List empty{};
   // An empty list (only the terminator) and a null list both pass.
   EXPECT_EQ(vmiofHostOpPropertiesValid(d, empty.get()), 0);
   EXPECT_EQ(vmiofHostOpPropertiesValid(d, nullptr), 0);
   // The first pair is valid and the second is not, and the whole list still gets 3.
   List mixed{{"encoding", "4"}, {"twizzling", "-1"}};
   EXPECT_EQ(vmiofHostOpPropertiesValid(d, mixed.get()), 3);
   EXPECT_TRUE(log.contains("Done with allValid=0"));

   // Only the full name matches: dropping the last letter of "replication" gives 0.
   EXPECT_EQ(zu_property_name_is_valid("replication"), 1);
   EXPECT_EQ(zu_property_name_is_valid("replicatio"), 0);
}

TEST_F(DiskProperties, EncodingIsStoredAndReported)
{
   VMIOF_DiskHandle d = open_disk();
   // The encoding is applied even when another property comes before it in the list.
   List four{{"encryption", "weak"}, {"encoding", "4"}};
   EXPECT_EQ(vmiofHostOpSetProperties(d, four.get()), 0);
   EXPECT_EQ(encoding_on_disk(d), 4);
   EXPECT_EQ(reported(d), "4");

   List eight{{"encoding", "8"}};
   EXPECT_EQ(vmiofHostOpSetProperties(d, eight.get()), 0);
   EXPECT_EQ(encoding_on_disk(d), 8);
   // The header holds 8, yet the report gives "2", so a test of the reported value cannot stand in
   // for a check of the header.
   EXPECT_EQ(reported(d), "2");

   // An unknown name after an encoding: refused, nothing stored.
   List unknown{{"encoding", "4"}, {"colour", "blue"}};
   // The status is 3 and the header still holds 8, so the valid encoding placed before the unknown
   // name is not written either.
   EXPECT_EQ(vmiofHostOpSetProperties(d, unknown.get()), 3);
   EXPECT_EQ(encoding_on_disk(d), 8);
   EXPECT_EQ(reported(d), "2");

   // The encoding survives close and open.
   List back{{"encoding", "4"}};
   // The value is set back to 4 so that the reopen below proves the value comes from the disk and
   // not from memory.
   EXPECT_EQ(vmiofHostOpSetProperties(d, back.get()), 0);
   EXPECT_EQ(vmiofHostOpClose(d), 0);
   // Reopening with flag 0 rebuilds the instance, and the report then reads back the persisted
   // "4".
   EXPECT_EQ(vmiofHostOpOpen(d, 0), 0);
   EXPECT_EQ(reported(d), "4");
   // Releases the list handed out by getProperties; the log line shows the filter's free handler
   // ran.
   vmiofHostOpFreeProperties(d);
   EXPECT_TRUE(log.contains("disk_free_properties"));
}

TEST_F(DiskProperties, SetWithoutInstanceOrInNoopMode)
{
   List four{{"encoding", "4"}};
   // Attached but never opened, so no instance exists: set returns 1 with an ASSERT in the log,
   // and the report stays at "2".
   VMIOF_DiskHandle closed = attached_disk("closed.vmdk");
   EXPECT_EQ(vmiofHostOpSetProperties(closed, four.get()), 1);
   EXPECT_TRUE(log.contains("ASSERT instance data null"));
   EXPECT_EQ(reported(closed), "2");

   VMIOF_DiskHandle marked = make_disk("marked.vmdk");
   // With the private data set to ZU_NOOP_MARK, set returns 0 but changes nothing visible; the
   // data is set back to 0 before the test goes on.
   VMIOF_DiskFilterPrivateDataSet(marked, ZU_NOOP_MARK);
   EXPECT_EQ(vmiofHostOpSetProperties(marked, four.get()), 0);
   EXPECT_EQ(reported(marked), "2");
   VMIOF_DiskFilterPrivateDataSet(marked, 0);

   // An instance in no-op mode with five sidecars ignores the call.
   VMIOF_DiskHandle d = open_disk("noop.vmdk");
   // Switches the opened disk's instance to LI_NOOP. The call then succeeds while the header
   // encoding stays 0, and the log shows 5 sidecars.
   zu_li_mode_set(zu_disk_instance(d), LI_NOOP);
   EXPECT_EQ(vmiofHostOpSetProperties(d, four.get()), 0);
   EXPECT_EQ(encoding_on_disk(d), 0);
   EXPECT_TRUE(log.contains("LI is in no-op mode, current nscars = 5"));
}

TEST_F(DiskProperties, FailedHeaderWriteIsReported)
{
   VMIOF_DiskHandle d = open_disk();
   // Arms a failure for this disk only: skip 0 calls, fail 1 call, return status 5. The next
   // sidecar write is therefore the header update.
   ASSERT_EQ(vmiofHostFaultSetDisk("VMIOF_DiskSidecarWrite", d, 0, 1, 5), 0);
   List four{{"encoding", "4"}};
   // The sidecar's status comes back unchanged, and the header is left at its initial 0.
   EXPECT_EQ(vmiofHostOpSetProperties(d, four.get()), 5);
   EXPECT_TRUE(log.contains("Updating config sidecar failed with error (5)"));
   EXPECT_EQ(encoding_on_disk(d), 0);
}

// The heap open sizes from the requirements holds what opening for business
// adds: the table copy, the in-core log of the whole disk, and the records of
// every outstanding write.
TEST_F(DiskProperties, RequirementsCoverTheLogAndTheOutstandingWrites)
{
   // The struct is zeroed so that every field checked was written by the requirements callback.
   VMIOF_DiskRequirements req = {};
   vmiofHostFilterRequirements(&zu_filter_class, &req);
   EXPECT_EQ(req.requiredMemoryPerDiskMiB, 7u);
   // The static share must be strictly larger than two blocks of 0x106000 bytes, plus the sync
   // buffer, plus 21 chunk buffers.
   EXPECT_GT(req.requiredStaticMemory, 2u * 0x106000 + ZU_SYNC_BUF_SIZE + 21 * ZU_DRL_CHUNK_SIZE);
   // Each IO needs room for at least one zu_io_ctx_t plus 40 bytes.
   EXPECT_GE(req.requiredMemoryPerIO, sizeof(zu_io_ctx_t) + 40);

   // Opened as a 4 TiB disk (attach made small sidecars: open only sizes
   // its heap from the capacity), so the log's 8 MiB of chunks fit only in
   // the per-MiB share.
   const uint64_t capacity = 4ull << 40;
   // The disk is attached first, and the open is then given a capacity of its own. Each chunk
   // covers 64 GiB, so 4 TiB gives 64 chunks × 131072 bytes = 8 MiB of bitmaps.
   VMIOF_DiskHandle d = attached_disk();
   const std::string own = vmiofHostDiskPath(d);
   const char *links[1] = {own.c_str()};
   VMIOF_DiskInfo info = {};
   info.capacity = capacity;
   info.numLinks = 1;
   info.linkNames = links;
   // The info lists one link, the disk's own path, together with the 4 TiB capacity.
   ASSERT_EQ(vmiofHostOpOpenInfo(d, &info), 0);
   zu_instance_id_t *p_id = zu_disk_instance(d);
   ASSERT_NE(p_id, nullptr);
   // Makes, in the instance's own heap, the same allocations opening for business makes: the table
   // copy, the in-core DRL for the whole capacity, and one IO context per outstanding IO. Each
   // must succeed.
   auto *table = VMIOF_HeapAllocateAligned(p_id->heap, ZU_DRL_TABLE_SIZE, ZU_DRL_BUF_ALIGN);
   ASSERT_NE(table, nullptr);
   zu_drl_t *drl = nullptr;
   ASSERT_EQ(zu_dbdrl_create(p_id->heap, &drl, capacity, ZU_DRL_CHUNK_SIZE), 0);
   std::vector<zu_io_ctx_t *> ios;
   // The loop runs to the host's maximum outstanding IO count; the index in the failure message
   // shows how many fitted.
   for (uint32_t i = 0; i < VMIOF_DiskMaxOutstandingIOsGet(); i++) {
      ios.push_back(zu_create_io_context(p_id->heap));
      ASSERT_NE(ios.back(), nullptr) << i;
   }
   // Everything is returned to the instance heap so that the disk's close finds it as open left
   // it.
   for (zu_io_ctx_t *io : ios) {
      zu_free_io_context(p_id->heap, io);
   }
   zu_dbdrl_destroy(p_id->heap, drl);
   VMIOF_HeapFree(p_id->heap, table);
}

TEST_F(DiskProperties, LibraryRegistersTheClassWithItsOperationTable)
{
   vmiofHostPlugin *plugin = nullptr;
   // Loads the library by path and calls the named init entry point; the status must be 0 and the
   // plugin handle is filled in.
   ASSERT_EQ(vmiofHostPluginLoad(kPlugin.c_str(), "dorvel_VmiofInitDiskFilter", &plugin), 0);
   const VMIOF_DiskFilterClass *cls = vmiofHostPluginFilterClass(plugin);
   ASSERT_NE(cls, nullptr);
   EXPECT_STREQ(cls->name, "dorvel");
   EXPECT_STREQ(cls->vendor, "ZUV");
   EXPECT_STREQ(cls->version, "10.0.0.01.01-1OEM.650.0.0.4598673");
   EXPECT_STREQ(cls->filterClass, "replication");
   const VMIOF_DiskOps *ops = cls->ops;
   // Every implemented operation slot must be filled.
   for (const void *slot : {reinterpret_cast<const void *>(ops->attach), reinterpret_cast<const void *>(ops->detach),
                            reinterpret_cast<const void *>(ops->open), reinterpret_cast<const void *>(ops->close),
                            reinterpret_cast<const void *>(ops->release),
                            reinterpret_cast<const void *>(ops->setProperties),
                            reinterpret_cast<const void *>(ops->getProperties),
                            reinterpret_cast<const void *>(ops->freeProperties),
                            reinterpret_cast<const void *>(ops->propertiesValid),
                            reinterpret_cast<const void *>(ops->requirements),
                            reinterpret_cast<const void *>(ops->stun), reinterpret_cast<const void *>(ops->unstun),
                            reinterpret_cast<const void *>(ops->snapshot),
                            reinterpret_cast<const void *>(ops->collapse), reinterpret_cast<const void *>(ops->grow),
                            reinterpret_cast<const void *>(ops->clone),
                            reinterpret_cast<const void *>(ops->vmMigration),
                            reinterpret_cast<const void *>(ops->startIO),
                            reinterpret_cast<const void *>(ops->abortIO),
                            reinterpret_cast<const void *>(ops->resetIOs),
                            reinterpret_cast<const void *>(ops->deletedBlocks)}) {
      EXPECT_NE(slot, nullptr);
   }
   // The unused slots must stay null.
   EXPECT_EQ(ops->unused10, nullptr);
   EXPECT_EQ(ops->unused22, nullptr);
   EXPECT_EQ(ops->unused24, nullptr);
   EXPECT_EQ(ops->unused25, nullptr);

   // The library's own table drives a disk.
   VMIOF_DiskHandle d = make_disk();
   // Attaching through the library's own class creates all ZU_N_SIDECARS sidecars.
   vmiofHostDiskSetFilter(d, cls);
   EXPECT_EQ(vmiofHostOpAttach(d, 0), 0);
   EXPECT_EQ(sidecars_present(d), ZU_N_SIDECARS);
   // The fixture's class is put back before unloading, so the disk no longer refers to a class
   // table inside the unloaded library.
   vmiofHostDiskSetFilter(d, &zu_filter_class);
   vmiofHostPluginUnload(plugin);
}

} // namespace
} // namespace filtertest
