// The virtual disk model: a descriptor and its flat file, the uuid in the
// descriptor, adoption at the first attach, and descriptors that are refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace {

bool exists(const std::string &path)
{
   // F_OK asks only whether the path exists.
   return access(path.c_str(), F_OK) == 0;
}

// What `qemu-img create -f vmdk -o subformat=monolithicFlat q.vmdk 1M` writes.
const std::string kQemuDescriptor = "# Disk DescriptorFile\n"
                                    "version=1\n"
                                    "CID=52f3e1c4\n"
                                    "parentCID=ffffffff\n"
                                    "createType=\"monolithicFlat\"\n"
                                    "\n"
                                    "# Extent description\n"
                                    "RW 2048 FLAT \"q-flat.vmdk\" 0\n"
                                    "\n"
                                    "# The Disk Data Base\n"
                                    "#DDB\n"
                                    "\n"
                                    "ddb.virtualHWVersion = \"4\"\n"
                                    "ddb.geometry.cylinders = \"2\"\n"
                                    "ddb.geometry.heads = \"16\"\n"
                                    "ddb.geometry.sectors = \"63\"\n"
                                    "ddb.adapterType = \"ide\"\n"
                                    "ddb.toolsVersion = \"2147483647\"\n";

// A filter whose attach records what it could see of the disk.
struct AttachSeen {
   int attaches = 0;
   // Stays -1 until an attach has asked for the uuid.
   VMIOF_Status uuid_status = -1;
   VMIOF_UUID uuid = {};
   uint64_t capacity = 0;
   int32_t links = 0;
   std::vector<std::string> names;
   uint8_t flags = 0;
   int opens = 0;
};
// Global because the filter ops get no data pointer; SetUp resets it for each test.
AttachSeen g_seen;

// Copies the whole DiskInfo, link names as std::string, so the test checks it after the call
// without keeping info's pointers.
void record(const VMIOF_DiskInfo *info)
{
   g_seen.capacity = info->capacity;
   g_seen.links = info->numLinks;
   g_seen.names.clear();
   for (int32_t i = 0; i < info->numLinks; i++) {
      g_seen.names.emplace_back(info->linkNames[i]);
   }
   g_seen.flags = info->openFlags;
}

// Asks for the uuid inside attach, showing whether the disk had one before the filter ran.
VMIOF_Status seen_attach(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *info)
{
   g_seen.attaches++;
   g_seen.uuid_status = VMIOF_DiskUuidGet(disk, &g_seen.uuid);
   record(info);
   return VMIOF_SUCCESS;
}

VMIOF_Status seen_open(VMIOF_DiskHandle, const VMIOF_DiskInfo *info)
{
   g_seen.opens++;
   record(info);
   return VMIOF_SUCCESS;
}

// Only attach and open are set.
const VMIOF_DiskOps kOps = [] {
   VMIOF_DiskOps ops = {};
   ops.attach = seen_attach;
   ops.open = seen_open;
   return ops;
}();
const VMIOF_DiskFilterClass kFilter = {"seen", "ZUV", "1", "replication", &kOps};

class VirtualDisk : public ::testing::Test {
protected:
   void SetUp() override { g_seen = AttachSeen{}; }
   // Frees disk_ if still held; tests that free it themselves set it to nullptr.
   void TearDown() override
   {
      if (disk_ != nullptr) {
         vmiofHostDiskFree(disk_);
      }
   }
   std::string in_root(const std::string &name) const { return root_.path() + "/" + name; }
   // A descriptor and a flat file of `flat_bytes`, as another tool left them.
   void make(const std::string &descriptor, const std::string &text, const std::string &flat,
             off_t flat_bytes)
   {
      // Writes the descriptor text, then creates or truncates the flat file to flat_bytes zero
      // bytes; an ASSERT returns only from make.
      zutest::write_file(in_root(descriptor), text);
      const int fd = open(in_root(flat).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, flat_bytes), 0);
      close(fd);
   }
   std::string flat_bytes(const std::string &flat, off_t at, size_t n)
   {
      // Reads n bytes at `at` straight from the file, past the host, to see where guest writes
      // landed.
      std::string b(n, '\0');
      const int fd = open(in_root(flat).c_str(), O_RDONLY);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(pread(fd, b.data(), n, at), static_cast<ssize_t>(n));
      close(fd);
      return b;
   }

   zutest::TempRoot root_;
   VMIOF_DiskHandle disk_ = nullptr;
};

TEST_F(VirtualDisk, QemuMadeDiskIsUsedAsItIsAndAdoptedWithAFreshUuidAtItsFirstAttach)
{
   make("q.vmdk", kQemuDescriptor, "q-flat.vmdk", 1 << 20);
   // Capacity 0 and no uuid open the existing disk as it is.
   ASSERT_EQ(vmiofHostDiskNew(in_root("q.vmdk").c_str(), 0, nullptr, &disk_), VMIOF_SUCCESS);
   // The extent's 2048 sectors of 512 bytes give 1 MiB.
   EXPECT_EQ(vmiofHostDiskCapacity(disk_), 1u << 20);
   EXPECT_EQ(std::string(vmiofHostDiskDataPath(disk_)), in_root("q-flat.vmdk"));
   VMIOF_UUID u;
   // No uuid line yet, so NOT_FOUND.
   EXPECT_EQ(VMIOF_DiskUuidGet(disk_, &u), VMIOF_NOT_FOUND);
   EXPECT_EQ(zutest::read_file(in_root("q.vmdk")), kQemuDescriptor) << "opening changed it";

   // The guest's data lands in the flat file.
   const char data[512] = "guest data";
   // The extent starts at file offset 0, so disk offset 4096 is file offset 4096.
   ASSERT_EQ(vmiofHostGuestWrite(disk_, data, sizeof data, 4096), VMIOF_SUCCESS);
   EXPECT_EQ(flat_bytes("q-flat.vmdk", 4096, sizeof data), std::string(data, sizeof data));

   // The first attach gives it a uuid before the filter runs, and the filter's
   // link is the descriptor.
   vmiofHostDiskSetFilter(disk_, &kFilter);
   ASSERT_EQ(vmiofHostOpAttach(disk_, VMIOF_OPEN_CREATE), VMIOF_SUCCESS);
   ASSERT_EQ(g_seen.uuid_status, VMIOF_SUCCESS);
   // The only link is the descriptor's path.
   ASSERT_EQ(g_seen.names, std::vector<std::string>{in_root("q.vmdk")});
   const std::string adopted = zutest::read_file(in_root("q.vmdk"));
   // rfind(x, 0) == 0 tests for a prefix: adoption must only append, leaving the original text
   // intact.
   ASSERT_EQ(adopted.rfind(kQemuDescriptor, 0), 0u) << "the other lines changed:\n" << adopted;
   const std::string line = adopted.substr(kQemuDescriptor.size());
   // The appended line is the 12-character prefix, 47 characters of uuid (16 bytes as 32 hex
   // digits plus 14 spaces and one dash), a closing quote and a newline.
   ASSERT_EQ(line.size(), strlen("ddb.uuid = \"\"\n") + 47) << line;
   ASSERT_EQ(line.rfind("ddb.uuid = \"", 0), 0u) << line;
   VMIOF_UUID from_text;
   // substr(12, 47) skips the prefix and takes the uuid text.
   ASSERT_EQ(vmiofHostUuidParse(line.substr(12, 47).c_str(), &from_text), VMIOF_SUCCESS);
   EXPECT_EQ(memcmp(from_text.bytes, g_seen.uuid.bytes, 16), 0);
   ASSERT_EQ(VMIOF_DiskUuidGet(disk_, &u), VMIOF_SUCCESS);
   EXPECT_EQ(memcmp(u.bytes, g_seen.uuid.bytes, 16), 0);
   // The version is the high half of byte 6; a random uuid has 4 there.
   EXPECT_EQ(u.bytes[6] >> 4, 4) << "not a random (version 4) uuid";

   // Later attaches, and the disk opened again, keep that uuid.
   ASSERT_EQ(vmiofHostOpAttach(disk_, 0), VMIOF_SUCCESS);
   // With a uuid present, another attach leaves the file unchanged.
   EXPECT_EQ(zutest::read_file(in_root("q.vmdk")), adopted);
   vmiofHostDiskFree(disk_);
   disk_ = nullptr;
   // Reopening reads the uuid back from the descriptor.
   ASSERT_EQ(vmiofHostDiskNew(in_root("q.vmdk").c_str(), 0, nullptr, &disk_), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_DiskUuidGet(disk_, &u), VMIOF_SUCCESS);
   EXPECT_EQ(memcmp(u.bytes, g_seen.uuid.bytes, 16), 0);
}

TEST_F(VirtualDisk, UuidLineInTheDescriptorsFormatGivesItsBytesInTextOrder)
{
   std::string text = kQemuDescriptor;
   // Inserted before the adapterType line, so the uuid line sits inside the data base and not at
   // the end.
   text.insert(text.find("ddb.adapterType"),
               "ddb.uuid = \"60 00 c2 9b 69 2f c9 76-74 c4 07 9e 10 87 3b f9\"\n");
   make("q.vmdk", text, "q-flat.vmdk", 1 << 20);
   ASSERT_EQ(vmiofHostDiskNew(in_root("q.vmdk").c_str(), 0, nullptr, &disk_), VMIOF_SUCCESS);
   VMIOF_UUID u;
   ASSERT_EQ(VMIOF_DiskUuidGet(disk_, &u), VMIOF_SUCCESS);
   // The bytes come in the order written in the text, with no group swapped.
   const uint8_t want[16] = {0x60, 0x00, 0xc2, 0x9b, 0x69, 0x2f, 0xc9, 0x76,
                             0x74, 0xc4, 0x07, 0x9e, 0x10, 0x87, 0x3b, 0xf9};
   EXPECT_EQ(memcmp(u.bytes, want, 16), 0);
   vmiofHostDiskSetFilter(disk_, &kFilter);
   ASSERT_EQ(vmiofHostOpAttach(disk_, 0), VMIOF_SUCCESS);
   EXPECT_EQ(zutest::read_file(in_root("q.vmdk")), text) << "a disk with a uuid was rewritten";

   // A uuid the host program names replaces the line in place.
   vmiofHostDiskFree(disk_);
   disk_ = nullptr;
   VMIOF_UUID mine;
   ASSERT_EQ(vmiofHostUuidParse("00112233-4455-6677-8899-aabbccddeeff", &mine), VMIOF_SUCCESS);
   // Naming a uuid when opening rewrites the existing line's text.
   ASSERT_EQ(vmiofHostDiskNew(in_root("q.vmdk").c_str(), 0, &mine, &disk_), VMIOF_SUCCESS);
   std::string want_text = text;
   // 47 is the uuid text's length; replacing from "60 00" keeps the quotes and the line's place.
   want_text.replace(want_text.find("60 00"), 47, "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff");
   EXPECT_EQ(zutest::read_file(in_root("q.vmdk")), want_text);
   ASSERT_EQ(VMIOF_DiskUuidGet(disk_, &u), VMIOF_SUCCESS);
   EXPECT_EQ(memcmp(u.bytes, mine.bytes, 16), 0);
}

TEST_F(VirtualDisk, ExtentOffsetTypeVmfsAbsoluteFileAndReadOnlyAccess)
{
   // The extent names its file by absolute path.
   const std::string flat = in_root("data.bin");
   // 64 sectors starting at sector 8 of data.bin: disk offset 0 is file offset 8 * 512 = 4096.
   const std::string text = "# Disk DescriptorFile\n"
                            "createType=\"vmfs\"\n"
                            "RW 64 VMFS \"" + flat + "\" 8\n";
   // The 8-sector offset plus the 64-sector extent.
   make("v.vmdk", text, "data.bin", 4096 + 64 * 512);
   ASSERT_EQ(vmiofHostDiskNew(in_root("v.vmdk").c_str(), 0, nullptr, &disk_), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostDiskCapacity(disk_), 64u * 512);
   const char data[512] = "at the disk's start";
   ASSERT_EQ(vmiofHostGuestWrite(disk_, data, sizeof data, 0), VMIOF_SUCCESS);
   EXPECT_EQ(flat_bytes("data.bin", 4096, sizeof data), std::string(data, sizeof data));
   // The bytes before the extent's offset stay zero.
   EXPECT_EQ(flat_bytes("data.bin", 0, 512), std::string(512, '\0'));
   char back[512] = {};
   ASSERT_EQ(vmiofHostGuestRead(disk_, back, sizeof back, 0), VMIOF_SUCCESS);
   EXPECT_EQ(memcmp(back, data, sizeof data), 0);
   vmiofHostDiskFree(disk_);
   disk_ = nullptr;

   std::string ro = text;
   // RDONLY access: reads work, writes are refused with EBADF.
   ro.replace(ro.find("RW"), 2, "RDONLY");
   zutest::write_file(in_root("v.vmdk"), ro);
   ASSERT_EQ(vmiofHostDiskNew(in_root("v.vmdk").c_str(), 0, nullptr, &disk_), VMIOF_SUCCESS);
   ASSERT_EQ(vmiofHostGuestRead(disk_, back, sizeof back, 0), VMIOF_SUCCESS);
   EXPECT_EQ(memcmp(back, data, sizeof data), 0);
   EXPECT_EQ(vmiofHostGuestWrite(disk_, data, sizeof data, 512), EBADF);
}

TEST_F(VirtualDisk, CapacityRules)
{
   const std::string path = in_root("c.vmdk");
   // A refused create must leave neither the descriptor nor its flat file behind.
   for (uint64_t bad : {uint64_t{0}, uint64_t{1000}}) {
      EXPECT_EQ(vmiofHostDiskNew(path.c_str(), bad, nullptr, &disk_), VMIOF_BAD_PARAM) << bad;
      EXPECT_FALSE(exists(path));
      EXPECT_FALSE(exists(in_root("c-flat.vmdk")));
   }
   ASSERT_EQ(vmiofHostDiskNew(path.c_str(), 1 << 20, nullptr, &disk_), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostDiskSetCapacity(disk_, (2 << 20) + 100), VMIOF_BAD_PARAM);
   vmiofHostDiskFree(disk_);
   disk_ = nullptr;
   // Never shrunk by a host program that names less; grown when it names more.
   EXPECT_EQ(vmiofHostDiskNew(path.c_str(), 1 << 19, nullptr, &disk_), VMIOF_BAD_PARAM);
   ASSERT_EQ(vmiofHostDiskNew(path.c_str(), 4 << 20, nullptr, &disk_), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostDiskCapacity(disk_), 4u << 20);
   // 4 MiB / 512 = 8192 sectors, so the extent line is rewritten to 8192.
   EXPECT_NE(zutest::read_file(path).find("\nRW 8192 FLAT \"c-flat.vmdk\" 0\n"), std::string::npos);
   struct stat st;
   ASSERT_EQ(stat(in_root("c-flat.vmdk").c_str(), &st), 0);
   // The flat file is grown to the new size too.
   EXPECT_EQ(st.st_size, 4 << 20);

   // A flat file without its descriptor is not taken over.
   vmiofHostDiskFree(disk_);
   disk_ = nullptr;
   ASSERT_EQ(unlink(path.c_str()), 0);
   // Only the descriptor was removed; c-flat.vmdk is still there, so create is refused with EEXIST
   // and writes no descriptor.
   EXPECT_EQ(vmiofHostDiskNew(path.c_str(), 1 << 20, nullptr, &disk_), EEXIST);
   EXPECT_FALSE(exists(path));
}

TEST_F(VirtualDisk, WhatIsNotADescriptorOfOneFlatExtentIsRefused)
{
   zutest::LogCapture logs;
   // Copies the base descriptor with the first occurrence of from replaced, so each case differs
   // by a single change.
   auto with = [](const std::string &from, const std::string &to) {
      std::string t = kQemuDescriptor;
      t.replace(t.find(from), from.size(), to);
      return t;
   };
   const std::string extent = "RW 2048 FLAT \"q-flat.vmdk\" 0";
   struct Case {
      const char *what;
      std::string text;
   };
   const Case cases[] = {
      {"a data file", std::string(4096, '\0')},
      {"another first line", with("# Disk DescriptorFile", "# Disk Descriptor")},
      {"no extent", with(extent, "")},
      {"two extents", with(extent, extent + "\n" + extent)},
      {"a sparse extent", with("FLAT", "SPARSE")},
      {"no access", with("RW", "NOACCESS")},
      {"a length that is no number", with("2048", "2O48")},
      {"a zero length", with("2048", "0")},
      {"a file name without quotes", with("\"q-flat.vmdk\"", "q-flat.vmdk")},
      {"a bad offset", with("\" 0", "\" -1")},
      {"a bad uuid", kQemuDescriptor + "ddb.uuid = \"60 00 c2\"\n"},
      {"two uuids", kQemuDescriptor + "ddb.uuid = \"" + std::string(32, 'a') + "\"\nddb.uuid = \"" +
                       std::string(32, 'b') + "\"\n"},
      {"a line that is nothing", with("version=1", "version 1")},
      {"a NUL byte", with("version=1", std::string("version=1\0", 10))},
      {"longer than a descriptor", kQemuDescriptor + "#" + std::string(64 * 1024, 'x') + "\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // The flat file exists in every case, so a refusal comes from the descriptor itself.
      make("bad.vmdk", c.text, "q-flat.vmdk", 1 << 20);
      // Cleared so each case's log checks see only its own messages.
      logs.clear();
      VMIOF_DiskHandle d = nullptr;
      EXPECT_EQ(vmiofHostDiskNew(in_root("bad.vmdk").c_str(), 0, nullptr, &d), VMIOF_BAD_PARAM);
      EXPECT_EQ(d, nullptr);
      EXPECT_TRUE(logs.contains("is not a disk descriptor", VMIOF_LOG_ERROR));
      // The host program can tell its user the reason logged.
      const std::string why = vmiofHostDiskNewWhy();
      EXPECT_NE(why, "");
      EXPECT_TRUE(logs.contains("is not a disk descriptor: " + why, VMIOF_LOG_ERROR)) << why;
      // A refused descriptor is left exactly as it was.
      EXPECT_EQ(zutest::read_file(in_root("bad.vmdk")), c.text);
   }
   // The flat file named must exist.
   make("lost.vmdk", with("q-flat.vmdk", "gone-flat.vmdk"), "q-flat.vmdk", 1 << 20);
   VMIOF_DiskHandle d = nullptr;
   // A descriptor naming a missing flat file gives ENOENT, and the reason carries the system's
   // error text.
   EXPECT_EQ(vmiofHostDiskNew(in_root("lost.vmdk").c_str(), 0, nullptr, &d), ENOENT);
   EXPECT_EQ(std::string(vmiofHostDiskNewWhy()),
             "cannot open its data file " + in_root("gone-flat.vmdk") + ": No such file or directory");
   // A disk taken leaves no reason behind.
   make("q.vmdk", kQemuDescriptor, "q-flat.vmdk", 1 << 20);
   ASSERT_EQ(vmiofHostDiskNew(in_root("q.vmdk").c_str(), 0, nullptr, &d), VMIOF_SUCCESS);
   // A success clears the reason left by the failure before.
   EXPECT_EQ(std::string(vmiofHostDiskNewWhy()), "");
   vmiofHostDiskFree(d);
}

TEST_F(VirtualDisk, AttachThatCannotStoreTheUuidFailsWithoutTheFilter)
{
   make("q.vmdk", kQemuDescriptor, "q-flat.vmdk", 1 << 20);
   ASSERT_EQ(vmiofHostDiskNew(in_root("q.vmdk").c_str(), 0, nullptr, &disk_), VMIOF_SUCCESS);
   vmiofHostDiskSetFilter(disk_, &kFilter);
   // Something in the way of the descriptor's temporary file.
   const std::string blocker = in_root("q.vmdk.vmiof-new");
   ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
   // The attach fails before the filter's attach runs, leaving the descriptor unchanged and no
   // uuid.
   EXPECT_EQ(vmiofHostOpAttach(disk_, 0), EEXIST);
   EXPECT_EQ(g_seen.attaches, 0);
   EXPECT_EQ(zutest::read_file(in_root("q.vmdk")), kQemuDescriptor);
   VMIOF_UUID u;
   EXPECT_EQ(VMIOF_DiskUuidGet(disk_, &u), VMIOF_NOT_FOUND);
   ASSERT_EQ(rmdir(blocker.c_str()), 0);
   // With the directory gone, the attach succeeds and the filter's attach runs once.
   EXPECT_EQ(vmiofHostOpAttach(disk_, 0), VMIOF_SUCCESS);
   EXPECT_EQ(g_seen.attaches, 1);
}

TEST_F(VirtualDisk, AttachAndOpenPassAWholeDiskInfoUnchanged)
{
   ASSERT_EQ(vmiofHostDiskNew(in_root("d.vmdk").c_str(), 1 << 20, nullptr, &disk_),
             VMIOF_SUCCESS);
   vmiofHostDiskSetFilter(disk_, &kFilter);
   const std::string child = in_root("d-000001.vmdk");
   const std::string parent = in_root("d.vmdk");
   // Child first, then parent.
   const char *const links[2] = {child.c_str(), parent.c_str()};
   VMIOF_DiskInfo info = {};
   // 3 MiB, unlike the disk's 1 MiB, shows the info is passed on as given and not replaced.
   info.capacity = 3 << 20;
   info.numLinks = 2;
   info.linkNames = links;
   info.openFlags = VMIOF_OPEN_NO_IO | VMIOF_OPEN_SHARED;
   ASSERT_EQ(vmiofHostOpAttachInfo(disk_, &info), VMIOF_SUCCESS);
   EXPECT_EQ(g_seen.links, 2);
   EXPECT_EQ(g_seen.names, (std::vector<std::string>{child, parent}));
   EXPECT_EQ(g_seen.capacity, 3u << 20);
   EXPECT_EQ(g_seen.flags, VMIOF_OPEN_NO_IO | VMIOF_OPEN_SHARED);
   EXPECT_EQ(g_seen.uuid_status, VMIOF_SUCCESS) << "not adopted before the filter's attach";

   info.openFlags = VMIOF_OPEN_READ_ONLY;
   ASSERT_EQ(vmiofHostOpOpenInfo(disk_, &info), VMIOF_SUCCESS);
   EXPECT_EQ(g_seen.opens, 1);
   EXPECT_EQ(g_seen.links, 2);
   EXPECT_EQ(g_seen.flags, VMIOF_OPEN_READ_ONLY);
   // A null info is refused for attach and for open alike.
   EXPECT_EQ(vmiofHostOpAttachInfo(disk_, nullptr), VMIOF_BAD_PARAM);
   EXPECT_EQ(vmiofHostOpOpenInfo(disk_, nullptr), VMIOF_BAD_PARAM);

   // The default info: the disk's capacity, its descriptor as the only link.
   ASSERT_EQ(vmiofHostOpOpen(disk_, VMIOF_OPEN_READ_ONLY), VMIOF_SUCCESS);
   EXPECT_EQ(g_seen.names, std::vector<std::string>{parent});
   EXPECT_EQ(g_seen.capacity, 1u << 20);
}

// The handle was made at 1 MiB and the disk grew to 2 MiB (through another
// handle, as another process does) before the handle's first hold: the
// filter's attach and open are told the capacity the hold found, which the
// host's I/O bounds use.
TEST_F(VirtualDisk, TheFilterIsToldTheCapacityTheHoldFound)
{
   // The same check runs once through attach, once through open.
   for (const bool attach : {true, false}) {
      SCOPED_TRACE(attach ? "attach" : "open");
      g_seen = AttachSeen{};
      const std::string name = attach ? "a.vmdk" : "o.vmdk";
      ASSERT_EQ(vmiofHostDiskNew(in_root(name).c_str(), 1 << 20, nullptr, &disk_), VMIOF_SUCCESS);
      VMIOF_DiskHandle grown = nullptr;
      // A second handle grows the same descriptor to 2 MiB and is freed, while disk_ was made at 1
      // MiB.
      ASSERT_EQ(vmiofHostDiskNew(in_root(name).c_str(), 2 << 20, nullptr, &grown), VMIOF_SUCCESS);
      vmiofHostDiskFree(grown);
      vmiofHostDiskSetFilter(disk_, &kFilter);
      ASSERT_EQ(attach ? vmiofHostOpAttach(disk_, 0) : vmiofHostOpOpen(disk_, 0), VMIOF_SUCCESS);
      EXPECT_EQ(vmiofHostDiskCapacity(disk_), 2u << 20);
      EXPECT_EQ(g_seen.capacity, 2u << 20);
      if (!attach) {
         // An open is paired with a close before the handle is freed.
         vmiofHostOpClose(disk_);
      }
      vmiofHostDiskFree(disk_);
      disk_ = nullptr;
   }
}

// The disk is open, its filter runs with uuid U at 1 MiB; a rewrite of the
// descriptor that takes no hold (as the demo's set-up makes disks) gives it
// another uuid and 2 MiB: the open handle's next attach, held already by the
// process, keeps what the filter runs with.
TEST_F(VirtualDisk, AHandleHeldAlreadyKeepsItsUuidAndCapacityWhateverTheDescriptorSaysNow)
{
   VMIOF_UUID u1, u2, got;
   ASSERT_EQ(vmiofHostUuidParse("00112233-4455-6677-8899-aabbccddeeff", &u1), VMIOF_SUCCESS);
   ASSERT_EQ(vmiofHostUuidParse("ffeeddcc-bbaa-9988-7766-554433221100", &u2), VMIOF_SUCCESS);
   ASSERT_EQ(vmiofHostDiskNew(in_root("r.vmdk").c_str(), 1 << 20, &u1, &disk_), VMIOF_SUCCESS);
   vmiofHostDiskSetFilter(disk_, &kFilter);
   // The open makes disk_ held, with u1 and 1 MiB.
   ASSERT_EQ(vmiofHostOpOpen(disk_, 0), VMIOF_SUCCESS);
   VMIOF_DiskHandle other = nullptr;
   // Another handle rewrites the descriptor with u2 and 2 MiB without taking a hold.
   ASSERT_EQ(vmiofHostDiskNew(in_root("r.vmdk").c_str(), 2 << 20, &u2, &other), VMIOF_SUCCESS);
   vmiofHostDiskFree(other);
   // The held handle's attach keeps u1 and 1 MiB, not what the descriptor now says.
   ASSERT_EQ(vmiofHostOpAttach(disk_, 0), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_DiskUuidGet(disk_, &got), VMIOF_SUCCESS);
   EXPECT_EQ(memcmp(got.bytes, u1.bytes, 16), 0) << "the uuid changed under the open filter";
   EXPECT_EQ(vmiofHostDiskCapacity(disk_), 1u << 20) << "the capacity grew without the filter's grow";
   vmiofHostOpClose(disk_);
}

} // namespace
