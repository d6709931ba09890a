// Disks, identities and sidecars: real files under a fresh folder.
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

// The sixteen bytes given to the fixture's disk; the first test expects them back from
// VMIOF_DiskUuidGet and spelled in the descriptor's ddb.uuid line as space-separated hex pairs
// with a dash after the eighth byte.
const VMIOF_UUID kDiskUuid = {{0x60, 0x00, 0xc2, 0x9b, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc}};

// Each test gets a new 8 MiB disk named disk.vmdk inside its own TempRoot folder. TearDown frees
// the disk and clears every injected fault, so no fault outlives the test that set it.
class Disk : public ::testing::Test {
protected:
   void SetUp() override
   {
      path_ = root_.path() + "/disk.vmdk";
      // Here 8 << 20 is 8388608 bytes; a null result handle or any status but success stops the
      // test before the body runs.
      ASSERT_EQ(vmiofHostDiskNew(path_.c_str(), 8 << 20, &kDiskUuid, &disk_), VMIOF_SUCCESS);
   }
   void TearDown() override
   {
      // A test that frees disk_ itself must open a new handle into disk_ again, or this second
      // free would act on a freed handle.
      vmiofHostDiskFree(disk_);
      vmiofHostFaultClear();
   }
   // access with F_OK only asks whether the path exists, so a sidecar file can be checked without
   // opening it.
   bool exists(const std::string &p) const { return access(p.c_str(), F_OK) == 0; }

   // Declared before disk_, so the folder is still there when TearDown frees the disk, and it is
   // removed only after that.
   zutest::TempRoot root_;
   std::string path_;
   VMIOF_DiskHandle disk_ = nullptr;
};

TEST_F(Disk, NewDiskIsADescriptorAndASparseFlatFileOfItsCapacityWithItsIdentity)
{
   const std::string flat = root_.path() + "/disk-flat.vmdk";
   // The flat file's name is the descriptor's name with "-flat" put before ".vmdk", in the same
   // folder.
   EXPECT_STREQ(vmiofHostDiskPath(disk_), path_.c_str());
   EXPECT_STREQ(vmiofHostDiskDataPath(disk_), flat.c_str());
   struct stat st;
   ASSERT_EQ(stat(flat.c_str(), &st), 0);
   // st_size shows the full capacity, while st_blocks (counted in 512-byte units) shows how much
   // is actually allocated.
   EXPECT_EQ(st.st_size, 8 << 20);
   EXPECT_EQ(st.st_mode & 07777, 0600u);
   // Under 1 MiB may be allocated out of 8 MiB, so the capacity must come from a size change and
   // not from written zeros.
   EXPECT_LT(st.st_blocks * 512, 1 << 20) << "not sparse";
   const std::string text = zutest::read_file(path_);
   // rfind with a start position of 0 only matches at the very beginning, so the header must be
   // the descriptor's first line.
   EXPECT_EQ(text.rfind("# Disk DescriptorFile\n", 0), 0u) << text;
   // The extent size is counted in 512-byte sectors: 8388608 / 512 = 16384.
   EXPECT_NE(text.find("\nRW 16384 FLAT \"disk-flat.vmdk\" 0\n"), std::string::npos) << text;
   EXPECT_NE(text.find("\nddb.uuid = \"60 00 c2 9b 11 22 33 44-55 66 77 88 99 aa bb cc\"\n"),
             std::string::npos)
      << text;
   EXPECT_EQ(vmiofHostDiskCapacity(disk_), 8u << 20);
   VMIOF_UUID u = {};
   ASSERT_EQ(VMIOF_DiskUuidGet(disk_, &u), VMIOF_SUCCESS);
   EXPECT_EQ(memcmp(u.bytes, kDiskUuid.bytes, 16), 0);

   // The same disk again, without naming a capacity or a uuid: both come from
   // its descriptor.
   VMIOF_DiskHandle again = nullptr;
   // A capacity of 0 and a null uuid mean "take them from the existing descriptor" rather than
   // create an empty or blank disk.
   ASSERT_EQ(vmiofHostDiskNew(path_.c_str(), 0, nullptr, &again), VMIOF_SUCCESS);
   EXPECT_EQ(vmiofHostDiskCapacity(again), 8u << 20);
   ASSERT_EQ(VMIOF_DiskUuidGet(again, &u), VMIOF_SUCCESS);
   EXPECT_EQ(memcmp(u.bytes, kDiskUuid.bytes, 16), 0);
   vmiofHostDiskFree(again);

   // A disk made without a uuid has none until it is attached.
   VMIOF_DiskHandle bare = nullptr;
   ASSERT_EQ(vmiofHostDiskNew((root_.path() + "/bare.vmdk").c_str(), 1 << 20, nullptr, &bare),
             VMIOF_SUCCESS);
   // This is NOT_FOUND and not a zeroed uuid, so a caller can tell "no identity yet" apart from an
   // identity that happens to be all zeros.
   EXPECT_EQ(VMIOF_DiskUuidGet(bare, &u), VMIOF_NOT_FOUND);
   vmiofHostDiskFree(bare);

   // Growing rewrites both things the first checks looked at: the flat file's length and the
   // extent line, which is now 16777216 / 512 = 32768 sectors.
   ASSERT_EQ(vmiofHostDiskSetCapacity(disk_, 16 << 20), VMIOF_SUCCESS);
   ASSERT_EQ(stat(flat.c_str(), &st), 0);
   EXPECT_EQ(st.st_size, 16 << 20);
   EXPECT_NE(zutest::read_file(path_).find("\nRW 32768 FLAT \"disk-flat.vmdk\" 0\n"),
             std::string::npos);
}

// The word is a plain integer the host stores per handle. It starts at 0, and setting it on one
// disk leaves the other disk's value as it was.
TEST_F(Disk, PrivateDataIsOneWordPerDisk)
{
   VMIOF_DiskHandle other = nullptr;
   ASSERT_EQ(vmiofHostDiskNew((root_.path() + "/other.vmdk").c_str(), 1 << 20, nullptr, &other),
             VMIOF_SUCCESS);
   EXPECT_EQ(VMIOF_DiskFilterPrivateDataGet(disk_), 0u);
   VMIOF_DiskFilterPrivateDataSet(disk_, 0x1234);
   VMIOF_DiskFilterPrivateDataSet(other, 0x5678);
   EXPECT_EQ(VMIOF_DiskFilterPrivateDataGet(disk_), 0x1234u);
   EXPECT_EQ(VMIOF_DiskFilterPrivateDataGet(other), 0x5678u);
   vmiofHostDiskFree(other);
}

TEST(Identity, VmUuidAndOutstandingLimitComeFromTheHost)
{
   VMIOF_UUID u;
   // The VM uuid and the outstanding limit are process-wide host settings. The test clears the
   // uuid before and after so that it neither depends on nor leaks into other tests.
   vmiofHostSetVmUuid(nullptr);
   EXPECT_EQ(VMIOF_VmUuidGet(&u), VMIOF_NOT_FOUND);
   // The text form is parsed into bytes in the order they appear; want below lists them.
   ASSERT_EQ(vmiofHostSetVmUuidText("564d1a2b-3c4d-5e6f-7081-92a3b4c5d6e7"), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_VmUuidGet(&u), VMIOF_SUCCESS);
   const uint8_t want[16] = {0x56, 0x4d, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f,
                             0x70, 0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7};
   EXPECT_EQ(memcmp(u.bytes, want, 16), 0);
   vmiofHostSetVmUuid(nullptr);

   EXPECT_EQ(VMIOF_DiskMaxOutstandingIOsGet(), VMIOF_DEFAULT_MAX_OUTSTANDING_IOS);
   vmiofHostSetMaxOutstandingIOs(128);
   EXPECT_EQ(VMIOF_DiskMaxOutstandingIOsGet(), 128u);
   // Zero does not mean zero slots: the getter then reports 32 again.
   vmiofHostSetMaxOutstandingIOs(0);
   EXPECT_EQ(VMIOF_DiskMaxOutstandingIOsGet(), 32u);
}

TEST(Identity, UuidTextForms)
{
   struct Case {
      const char *text;
      VMIOF_Status want;
   };
   // Four accepted spellings (dashed, braced upper case, the descriptor's spaced form, bare hex)
   // and rejects for one digit short, one digit extra and a non-hex digit.
   const Case cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", VMIOF_SUCCESS},
      {"{00112233-4455-6677-8899-AABBCCDDEEFF}", VMIOF_SUCCESS},
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff", VMIOF_SUCCESS},
      {"00112233445566778899aabbccddeeff", VMIOF_SUCCESS},
      {"00112233-4455-6677-8899-aabbccddeef", VMIOF_BAD_PARAM},
      {"00112233-4455-6677-8899-aabbccddeeff0", VMIOF_BAD_PARAM},
      {"00112233-4455-6677-8899-aabbccddeefg", VMIOF_BAD_PARAM},
      {"", VMIOF_BAD_PARAM},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      VMIOF_UUID u = {};
      ASSERT_EQ(vmiofHostUuidParse(c.text, &u), c.want);
      if (c.want == VMIOF_SUCCESS) {
         for (int i = 0; i < 16; i++) {
            // Every accepted text spells 00 11 22 … ff, so byte i is i * 0x11; for example byte 10
            // is 0xaa.
            EXPECT_EQ(u.bytes[i], static_cast<uint8_t>(i * 0x11));
         }
      }
   }
}

TEST_F(Disk, SidecarCreateTwiceGivesExistsAndOpenOfAMissingOneNotFound)
{
   VMIOF_SidecarHandle s = nullptr;
   VMIOF_SidecarHandle t = nullptr;
   // Opening before anything was created gives NOT_FOUND and does not create the file as a side
   // effect.
   EXPECT_EQ(VMIOF_DiskSidecarOpen(disk_, 1, &t), VMIOF_NOT_FOUND);
   ASSERT_EQ(VMIOF_DiskSidecarCreate(disk_, 1, 1 << 20, &s), VMIOF_SUCCESS);
   EXPECT_TRUE(exists(path_ + "-sidecar1"));
   // A second create gives EXISTS even while the first handle is open. Open is the way to get a
   // second handle on the same sidecar.
   EXPECT_EQ(VMIOF_DiskSidecarCreate(disk_, 1, 1 << 20, &t), VMIOF_EXISTS);
   ASSERT_EQ(VMIOF_DiskSidecarOpen(disk_, 1, &t), VMIOF_SUCCESS);
   EXPECT_EQ(VMIOF_DiskSidecarClose(t), VMIOF_SUCCESS);
   EXPECT_EQ(VMIOF_DiskSidecarClose(s), VMIOF_SUCCESS);

   // Keys 1 to 5 are used in these tests; 0 and 6 lie just outside that range and all three calls
   // refuse them before touching any file.
   for (VMIOF_SidecarKey bad : {0u, 6u}) {
      EXPECT_EQ(VMIOF_DiskSidecarCreate(disk_, bad, 4096, &s), VMIOF_BAD_PARAM);
      EXPECT_EQ(VMIOF_DiskSidecarOpen(disk_, bad, &s), VMIOF_BAD_PARAM);
      EXPECT_EQ(VMIOF_DiskSidecarDelete(disk_, bad), VMIOF_BAD_PARAM);
   }
   char p[4096];
   // The sidecar's file is the disk's descriptor path with "-sidecarN" appended, where N is the
   // key.
   ASSERT_EQ(vmiofHostSidecarPath(disk_, 5, p, sizeof p), VMIOF_SUCCESS);
   EXPECT_EQ(std::string(p), path_ + "-sidecar5");
}

TEST_F(Disk, NewSidecarIsSparseAndReadsAsZeros)
{
   VMIOF_SidecarHandle s = nullptr;
   const uint64_t size = 64ull << 20;
   ASSERT_EQ(VMIOF_DiskSidecarCreate(disk_, 2, size, &s), VMIOF_SUCCESS);
   struct stat st;
   ASSERT_EQ(stat((path_ + "-sidecar2").c_str(), &st), 0);
   EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
   // Allowing under 4 MiB (size / 16) of real blocks for a 64 MiB sidecar shows that creation only
   // set the length.
   EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, size / 16) << "not sparse";
   std::vector<unsigned char> buf(8192, 0xee);
   // The reads cover the start, an unaligned middle offset (4096007) and the last 8192 bytes. The
   // 0xee fill proves every byte was really overwritten with zero.
   for (uint64_t off : {uint64_t{0}, uint64_t{4096 * 1000 + 7}, uint64_t{size - buf.size()}}) {
      ASSERT_EQ(VMIOF_DiskSidecarRead(s, buf.data(), buf.size(), off), VMIOF_SUCCESS);
      EXPECT_EQ(std::vector<unsigned char>(buf.size(), 0), buf) << "offset " << off;
   }
   VMIOF_DiskSidecarClose(s);
}

TEST_F(Disk, SidecarWritesAreReadBackAndSeenThroughAnotherHandle)
{
   VMIOF_SidecarHandle s = nullptr;
   VMIOF_SidecarHandle t = nullptr;
   ASSERT_EQ(VMIOF_DiskSidecarCreate(disk_, 3, 1 << 20, &s), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_DiskSidecarOpen(disk_, 3, &t), VMIOF_SUCCESS);
   std::vector<unsigned char> out(16384);
   for (size_t i = 0; i < out.size(); i++) {
      out[i] = static_cast<unsigned char>(i * 7 + 3);
   }
   // Written through s and read through t: the 16 KiB at offset 8192 must be visible through
   // another handle with no extra step.
   ASSERT_EQ(VMIOF_DiskSidecarWrite(s, out.data(), out.size(), 8192), VMIOF_SUCCESS);
   std::vector<unsigned char> in(out.size());
   ASSERT_EQ(VMIOF_DiskSidecarRead(t, in.data(), in.size(), 8192), VMIOF_SUCCESS);
   EXPECT_EQ(in, out);
   // The bytes around it are untouched.
   unsigned char edge[2] = {1, 1};
   // The single bytes just before 8192 and just after 8192 + 16384 check that the write did not
   // spill outside its range.
   ASSERT_EQ(VMIOF_DiskSidecarRead(t, &edge[0], 1, 8191), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_DiskSidecarRead(t, &edge[1], 1, 8192 + out.size()), VMIOF_SUCCESS);
   EXPECT_EQ(edge[0], 0);
   EXPECT_EQ(edge[1], 0);
   VMIOF_DiskSidecarClose(t);
   VMIOF_DiskSidecarClose(s);
}

TEST_F(Disk, SidecarSetSizeGrowsWithZerosAndShrinksSoReadsPastTheEndFail)
{
   VMIOF_SidecarHandle s = nullptr;
   ASSERT_EQ(VMIOF_DiskSidecarCreate(disk_, 1, 8192, &s), VMIOF_SUCCESS);
   // Only the first byte is 1 and the rest are zero, which is enough to tell written data from an
   // untouched file.
   const unsigned char ones[4096] = {1};
   ASSERT_EQ(VMIOF_DiskSidecarWrite(s, ones, sizeof ones, 4096), VMIOF_SUCCESS);
   unsigned char buf[4096];
   // On an 8192-byte sidecar, a read at offset 8192 starts exactly at the end and fails instead of
   // returning nothing.
   EXPECT_EQ(VMIOF_DiskSidecarRead(s, buf, sizeof buf, 8192), VMIOF_FAILURE);
   ASSERT_EQ(VMIOF_DiskSidecarSetSize(s, 16384), VMIOF_SUCCESS);
   // Growing to 16384 makes 12288..16383 readable, and that region reads as zeros.
   ASSERT_EQ(VMIOF_DiskSidecarRead(s, buf, sizeof buf, 12288), VMIOF_SUCCESS);
   EXPECT_EQ(buf[0], 0);
   ASSERT_EQ(VMIOF_DiskSidecarSetSize(s, 4096), VMIOF_SUCCESS);
   // After shrinking to 4096, the data written at 4096 is gone: the read now starts at the end.
   EXPECT_EQ(VMIOF_DiskSidecarRead(s, buf, sizeof buf, 4096), VMIOF_FAILURE);
   // A read that straddles the end is short, hence failed too.
   EXPECT_EQ(VMIOF_DiskSidecarRead(s, buf, sizeof buf, 2048), VMIOF_FAILURE);
   VMIOF_DiskSidecarClose(s);
}

TEST_F(Disk, SidecarReadsAndWritesPastItsSizeFailAndChangeNothing)
{
   zutest::LogCapture logs;
   VMIOF_SidecarHandle s = nullptr;
   ASSERT_EQ(VMIOF_DiskSidecarCreate(disk_, 2, 8192, &s), VMIOF_SUCCESS);
   const std::vector<unsigned char> fill(8192, 0x5a);
   ASSERT_EQ(VMIOF_DiskSidecarWrite(s, fill.data(), fill.size(), 0), VMIOF_SUCCESS);
   struct Case {
      uint64_t offset;
      uint64_t length;
   };
   // Each case crosses 8192: {8192,1} starts at the end, {8000,512} ends at 8512, {0,8193} is one
   // byte over, and 1 << 40 is far beyond. buf is 8193 long to fit the largest length.
   const Case cases[] = {{8192, 1}, {8000, 512}, {0, 8193}, {1ull << 40, 4096}};
   std::vector<unsigned char> buf(8193, 0xab);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.offset);
      EXPECT_EQ(VMIOF_DiskSidecarWrite(s, buf.data(), c.length, c.offset), VMIOF_FAILURE);
      EXPECT_EQ(VMIOF_DiskSidecarRead(s, buf.data(), c.length, c.offset), VMIOF_FAILURE);
      // The write and the read share buf. A failed read must not fill any part of it, and a failed
      // write must not have moved bytes the other way.
      EXPECT_EQ(buf, std::vector<unsigned char>(8193, 0xab)) << "the read changed the buffer";
   }
   // The error log names the sidecar's size and its key.
   EXPECT_TRUE(logs.contains("run past the 8192 bytes of sidecar 2", VMIOF_LOG_ERROR));
   struct stat st;
   ASSERT_EQ(stat((path_ + "-sidecar2").c_str(), &st), 0);
   // A write past the end must fail before reaching the file, so the file length stays 8192.
   EXPECT_EQ(st.st_size, 8192) << "a write grew the sidecar";
   std::vector<unsigned char> back(8192);
   ASSERT_EQ(VMIOF_DiskSidecarRead(s, back.data(), back.size(), 0), VMIOF_SUCCESS);
   EXPECT_EQ(back, fill);
   // Up to the end is fine; past it is fine once the size is set.
   EXPECT_EQ(VMIOF_DiskSidecarWrite(s, buf.data(), 192, 8000), VMIOF_SUCCESS);
   ASSERT_EQ(VMIOF_DiskSidecarSetSize(s, 16384), VMIOF_SUCCESS);
   EXPECT_EQ(VMIOF_DiskSidecarWrite(s, buf.data(), 512, 8000), VMIOF_SUCCESS);
   VMIOF_DiskSidecarClose(s);
}

TEST_F(Disk, FailedSidecarCloseKeepsTheHandleAndTheDiskClosesItLast)
{
   zutest::LogCapture logs;
   VMIOF_SidecarHandle s = nullptr;
   ASSERT_EQ(VMIOF_DiskSidecarCreate(disk_, 1, 4096, &s), VMIOF_SUCCESS);
   // With this disk-scoped fault in place, both close calls below return the injected status 5.
   ASSERT_EQ(vmiofHostFaultSetDisk("VMIOF_DiskSidecarClose", disk_, 0, 2, 5), VMIOF_SUCCESS);
   EXPECT_EQ(VMIOF_DiskSidecarClose(s), 5);
   unsigned char b[16];
   // A failed close leaves the handle usable, so the filter can retry or keep using it.
   EXPECT_EQ(VMIOF_DiskSidecarRead(s, b, sizeof b, 0), VMIOF_SUCCESS) << "the handle went";
   EXPECT_EQ(VMIOF_DiskSidecarClose(s), 5);
   // The host closes what the filter could not; the sanitizer run sees no leak.
   vmiofHostDiskFree(disk_);
   EXPECT_TRUE(logs.contains("closing 1 sidecars left open", VMIOF_LOG_WARNING));
   // A new handle goes into disk_ so that TearDown frees a live disk rather than the freed one.
   ASSERT_EQ(vmiofHostDiskNew(path_.c_str(), 0, nullptr, &disk_), VMIOF_SUCCESS);
}

TEST_F(Disk, SidecarDeleteRemovesTheFile)
{
   VMIOF_SidecarHandle s = nullptr;
   ASSERT_EQ(VMIOF_DiskSidecarCreate(disk_, 4, 4096, &s), VMIOF_SUCCESS);
   VMIOF_DiskSidecarClose(s);
   // The handle is closed first; deletion then removes the "-sidecar4" file, and a second delete
   // or an open reports NOT_FOUND.
   ASSERT_EQ(VMIOF_DiskSidecarDelete(disk_, 4), VMIOF_SUCCESS);
   EXPECT_FALSE(exists(path_ + "-sidecar4"));
   EXPECT_EQ(VMIOF_DiskSidecarDelete(disk_, 4), VMIOF_NOT_FOUND);
   EXPECT_EQ(VMIOF_DiskSidecarOpen(disk_, 4, &s), VMIOF_NOT_FOUND);
   // Created afresh after deletion.
   ASSERT_EQ(VMIOF_DiskSidecarCreate(disk_, 4, 4096, &s), VMIOF_SUCCESS);
   VMIOF_DiskSidecarClose(s);
}

TEST_F(Disk, InjectedSidecarFailuresReachTheCaller)
{
   VMIOF_SidecarHandle s = nullptr;
   ASSERT_EQ(VMIOF_DiskSidecarCreate(disk_, 1, 4096, &s), VMIOF_SUCCESS);
   // The fault makes the next sidecar write return 5; the write after it succeeds again.
   ASSERT_EQ(vmiofHostFaultSet("VMIOF_DiskSidecarWrite", 0, 1, 5), VMIOF_SUCCESS);
   const unsigned char b[512] = {9};
   EXPECT_EQ(VMIOF_DiskSidecarWrite(s, b, sizeof b, 0), 5);
   unsigned char r[512];
   ASSERT_EQ(VMIOF_DiskSidecarRead(s, r, sizeof r, 0), VMIOF_SUCCESS);
   // b starts with 9 and the rest is zero, so a zero first byte shows the failed write put nothing
   // in the file.
   EXPECT_EQ(r[0], 0) << "a failed write reached the file";
   EXPECT_EQ(VMIOF_DiskSidecarWrite(s, b, sizeof b, 0), VMIOF_SUCCESS);
   VMIOF_DiskSidecarClose(s);
}

TEST(Root, PrepareMakesTheStandardFoldersOnce)
{
   zutest::TempRoot root;
   const std::string base = root.path() + "/host";
   // The standard folders are made under base, and nested ones such as scratch/log and
   // etc/vmware/ssl have their parents made too.
   ASSERT_EQ(vmiofHostRootPrepare(base.c_str()), VMIOF_SUCCESS);
   for (const char *d : {"/var/run", "/etc", "/tmp", "/scratch/log", "/etc/vmware/ssl"}) {
      struct stat st;
      ASSERT_EQ(stat((base + d).c_str(), &st), 0) << d;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
   }
   struct stat st;
   ASSERT_EQ(stat((base + "/tmp").c_str(), &st), 0);
   // The tmp folder gets mode 01777: writable by all, with the sticky bit set.
   EXPECT_EQ(st.st_mode & 07777, 01777u);
   // Running it again, with a trailing slash this time, still succeeds on folders that already
   // exist.
   EXPECT_EQ(vmiofHostRootPrepare((base + "/").c_str()), VMIOF_SUCCESS);

   // A file where a folder belongs is an error, not silently accepted.
   const std::string blocked = root.path() + "/blocked";
   ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
   // A plain file named scratch stops scratch/log from being made, and prepare must report this as
   // an error.
   FILE *f = fopen((blocked + "/scratch").c_str(), "w");
   ASSERT_NE(f, nullptr);
   fclose(f);
   EXPECT_NE(vmiofHostRootPrepare(blocked.c_str()), VMIOF_SUCCESS);
}

} // namespace
