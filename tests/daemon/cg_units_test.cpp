// Unit-list operations on a CG object.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/cg/cg_units.h"
#include "host/vmiof_host.h"
#include "include/daemon_cim.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/socket_pair.h"
#include "tests/support/temp_root.h"

namespace zutest {
namespace {

// Builds CG objects directly on a private 64 MiB heap, without a daemon, and frees each one it
// built when the test ends.
class CgUnitsTest : public ::testing::Test {
protected:
   CgUnitsTest() { EXPECT_EQ(VMIOF_HeapCreate(64u << 20, &heap_), 0); }
   ~CgUnitsTest() override
   {
      for (zu_cg_t *cg : cgs_) {
         // Each CG's mutex is destroyed before its struct is freed.
         pthread_mutex_destroy(&cg->cg_mutex);
         zu_free_cg_struct(heap_, cg);
      }
      VMIOF_HeapDestroy(heap_);
   }

   // The count of live heap blocks. Tests compare it before and after a call to see which inputs
   // the call freed.
   size_t blocks() const
   {
      vmiofHostHeapInfo info{};
      vmiofHostHeapInfoGet(heap_, &info);
      return info.count;
   }

   // A CG of `units` units 0.., each on its disk path.
   zu_cg_t *cg_of(unsigned units)
   {
      zu_uuid_t cg_id = uuid_of(cg_text_id(1));
      zu_uuid_t vm_id = uuid_of(vm_text(1));
      // The CG is created with room for `units` slots. Each unit is then filled in with
      // unit_size(i) and, after that, given path_of(i).
      zu_cg_t *cg = zu_populate_cg_common_configuration(heap_, cg_text_id(1).c_str(), &cg_id,
                                                        &vm_id, "127.0.0.1", 4000, units, 0);
      EXPECT_NE(cg, nullptr);
      for (unsigned i = 0; i < units; i++) {
         zu_uuid_t ru = uuid_of(ru_text(i));
         zu_uuid_t vmdk = uuid_of(vmdk_text(i));
         zu_populate_ru_configuration(cg, &ru, &vmdk, unit_size(i));
         snprintf(cg->svd_ctxt[i]->vmdk_path, ZU_CONF_PATH_LEN, "%s", path_of(i).c_str());
      }
      // Every CG built is recorded so the destructor frees it.
      cgs_.push_back(cg);
      return cg;
   }

   static std::string path_of(unsigned n)
   {
      return "/vmfs/volumes/ds1/vm/disk" + std::to_string(n) + ".vmdk";
   }

   // An input unit as a unit request's parser gives it.
   zu_ru_t *unit(unsigned n, uint64_t size = 0, unsigned vmdk = ~0u, std::string path = "")
   {
      // Defaults: size 0 becomes unit_size(n), vmdk ~0u becomes disk n, and an empty path becomes
      // path_of(n). The unit is zeroed first, and li_sock is -1 so no descriptor is owned.
      auto *ru = static_cast<zu_ru_t *>(VMIOF_HeapAllocate(heap_, sizeof(zu_ru_t)));
      memset(ru, 0, sizeof *ru);
      ru->ru_uuid = uuid_of(ru_text(n));
      ru->vmdk_uuid = uuid_of(vmdk_text(vmdk == ~0u ? n : vmdk));
      ru->svd_size = size != 0 ? size : unit_size(n);
      snprintf(ru->vmdk_path, ZU_CONF_PATH_LEN, "%s", (path.empty() ? path_of(n) : path).c_str());
      ru->li_sock = -1;
      return ru;
   }

   TempRoot root_;
   LogCapture log_;
   VMIOF_HeapHandle heap_ = nullptr;
   std::vector<zu_cg_t *> cgs_;
};

TEST_F(CgUnitsTest, RepeatedUnitsAreDroppedAndChangedOnesRefused)
{
   struct Case {
      const char *name;
      zu_ru_t *in;
      int result;
      bool dropped;
   };
   zu_cg_t *cg = cg_of(2);
   // Only unit 1 is ever changed, so every refusal names ru_text(1).
   const std::string refused_1 =
      "SVD [" + ru_text(1) + "] already exists, but has different input configuration.";
   // A path that is a prefix of the stored one counts as the same unit; here the first 10
   // characters, "/vmfs/volu", are enough. A match is freed and its slot nulled. A changed size,
   // disk or path refuses the request.
   const Case cases[] = {
      {"the same unit", unit(1), 0, true},
      {"the same unit named by a shorter path", unit(1, 0, ~0u, path_of(1).substr(0, 10)), 0, true},
      {"a new unit", unit(5), 0, false},
      {"another size", unit(1, 4096), -1, false},
      {"another disk", unit(1, 0, 9), -1, false},
      {"another path", unit(1, 0, ~0u, "/vmfs/volumes/ds2/disk1.vmdk"), -1, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      char msg[CIM_MSG_LEN] = {};
      // Slot 0 is left null so the call is seen to skip empty input slots.
      zu_ru_t *input[2] = {nullptr, c.in};
      size_t before = blocks();
      EXPECT_EQ(zu_skip_existing_svds(heap_, cg->svd_ctxt, cg->n_rus, input, 2, msg), c.result);
      EXPECT_EQ(input[1] == nullptr, c.dropped);
      // A dropped unit is freed, so one block fewer remains; a new or refused unit stays
      // allocated.
      EXPECT_EQ(blocks(), before - (c.dropped ? 1 : 0));
      EXPECT_EQ(std::string(msg), c.result == 0 ? "" : refused_1);
      // Units the call kept are freed here, so the next row's block count starts clean.
      if (input[1] != nullptr) {
         VMIOF_HeapFree(heap_, input[1]);
      }
   }
}

TEST_F(CgUnitsTest, AppendedUnitsTakeTheNextSlotsPausedAndDueAFullSync)
{
   zu_cg_t *cg = cg_of(2);
   zu_ru_t *a = unit(7);
   zu_ru_t *b = unit(8);
   a->li_state = LI_STATE_ACTIVE;
   a->li_conn_state = ZU_LI_CSTATE_CONNECTED;
   zu_ru_t *input[] = {nullptr, a, b};
   // The null slot 0 is skipped, and a and b take the slots after the existing two.
   zu_append_svds_to_cg(cg, input, 3);
   ASSERT_EQ(cg->n_rus, 4u);
   EXPECT_EQ(cg->svd_ctxt[2], a);
   EXPECT_EQ(cg->svd_ctxt[3], b);
   // Whatever state an input unit arrives in, including a's ACTIVE and CONNECTED, the appended
   // unit is reset to PAUSED, FULL sync, READY2CONN and no socket.
   for (uint32_t i = 2; i < 4; i++) {
      const zu_ru_t *ru = cg->svd_ctxt[i];
      EXPECT_EQ(ru->svd_ndx, i);
      EXPECT_EQ(ru->cg, cg);
      EXPECT_EQ(ru->li_state, static_cast<uint32_t>(LI_STATE_PAUSED));
      EXPECT_EQ(ru->ru_synctype, static_cast<uint32_t>(SYNCTYPE_FULL));
      EXPECT_EQ(ru->li_conn_state, static_cast<uint32_t>(ZU_LI_CSTATE_READY2CONN));
      EXPECT_EQ(ru->li_sock, -1);
   }

   // No slot is left past the last one.
   zu_cg_t *full = cg_of(ZU_MAX_RUS);
   zu_ru_t *extra[] = {unit(300)};
   // The append stops at ZU_MAX_RUS and logs an ERR ASSERT. The unit is not taken, so the test
   // frees it.
   zu_append_svds_to_cg(full, extra, 1);
   EXPECT_EQ(full->n_rus, static_cast<uint32_t>(ZU_MAX_RUS));
   EXPECT_TRUE(log_.contains("ERR ASSERT"));
   VMIOF_HeapFree(heap_, extra[0]);
}

TEST_F(CgUnitsTest, CompactingKeepsTheOrder)
{
   zu_ru_t a{}, b{}, c{};
   struct Case {
      std::vector<zu_ru_t *> slots;
      std::vector<zu_ru_t *> after;
   };
   // Non-null pointers move to the front in their old order and nulls fill the tail. The return
   // value counts the non-null pointers, and empty or all-null lists are left as they are.
   const Case cases[] = {
      {{}, {}},
      {{nullptr, nullptr}, {nullptr, nullptr}},
      {{&a, &b, &c}, {&a, &b, &c}},
      {{nullptr, &a, nullptr, &b, &c, nullptr}, {&a, &b, &c, nullptr, nullptr, nullptr}},
   };
   for (const Case &k : cases) {
      std::vector<zu_ru_t *> slots = k.slots;
      uint32_t n = zu_defrag_svd_list(slots.data(), static_cast<uint32_t>(slots.size()));
      EXPECT_EQ(slots, k.after);
      uint32_t kept = 0;
      for (zu_ru_t *p : k.slots) {
         kept += p != nullptr ? 1 : 0;
      }
      EXPECT_EQ(n, kept);
   }
}

TEST_F(CgUnitsTest, RemovedUnitsLoseTheirLinkAndTheRestMoveUp)
{
   zu_cg_t *cg = cg_of(3);
   SocketPair li;
   auto nothing = [](void *) {};
   uint32_t polls = vmiofHostPollsLive();
   // Only unit 1 gets a socket and a poll, so its removal must close both.
   cg->svd_ctxt[1]->li_sock = li.a;
   li.a = -1;
   ASSERT_EQ(VMIOF_PollAdd(cg->svd_ctxt[1]->li_sock, VMIOF_POLL_READ, nothing, nullptr,
                           &cg->svd_ctxt[1]->li_poll),
             0);
   zu_ru_t *kept0 = cg->svd_ctxt[0];
   zu_ru_t *kept2 = cg->svd_ctxt[2];
   size_t before = blocks();

   // Unit 9 is not in the CG. A list naming at least one known unit still returns 0.
   zu_ru_t *input[] = {unit(1), unit(9)};
   EXPECT_EQ(zu_remove_svds(cg, input, 2, heap_), 0);
   EXPECT_EQ(cg->n_rus, 2u);
   EXPECT_EQ(cg->svd_ctxt[0], kept0);
   EXPECT_EQ(cg->svd_ctxt[1], kept2);
   EXPECT_EQ(cg->svd_ctxt[2], nullptr);
   EXPECT_EQ(input[0], nullptr);
   // Two input blocks are allocated after `before` and both are freed, and the removed unit is
   // freed too: before + 2 - 2 - 1.
   EXPECT_EQ(blocks(), before - 1);  // the removed unit; the inputs freed too
   EXPECT_EQ(vmiofHostPollsLive(), polls);
   bool closed = false;
   read_until_eof(li.b, 2000, &closed);
   EXPECT_TRUE(closed);

   zu_ru_t *unknown[] = {unit(9)};
   // A list naming only unknown units, or an empty list, returns 1 and leaves the CG unchanged.
   EXPECT_EQ(zu_remove_svds(cg, unknown, 1, heap_), 1);
   EXPECT_EQ(zu_remove_svds(cg, nullptr, 0, heap_), 1);
   EXPECT_EQ(cg->n_rus, 2u);
}

TEST_F(CgUnitsTest, ResizeOnlyGrowsMatchingUnits)
{
   zu_cg_t *cg = cg_of(2);
   struct Case {
      const char *name;
      std::vector<zu_ru_t *> input;
      int result;
      uint64_t size0, size1;
   };
   std::vector<Case> cases;
   // The cases share one CG and run in order. A request containing any unknown unit, a shrink or a
   // different disk returns -1 and changes no size, even for units that would grow. Only the last
   // case doubles unit 0.
   cases.push_back({"an unknown unit", {unit(0, unit_size(0) * 2), unit(7)}, -1, unit_size(0),
                    unit_size(1)});
   cases.push_back({"one shrinks", {unit(0, unit_size(0) * 2), unit(1, 512)}, -1, unit_size(0),
                    unit_size(1)});
   cases.push_back({"another disk", {unit(0, unit_size(0) * 2, 5)}, -1, unit_size(0),
                    unit_size(1)});
   cases.push_back({"both grow or stay", {unit(0, unit_size(0) * 2), unit(1)}, 0,
                    unit_size(0) * 2, unit_size(1)});
   for (Case &c : cases) {
      SCOPED_TRACE(c.name);
      size_t before = blocks();
      EXPECT_EQ(zu_resize_svds(cg, c.input.data(), static_cast<uint32_t>(c.input.size()), heap_),
                c.result);
      EXPECT_EQ(cg->svd_ctxt[0]->svd_size, c.size0);
      EXPECT_EQ(cg->svd_ctxt[1]->svd_size, c.size1);
      // Every input unit is freed whatever the result, so the block count drops by the input size.
      EXPECT_EQ(blocks(), before - c.input.size());
   }
}

TEST_F(CgUnitsTest, WritingABufferToAFile)
{
   char msg[CIM_MSG_LEN] = {};
   const std::string path = root_.host_path("/tmp/written");
   const std::string text = "CG_START\nCG_END\n";
   // Success returns 1, writes the whole buffer and creates the file with mode 0600.
   EXPECT_EQ(zu_create_write_buf_to_file(path.c_str(), text.data(), text.size(), msg), 1);
   EXPECT_EQ(read_file(path), text);
   struct stat st;
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   const std::string missing = root_.host_path("/no/such/folder/file");
   // Failure returns 0 and writes the errno number, its name and text, and the path into msg.
   EXPECT_EQ(zu_create_write_buf_to_file(missing.c_str(), text.data(), text.size(), msg), 0);
   EXPECT_EQ(std::string(msg), "Errno 2 (ENOENT: No such file or directory), Opening of file " + missing +
                                  " failed\n");
}

} // namespace
} // namespace zutest
