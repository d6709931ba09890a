// The storage-policy check of a disk descriptor, alone and inside the CG
// parser (FEATURE_SUPPORT bit 2).
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/config/cg_text.h"
#include "tests/common/cg_fixture.h"
#include "tests/support/temp_root.h"

namespace {

using zutest::with_line;

// Fixture giving each test a fresh temporary root for descriptor files and an error buffer of
// ZU_POLICY_ERR_MAX bytes that the check under test fills.
class StoragePolicy : public ::testing::Test {
protected:
   std::string file(const std::string &name, const std::string &content)
   {
      const std::string path = root.path() + "/" + name;
      // The stream is a temporary, so the file is written and closed before the path is returned
      // and handed to the check.
      std::ofstream(path) << content;
      return path;
   }
   // The refusal of path; the errno's words, or for errno 0 what the file
   // lacks.
   std::string refusal(const std::string &path, int ret, int err_no, const std::string &words = "")
   {
      // Builds the exact expected refusal: ret 1 with errno 0 means the file was read but lacks
      // the exact line, while ret -1 carries the errno number and the words passed in.
      return "Policy \"dorvel\" is not attached to VMDK (" + path + "), ret = " +
             std::to_string(ret) + ", errno=" + std::to_string(err_no) + " (" +
             (err_no == 0 ? "the descriptor has no line ddb.iofilters = \"dorvel\"" : words) + ")";
   }

   zutest::TempRoot root;
   char err[ZU_POLICY_ERR_MAX] = {};
};

// A descriptor with no ddb.iofilters line; the cases append the line to it when they need it.
const char kDescriptor[] = "# Disk DescriptorFile\n"
                           "version=1\n"
                           "createType=\"vmfs\"\n"
                           "RW 2097152 VMFS \"disk-flat.vmdk\"\n";

TEST_F(StoragePolicy, Cases)
{
   const std::string fifo = root.path() + "/fifo.vmdk";
   // A FIFO with no writer; the check is expected to refuse it with -1 and EINVAL.
   ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
   struct Case {
      const char *name;
      std::string path;
      int rc;
      std::string err;
   } cases[] = {
      {"policy line", file("a.vmdk", std::string(kDescriptor) + "ddb.iofilters = \"dorvel\"\n"), 0,
       ""},
      {"listed with another filter",
       file("b.vmdk", std::string(kDescriptor) + "ddb.iofilters = \"dorvel,other\"\n"), 1, ""},
      {"no policy line", file("c.vmdk", kDescriptor), 1, ""},
      {"missing file", root.path() + "/none.vmdk", 1, ""},
      {"FIFO without a writer", fifo, 1, ""},
      {"directory", root.path() + "/tmp", 1, ""},
   };
   // Filled after the array because each message needs its case's path. "dorvel,other" counts as
   // lacking the line, so only the exact value passes.
   cases[1].err = refusal(cases[1].path, 1, 0);
   cases[2].err = refusal(cases[2].path, 1, 0);
   cases[3].err = refusal(cases[3].path, -1, ENOENT, "ENOENT: No such file or directory");
   cases[4].err = refusal(cases[4].path, -1, EINVAL, "EINVAL: Invalid argument");
   cases[5].err = refusal(cases[5].path, -1, EISDIR, "EISDIR: Is a directory");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Cleared so that a case expecting no text cannot see text left by the previous case.
      err[0] = '\0';
      EXPECT_EQ(c.rc, qorin_is_policy_attach_to_vmdk(c.path.c_str(), err));
      EXPECT_EQ(c.err, std::string(err));
   }
}

// Only the head of the file is read.
TEST_F(StoragePolicy, LineBeyondTheReadBoundIsNotSeen)
{
   // ZU_POLICY_READ_MAX newlines push the policy line past the part that is read, so the file is
   // refused as if the line were absent.
   const std::string filler(ZU_POLICY_READ_MAX, '\n');
   const std::string late = file("late.vmdk", filler + "ddb.iofilters = \"dorvel\"\n");
   EXPECT_EQ(1, qorin_is_policy_attach_to_vmdk(late.c_str(), err));
   EXPECT_EQ(refusal(late, 1, 0), std::string(err));
}

// A path as long as a line allows still leaves a text cut to the buffer.
TEST_F(StoragePolicy, LongPathTextIsCut)
{
   char big[ZU_POLICY_ERR_MAX + 64];
   // The whole buffer is preset to 0x5a, so the loop below can show that nothing past
   // ZU_POLICY_ERR_MAX bytes is written; the text itself is cut to ZU_POLICY_ERR_MAX - 1
   // characters plus its terminator.
   memset(big, 0x5a, sizeof big);
   const std::string path = "/" + std::string(1022, 'p');
   EXPECT_EQ(1, qorin_is_policy_attach_to_vmdk(path.c_str(), big));
   EXPECT_EQ(static_cast<size_t>(ZU_POLICY_ERR_MAX - 1), strlen(big));
   for (size_t i = ZU_POLICY_ERR_MAX; i < sizeof big; i++) {
      ASSERT_EQ(0x5a, static_cast<unsigned char>(big[i])) << i;
   }
}

// Within a CG text, bit 2 checks the descriptors of the blocks after it.
TEST_F(StoragePolicy, InsideTheCgParser)
{
   // A descriptor holding only the policy line is enough to pass.
   const std::string good = file("good.vmdk", "ddb.iofilters = \"dorvel\"\n");
   const std::string bad = root.path() + "/bad.vmdk";
   const std::string good_block =
      with_line(zutest::ru_block(0), "VMDK_PATH", "VMDK_PATH = " + good);
   const std::string bad_block = with_line(zutest::ru_block(1), "VMDK_PATH", "VMDK_PATH = " + bad);

   struct Case {
      const char *name;
      std::string text;
      int rc;
      std::string err;
   } cases[] = {
      {"bit 2, descriptor carries the line",
       "CG_START\n" + zutest::cg_keys(1) + "\tFEATURE_SUPPORT = 2\n" + good_block + "CG_END\n", 0,
       ""},
      {"bit 2, descriptor missing",
       "CG_START\n" + zutest::cg_keys(2) + "\tFEATURE_SUPPORT = 2\n" + good_block + bad_block +
          "CG_END\n",
       -1, refusal(bad, -1, ENOENT, "ENOENT: No such file or directory")},
      {"bit 2 written after the blocks",
       "CG_START\n" + zutest::cg_keys(1) + bad_block + "\tFEATURE_SUPPORT = 2\nCG_END\n", 0, ""},
      {"bit 2 not set", "CG_START\n" + zutest::cg_keys(1) + bad_block + "CG_END\n", 0, ""},
   };
   // Only blocks parsed after FEATURE_SUPPORT = 2 are checked, so bad_block placed before the bit,
   // or with no bit at all, still parses with 0.
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      zutest::Heap heap;
      zu_cg_t cg{};
      zu_gw_config_t gw{};
      cg.gw_config = &gw;
      err[0] = '\0';
      EXPECT_EQ(c.rc, zu_parse_cg_configuration_from_memory(heap, c.text.c_str(), &cg, 0, err));
      // err is compared only when parsing fails; on success its content is ignored.
      EXPECT_EQ(c.err, std::string(c.rc == 0 ? "" : err));
      cg.gw_config = nullptr;
      // Each non-null svd_ctxt entry was allocated from this case's heap and is freed back to it.
      for (zu_ru_t *&ru : cg.svd_ctxt) {
         if (ru != nullptr) {
            VMIOF_HeapFree(heap, ru);
         }
      }
   }
}

} // namespace
