// The CG parser and the unit-list parser: the texts they accept, what they
// store, and the error texts the management client receives.
#include "common/config/cg_text.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/network/resolve.h"
#include "tests/common/cg_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace {

using zutest::cg_keys;
using zutest::cg_text;
using zutest::Heap;
using zutest::ru_block;
using zutest::with_line;

// A zeroed CG with its gateway record, parsed from a text; freed whole at the
// end, after which the heap must hold nothing.
class CgParse {
public:
   explicit CgParse(const std::string &text, int flags = 0)
   {
      cg = static_cast<zu_cg_t *>(VMIOF_HeapAllocate(heap, sizeof(zu_cg_t)));
      memset(cg, 0, sizeof *cg);
      cg->gw_config =
         static_cast<zu_gw_config_t *>(VMIOF_HeapAllocate(heap, sizeof(zu_gw_config_t)));
      memset(cg->gw_config, 0, sizeof *cg->gw_config);
      memset(err, 0, sizeof err);
      rc = zu_parse_cg_configuration_from_memory(heap, text.c_str(), cg, flags, err);
   }
   ~CgParse()
   {
      zu_free_cg_struct(heap, cg);
      EXPECT_EQ(0u, heap.outstanding());
   }

   Heap heap;
   zu_cg_t *cg = nullptr;
   int rc = -1;
   char err[ZU_POLICY_ERR_MAX];
};

std::string id_of(const zu_uuid_t &u)
{
   char text[ZU_UUID_STR_LEN];
   zu_uuid_to_string(&u, text);
   return text;
}

TEST(CgParser, CanonicalTextFillsTheRecords)
{
   CgParse p(cg_text(2, "\tFEATURE_SUPPORT = 5\n"));
   ASSERT_EQ(0, p.rc) << p.err;
   const zu_cg_t *cg = p.cg;
   EXPECT_EQ(zutest::cg_id(), id_of(cg->cg_uuid));
   EXPECT_EQ(zutest::vm_id(), id_of(cg->vm_uuid));
   EXPECT_EQ(zutest::local_cg_id(), id_of(cg->local_cg_uuid));
   EXPECT_STREQ("/vmfs/volumes/ds1/vm/vm.vmx", cg->vm_path);
   EXPECT_EQ(2u, cg->vm_vcpu);
   EXPECT_EQ(4096u, cg->vm_memory_mb);
   EXPECT_STREQ("127.0.0.1", cg->gw_config->gw_ip);
   EXPECT_EQ(4000u, cg->gw_config->gw_port);
   EXPECT_EQ(2u, cg->n_rus);
   EXPECT_EQ(5u, cg->feature_support);
   EXPECT_STREQ("", cg->cg_uuid_str);  // the creator's, not the parser's
   for (unsigned i = 0; i < 2; i++) {
      SCOPED_TRACE(i);
      const zu_ru_t *ru = cg->svd_ctxt[i];
      ASSERT_NE(nullptr, ru);
      EXPECT_EQ(zutest::ru_id(i), id_of(ru->ru_uuid));
      EXPECT_EQ(zutest::vmdk_id(i), id_of(ru->vmdk_uuid));
      EXPECT_EQ("/vmfs/volumes/ds1/vm/disk" + std::to_string(i) + ".vmdk",
                std::string(ru->vmdk_path));
      EXPECT_EQ((i + 1) * 1073741824ull, ru->svd_size);
      EXPECT_EQ(-1, ru->disk_type);
   }
   EXPECT_EQ(nullptr, cg->svd_ctxt[2]);
}

TEST(CgParser, ErrorTexts)
{
   const std::string two = cg_text(2);
   // 64 characters that resolve whole (to 127.0.0.1) but name another host
   // when cut to 63 (127.0.0.0): refused for their length, not their form.
   const std::string ip64 = "127.0.0." + std::string(55, '0') + "1";
   ASSERT_EQ(64u, ip64.size());
   ASSERT_EQ(0, is_valid_ip_address(ip64.c_str()));
   struct Case {
      const char *name;
      std::string text;
      std::string err;
   } cases[] = {
      {"RU_COUNT above 256", with_line(two, "RU_COUNT", "RU_COUNT = 257"),
       "invalid RU_COUNT value 257"},
      {"RU_COUNT negative", with_line(two, "RU_COUNT", "RU_COUNT = -1"),
       "invalid RU_COUNT value -1"},
      {"RU_COUNT wrapping to -1 in 32 bits", with_line(two, "RU_COUNT", "RU_COUNT = 4294967295"),
       "invalid RU_COUNT value 4294967295"},
      {"RU_COUNT without =", with_line(two, "RU_COUNT", "RU_COUNT"),
       "invalid configuration, no value for RU_COUNT"},
      {"RU_COUNT with nothing after =", with_line(two, "RU_COUNT", "RU_COUNT =   "),
       "invalid configuration, no value for RU_COUNT"},
      {"GATEWAY_IP of 64 characters", with_line(two, "GATEWAY_IP", "GATEWAY_IP = " + ip64),
       "invalid GATEWAY_IP value " + ip64},
      {"GATEWAY_PORT above 65535", with_line(two, "GATEWAY_PORT", "GATEWAY_PORT = 65536"),
       "invalid GATEWAY_PORT value 65536"},
      // A port is the whole value, and one that can be connected to.
      {"GATEWAY_PORT no number", with_line(two, "GATEWAY_PORT", "GATEWAY_PORT = abc"),
       "invalid GATEWAY_PORT value abc"},
      {"GATEWAY_PORT with more after the digits",
       with_line(two, "GATEWAY_PORT", "GATEWAY_PORT = 4000 x"), "invalid GATEWAY_PORT value 4000 x"},
      {"GATEWAY_PORT 0", with_line(two, "GATEWAY_PORT", "GATEWAY_PORT = 0"),
       "invalid GATEWAY_PORT value 0"},
      {"VM_VCPU negative", with_line(two, "VM_VCPU", "VM_VCPU = -4"), "invalid VM_VCPU value -4"},
      {"VM_MEMORY_MB negative", with_line(two, "VM_MEMORY_MB", "VM_MEMORY_MB = -1"),
       "invalid VM_MEMORY_MB value -1"},
      {"FEATURE_SUPPORT above 7", cg_text(2, "\tFEATURE_SUPPORT = 8\n"),
       "invalid FEATURE_SUPPORT value 8"},
      {"CG_ID not an identity", with_line(two, "CG_ID", "CG_ID = 1-1-1-1-1 1 1/../../tmp/x"),
       "invalid CG_ID value 1-1-1-1-1 1 1/../../tmp/x"},
      {"RU_ID not an identity", with_line(two, "RU_ID", "RU_ID = xyz"), "invalid RU_ID value xyz"},
      {"RU_SIZE negative", with_line(two, "RU_SIZE", "RU_SIZE = -512"),
       "invalid RU_SIZE value -512"},
      // No disk has size 0: its unit would never match it, and the whole CG
      // would never replicate.
      {"RU_SIZE without digits", with_line(two, "RU_SIZE", "RU_SIZE = abc"),
       "invalid RU_SIZE value abc"},
      {"RU_SIZE 0", with_line(two, "RU_SIZE", "RU_SIZE = 0"), "invalid RU_SIZE value 0"},
      {"RU_SIZE -0", with_line(two, "RU_SIZE", "RU_SIZE = -0"), "invalid RU_SIZE value -0"},
      {"RU_SIZE without a value", with_line(two, "RU_SIZE", "RU_SIZE ="),
       "invalid configuration, no value for RU_SIZE"},
      {"RU_END missing although CG_END follows",
       "CG_START\n" + cg_keys(1) + with_line(ru_block(0), "RU_END", "") + "CG_END\n",
       "invalid configuration, RU_END not found"},
      {"CG_END before CG_START", "CG_END\n" + two, "invalid configuration, CG_START not found"},
      // A text cut short after a whole RU block.
      {"no CG_END", two.substr(0, two.rfind("CG_END")), "invalid configuration, CG_END not found"},
      {"no CG_START", cg_keys(1) + ru_block(0), "invalid configuration, CG_START not found"},
      {"no RU block", "CG_START\n" + cg_keys(0) + "CG_END\n",
       "invalid configuration, RU_START not found"},
      {"count mismatch", with_line(cg_text(3), "RU_COUNT", "RU_COUNT = 2"),
       "RU_COUNT 2 doesn't match with actual no. of RUs 3"},
      // A missing key is named.
      {"CG key missing", with_line(two, "VM_PATH_FILE", ""),
       "invalid configuration, one or more CG params are missing: VM_PATH_FILE"},
      {"two CG keys missing", with_line(with_line(two, "GATEWAY_PORT", ""), "CG_ID", ""),
       "invalid configuration, one or more CG params are missing: CG_ID, GATEWAY_PORT"},
      {"RU key missing", with_line(two, "VMDK_PATH", ""),
       "invalid configuration, one or more RU params are missing: VMDK_PATH"},
      {"RU_SIZE missing", with_line(two, "RU_SIZE", ""),
       "invalid configuration, one or more RU params are missing: RU_SIZE"},
      {"empty text", "", "invalid configuration, CG_START not found"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      CgParse p(c.text);
      EXPECT_EQ(-1, p.rc);
      EXPECT_EQ(c.err, std::string(p.err));
   }
}

TEST(CgParser, CountTestOnlyWithFlagsZero)
{
   const std::string text = with_line(cg_text(3), "RU_COUNT", "RU_COUNT = 2");
   CgParse strict(text, 0);
   EXPECT_EQ(-1, strict.rc);
   CgParse partial(text, 1);
   EXPECT_EQ(0, partial.rc) << partial.err;
   EXPECT_EQ(2u, partial.cg->n_rus);
   EXPECT_NE(nullptr, partial.cg->svd_ctxt[2]);

   // RU_COUNT 0 is a valid value for a text that carries only some units.
   CgParse zero(with_line(cg_text(1), "RU_COUNT", "RU_COUNT = 0"), 1);
   EXPECT_EQ(0, zero.rc) << zero.err;
   EXPECT_EQ(0u, zero.cg->n_rus);
}

// How lines, keys and values are read, whatever layout a client sends.
TEST(CgParser, LineAndValueRules)
{
   // Comments, blank lines, keys before CG_START, odd blanks, a key given
   // twice, an unknown key, a line of '=' only and a '#' inside a value.
   const std::string text = "RU_COUNT = 99\n"
                            "# a comment\n"
                            "\n"
                            "  CG_START \r\n" +
                            with_line(with_line(cg_keys(1), "VM_VCPU", "VM_VCPU=abc"),
                                      "VM_PATH_FILE", "VM_PATH_FILE =  /a#b  ") +
                            "\tVM_MEMORY_MB = 8\n"
                            "\tSOMETHING_ELSE = 3\n"
                            "===\n" +
                            with_line(ru_block(0, "\t\tDISK_TYPE = 5\n"), "VMDK_PATH",
                                      "VMDK_PATH = /vmfs/a=b.vmdk") +
                            "CG_END\n"
                            "RU_COUNT = 7\n";
   CgParse p(text);
   ASSERT_EQ(0, p.rc) << p.err;
   EXPECT_EQ(0u, p.cg->vm_vcpu);          // no leading digits reads as 0
   EXPECT_EQ(8u, p.cg->vm_memory_mb);     // the later value
   EXPECT_STREQ("/a#b", p.cg->vm_path);
   EXPECT_EQ(1u, p.cg->n_rus);            // nothing outside CG_START..CG_END counts
   EXPECT_STREQ("/vmfs/a", p.cg->svd_ctxt[0]->vmdk_path);  // a value stops at '='
   EXPECT_EQ(-1, p.cg->svd_ctxt[0]->disk_type);

   // The tail of a line longer than 1023 characters is a line of its own.
   std::string long_comment = "#" + std::string(1022, 'x') + "RU_COUNT = 2";
   CgParse tail("CG_START\n" + cg_keys(1) + long_comment + "\n" + ru_block(0) + ru_block(1) +
                "CG_END\n");
   EXPECT_EQ(0, tail.rc) << tail.err;
   EXPECT_EQ(2u, tail.cg->n_rus);
}

TEST(CgParser, DiskType)
{
   struct Case {
      const char *line;
      int32_t stored;
   } cases[] = {
      {"DISK_TYPE = 0", 0}, {"DISK_TYPE = 1", 1}, {"DISK_TYPE = 2", 2},   {"DISK_TYPE = -1", -1},
      {"DISK_TYPE = 5", -1}, {"DISK_TYPE = -2", -1}, {"DISK_TYPE", -1}, {"DISK_TYPE =", -1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      CgParse q("CG_START\n" + cg_keys(1) + ru_block(0, std::string("\t\t") + c.line + "\n") +
                "CG_END\n");
      ASSERT_EQ(0, q.rc) << q.err;
      EXPECT_EQ(c.stored, q.cg->svd_ctxt[0]->disk_type);
   }
}

TEST(CgParser, StopsAt256Blocks)
{
   std::string blocks;
   for (unsigned i = 0; i < 256; i++) {
      blocks += ru_block(i);
   }
   CgParse full("CG_START\n" + cg_keys(256) + blocks + "CG_END\n");
   EXPECT_EQ(0, full.rc) << full.err;
   EXPECT_EQ(256u, full.cg->n_rus);

   CgParse over("CG_START\n" + cg_keys(256) + blocks + ru_block(256) + "CG_END\n", 1);
   EXPECT_EQ(-1, over.rc);
   EXPECT_STREQ("invalid configuration, more than 256 RU blocks", over.err);
}

TEST(CgParser, OutOfMemoryForAUnit)
{
   // The CG and its gateway record take the first two allocations; the
   // second unit record cannot be allocated.
   ASSERT_EQ(VMIOF_SUCCESS, vmiofHostFaultSet("VMIOF_HeapAllocate", 3, 1, VMIOF_NO_MEMORY));
   CgParse p(cg_text(3));
   vmiofHostFaultClear();
   EXPECT_EQ(-1, p.rc);
   EXPECT_STREQ("failed to allocate memory for RU structure", p.err);
   EXPECT_NE(nullptr, p.cg->svd_ctxt[0]);
   EXPECT_EQ(nullptr, p.cg->svd_ctxt[1]);
}

TEST(CgParser, StreamEntries)
{
   zutest::TempRoot root;
   char err[ZU_CONF_ERR_MAX];
   Heap heap;
   zu_cg_t cg{};
   zu_gw_config_t gw{};
   cg.gw_config = &gw;

   EXPECT_EQ(-1, zu_parse_cg_configuration(heap, nullptr, &cg, 0, err));
   EXPECT_STREQ("NULL file ptr", err);

   const std::string missing = root.path() + "/tmp/none.conf";
   EXPECT_EQ(-1, zu_parse_cg_configuration_from_file(heap, missing.c_str(), &cg, 0, err));
   EXPECT_EQ("failed to open cg conf file " + missing + ", errno 2 (ENOENT: No such file or directory)",
             std::string(err));

   const std::string path = root.path() + "/tmp/cg.conf";
   FILE *f = fopen(path.c_str(), "w");
   ASSERT_NE(nullptr, f);
   fputs(cg_text(1).c_str(), f);
   fclose(f);
   zutest::LogCapture log;
   EXPECT_EQ(0, zu_parse_cg_configuration_from_file(heap, path.c_str(), &cg, 0, err)) << err;
   EXPECT_TRUE(log.contains("INFO parsing cg conf file " + path + "\n"));
   EXPECT_TRUE(log.contains("INFO CG_START found\n"));
   EXPECT_TRUE(log.contains("INFO Sucessfully read cg configuration\n"));
   EXPECT_EQ(1u, cg.n_rus);
   VMIOF_HeapFree(heap, cg.svd_ctxt[0]);
}

// Parsers keep no state between calls: many parses at once on several threads
// each get their own result.
TEST(CgParser, ReentrantAcrossThreads)
{
   std::vector<std::thread> threads;
   std::vector<int> failures(8, 0);
   for (unsigned t = 0; t < failures.size(); t++) {
      threads.emplace_back([t, &failures] {
         const std::string text =
            with_line(cg_text(t % 4 + 1), "VM_VCPU", "VM_VCPU = " + std::to_string(t));
         for (int i = 0; i < 50; i++) {
            CgParse p(text);
            if (p.rc != 0 || p.cg->vm_vcpu != t || p.cg->n_rus != t % 4 + 1) {
               failures[t]++;
            }
         }
      });
   }
   for (std::thread &th : threads) {
      th.join();
   }
   for (unsigned t = 0; t < failures.size(); t++) {
      EXPECT_EQ(0, failures[t]) << "thread " << t;
   }
}

TEST(CgParser, Printers)
{
   CgParse p(cg_text(2));
   ASSERT_EQ(0, p.rc) << p.err;
   p.cg->svd_ctxt[1]->ru_synctype = 2;
   zutest::LogCapture log;
   print_cg_configuration(p.cg);
   print_cg_state_info(p.cg);
   zu_ru_t *units[] = {p.cg->svd_ctxt[0], nullptr};
   print_ru_configuration(units, 2);
   const std::vector<std::string> expected = {
           "INFO \nCG Configuration:\n\n",
           "INFO CG_ID " + zutest::cg_id() + "\n",
           "INFO LOCAL_CG_ID " + zutest::local_cg_id() + "\n",
           "INFO VM_VCPU 2\n",
           "INFO GATEWAY_IP 127.0.0.1\n",
           "INFO RU_COUNT 2\n",
           "INFO \nRU Configuration:\n\n",
           "INFO \nRU index=1\n\n",
           "INFO RU_ID " + zutest::ru_id(1) + "\n",
           "INFO VMDK_PATH /vmfs/volumes/ds1/vm/disk1.vmdk\n",
           "INFO RU_SIZE 2147483648\n",
           "INFO \nCG state info:\n\n",
           "INFO CG HSTATE 0\n",
           "INFO RU_SYNCTYPE 2\n",
           "INFO \nNULL SVD object found at index = 1\n\n\n",
   };
   for (const std::string &line : expected) {
      EXPECT_TRUE(log.contains(line)) << line;
   }
   EXPECT_FALSE(log.contains("FEATURE_SUPPORT"));
}

// ---------------------------------------------------------------- unit list

struct ListParse {
   explicit ListParse(const std::string &text, uint32_t cap = 8, uint32_t features = 0)
      : rus(cap + 1, nullptr)
   {
      memset(err, 0, sizeof err);
      memcpy(gw_ip, "unchanged", 10);
      rc = zu_parse_ru_configuration(heap, text.c_str(), rus.data(), cap, &ru_count, &n_rus, gw_ip,
                                     err, features);
   }
   ~ListParse()
   {
      for (uint32_t i = 0; i < n_rus; i++) {
         VMIOF_HeapFree(heap, rus[i]);
      }
      EXPECT_EQ(0u, heap.outstanding());
   }

   Heap heap;
   std::vector<zu_ru_t *> rus;
   int32_t ru_count = -1;
   uint32_t n_rus = 99;
   char gw_ip[ZU_GW_IP_LEN] = {};
   char err[ZU_POLICY_ERR_MAX];
   int rc = -1;
};

TEST(UnitListParser, ReadsBlocksCountAndAddress)
{
   ListParse p("CG_START\n\tRU_COUNT = 4\n\tGATEWAY_IP = ::1\n\tVM_VCPU = -5\n" + ru_block(2) +
               ru_block(3) + "CG_END\n");
   ASSERT_EQ(0, p.rc) << p.err;
   EXPECT_EQ(2u, p.n_rus);
   EXPECT_EQ(4, p.ru_count);  // not compared with the blocks
   EXPECT_STREQ("::1", p.gw_ip);
   EXPECT_EQ(zutest::ru_id(2), id_of(p.rus[0]->ru_uuid));
   EXPECT_EQ(zutest::ru_id(3), id_of(p.rus[1]->ru_uuid));

   // Without RU_COUNT and GATEWAY_IP both are left as they were.
   ListParse bare("CG_START\n" + ru_block(0) + "CG_END\n");
   ASSERT_EQ(0, bare.rc) << bare.err;
   EXPECT_EQ(-1, bare.ru_count);
   EXPECT_STREQ("unchanged", bare.gw_ip);
}

TEST(UnitListParser, ErrorTexts)
{
   struct Case {
      const char *name;
      std::string text;
      std::string err;
      uint32_t n_rus;
   } cases[] = {
      {"RU_COUNT -1", "CG_START\n\tRU_COUNT = -1\n" + ru_block(0) + "CG_END\n",
       "invalid RU_COUNT value -1", 0},
      {"RU_COUNT 257", "CG_START\n\tRU_COUNT = 257\n" + ru_block(0) + "CG_END\n",
       "invalid RU_COUNT value 257", 0},
      {"RU_COUNT without =", "CG_START\n" + ru_block(0) + "\tRU_COUNT\nCG_END\n",
       "invalid configuration, no value for RU_COUNT", 1},
      {"GATEWAY_IP without value", "CG_START\n\tGATEWAY_IP =\n" + ru_block(0) + "CG_END\n",
       "invalid configuration, no value for GATEWAY_IP", 0},
      {"no CG_START", ru_block(0), "invalid configuration, CG_START not found", 0},
      {"no block", "CG_START\n\tRU_COUNT = 1\nCG_END\n", "invalid configuration, RU_START not found",
       0},
      {"bad second block", "CG_START\n" + ru_block(0) + with_line(ru_block(1), "RU_SIZE", "") +
                              "CG_END\n",
       "invalid configuration, one or more RU params are missing: RU_SIZE", 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ListParse p(c.text);
      EXPECT_EQ(-1, p.rc);
      EXPECT_EQ(c.err, std::string(p.err));
      EXPECT_EQ(c.n_rus, p.n_rus);
      // A record allocated for a failed block does not outlive the call.
      EXPECT_EQ(nullptr, p.rus[p.n_rus]);
   }
}

TEST(UnitListParser, NeverFillsMoreSlotsThanTheArrayHolds)
{
   std::string text = "CG_START\n";
   for (unsigned i = 0; i < 3; i++) {
      text += ru_block(i);
   }
   text += "CG_END\n";

   ListParse fits(text, 3);
   EXPECT_EQ(0, fits.rc) << fits.err;
   EXPECT_EQ(3u, fits.n_rus);

   ListParse over(text, 2);
   EXPECT_EQ(-1, over.rc);
   EXPECT_STREQ("invalid configuration, more than 2 RU blocks", over.err);
   EXPECT_EQ(2u, over.n_rus);
   EXPECT_EQ(nullptr, over.rus[2]);  // the slot past the capacity is untouched

   std::string many = "CG_START\n";
   for (unsigned i = 0; i < 257; i++) {
      many += ru_block(i);
   }
   many += "CG_END\n";
   ListParse max(many, 256);
   EXPECT_EQ(-1, max.rc);
   EXPECT_EQ(256u, max.n_rus);
}

TEST(UnitListParser, NullText)
{
   Heap heap;
   zu_ru_t *rus[1] = {};
   uint32_t n = 7;
   char err[ZU_CONF_ERR_MAX];
   EXPECT_EQ(-1, zu_parse_ru_configuration(heap, nullptr, rus, 1, nullptr, &n, nullptr, err, 0));
   EXPECT_STREQ("failed to open ru buffer as a file ptr.", err);
   EXPECT_EQ(0u, n);
}

// The size check belongs to the text that makes a CG's files, of a CG whose
// disks' sizes are compared with the text's: a per-disk
// file, or a sidecar's configuration taken from one, that says RU_SIZE 0
// still reads (as 0), and so does a unit list, whose sizes nobody uses.  A
// size with digits before anything else reads as the format says.
TEST(SizeCheck, OnlyTheCgParserRefusesASizeNoDiskHas)
{
   // A size is a disk's byte count, compared exactly with the disk's at its
   // start: a value with a unit or anything else after its digits is read
   // by the lenient number reading as some other count, which no disk has.
   // The per-disk and unit-list parsers still read what was stored before.
   const struct {
      const char *size;
      uint64_t lenient;
   } rows[] = {{"0", 0},           {"abc", 0},   {"-0", 0}, {"4096 bytes", 4096}, {"64M", 64},
               {"1e9", 1},         {"1,073,741,824", 1},    {"18446744073709551616", 9223372036854775807ull}};
   for (const auto &row : rows) {
      SCOPED_TRACE(row.size);
      const std::string block = with_line(ru_block(0), "RU_SIZE", std::string("RU_SIZE = ") + row.size);
      const std::string text = "CG_START\n" + cg_keys(1) + block + "CG_END\n";
      // Refused whatever other bits the CG has.
      for (const char *features : {"", "\tFEATURE_SUPPORT = 0\n", "\tFEATURE_SUPPORT = 4\n"}) {
         CgParse cg("CG_START\n" + cg_keys(1) + features + block + "CG_END\n");
         EXPECT_EQ(-1, cg.rc) << features;
         EXPECT_EQ(std::string("invalid RU_SIZE value ") + row.size, cg.err) << features;
      }
      // A CG that takes each disk's size as it finds it (FEATURE_SUPPORT
      // bit 0) compares none: its text reads as the format says, wherever
      // the bit is given.
      for (const std::string &adopting :
           {"CG_START\n" + cg_keys(1) + "\tFEATURE_SUPPORT = 1\n" + block + "CG_END\n",
            "CG_START\n" + cg_keys(1) + block + "\tFEATURE_SUPPORT = 5\n" + "CG_END\n"}) {
         CgParse taken(adopting);
         ASSERT_EQ(0, taken.rc) << taken.err;
         EXPECT_EQ(row.lenient, taken.cg->svd_ctxt[0]->svd_size);
      }

      ListParse list(text);
      ASSERT_EQ(0, list.rc) << list.err;
      EXPECT_EQ(row.lenient, list.rus[0]->svd_size);

      FILE *stream = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
      ASSERT_NE(nullptr, stream);
      zu_vmdk_conf conf{};
      char err[ZU_CONF_ERR_MAX] = {};
      EXPECT_EQ(0, zu_parse_vmdk_new_conf(stream, &conf, nullptr, nullptr, nullptr, err)) << err;
      fclose(stream);
      EXPECT_EQ(row.lenient, conf.vmdk_size);
   }
   CgParse plain(with_line(cg_text(1), "RU_SIZE", "RU_SIZE = 4096"));
   ASSERT_EQ(0, plain.rc) << plain.err;
   EXPECT_EQ(4096u, plain.cg->svd_ctxt[0]->svd_size);
}

// The CG and VM a text names, as the parsers would read them, for texts
// not parsed whole (a unit list skips them): the CG-level lines between
// CG_START and CG_END, the last that reads as an identity.
TEST(TextIds, OnlyCgLevelLinesThatReadCount)
{
   const std::string cg1 = "cccc0000-aaaa-4bbb-8ccc-0000000000c1";
   const std::string cg2 = "cccc0000-aaaa-4bbb-8ccc-0000000000c2";
   const std::string vm1 = "abcdef01-2345-4789-abcd-ef0123456781";
   const std::string vm2 = "abcdef01-2345-4789-abcd-ef0123456782";
   struct Case {
      const char *name;
      std::string text;
      std::string cg, vm;  // empty: none named
   };
   const Case cases[] = {
      {"both", "CG_START\nCG_ID = " + cg1 + "\nVM_UUID = " + vm1 + "\nCG_END\n", cg1, vm1},
      {"the later given, in any form",
       "CG_START\nCG_ID = " + cg2 + "\nCG_ID = {" + cg1 + "}\nVM_UUID=" + vm1 + "\n", cg1, vm1},
      {"a value that is no identity keeps the one before",
       "CG_START\nVM_UUID = " + vm2 + "\nVM_UUID = nonsense\nCG_ID =\n", "", vm2},
      {"inside a unit block, before CG_START, after CG_END: none",
       "CG_ID = " + cg1 + "\nCG_START\nRU_START\nVM_UUID = " + vm1 + "\nRU_END\nCG_END\nCG_ID = " +
          cg2 + "\n",
       "", ""},
      {"after a unit block", "CG_START\nRU_START\nRU_END\nVM_UUID = " + vm2 + "\n", "", vm2},
      {"no text", "", "", ""},
   };
   auto text_of = [](bool has, const zu_uuid_t &id) {
      char text[ZU_UUID_STR_LEN] = "";
      if (has) {
         zu_uuid_to_string(&id, text);
      }
      return std::string(text);
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const zu_cg_text_ids ids = zu_read_cg_text_ids_from_memory(c.text.c_str());
      EXPECT_EQ(c.cg, text_of(ids.has_cg, ids.cg));
      EXPECT_EQ(c.vm, text_of(ids.has_vm, ids.vm));
   }
}

} // namespace
