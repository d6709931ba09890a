// Unit add, remove and grow requests, with the daemon started in the test
// process, spoken to through its real management socket, and scripted LIs on
// its real LI socket.  The waits for a running CG are made short.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/daemon/cim_fixture.h"

namespace zutest {
namespace {

class RuRequestTest : public CimCgTest {
protected:
   CimAnswer add_ru(unsigned vm, const std::string &text) { return request(CIM_ADD_RU, vm, text); }
   CimAnswer del_ru(unsigned vm, const std::string &text) { return request(CIM_DEL_RU, vm, text); }

   static void set_state(zu_cg_t *cg, uint32_t state)
   {
      zu_cg_mutex_guard lock(cg);
      cg->cg_current_state = state;
   }
};

std::string ok_text(const char *op, unsigned vm)
{
   return std::string(op) + " for CG " + cg_text_id(vm) + " is successful.";
}

TEST_F(RuRequestTest, GrowIsRefusedAndBadRequestsChangeNothing)
{
   add_live_cg(1, 1, 1);
   std::string no_count = ru_list_text(1, 1, {0});
   no_count.erase(no_count.find("\tRU_COUNT"), no_count.find("\tFEATURE") - no_count.find("\tRU_COUNT"));
   cim_handshake_msg_t bad_vm = cim_request(CIM_ADD_RU, "nope", cg_text_id(1));

   const struct {
      const char *name;
      CimAnswer answer;
      cim_resp_msg_t expected;
   } cases[] = {
      {"grow", request(CIM_GROW_RU, 1, ru_list_text(1, 1, {0})),
       cim_response(0, "Grow ru is not supported.")},
      {"bad VM", cim_call_with_payload(cim_path(), bad_vm, ru_list_text(1, 2, {1})),
       cim_response(1, "invalid VM UUID nope\n")},
      {"no RU_COUNT", del_ru(1, no_count),
       cim_response(1, "RU_COUNT is missing in the RU configuration for Del ru operation")},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.answer.raw, bytes_of(c.expected));
   }
   EXPECT_FALSE(file_exists(todo_path(root_, 1)));
   EXPECT_FALSE(file_exists(vmdk_file(root_, 1, 1)));
   EXPECT_NE(cg_of(1), nullptr);

   // A unit list the parser refuses is answered with the parser's text.
   std::string bad_size = ru_list_text(1, 1, {0});
   bad_size.replace(bad_size.find(std::to_string(unit_size(0))), 1, "-1");
   CimAnswer unparsable = del_ru(1, bad_size);
   EXPECT_EQ(unparsable.final_resp.response_code, 1u);
   EXPECT_NE(unparsable.message(), "");
   EXPECT_TRUE(log_.contains("failed for Del ru operation"));

   // An added unit's size no disk can have is refused as add_cg refuses it:
   // its disk would never connect, and the CG would wait for it for ever.
   for (const char *size : {"0", "abc", "64M"}) {
      SCOPED_TRACE(size);
      std::string text = ru_list_text(1, 2, {1});
      const std::string from = "RU_SIZE = " + std::to_string(unit_size(1));
      text.replace(text.find(from), from.size(), std::string("RU_SIZE = ") + size);
      CimAnswer answer = add_ru(1, text);
      EXPECT_EQ(answer.final_resp.response_code, 1u);
      EXPECT_NE(answer.message().find(std::string("invalid RU_SIZE value ") + size),
                std::string::npos)
          << answer.message();
   }
   EXPECT_FALSE(file_exists(todo_path(root_, 1)));
   EXPECT_FALSE(file_exists(vmdk_file(root_, 1, 1)));
}

// Without a running CG (none, or one on its way out) the new count waits in
// the task file; an add also writes the new units' per-disk files.
TEST_F(RuRequestTest, WithoutARunningCgTheChangeGoesToTheTaskFile)
{
   zu_cg_t *dying = add_live_cg(3, 1, 1);
   {
      zu_cg_mutex_guard lock(dying);
      dying->wg_state = ZU_WG_TOBE_DELETED;
   }
   EXPECT_EQ(add_ru(1, ru_list_text(1, 3, {2})).raw, bytes_of(cim_response(0, "")));
   EXPECT_EQ(del_ru(2, ru_list_text(2, 1, {1}, "10.0.0.9")).raw, bytes_of(cim_response(0, "")));
   EXPECT_EQ(del_ru(3, ru_list_text(3, 2, {2})).raw, bytes_of(cim_response(0, "")));

   EXPECT_EQ(read_file(todo_path(root_, 1)), todo_rec_bytes(1, TASK_UPDATE_RU_COUNT, "127.0.0.2", 3));
   EXPECT_EQ(read_file(todo_path(root_, 2)), todo_rec_bytes(2, TASK_UPDATE_RU_COUNT, "10.0.0.9", 1));
   EXPECT_EQ(read_file(todo_path(root_, 3)), todo_rec_bytes(3, TASK_UPDATE_RU_COUNT, "127.0.0.2", 2));
   EXPECT_TRUE(log_.contains("CG is not found or marked as delete on ESX: " + host_name()));

   const std::string added = read_file(vmdk_file(root_, 1, 2));
   EXPECT_NE(added.find("RU_ID = " + ru_text(2)), std::string::npos) << added;
   EXPECT_NE(added.find("RU_COUNT = 3"), std::string::npos) << added;
   EXPECT_FALSE(file_exists(vmdk_file(root_, 1, 0)));
   EXPECT_FALSE(file_exists(vmdk_file(root_, 2, 1)));  // removing writes no file
}

// An unconfigured, paused or stopped CG is ended once the task is written,
// so that its LIs reconnect and fetch the new count.
TEST_F(RuRequestTest, AnIdleCgIsEndedOnceTheTaskIsWritten)
{
   const struct {
      uint32_t state;
      uint32_t type;
   } cases[] = {
      {ZU_CG_STATE_UNCONFIGURED, CIM_ADD_RU},
      {ZU_CG_STATE_PAUSED, CIM_DEL_RU},
      {ZU_CG_STATE_STOPPED, CIM_ADD_RU},
   };
   unsigned vm = 1;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.state);
      set_state(add_live_cg(vm, 2, 2), c.state);
      CimAnswer answer = request(c.type, vm, ru_list_text(vm, 3, {2}));
      EXPECT_EQ(answer.raw,
                bytes_of(cim_response(0, ok_text(c.type == CIM_ADD_RU ? "Add ru" : "Del ru", vm))));
      EXPECT_EQ(read_file(todo_path(root_, vm)),
                todo_rec_bytes(vm, TASK_UPDATE_RU_COUNT, "127.0.0.2", 3));
      EXPECT_EQ(cg_of(vm), nullptr);
      vm++;
   }
}

TEST_F(RuRequestTest, ScriptedLisOfAPausedCgAreSentAwayAndFetchTheNewCount)
{
   ASSERT_NE(join_all_lis(li_path(), log_, 1, 2, &lis_), nullptr);
   EXPECT_EQ(del_ru(1, ru_list_text(1, 1, {1}, "127.0.0.3")).raw,
             bytes_of(cim_response(0, ok_text("Del ru", 1))));
   for (JoinedLi &li : lis_) {
      EXPECT_TRUE(li.li->ends());
   }
   EXPECT_TRUE(log_.contains("INFO cg " + cg_text_id(1) + ", Disconnecting all LIs"));
   EXPECT_EQ(cg_of(1), nullptr);

   // Reconnecting, an LI finds the change in its pending-task answer.
   FakeLi li(li_path());
   zu_li_pending_task_req_t req{uuid_of(vm_text(1)), uuid_of(cg_text_id(1))};
   ASSERT_TRUE(li.request(ZU_LI_REQ_PENDING_TASK, req));
   zu_li_pending_task_resp_t resp{};
   ASSERT_TRUE(li.read_rec(&resp));
   EXPECT_EQ(resp.status, static_cast<uint32_t>(ZU_LI_TASK_FOUND));
   EXPECT_EQ(resp.ru_count, 1);
   EXPECT_STREQ(resp.gw_ip, "127.0.0.3");
}

TEST_F(RuRequestTest, RemovingTheLastUnitsOfAPausedCgEndsItWithoutATask)
{
   ASSERT_NE(join_all_lis(li_path(), log_, 1, 1, &lis_), nullptr);
   EXPECT_EQ(del_ru(1, ru_list_text(1, 0, {0})).raw,
             bytes_of(cim_response(0, ok_text("Del ru", 1))));
   EXPECT_TRUE(lis_[0].li->ends());
   EXPECT_FALSE(file_exists(todo_path(root_, 1)));
   EXPECT_EQ(cg_of(1), nullptr);
}

// A replicating CG is waited for, and the request fails when it is still
// replicating after the last wait: nothing is written and the CG runs on.
TEST_F(RuRequestTest, AReplicatingCgFailsTheRequestAfterTheWaits)
{
   zu_cim_settle_waits = 50;
   const struct {
      uint32_t state;
      uint32_t type;
      const char *op;
   } cases[] = {
      {ZU_CG_STATE_ACTIVE, CIM_ADD_RU, "Add ru"},
      {ZU_CG_STATE_SYNC, CIM_DEL_RU, "Del ru"},
      {ZU_CG_STATE_CONFIGURED, CIM_ADD_RU, "Add ru"},
   };
   unsigned vm = 1;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.op);
      zu_cg_t *cg = add_live_cg(vm, 2, 2);
      set_state(cg, c.state);
      log_.clear();
      CimAnswer answer = request(c.type, vm, ru_list_text(vm, 3, {2}));
      EXPECT_EQ(answer.raw,
                bytes_of(cim_response(1, std::string(c.op) + " failed because CG [" +
                                             cg_text_id(vm) + "] replication running.")));
      EXPECT_EQ(log_.matching("waitcount=").size(), 3u);  // checks 0, 25 and 50
      EXPECT_TRUE(log_.contains("CG replication is still running.cg_current_state=" +
                                std::to_string(c.state) + " cg_hshake_state=0 waitcount=50"));
      EXPECT_FALSE(file_exists(todo_path(root_, vm)));
      EXPECT_EQ(cg_of(vm), cg);
      zu_cg_mutex_guard lock(cg);
      EXPECT_EQ(cg->wg_state, static_cast<uint32_t>(ZU_WG_WAITING));
      vm++;
   }
}

TEST_F(RuRequestTest, ACgThatStopsReplicatingDuringTheWaitsTakesTheChange)
{
   zu_cg_t *cg = add_live_cg(1, 2, 2);
   set_state(cg, ZU_CG_STATE_ACTIVE);
   std::thread pause([&] {
      EXPECT_TRUE(eventually([&] { return log_.contains("waitcount=25"); }));
      set_state(cg, ZU_CG_STATE_PAUSED);
   });
   CimAnswer answer = add_ru(1, ru_list_text(1, 3, {2}));
   pause.join();
   EXPECT_EQ(answer.raw, bytes_of(cim_response(0, ok_text("Add ru", 1))));
   EXPECT_EQ(todo_records(root_, 1).size(), 1u);
}

// An add that answers failure after its units' files went in place -- the
// task record cannot be appended, or one of several files cannot be put in
// place -- leaves the folder as it found it: a unit file left would be
// imported by a disk attached later, for a change that was refused.  A file
// an earlier accepted add put in place stays as that add left it.
TEST_F(RuRequestTest, AnAddThatFailsOnceItsFilesAreInPlaceLeavesTheFolderAsItWas)
{
   ASSERT_EQ(request(CIM_ADD_CG, 1, cg_conf_text(1, 2)).final_resp.response_code, 0u);
   const std::string todo = todo_path(root_, 1);
   const std::string unit3 = vmdk_file(root_, 1, 3);
   const std::string no_task =
      "Failed to add entry for CG " + cg_text_id(1) + " in todofile";
   struct Case {
      const char *name;
      bool earlier;        // an accepted add put unit 2's file in place before
      std::string broken;  // made a folder, so that the request fails on it
      std::vector<unsigned> units;
      std::string answer;  // empty: any text naming the failure
   };
   const Case cases[] = {
      {"the task record cannot be appended", false, todo, {2}, no_task},
      {"the second file cannot be put in place", false, unit3, {2, 3}, ""},
      {"the task record cannot be appended, over an earlier add's file", true, todo, {2},
       no_task},
      {"the second file cannot be put in place, over an earlier add's file", true, unit3,
       {2, 3}, ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove(todo);
      std::filesystem::remove(vmdk_file(root_, 1, 2));
      if (c.earlier) {
         ASSERT_EQ(add_ru(1, ru_list_text(1, 3, {2}, "127.0.0.8")).final_resp.response_code, 0u);
         std::filesystem::remove(todo);
      }
      ASSERT_EQ(mkdir(c.broken.c_str(), 0700), 0);
      const auto before = conf_folder(root_);
      const CimAnswer answer = add_ru(1, ru_list_text(1, 4, c.units));
      EXPECT_EQ(answer.final_resp.response_code, 1u);
      if (c.answer.empty()) {
         EXPECT_NE(answer.message(), "");
      } else {
         EXPECT_EQ(answer.message(), c.answer);
      }
      EXPECT_EQ(conf_folder(root_), before);
      ASSERT_EQ(rmdir(c.broken.c_str()), 0);
   }

   // Accepted, the add replaces the earlier file and keeps nothing beside.
   auto expected = conf_folder(root_);
   ASSERT_EQ(add_ru(1, ru_list_text(1, 4, {2})).final_resp.response_code, 0u);
   const std::string unit2 = vmdk_file(root_, 1, 2);
   const std::string added = read_file(unit2);
   EXPECT_NE(added.find("RU_COUNT = 4"), std::string::npos) << added;
   expected[std::filesystem::path(unit2).filename().string()] = added;
   expected[std::filesystem::path(todo).filename().string()] =
      todo_rec_bytes(1, TASK_UPDATE_RU_COUNT, "127.0.0.2", 4);
   EXPECT_EQ(conf_folder(root_), expected);
}

} // namespace
} // namespace zutest
