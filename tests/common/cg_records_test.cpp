// Live CG records: building one from a connect request, giving units their
// slots, comparing a new CG text with a running CG, and releasing it all.
#include "common/config/cg.h"

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/config/cg_text.h"
#include "tests/common/cg_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

namespace {

using zutest::cg_keys;
using zutest::Heap;
using zutest::ru_block;
using zutest::uuid_of;
using zutest::with_line;

// Builds a live CG through zu_populate_cg_common_configuration with the fixture's CG and VM
// identities, port 4000 and the given unit count, address and TLS flag; the result is null
// whenever the build is refused.
zu_cg_t *build(VMIOF_HeapHandle heap, uint32_t ru_count, const char *gw_ip = "127.0.0.1",
               uint8_t tls = 0)
{
   const zu_uuid_t cg = uuid_of(zutest::cg_id());
   const zu_uuid_t vm = uuid_of(zutest::vm_id());
   return zu_populate_cg_common_configuration(heap, zutest::cg_id().c_str(), &cg, &vm, gw_ip, 4000,
                                              ru_count, tls);
}

// Destroys the mutex that the build set up before freeing the record; a null cg skips the mutex
// but still goes to zu_free_cg_struct, which the refusal cases below rely on to accept null.
void release(VMIOF_HeapHandle heap, zu_cg_t *cg)
{
   if (cg != nullptr) {
      pthread_mutex_destroy(&cg->cg_mutex);
   }
   zu_free_cg_struct(heap, cg);
}

class CgRecords : public ::testing::Test {
protected:
   // Clears any injected heap fault here too, so a test that stops at a failed ASSERT before its
   // own clear cannot leave the fault armed for the next test.
   void TearDown() override { vmiofHostFaultClear(); }

   zutest::TempRoot root;  // the segment keys are drawn under it
   // Counts live allocations; each test checks that outstanding() falls back to its starting value
   // after release.
   Heap heap;
};

TEST_F(CgRecords, LiveCgStartsPausedWithAKey)
{
   // 70 characters, of which only the first 63 are kept in gw_ip; long_id is the 36-character CG
   // id followed by more text, of which cg_uuid_str keeps only the first 36.
   const std::string long_ip(70, '7');
   const std::string long_id = zutest::cg_id() + "trailing";
   const zu_uuid_t cg_uuid = uuid_of(zutest::cg_id());
   const zu_uuid_t vm_uuid = uuid_of(zutest::vm_id());
   zu_cg_t *cg = zu_populate_cg_common_configuration(heap, long_id.c_str(), &cg_uuid, &vm_uuid,
                                                     long_ip.c_str(), 4001, 3, 1);
   ASSERT_NE(nullptr, cg);
   EXPECT_EQ(zutest::cg_id(), std::string(cg->cg_uuid_str));  // 36 characters
   EXPECT_EQ(0, zu_uuid_cmp(&cg_uuid, &cg->cg_uuid));
   EXPECT_EQ(0, zu_uuid_cmp(&vm_uuid, &cg->vm_uuid));
   EXPECT_EQ(std::string(63, '7'), std::string(cg->gw_config->gw_ip));
   EXPECT_EQ(4001u, cg->gw_config->gw_port);
   EXPECT_EQ(1, cg->gw_config->tls_enabled);
   // No gateway connection exists yet, so the socket is -1 until one is made.
   EXPECT_EQ(-1, cg->gw_config->gw_sock);
   EXPECT_EQ(3u, cg->n_rus);
   // A key is drawn at build time, while shm_meta stays null.
   EXPECT_NE(-1, cg->shm_key);
   EXPECT_EQ(nullptr, cg->shm_meta);
   // A new CG is paused, and the pause is put down to the missing gateway link.
   EXPECT_EQ(ZU_CG_STATE_PAUSED, cg->cg_current_state);
   EXPECT_EQ(ZU_CG_PAUSE_GW_DISCONNECTED, cg->cg_pause_flags);
   EXPECT_EQ(SYNCTYPE_NONE, cg->cg_synctype);
   EXPECT_EQ(ZU_CG_STATE_SYNC, cg->cg_state);
   EXPECT_EQ(ZU_CG_HSTATE_SEND_TRACK_ON, cg->cg_plat_ctxt.cg_hshake_state);
   EXPECT_EQ(ZU_WG_INIT, cg->wg_state);
   EXPECT_EQ(ZU_GW_CSTATE_READY2CONN, cg->gw_conn_state);
   EXPECT_EQ(0u, cg->valid);
   // Only slots 0..n_rus-1 get a unit record, each pointing back at its CG with its own index;
   // in_use stays 0 until zu_populate_ru_configuration hands the slot out.
   for (uint32_t i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      const zu_ru_t *ru = cg->svd_ctxt[i];
      ASSERT_NE(nullptr, ru);
      EXPECT_EQ(i, ru->svd_ndx);
      EXPECT_EQ(cg, ru->cg);
      EXPECT_EQ(LI_STATE_PAUSED, ru->li_state);
      EXPECT_EQ(LI_HEALTHY, ru->li_mode);
      EXPECT_EQ(SYNCTYPE_NONE, ru->li_synctype);
      EXPECT_EQ(SYNCTYPE_DRL, ru->ru_synctype);
      EXPECT_EQ(ZU_LI_CSTATE_READY2CONN, ru->li_conn_state);
      EXPECT_EQ(-1, ru->li_sock);
      EXPECT_EQ(0, ru->in_use);
   }
   // The slot just past the unit count stays null.
   EXPECT_EQ(nullptr, cg->svd_ctxt[3]);
   // The mutex is usable.
   EXPECT_EQ(0, pthread_mutex_lock(&cg->cg_mutex));
   EXPECT_EQ(0, pthread_mutex_unlock(&cg->cg_mutex));
   release(heap, cg);
   EXPECT_EQ(0u, heap.outstanding());
}

// A unit count that the slot array cannot hold is refused before anything
// is allocated.
TEST_F(CgRecords, UnitCountOutsideOneTo256IsRefused)
{
   // Boundary counts: 0 and 257 just outside the accepted 1..256, and the largest uint32_t value.
   struct Case {
      uint32_t count;
      bool built;
   } cases[] = {{0, false}, {1, true}, {256, true}, {257, false}, {0xFFFFFFFFu, false}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.count);
      // A fresh capture for each case, so the message for one count is never matched by another
      // case's log.
      zutest::LogCapture log;
      zu_cg_t *cg = build(heap, c.count);
      EXPECT_EQ(c.built, cg != nullptr);
      if (cg != nullptr) {
         EXPECT_EQ(c.count, cg->n_rus);
         // The last slot is filled, so a count of 256 uses the whole slot array.
         EXPECT_NE(nullptr, cg->svd_ctxt[c.count - 1]);
      } else {
         EXPECT_EQ(0u, heap.outstanding());
         EXPECT_TRUE(log.contains("ERR invalid RU count " + std::to_string(c.count)));
      }
      // Also runs on the refused cases, where cg is null.
      release(heap, cg);
      EXPECT_EQ(0u, heap.outstanding());
   }
}

// Whichever allocation fails, nothing is left behind.
TEST_F(CgRecords, BuildFailureFreesEverything)
{
   // Indexed by the failing allocation: 0 is the CG record, 1 the gateway record, and 2..4 the
   // unit records of svd_ndx 0..2.
   const char *texts[] = {"failed to allocate memory for cg structure",
                          "failed to allocate memory for config structure",
                          "failed to allocate memory for svd context, svd_ndx 0",
                          "failed to allocate memory for svd context, svd_ndx 1",
                          "failed to allocate memory for svd context, svd_ndx 2"};
   for (uint32_t k = 0; k < 5; k++) {
      SCOPED_TRACE(k);
      zutest::LogCapture log;
      // Fails allocation number k (counting from 0) once, so each pass loses a different record
      // partway through the build.
      ASSERT_EQ(VMIOF_SUCCESS, vmiofHostFaultSet("VMIOF_HeapAllocate", k, 1, VMIOF_NO_MEMORY));
      EXPECT_EQ(nullptr, build(heap, 3));
      // Cleared before the heap is checked, so nothing else in the test is refused memory.
      vmiofHostFaultClear();
      EXPECT_EQ(0u, heap.outstanding());
      // The trailing newline makes the whole message match, not merely a prefix of a longer one.
      EXPECT_TRUE(log.contains(std::string("ERR ") + texts[k] + "\n"));
   }

   // No key can be drawn while the key path is missing.
   {
      zutest::LogCapture log;
      // The key path lies under the temp root; removing its /tmp makes key creation fail, and
      // mkdir puts it back for the rest of the test.
      const std::string tmp = root.host_path("/tmp");
      ASSERT_EQ(0, rmdir(tmp.c_str()));
      EXPECT_EQ(nullptr, build(heap, 3));
      ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
      EXPECT_EQ(0u, heap.outstanding());
      EXPECT_TRUE(log.contains("ERR shared memory key creation failure errno = "));
   }

   // A heap whose budget runs out at the last unit record.
   VMIOF_HeapAllocationParam fits[] = {
      {sizeof(zu_cg_t), 0, 1}, {sizeof(zu_gw_config_t), 0, 1}, {sizeof(zu_ru_t), 0, 2}};
   // The budget fits the CG, its gateway record and two unit records, so three units fail at the
   // third unit record while two units still build.
   Heap small(VMIOF_HeapEstimateRequiredSize(fits, 3));
   EXPECT_EQ(nullptr, build(small, 3));
   EXPECT_EQ(0u, small.outstanding());
   zu_cg_t *two = build(small, 2);
   EXPECT_NE(nullptr, two);
   // Releasing returns the small heap's budget.
   release(small, two);
}

TEST_F(CgRecords, UnitSlots)
{
   zu_cg_t *cg = build(heap, 3);
   ASSERT_NE(nullptr, cg);
   const int expected[] = {0, 1, 2, -1};
   for (int i = 0; i < 4; i++) {
      const zu_uuid_t r = uuid_of(zutest::ru_id(i));
      const zu_uuid_t d = uuid_of(zutest::vmdk_id(i));
      // Slots are handed out in order 0, 1, 2 with sizes 512, 1024 and 1536; a fourth request
      // finds every slot in use and gets -1.
      EXPECT_EQ(expected[i], zu_populate_ru_configuration(cg, &r, &d, 512u * (i + 1)));
   }
   for (int i = 0; i < 3; i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      EXPECT_EQ(1, ru->in_use);
      const zu_uuid_t want = uuid_of(zutest::ru_id(i));
      EXPECT_EQ(0, zu_uuid_cmp(&ru->ru_uuid, &want));
      EXPECT_EQ(512u * (i + 1), ru->svd_size);
   }
   // A slot given back is found again, before the later ones.
   cg->svd_ctxt[1]->in_use = 0;
   const zu_uuid_t r = uuid_of(zutest::ru_id(9));
   EXPECT_EQ(1, zu_populate_ru_configuration(cg, &r, &r, 1));
   release(heap, cg);

   // A CG of no units (a parsed text with RU_COUNT 0) has no slot to give.
   zu_cg_t empty{};
   EXPECT_EQ(-1, zu_populate_ru_configuration(&empty, &r, &r, 1));
   // Freeing null is accepted.
   zu_free_cg_struct(heap, nullptr);
}

// ------------------------------------------------------------- comparison

class CgCompare : public CgRecords {
protected:
   void SetUp() override
   {
      // The running CG has three units; units 0 and 1 get sizes of 1 GiB and 2 GiB.
      live = build(heap, 3);
      ASSERT_NE(nullptr, live);
      // Units 0 and 1 have connected; unit 2 has not.
      for (unsigned i = 0; i < 2; i++) {
         const zu_uuid_t r = uuid_of(zutest::ru_id(i));
         const zu_uuid_t d = uuid_of(zutest::vmdk_id(i));
         ASSERT_EQ(static_cast<int>(i),
                   zu_populate_ru_configuration(live, &r, &d, (i + 1) * 1073741824ull));
      }
      // Taken after setup, so TearDown shows that each comparison frees whatever it parsed.
      baseline = heap.outstanding();
   }
   void TearDown() override
   {
      EXPECT_EQ(baseline, heap.outstanding());
      release(heap, live);
      CgRecords::TearDown();
   }

   // A CG text with the given key lines and three unit blocks, each of which a case can replace.
   static std::string text(const std::string &keys, const std::string &b0 = ru_block(0),
                           const std::string &b1 = ru_block(1), const std::string &b2 = ru_block(2))
   {
      return "CG_START\n" + keys + b0 + b1 + b2 + "CG_END\n";
   }

   zu_cg_t *live = nullptr;
   size_t baseline = 0;
   // Receives the new text's gateway address from each comparison.
   char gw_ip[ZU_GW_IP_LEN] = {};
   char err[ZU_POLICY_ERR_MAX] = {};
};

TEST_F(CgCompare, Codes)
{
   const std::string keys = cg_keys(3);
   // Result is 0 for a match and 1 for a difference, with code naming the first difference: 1 CG
   // id, 2 VM id, 4 port, 5 unit count, 6 unit id, 7 size, 8 disk id. Both port and CG_ID differ
   // in "first difference wins", and code 1 shows the CG id is checked first. Only connected units
   // are compared, and they are matched by identity rather than by position, so unit 2's new id
   // and a reordering both still match.
   struct Case {
      const char *name;
      std::string text;
      int result;
      int code;
   } cases[] = {
      {"same CG", text(keys), 0, 0},
      {"CG_ID", text(with_line(keys, "CG_ID", "CG_ID = " + zutest::cg_id(2))), 1, 1},
      {"VM_UUID", text(with_line(keys, "VM_UUID", "VM_UUID = " + zutest::vm_id(2))), 1, 2},
      {"GATEWAY_PORT", text(cg_keys(3, "127.0.0.1", 4001)), 1, 4},
      {"one unit more", "CG_START\n" + cg_keys(4) + ru_block(0) + ru_block(1) + ru_block(2) +
                           ru_block(3) + "CG_END\n",
       1, 5},
      {"connected unit missing",
       text(keys, ru_block(0), with_line(ru_block(1), "RU_ID", "RU_ID = " + zutest::ru_id(8))), 1,
       6},
      {"connected unit resized", text(keys, ru_block(0, "", 4096)), 1, 7},
      {"connected unit on another disk",
       text(keys, ru_block(0),
            with_line(ru_block(1), "VMDK_ID", "VMDK_ID = " + zutest::vmdk_id(8))),
       1, 8},
      {"first difference wins",
       text(with_line(cg_keys(3, "127.0.0.1", 4001), "CG_ID", "CG_ID = " + zutest::cg_id(2))), 1,
       1},
      {"unconnected unit differs",
       text(keys, ru_block(0), ru_block(1), with_line(ru_block(2), "RU_ID", "RU_ID = " +
                                                                               zutest::ru_id(8))),
       0, 0},
      {"units in another order", text(keys, ru_block(2), ru_block(1), ru_block(0)), 0, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      zutest::LogCapture log;
      // A text that cannot be parsed gives 2, as UnparsableTextOrNoMemory shows.
      EXPECT_EQ(c.result, zu_parse_and_compare_cg_config(heap, live, c.text.c_str(), gw_ip, err))
         << err;
      EXPECT_TRUE(log.contains("INFO Comparing new configuration with existing configuration\n"));
      if (c.result == 0) {
         EXPECT_TRUE(log.contains("INFO CG config matched\n"));
      } else {
         const std::string line = "WARN CG config is different, result = " +
                                  std::to_string(c.code) + " (" +
                                  zu_cg_compare_code_to_str(c.code) + ")\n";
         EXPECT_TRUE(log.contains(line)) << line;
      }
      EXPECT_STREQ("127.0.0.1", gw_ip);
   }
}

// A running CG's link is plain or TLS for as long as it runs, and its disks
// keep the setting: a text that turns TLS on or off is another CG, whatever
// else it shares with the running one.  The other feature bits are the
// disks' own and not known to the running CG.
TEST_F(CgCompare, ATextThatTurnsTlsOnOrOffDoesNotMatch)
{
   // A second running CG like the one in SetUp but with TLS on; it is released at the end so
   // TearDown's baseline check still holds.
   zu_cg_t *tls_live = build(heap, 3, "127.0.0.1", 1);
   ASSERT_NE(nullptr, tls_live);
   for (unsigned i = 0; i < 2; i++) {
      const zu_uuid_t r = uuid_of(zutest::ru_id(i));
      const zu_uuid_t d = uuid_of(zutest::vmdk_id(i));
      ASSERT_EQ(static_cast<int>(i),
                zu_populate_ru_configuration(tls_live, &r, &d, (i + 1) * 1073741824ull));
   }
   // In FEATURE_SUPPORT, value 4 asks for TLS and value 1 is the hand-over bit, which plays no
   // part in the match; a text without the key counts as plain.
   struct Case {
      const char *name;
      const zu_cg_t *running;
      const char *features;  // FEATURE_SUPPORT of the text, none when null
      int result;
   } cases[] = {
      {"plain, text without the key", live, nullptr, 0},
      {"plain, text plain", live, "0", 0},
      {"plain, text plain with the hand-over bit", live, "1", 0},
      {"plain, text asks for TLS", live, "4", 1},
      {"plain, text asks for TLS and the hand-over", live, "5", 1},
      {"TLS, text asks for TLS", tls_live, "4", 0},
      {"TLS, text asks for TLS and the hand-over", tls_live, "5", 0},
      {"TLS, text plain", tls_live, "0", 1},
      {"TLS, text without the key", tls_live, nullptr, 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      zutest::LogCapture log;
      std::string keys = cg_keys(3);
      if (c.features != nullptr) {
         // Appended after the other CG keys, indented like them.
         keys += std::string("\tFEATURE_SUPPORT = ") + c.features + "\n";
      }
      EXPECT_EQ(c.result, zu_parse_and_compare_cg_config(heap, c.running, text(keys).c_str(),
                                                         gw_ip, err))
         << err;
      // The tls_mismatch warning appears exactly when the texts differ.
      EXPECT_EQ(c.result != 0,
                log.contains("WARN CG config is different, result = 9 (tls_mismatch)\n"));
   }
   // A text that differs in more comes with its first difference.
   zutest::LogCapture log;
   // Both the port (code 4) and TLS (code 9) differ; code 4 is reported, so TLS is compared after
   // the port.
   const std::string port_and_tls = cg_keys(3, "127.0.0.1", 4001) + "\tFEATURE_SUPPORT = 4\n";
   EXPECT_EQ(1, zu_parse_and_compare_cg_config(heap, live, text(port_and_tls).c_str(), gw_ip, err));
   EXPECT_TRUE(log.contains("WARN CG config is different, result = 4 (gw_port_mismatch)\n"));
   release(heap, tls_live);
}

TEST_F(CgCompare, CodeNames)
{
   // Names indexed by code 0..9; codes 10 and -1 fall outside the table and give UNKNOWN.
   const char *names[] = {"config_matched",    "cg_uuid_mismatch",  "vm_uuid_mismatch",
                          "gw_ip_mismatch",    "gw_port_mismatch",  "num_svds_mismatch",
                          "svd_uuid_mismatch", "svd_size_mismatch", "vmdk_uuid_mismatch",
                          "tls_mismatch"};
   for (int i = 0; i < 10; i++) {
      EXPECT_STREQ(names[i], zu_cg_compare_code_to_str(i));
   }
   EXPECT_STREQ("UNKNOWN", zu_cg_compare_code_to_str(10));
   EXPECT_STREQ("UNKNOWN", zu_cg_compare_code_to_str(-1));
}

// The address is not part of the comparison, but the caller gets the new one.
TEST_F(CgCompare, GatewayAddressOnlyChange)
{
   // A text that changes only the address still matches, and the new address is handed back.
   EXPECT_EQ(0, zu_parse_and_compare_cg_config(heap, live, text(cg_keys(3, "::1")).c_str(), gw_ip,
                                               err));
   EXPECT_STREQ("::1", gw_ip);

   // Also handed back when the CG differs otherwise.
   EXPECT_EQ(1, zu_parse_and_compare_cg_config(heap, live,
                                               text(cg_keys(3, "127.0.0.2", 4001)).c_str(),
                                               gw_ip, err));
   EXPECT_STREQ("127.0.0.2", gw_ip);
}

TEST_F(CgCompare, UnparsableTextOrNoMemory)
{
   // A marker that shows a failed parse leaves the address buffer untouched.
   strcpy(gw_ip, "kept");
   // RU_COUNT 2 against three blocks is a parse error, so the result is 2 and err holds the
   // parser's message.
   EXPECT_EQ(2, zu_parse_and_compare_cg_config(heap, live,
                                               with_line(text(cg_keys(3)), "RU_COUNT",
                                                         "RU_COUNT = 2")
                                                  .c_str(),
                                               gw_ip, err));
   EXPECT_STREQ("RU_COUNT 2 doesn't match with actual no. of RUs 3", err);
   EXPECT_STREQ("kept", gw_ip);

   // Allocation order of the comparison's own parse: the CG record, the gateway record, then one
   // record for each unit, so both k 2 and k 3 fail on a unit record.
   const char *texts[] = {"failed to allocate memory for cg structure",
                          "failed to allocate memory for config structure",
                          "failed to allocate memory for RU structure",
                          "failed to allocate memory for RU structure"};
   for (uint32_t k = 0; k < 4; k++) {
      SCOPED_TRACE(k);
      ASSERT_EQ(VMIOF_SUCCESS, vmiofHostFaultSet("VMIOF_HeapAllocate", k, 1, VMIOF_NO_MEMORY));
      EXPECT_EQ(2, zu_parse_and_compare_cg_config(heap, live, text(cg_keys(3)).c_str(), gw_ip,
                                                  err));
      vmiofHostFaultClear();
      EXPECT_STREQ(texts[k], err);
      // Even a parse that fails partway frees what it had taken.
      EXPECT_EQ(baseline, heap.outstanding());
   }
}

} // namespace
