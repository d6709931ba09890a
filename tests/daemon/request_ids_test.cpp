// Requests that change a CG name it twice, by its VM (vm_instance_uuid) and
// by its id (cgid).  Where the two do not name one CG of those the daemon
// knows -- stored as per-disk files, or running -- the request is refused
// and changes nothing; where the daemon knows neither, a delete has nothing
// to remove, and a change waits in the task file as for any VM that is not
// running.  The daemon runs in the test process, spoken to through its real
// management socket, with a scripted LI keeping one CG running.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/config/conf_folder.h"
#include "daemon/cim_api/cim_ids.h"
#include "tests/daemon/cim_fixture.h"

namespace zutest {
namespace {

// The refusals, as the daemon words them.
std::string not_its_cg(const std::string &cgid, const std::string &its, const std::string &vm)
{
   return "cgid " + cgid + " doesn't match with CG_ID " + its + " of vm_instance_uuid " + vm;
}
std::string not_its_vm(const std::string &vm, const std::string &its, const std::string &cgid)
{
   return "vm_instance_uuid " + vm + " doesn't match with VM_UUID " + its + " of cgid " + cgid;
}

// A unit list whose CG_ID and VM_UUID are cg and vm (texts), with the CG's
// new unit count and the blocks of `units`.
std::string unit_list(const std::string &vm, const std::string &cg, unsigned ru_count,
                      const std::vector<unsigned> &units, const std::string &gw_ip = "127.0.0.2")
{
   std::string text = ru_list_text(1, ru_count, units, gw_ip);
   for (const auto &[from, to] : {std::pair{vm_text(1), vm}, std::pair{cg_text_id(1), cg}}) {
      for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
         text.replace(p, from.size(), to);
      }
   }
   return text;
}

// The configuration writers' write call: the next write fails as on a full
// device, and the calls after it write again.
ssize_t full_once(int, const void *, size_t)
{
   zu_conf_write_fn = ::write;
   errno = ENOSPC;
   return -1;
}

class RequestIdsTest : public CimCgTest {
protected:
   void TearDown() override
   {
      zu_cim_step_hook.store(nullptr);
      CimCgTest::TearDown();
      zu_conf_write_fn = ::write;
   }

   CimAnswer call(uint32_t type, const std::string &vm, const std::string &cgid,
                  const std::string &payload = "")
   {
      return cim_call_with_payload(cim_path(), cim_request(type, vm, cgid, "vm-one"), payload);
   }

   // The running CG of VM vm goes on as it was: listed, not on its way out,
   // its LI connected and neither asked anything nor sent away.
   void expect_runs_on(unsigned vm, zu_cg_t *cg, FakeLi &li)
   {
      EXPECT_EQ(cg_of(vm), cg);
      if (cg == nullptr) {
         return;
      }
      {
         zu_cg_mutex_guard lock(cg);
         EXPECT_NE(cg->wg_state, static_cast<uint32_t>(ZU_WG_TOBE_DELETED));
         EXPECT_NE(cg->wg_state, static_cast<uint32_t>(ZU_WG_DELETE));
         EXPECT_EQ(cg->svd_ctxt[0]->li_conn_state, static_cast<uint32_t>(ZU_LI_CSTATE_CONNECTED));
      }
      EXPECT_TRUE(li.quiet_for(50));
   }

   // What the hook does at a step: set by a test, called on the management
   // thread.
   static inline std::function<void(zu_cim_step)> on_step_;
   static void step_hook(zu_cim_step step)
   {
      if (on_step_) {
         on_step_(step);
      }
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
   const std::string v4 = vm_text(4), c7 = cg_text_id(7), c8 = cg_text_id(8);
   const std::string host = host_name();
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
       unit_list(v3, c1, 3, {2}), 1, not_its_vm(v3, v1, c1), unchanged},
      {"units removed: the running VM with another CG", CIM_DEL_RU, v2, c9,
       unit_list(v2, c9, 0, {0}), 1, not_its_cg(c9, c2, v2), unchanged},
      // The unit list names the CG and VM its files and task are for: they
      // must be the request's, as for a create.
      {"units added: the list names another CG", CIM_ADD_RU, v1, c1, unit_list(v2, c2, 3, {2}),
       1, "cgid " + c1 + " doesn't match with CG_ID " + c2, unchanged},
      {"units added: the list names another VM", CIM_ADD_RU, v1, c1, unit_list(v2, c1, 3, {2}),
       1, "vm_instance_uuid " + v1 + " doesn't match with VM_UUID " + v2, unchanged},
      {"units removed: the list names another CG", CIM_DEL_RU, v1, c1, unit_list(v1, c2, 1, {1}),
       1, "cgid " + c1 + " doesn't match with CG_ID " + c2, unchanged},
      {"units removed: the list names another VM", CIM_DEL_RU, v1, c1, unit_list(v2, c1, 1, {1}),
       1, "vm_instance_uuid " + v1 + " doesn't match with VM_UUID " + v2, unchanged},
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
      // The task file is what the daemon knows of a stopped VM whose disks
      // took their configuration: its CG is the one the tasks name.
      {"address: a VM known by its task file alone, with another CG", CIM_CHANGE_GW_IP, v3, c8,
       "127.0.0.9", 1, not_its_cg(c8, c9, v3), unchanged},
      {"delete: a VM known by its task file alone, with another CG", CIM_DEL_CG, v3, c7, "", 1,
       not_its_cg(c7, c9, v3), unchanged},
      {"address: the CG of another VM's task file", CIM_CHANGE_GW_IP, v4, c9, "127.0.0.9", 1,
       not_its_vm(v4, v3, c9), unchanged},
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
      expect_runs_on(2, running, *lis_[0].li);
   }
}

// A VM of which nothing is stored nor listed passes the check with any CG:
// the daemon cannot tell it from a stopped VM whose disks keep their
// configuration.  Its first LI may join with the CG its sidecars name
// right after that check, or after the request recorded its change for
// the LIs; the request must not act on that CG, nor leave its change for
// a CG no LI of the VM will ask for.  Each row is for a VM of its own,
// whose LI joins with its CG (VM n, CG n, from 11 on) at the row's step
// while the request names CG 9 (or the row's).  The LI is one of two, so
// that the CG, waiting for the other, does not go to its gateway: an
// attempt would remove the VM's task file, and with it what the request
// must take back.  A request taken back after an earlier one of the VM was
// accepted leaves what that one put in place.
// Where the request names the VM's own CG, listed and replicating after
// the change was recorded, the CG's LIs read the record (or not) as they
// joined: a CG that came up with the change -- the request's unit count,
// and no unit an LI brought that is an added unit's disk with another unit
// -- has it, and the request answers success, leaving the CG be; one that
// came up without it makes the request fail once the CG is still
// replicating after the waits, its record and files taken back.
TEST_F(RequestIdsTest, ACgListedWhileTheRequestActsIsCheckedAgain)
{
   const std::string c9 = cg_text_id(9);
   using Payload = std::function<std::string(const std::string &vm, const std::string &cgid)>;
   struct Case {
      const char *name;
      zu_cim_step step;
      uint32_t type;
      Payload payload;
      bool earlier_task = false;  // the VM has a task for CG 9 from before
      // The payload of an earlier request of the same type, accepted (none
      // when null).
      Payload earlier = nullptr;
      // The CG the requests name: another where an earlier row left CG 9
      // known as another VM's; 0 for the VM's own.
      unsigned cg = 9;
      uint32_t joined_count = 2;  // the unit count the LI joins with
      unsigned joined_disk = 0;   // the LI's disk and unit
      unsigned joined_ru = 0;
      bool replicating = false;   // the CG replicates once joined
      // The LI has the daemon's reply and has not acknowledged it yet when
      // the request goes on: its CG is listed, joining, until the LI's
      // acknowledgement after the answer.
      bool mid_join = false;
      uint32_t code = 1;
      // The answer (given the request's cgid); null: not the CG named.
      std::function<std::string(const std::string &cgid)> answer = nullptr;
      bool stands = false;        // the change is left in the folder
      // The record a CG listed idle makes the request append again cannot
      // be written.
      bool second_record_fails = false;
   };
   const Payload address = [](const std::string &, const std::string &) {
      return std::string("127.0.0.9");
   };
   const auto running = [](const std::string &cgid) {
      return "Add ru failed because CG [" + cgid + "] replication running.";
   };
   const Case cases[] = {
      {"delete, listed after the check", ZU_CIM_IDS_CHECKED, CIM_DEL_CG,
       [](const std::string &, const std::string &) { return std::string(); }},
      {"address, listed after the check", ZU_CIM_IDS_CHECKED, CIM_CHANGE_GW_IP, address},
      {"units added, listed after the check", ZU_CIM_IDS_CHECKED, CIM_ADD_RU,
       [](const std::string &vm, const std::string &cgid) { return unit_list(vm, cgid, 2, {1}); }},
      {"last units removed, listed after the check", ZU_CIM_IDS_CHECKED, CIM_DEL_RU,
       [](const std::string &vm, const std::string &cgid) { return unit_list(vm, cgid, 0, {0}); }},
      {"address, listed after the task was recorded", ZU_CIM_TASK_ADDED, CIM_CHANGE_GW_IP,
       address},
      {"units added, listed after the task was recorded", ZU_CIM_TASK_ADDED, CIM_ADD_RU,
       [](const std::string &vm, const std::string &cgid) { return unit_list(vm, cgid, 2, {1}); }},
      {"units removed, listed after the task was recorded", ZU_CIM_TASK_ADDED, CIM_DEL_RU,
       [](const std::string &vm, const std::string &cgid) { return unit_list(vm, cgid, 1, {1}); }},
      {"address, listed after the task was recorded beside an earlier one", ZU_CIM_TASK_ADDED,
       CIM_CHANGE_GW_IP, address, true},
      // The earlier add's file of the unit is replaced by this one's, and
      // must be back once this one is taken back.
      {"units added again, listed after the task was recorded", ZU_CIM_TASK_ADDED, CIM_ADD_RU,
       [](const std::string &vm, const std::string &cgid) { return unit_list(vm, cgid, 2, {1}); },
       false,
       [](const std::string &vm, const std::string &cgid) {
          return unit_list(vm, cgid, 2, {1}, "127.0.0.8");
       },
       8},
      {.name = "units added, the VM's own CG listed with them and replicating after the task "
               "was recorded",
       .step = ZU_CIM_TASK_ADDED,
       .type = CIM_ADD_RU,
       .payload = [](const std::string &vm,
                     const std::string &cgid) { return unit_list(vm, cgid, 2, {1}); },
       .cg = 0,
       .replicating = true,
       .code = 0,
       .answer = [](const std::string &) { return std::string(); },
       .stands = true},
      {.name = "units removed, the VM's own CG listed with them and replicating after the task "
               "was recorded",
       .step = ZU_CIM_TASK_ADDED,
       .type = CIM_DEL_RU,
       .payload = [](const std::string &vm,
                     const std::string &cgid) { return unit_list(vm, cgid, 2, {2}); },
       .cg = 0,
       .replicating = true,
       .code = 0,
       .answer = [](const std::string &) { return std::string(); },
       .stands = true},
      {.name = "units added, the VM's own CG joining with them after the task was recorded",
       .step = ZU_CIM_TASK_ADDED,
       .type = CIM_ADD_RU,
       .payload = [](const std::string &vm,
                     const std::string &cgid) { return unit_list(vm, cgid, 2, {1}); },
       .cg = 0,
       .mid_join = true,
       .code = 0,
       .answer = [](const std::string &) { return std::string(); },
       .stands = true},
      {.name = "units added, the VM's own CG listed without them and replicating after the task "
               "was recorded",
       .step = ZU_CIM_TASK_ADDED,
       .type = CIM_ADD_RU,
       .payload = [](const std::string &vm,
                     const std::string &cgid) { return unit_list(vm, cgid, 3, {2}); },
       .cg = 0,
       .replicating = true,
       .answer = running},
      {.name = "units added, the VM's own CG listed with the added disk as another unit and "
               "replicating after the task was recorded",
       .step = ZU_CIM_TASK_ADDED,
       .type = CIM_ADD_RU,
       .payload = [](const std::string &vm,
                     const std::string &cgid) { return unit_list(vm, cgid, 2, {1}); },
       .cg = 0,
       .joined_disk = 1,
       .joined_ru = 7,
       .replicating = true,
       .answer = running},
      // Its record and file are taken back as for a CG that replicates.
      {.name = "units added, the VM's own CG listed idle without them after the task was "
               "recorded, the second record not written",
       .step = ZU_CIM_TASK_ADDED,
       .type = CIM_ADD_RU,
       .payload = [](const std::string &vm,
                     const std::string &cgid) { return unit_list(vm, cgid, 3, {2}); },
       .cg = 0,
       .answer = [](const std::string &cgid) {
          return "Failed to add entry for CG " + cgid + " in todofile";
       },
       .second_record_fails = true},
   };
   zu_cim_step_hook.store(step_hook);
   std::vector<std::vector<JoinedLi>> lis(std::size(cases));
   for (size_t i = 0; i < std::size(cases); i++) {
      const Case &c = cases[i];
      SCOPED_TRACE(c.name);
      const unsigned vm = static_cast<unsigned>(i) + 11;
      const std::string v = vm_text(vm);
      const std::string cgid = cg_text_id(c.cg != 0 ? c.cg : vm);
      if (c.earlier) {
         const CimAnswer earlier = call(c.type, v, cgid, c.earlier(v, cgid));
         ASSERT_EQ(earlier.final_resp.response_code, 0u) << earlier.message();
      }
      bool joined = false;
      on_step_ = [&](zu_cim_step step) {
         if (step == c.step && !joined) {
            joined = true;
            lis[i].resize(1);
            const size_t before = log_.matching("returning, SUCCESS").size();
            zu_li_connect_req_t req = li_connect_req(vm, c.joined_disk, c.joined_count);
            req.ru_uuid = uuid_of(ru_text(c.joined_ru));
            if (c.mid_join) {
               JoinedLi &li = lis[i][0];
               li.li = std::make_unique<FakeLi>(li_path());
               EXPECT_TRUE(li.li->request(ZU_LI_REQ_CONNECT, req));
               EXPECT_TRUE(li.li->read_rec(&li.resp, 5000));
               return;
            }
            EXPECT_TRUE(join_cg(li_path(), req, true, &lis[i][0]));
            EXPECT_TRUE(
               eventually([&] { return log_.matching("returning, SUCCESS").size() > before; }));
            zu_cg_t *cg = cg_of(vm);
            if (c.replicating && cg != nullptr) {
               zu_cg_mutex_guard lock(cg);
               cg->cg_current_state = ZU_CG_STATE_ACTIVE;
            }
            if (c.second_record_fails) {
               // Set and put back on the request's own thread.
               zu_conf_write_fn = &full_once;
            }
         }
      };
      if (c.earlier_task) {
         ASSERT_EQ(zu_add_task_todofile(v.c_str(), cgid.c_str(), "127.0.0.8", TASK_UPDATE_GW_IP, 0),
                   0);
      }
      const auto before = conf_folder(root_);
      const size_t joins = log_.matching("returning, SUCCESS").size();
      const CimAnswer answer = call(c.type, v, cgid, c.payload(v, cgid));
      on_step_ = nullptr;
      EXPECT_TRUE(joined);
      if (c.mid_join && joined) {
         // The join the request left alone goes on.
         JoinedLi &li = lis[i][0];
         zu_li_connect_ack_t ack{};
         li.seg = std::make_unique<FakeSegment>(li.resp.shm_key, kSegmentSize);
         EXPECT_TRUE(li.seg->ok());
         ack.shm_sz = kSegmentSize;
         EXPECT_TRUE(li.li->send_raw(&ack, sizeof ack));
         EXPECT_TRUE(
            eventually([&] { return log_.matching("returning, SUCCESS").size() > joins; }));
      }
      EXPECT_EQ(answer.final_resp.response_code, c.code);
      EXPECT_EQ(answer.message(), c.answer ? c.answer(cgid) : not_its_cg(cgid, cg_text_id(vm), v));
      auto after = conf_folder(root_);
      if (c.stands) {
         // The record the request appended and, for an add, its unit's file.
         const std::string todo = "todo_" + v + ".conf";
         const std::string unit = "src_" + v + "_" + vmdk_text(1) + ".conf";
         EXPECT_EQ(after[todo], todo_rec_bytes(vm, TASK_UPDATE_RU_COUNT, "127.0.0.2", 2));
         after.erase(todo);
         if (c.type == CIM_ADD_RU) {
            EXPECT_NE(after[unit].find("RU_ID = " + ru_text(1) + "\n"), std::string::npos)
               << after[unit];
            after.erase(unit);
         }
      }
      EXPECT_EQ(after, before);
      zu_cg_t *cg = cg_of(vm);
      EXPECT_NE(cg, nullptr);
      if (joined && cg != nullptr) {
         EXPECT_TRUE(cg_resting(cg));
         expect_runs_on(vm, cg, *lis[i][0].li);
      }
   }
}

// A VM with a listed CG is decided by the list alone: a request to the
// running CG, the way off a hung gateway, does not fail for a folder it
// does not need; one that names another CG is refused as ever.  A VM with
// no listed CG needs the folder.
TEST_F(RequestIdsTest, AListedCgDecidesWhenTheFolderIsRefused)
{
   zu_cg_t *running = join_all_lis(li_path(), log_, 2, 1, &lis_);
   ASSERT_NE(running, nullptr);
   // Writable by others: refused as not the daemon's own.
   const std::string folder = root_.host_path("/tmp//KJMB");
   ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
   ASSERT_EQ(chmod(folder.c_str(), 0777), 0);

   const std::string v2 = vm_text(2), v3 = vm_text(3), c2 = cg_text_id(2), c9 = cg_text_id(9);
   const std::string host = host_name();
   struct Case {
      const char *name;
      uint32_t type;
      std::string vm, cgid, payload;
      bool pushed;  // the LI is sent the address and takes it
      uint32_t code;
      std::string answer;
   };
   const Case cases[] = {
      {"address for the running CG", CIM_CHANGE_GW_IP, v2, c2, "127.0.0.9", true, 0,
       "Successfully updated new Gateway IP address in KTQ configuration on ESX " + host +
          " for VM vm-one"},
      {"address naming another CG", CIM_CHANGE_GW_IP, v2, c9, "127.0.0.8", false, 1,
       not_its_cg(c9, c2, v2)},
      {"delete naming another CG", CIM_DEL_CG, v2, c9, "", false, 1, not_its_cg(c9, c2, v2)},
      {"address for a VM not listed", CIM_CHANGE_GW_IP, v3, c9, "127.0.0.8", false, 1,
       "failed to open config folder " + folder + ", errno 1"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      auto answer = std::async(std::launch::async,
                               [&] { return call(c.type, c.vm, c.cgid, c.payload); });
      if (c.pushed) {
         EXPECT_TRUE(answer_update(*lis_[0].li, c.payload, gw_ip_answer(ACK_UPDATE_GW_IP)));
      }
      const CimAnswer got = answer.get();
      EXPECT_EQ(got.final_resp.response_code, c.code);
      EXPECT_EQ(got.message(), c.answer);
      EXPECT_TRUE(cg_resting(running));
      expect_runs_on(2, running, *lis_[0].li);
   }
   {
      zu_cg_mutex_guard lock(running);
      EXPECT_STREQ(running->gw_config->gw_ip, "127.0.0.9");
   }
   chmod(folder.c_str(), 0700);
}

} // namespace
} // namespace zutest
