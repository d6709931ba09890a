// Requests that change a CG name it twice, by its VM (vm_instance_uuid) and
// by its id (cgid).  Where the two do not name one CG of those the daemon
// knows -- stored as per-disk files, or running -- the request is refused
// and changes nothing; where the daemon knows neither, a delete has nothing
// to remove, and a change waits in the task file as for any VM that is not
// running.  The daemon runs in the test process, spoken to through its real
// management socket, with a scripted LI keeping one CG running.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/daemon/cim_fixture.h"

namespace zutest {
namespace {

class RequestIdsTest : public CimCgTest {
protected:
   CimAnswer call(uint32_t type, const std::string &vm, const std::string &cgid,
                  const std::string &payload = "")
   {
      return cim_call_with_payload(cim_path(), cim_request(type, vm, cgid, "vm-one"), payload);
   }
};

// VM 1 has CG 1 stored (its disks have not taken it yet), VM 2 runs CG 2
// (one LI joined); VM 3 and CG 9 are known to nobody.
TEST_F(RequestIdsTest, IdentitiesThatNameTwoCgsAreRefusedAndChangeNothing)
{
   ASSERT_EQ(call(CIM_ADD_CG, vm_text(1), cg_text_id(1), cg_conf_text(1, 2))
                .final_resp.response_code,
             0u);
   zu_cg_t *running = join_all_lis(li_path(), log_, 2, 1, &lis_);
   ASSERT_NE(running, nullptr);

   const std::string v1 = vm_text(1), v2 = vm_text(2), v3 = vm_text(3);
   const std::string c1 = cg_text_id(1), c2 = cg_text_id(2), c9 = cg_text_id(9);
   const std::string host = host_name();
   auto not_its_cg = [](const std::string &cgid, const std::string &its, const std::string &vm) {
      return "cgid " + cgid + " doesn't match with CG_ID " + its + " of vm_instance_uuid " + vm;
   };
   auto not_its_vm = [](const std::string &vm, const std::string &its, const std::string &cgid) {
      return "vm_instance_uuid " + vm + " doesn't match with VM_UUID " + its + " of cgid " + cgid;
   };
   const auto first = conf_folder(root_);
   ASSERT_EQ(first.size(), 2u);
   // What a row leaves in the configuration folder, from what was there.
   using Folder = std::map<std::string, std::string>;
   const std::function<Folder(const Folder &)> unchanged = [](const Folder &f) { return f; };
   const std::string v3_tasks = "todo_" + v3 + ".conf";

   struct Case {
      const char *name;
      uint32_t type;
      std::string vm, cgid, payload;
      uint32_t code;
      std::string answer;
      std::function<Folder(const Folder &)> left;
   };
   const Case cases[] = {
      {"delete: the stored VM with another CG", CIM_DEL_CG, v1, c9, "", 1,
       not_its_cg(c9, c1, v1), unchanged},
      {"delete: the stored CG with another VM", CIM_DEL_CG, v3, c1, "", 1,
       not_its_vm(v3, v1, c1), unchanged},
      {"delete: the running VM with another CG", CIM_DEL_CG, v2, c9, "", 1,
       not_its_cg(c9, c2, v2), unchanged},
      {"delete: the running CG with another VM", CIM_DEL_CG, v3, c2, "", 1,
       not_its_vm(v3, v2, c2), unchanged},
      {"delete: the running VM with a cgid that is no identity", CIM_DEL_CG, v2, "nonsense", "",
       1, "invalid cgid value nonsense", unchanged},
      {"address: the stored VM with another CG", CIM_CHANGE_GW_IP, v1, c9, "127.0.0.9", 1,
       not_its_cg(c9, c1, v1), unchanged},
      {"address: the running CG with another VM", CIM_CHANGE_GW_IP, v3, c2, "127.0.0.9", 1,
       not_its_vm(v3, v2, c2), unchanged},
      {"units added: the stored CG with another VM", CIM_ADD_RU, v3, c1,
       ru_list_text(3, 3, {2}), 1, not_its_vm(v3, v1, c1), unchanged},
      {"units removed: the running VM with another CG", CIM_DEL_RU, v2, c9,
       ru_list_text(2, 0, {0}), 1, not_its_cg(c9, c2, v2), unchanged},
      // Nothing is known of either: nothing to remove ...
      {"delete: neither known", CIM_DEL_CG, v3, c9, "", 0,
       "Unconfigure CG is successful for CG " + c9 + " on ESX " + host +
          ". There was nothing to remove: no configuration is stored and no CG runs for VM " +
          v3 + " or CG " + c9 + ".",
       unchanged},
      // ... and a change is kept for the LIs, as for a VM stopped after its
      // disks took their configuration into their sidecars, which leaves
      // nothing the daemon could tell it by.
      {"address: neither known", CIM_CHANGE_GW_IP, v3, c9, "127.0.0.9", 0,
       "Could not update new Gateway IP in KTQ configuration on ESX " + host +
          " for VM vm-one. It will be updated later",
       [&](const Folder &f) {
          Folder g = f;
          zu_todo_rec_t rec{};
          put_field(rec.cg_id, c9);
          put_field(rec.vm_id, v3);
          rec.task = TASK_UPDATE_GW_IP;
          put_field(rec.gw_ip, "127.0.0.9");
          g[v3_tasks] = bytes_of(rec);
          return g;
       }},
      // The delete that names the CG of the task removes it.
      {"delete: a VM known by its task file alone", CIM_DEL_CG, v3, c9, "", 0,
       "Unconfigure CG is successful for CG " + c9 + " on ESX " + host + ".",
       [&](const Folder &f) {
          Folder g = f;
          g.erase(v3_tasks);
          return g;
       }},
      {"delete: the stored VM with its CG", CIM_DEL_CG, v1, c1, "", 0,
       "Unconfigure CG is successful for CG " + c1 + " on ESX " + host + ".",
       [](const Folder &) { return Folder{}; }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const Folder before = conf_folder(root_);
      const CimAnswer answer = call(c.type, c.vm, c.cgid, c.payload);
      EXPECT_EQ(answer.final_resp.response_code, c.code);
      EXPECT_EQ(answer.message(), c.answer);
      EXPECT_EQ(conf_folder(root_), c.left(before));
      // The running CG runs on, its LI neither asked anything nor sent away.
      EXPECT_EQ(cg_of(2), running);
      {
         zu_cg_mutex_guard lock(running);
         EXPECT_NE(running->wg_state, static_cast<uint32_t>(ZU_WG_TOBE_DELETED));
         EXPECT_NE(running->wg_state, static_cast<uint32_t>(ZU_WG_DELETE));
         EXPECT_EQ(running->svd_ctxt[0]->li_conn_state,
                   static_cast<uint32_t>(ZU_LI_CSTATE_CONNECTED));
      }
      EXPECT_TRUE(lis_[0].li->quiet_for(50));
   }
}

} // namespace
} // namespace zutest
