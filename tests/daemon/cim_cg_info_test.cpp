// The CG list and CG info requests, with the daemon started in the test
// process and spoken to through its real management socket: the records byte
// for byte for CGs in known states, and a slow client that must not hold up
// LI handshakes.
#include <gtest/gtest.h>

#include <cstring>

#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "daemon/cim_api/cim_api.h"
#include "daemon/daemon.h"
#include "include/net_common.h"
#include "tests/daemon/cim_fixture.h"

namespace zutest {
namespace {

class CgInfoTest : public DaemonTest {
protected:
   CimAnswer list() { return cim_call(cim_path(), cim_request(CIM_GET_CG_LIST)); }
   CimAnswer info(const std::string &cgid)
   {
      return cim_call(cim_path(), cim_request(CIM_GET_CG_INFO, vm_text(1), cgid));
   }
};

// Sets a live CG's states as its worker and gateway side would.
template <typename F>
void set_states(zu_cg_t *cg, F f)
{
   zu_cg_mutex_guard lock(cg);
   f(cg);
}

TEST_F(CgInfoTest, ListAndInfoShowEveryLiveCgInItsStateByteForByte)
{
   set_states(add_live_cg(1, 2, 2), [](zu_cg_t *cg) {
      cg->cg_current_state = ZU_CG_STATE_PAUSED;
      cg->cg_pause_flags = ZU_CG_PAUSE_GW_DISCONNECTED | ZU_CG_PAUSE_GW_FLOW_CONTROL;
      cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_SEND_SYNC_START;
   });
   // A link that is up (connected, or timed out and not yet dropped) shows
   // the address it was made to, not the CG's new one it goes to next; a
   // link that is down shows the CG's own.
   set_states(add_live_cg(2, 1, 1, "gw2.example.test", 4100), [](zu_cg_t *cg) {
      cg->cg_current_state = ZU_CG_STATE_ACTIVE;
      cg->cg_pause_flags = 6;  // left over: an active CG shows no reason
      cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_ACKWAIT_SMAP_SWITCH;
      cg->gw_conn_state = ZU_GW_CSTATE_CONNECTED;
      strcpy(cg->gw_link_ip, "gw.example.test");  // as its connection left it
      cg->gw_inactive_time = 60;
      cg->svd_ctxt[0]->li_state = LI_STATE_ACTIVE;
      cg->svd_ctxt[0]->li_hshake_state = ZU_LI_HSTATE_RECVD_ACK_SMAP_SWITCH;
      cg->svd_ctxt[0]->li_conn_state = ZU_LI_CSTATE_CONNECTED;
   });
   set_states(add_live_cg(3, 2, 1, "127.0.0.9"), [](zu_cg_t *cg) {
      cg->cg_current_state = ZU_CG_STATE_SYNC;
      cg->cg_synctype = SYNCTYPE_FULL;
      cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_ACKWAIT_SYNC_START;
      cg->gw_conn_state = ZU_GW_CSTATE_TIMED_OUT;
      strcpy(cg->gw_link_ip, "127.0.0.1");
      cg->svd_ctxt[0]->li_state = LI_STATE_SYNC;
      cg->svd_ctxt[0]->li_synctype = SYNCTYPE_DRL;
      cg->svd_ctxt[0]->li_hshake_state = ZU_LI_HSTATE_HANDSHAKE_DONE;
      cg->svd_ctxt[0]->li_conn_state = ZU_LI_CSTATE_DISCONNECTED;
   });
   set_states(add_live_cg(4, 1, 1), [](zu_cg_t *cg) {
      cg->cg_current_state = ZU_CG_STATE_STOPPED;
      cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_SEND_SYNC_START;
      cg->gw_conn_state = ZU_GW_CSTATE_DISCONNECTED;
      strcpy(cg->gw_link_ip, "127.0.0.7");  // the link it had
   });
   // Being torn down: left out.
   set_states(add_live_cg(5, 1, 1), [](zu_cg_t *cg) { cg->wg_state = ZU_WG_TOBE_DELETED; });

   const UnitView idle0{ru_text(0), "Going_into_Paused", "Ready2conn", "SEND_TRACK_ON"};
   const UnitView idle1{ru_text(1), "Going_into_Paused", "Ready2conn", "SEND_TRACK_ON"};
   const std::string zero_id = "00000000-0000-0000-0000-000000000000";
   const cim_cg_info_t paused = info_record(
      {cg_text_id(1), "Paused", "GW_Disconnected|GW_Flow_Control", "SEND_SYNC_START",
       "Ready2conn", "127.0.0.1", 4000, 0, {idle0, idle1}});
   const cim_cg_info_t active = info_record(
      {cg_text_id(2), "Active", "None", "ACKWAIT_SMAP_SWITCH", "Connected", "gw.example.test",
       4100, 60, {{ru_text(0), "Active", "Connected", "RECVD_ACK_SMAP_SWITCH"}}});
   // The second slot is not taken yet: its identity is empty.
   const cim_cg_info_t syncing = info_record(
      {cg_text_id(3), "Going_into_FullSync", "None", "ACKWAIT_SYNC_START", "Unknown",
       "127.0.0.1", 4000, 0,
       {{ru_text(0), "DiffSync", "Disconnected", "HANDSHAKE_DONE"},
        {zero_id, "Going_into_Paused", "Ready2conn", "SEND_TRACK_ON"}}});
   const cim_cg_info_t stopped = info_record({cg_text_id(4), "Stopped", "None", "SEND_SYNC_START",
                                              "Disconnected", "127.0.0.1", 4000, 0, {idle0}});

   // Newest first, as the list keeps them.
   CimAnswer all = list();
   EXPECT_TRUE(all.well_formed);
   EXPECT_EQ(all.raw, cg_info_answer({stopped, syncing, active, paused}));
   EXPECT_TRUE(log_.contains("ERR unexpected conn_state 2"));
   EXPECT_TRUE(log_.contains("INFO CG pause type: GW_Disconnected|GW_Flow_Control"));

   // Info matches the identity text exactly; anything else answers with the
   // final response alone.
   const struct {
      std::string cgid;
      std::vector<cim_cg_info_t> records;
   } cases[] = {
      {cg_text_id(3), {syncing}},
      {cg_text_id(1), {paused}},
      {upper(cg_text_id(3)), {}},
      {cg_text_id(5), {}},
      {cg_text_id(9), {}},
      {"", {}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.cgid);
      EXPECT_EQ(info(c.cgid).raw, cg_info_answer(c.records));
   }
}

TEST_F(CgInfoTest, ScriptedLisShowAsConnectedUnitsOfAPausedCg)
{
   std::vector<JoinedLi> lis;
   ASSERT_NE(join_all_lis(li_path(), log_, 1, 2, &lis), nullptr);
   EXPECT_EQ(list().raw, cg_info_answer({info_record(paused_cg_view(1, 2))}));
   EXPECT_EQ(info(cg_text_id(1)).raw, cg_info_answer({info_record(paused_cg_view(1, 2))}));
}

// The records are written after the CG list lock is released: a client that
// does not read leaves the LI handshakes free to run.
TEST_F(CgInfoTest, AClientThatDoesNotReadDoesNotHoldUpLiHandshakes)
{
   constexpr unsigned kCgs = 12;  // far more than a socket buffer holds
   for (unsigned vm = 1; vm <= kCgs; vm++) {
      add_live_cg(vm, 1, 1);
   }
   zu_daemon_peer_timeout_s = 30;

   int fd = cim_connect(cim_path());
   ASSERT_GE(fd, 0);
   uint32_t hello = HELLO_CIM;
   cim_handshake_msg_t req = cim_request(CIM_GET_CG_LIST);
   ASSERT_TRUE(send_bytes(fd, &hello, sizeof hello) && send_bytes(fd, &req, sizeof req));
   ASSERT_TRUE(eventually([&] { return log_.matching("INFO CG ID: ").size() == kCgs; }));
   struct pollfd pfd = {fd, POLLIN, 0};
   ASSERT_EQ(poll(&pfd, 1, 5000), 1);  // the daemon is writing
   std::this_thread::sleep_for(std::chrono::milliseconds(100));

   JoinedLi li;
   EXPECT_TRUE(join_cg(li_path(), li_connect_req(kCgs + 1, 0, 1), true, &li));
   EXPECT_TRUE(eventually([&] { return log_.contains("returning, SUCCESS"); }));
   EXPECT_FALSE(log_.contains("CIM Operation type 14 completed"));

   std::string raw = read_until_eof(fd, 10000);
   close(fd);
   EXPECT_EQ(raw.size(), kCgs * (sizeof(cim_resp_msg_t) + sizeof(cim_cg_info_t)) +
                            sizeof(cim_resp_msg_t));
   EXPECT_EQ(raw.substr(raw.size() - sizeof(cim_resp_msg_t)),
             bytes_of(cim_response(0, "Operation successful")));
}

TEST_F(CgInfoTest, AClientGoneBeforeTheRecordsEndsTheRequestAsFailed)
{
   add_live_cg(1, 1, 1);
   int fd = cim_connect(cim_path());
   ASSERT_GE(fd, 0);
   uint32_t hello = HELLO_CIM;
   cim_handshake_msg_t req = cim_request(CIM_GET_CG_LIST);
   {
      // The records are taken under the list lock: while the test holds it,
      // nothing of the answer can go out before the client is gone.
      std::lock_guard<std::mutex> lock(zu_cg_list_lock);
      ASSERT_TRUE(send_bytes(fd, &hello, sizeof hello) && send_bytes(fd, &req, sizeof req));
      close(fd);
   }
   EXPECT_TRUE(eventually([&] { return log_.contains("CIM Operation type 14 completed"); }));
   EXPECT_TRUE(log_.contains("supposed to send 1036"));
   EXPECT_TRUE(log_.contains("completed with response code:1 and response message: errno"));
}

} // namespace
} // namespace zutest
