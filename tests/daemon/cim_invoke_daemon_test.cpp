// The management client cim-invoke, loading the real provider, against the
// real daemon under the iofilterd host program, with scripted LIs giving its
// CGs their states (and the zu-gateway peer, for a CG that replicates).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "daemon/cim_api/cim_util.h"
#include "daemon/gateway/gw_parts.h"
#include "tests/daemon/cim_fixture.h"
#include "tests/support/cim_invoke_run.h"
#include "tests/support/gw_wire.h"
#include "tests/support/iofilterd_process.h"
#include "tests/support/json_check.h"
#include "tests/support/li_responder.h"

namespace zutest {
namespace {

// The JSON text the provider makes of a CG that shows v.
std::string json_of(const CgView &v)
{
   std::string j = "{\"cgid\":\"" + v.id + "\", \"cg_repl_state\":\"" + v.state +
                   "\", \"cg_pause_type\":\"" + v.pause + "\", \"cg_hshake_state\":\"" + v.hshake +
                   "\", \"gw_ip\":\"" + v.gw_addr + "\", \"gw_port\":" + std::to_string(v.port) +
                   ", \"gw_conn_state\":\"" + v.gw_conn +
                   "\", \"gw_inactive_time\":" + std::to_string(v.inactive) +
                   ", \"num_rus\":" + std::to_string(v.units.size()) + ", \"ru_list\":[";
   for (size_t i = 0; i < v.units.size(); i++) {
      const UnitView &u = v.units[i];
      j += (i != 0 ? ", " : "") + std::string("{\"svd_id\":\"") + u.id +
           "\", \"ru_repl_state\":\"" + u.state + "\", \"li_hshake_state\":\"" + u.hshake +
           "\", \"li_conn_state\":\"" + u.conn + "\"}";
   }
   return j + "]}";
}

// The line cim-invoke prints for a CG that shows v.
std::string line_of(const CgView &v) { return v.id + ": " + json_of(v); }

// text read by the strict reader shows v, member by member.
void expect_json_shows(const std::string &text, const CgView &v)
{
   std::string error;
   std::optional<JsonValue> j = json_parse(text, &error);
   ASSERT_TRUE(j.has_value()) << error << "\n" << text;
   ASSERT_EQ(j->kind, JsonValue::Kind::Object);
   EXPECT_EQ(j->keys, (std::vector<std::string>{"cgid", "cg_repl_state", "cg_pause_type",
                                                 "cg_hshake_state", "gw_ip", "gw_port",
                                                 "gw_conn_state", "gw_inactive_time", "num_rus",
                                                 "ru_list"}));
   EXPECT_EQ(j->get("cgid")->text, v.id);
   EXPECT_EQ(j->get("cg_repl_state")->text, v.state);
   EXPECT_EQ(j->get("cg_pause_type")->text, v.pause);
   EXPECT_EQ(j->get("cg_hshake_state")->text, v.hshake);
   EXPECT_EQ(j->get("gw_ip")->text, v.gw_addr);
   EXPECT_EQ(j->get("gw_port")->number, std::to_string(v.port));
   EXPECT_EQ(j->get("gw_conn_state")->text, v.gw_conn);
   EXPECT_EQ(j->get("gw_inactive_time")->number, std::to_string(v.inactive));
   EXPECT_EQ(j->get("num_rus")->number, std::to_string(v.units.size()));
   const JsonValue *units = j->get("ru_list");
   ASSERT_EQ(units->kind, JsonValue::Kind::Array);
   ASSERT_EQ(units->items.size(), v.units.size());
   for (size_t i = 0; i < v.units.size(); i++) {
      const JsonValue &u = units->items[i];
      EXPECT_EQ(u.keys, (std::vector<std::string>{"svd_id", "ru_repl_state", "li_hshake_state",
                                                   "li_conn_state"}));
      EXPECT_EQ(u.get("svd_id")->text, v.units[i].id);
      EXPECT_EQ(u.get("ru_repl_state")->text, v.units[i].state);
      EXPECT_EQ(u.get("li_hshake_state")->text, v.units[i].hshake);
      EXPECT_EQ(u.get("li_conn_state")->text, v.units[i].conn);
   }
}

// The connect request a filter builds from the configuration the daemon
// handed it for its disk.
zu_li_connect_req_t connect_req_from(const zu_li_conf_resp_t &resp, unsigned unit)
{
   const zu_vmdk_conf &c = resp.conf;
   zu_li_connect_req_t req;
   memset(&req, 0, sizeof req);
   req.li_mode = LI_HEALTHY;
   req.cg_uuid = uuid_of(c.cg_uuid);
   req.vm_uuid = uuid_of(c.vm_uuid);
   snprintf(req.gw_ip, sizeof req.gw_ip, "%s", c.gw_ip);
   req.gw_port = c.gw_port;
   req.n_rus = c.n_rus;
   req.ru_uuid = uuid_of(c.ru_uuid);
   req.vmdk_uuid = uuid_of(c.vmdk_uuid);
   req.vmdk_size = c.vmdk_size;
   snprintf(req.vmdk_filepath, sizeof req.vmdk_filepath, "/vmfs/volumes/ds1/vm/disk%u.vmdk",
            unit);
   req.tls_enabled = (resp.feature_support & 4) != 0 ? 1 : 0;
   return req;
}

constexpr const char *kVmName = "vm-one";

// The arguments naming VM vm's CG.
std::vector<std::string> cg_args(const std::string &method, unsigned vm,
                                 const std::vector<std::string> &more = {})
{
   std::vector<std::string> args = {method, "vm_instance_uuid=" + vm_text(vm),
                                    "cgid=" + cg_text_id(vm), std::string("vm_name=") + kVmName};
   args.insert(args.end(), more.begin(), more.end());
   return args;
}

// cim-invoke against iofilterd under a fresh root, its waits for a
// replicating CG made 1 ms long; scripted LIs join its CGs.
class CimInvokeIofilterd : public ::testing::Test {
protected:
   void SetUp() override
   {
      const std::vector<std::string> short_waits = {"--settle-wait-ms", "1"};
      daemon_ = std::make_unique<IofilterdProcess>(ZU_BUILD_DIR, root_.path(), short_waits);
      ASSERT_TRUE(daemon_->ready());
   }
   // The LIs leave before the daemon stops.
   void TearDown() override { lis_.clear(); }

   Invocation run(const std::vector<std::string> &args) { return cim_invoke(root_.path(), args); }
   size_t log_count(const std::string &needle) const { return daemon_->log_count(needle); }
   std::string li_path() const { return root_.host_path("/var/run/qorinsockli"); }

   // Joins with req on li (connected), the first LI of a CG making its
   // segment, and waits until the daemon has handed it to the CG's worker.
   void join_with(std::unique_ptr<FakeLi> li, const zu_li_connect_req_t &req, bool first)
   {
      const size_t before = log_count("returning, SUCCESS");
      lis_.emplace_back();
      lis_.back().li = std::move(li);
      ASSERT_TRUE(finish_join(req, first, &lis_.back()));
      ASSERT_TRUE(eventually([&] { return log_count("returning, SUCCESS") > before; }));
   }
   // CG 1 of one unit replicating to peer, its LI answering the daemon by
   // itself (*answers); *active: how the CG shows once it replicates.
   void replicate_to(GwPeer &peer, std::unique_ptr<LiResponder> *answers, CgView *active)
   {
      ASSERT_NE(peer.port(), 0);
      zu_li_connect_req_t req = li_connect_req(1, 0, 1);
      req.gw_port = static_cast<uint32_t>(peer.port());
      ASSERT_NO_FATAL_FAILURE(join_with(std::make_unique<FakeLi>(li_path()), req, true));
      *answers = std::make_unique<LiResponder>(lis_[0].li.get(), lis_[0].seg.get(), 0);
      *active = CgView{cg_text_id(1), "Active",    "None", "HANDSHAKE_DONE",
                       "Connected",   "127.0.0.1", peer.port(), 0,
                       {{ru_text(0), "Active", "Connected", "HANDSHAKE_DONE"}}};
      ASSERT_TRUE(lists({line_of(*active)}));
   }
   void join(unsigned vm, unsigned unit, unsigned units)
   {
      join_with(std::make_unique<FakeLi>(li_path()), li_connect_req(vm, unit, units), unit == 0);
   }
   // As a filter without a configuration of its own: asks the daemon for
   // its disk's configuration first, then joins the CG it names.
   void join_configured(unsigned vm, unsigned unit, zu_li_conf_resp_t *conf)
   {
      auto li = std::make_unique<FakeLi>(li_path());
      zu_li_conf_req_t req{uuid_of(vm_text(vm)), uuid_of(vmdk_text(unit))};
      ASSERT_TRUE(li->request(ZU_LI_REQ_CONF, req));
      ASSERT_TRUE(li->read_rec(conf));
      ASSERT_EQ(conf->status, static_cast<uint32_t>(ZU_LI_CONF_OK));
      join_with(std::move(li), connect_req_from(*conf, unit), unit == 0);
   }
   // Whether get_cg_list prints these lines (once the CGs' workers have
   // caught up); what it printed last when not.
   ::testing::AssertionResult lists(const std::vector<std::string> &lines)
   {
      std::string last;
      if (eventually(
             [&] {
                last = run({"get_cg_list"}).out;
                return lines_of(last) == lines;
             },
             std::chrono::milliseconds(10000))) {
         return ::testing::AssertionSuccess();
      }
      return ::testing::AssertionFailure() << "get_cg_list printed:\n" << last;
   }

   TempRoot root_;
   std::unique_ptr<IofilterdProcess> daemon_;
   std::vector<JoinedLi> lis_;
};

// Whether every thread of process pid is stopped (by SIGSTOP).
bool all_threads_stopped(pid_t pid)
{
   const std::string dir = "/proc/" + std::to_string(pid) + "/task";
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return false;
   }
   bool stopped = true;
   int threads = 0;
   while (struct dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') {
         continue;
      }
      std::ifstream stat(dir + "/" + e->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the command's closing parenthesis.
      const size_t paren = line.rfind(')');
      stopped = stopped && paren != std::string::npos && paren + 2 < line.size() &&
                line[paren + 2] == 'T';
      threads++;
   }
   closedir(d);
   return stopped && threads > 0;
}

// A process stopped with SIGSTOP for a scope: continued at its end whatever
// the test did meanwhile, so that it can be stopped for good.
class StoppedProcess {
public:
   explicit StoppedProcess(pid_t pid) : pid_(pid)
   {
      stopped_ = kill(pid_, SIGSTOP) == 0 && eventually([&] { return all_threads_stopped(pid_); });
   }
   ~StoppedProcess() { resume(); }
   StoppedProcess(const StoppedProcess &) = delete;
   StoppedProcess &operator=(const StoppedProcess &) = delete;

   bool stopped() const { return stopped_; }
   void resume()
   {
      if (stopped_) {
         kill(pid_, SIGCONT);
         stopped_ = false;
      }
   }

private:
   pid_t pid_;
   bool stopped_ = false;
};

// cim-invoke's arguments with the provider's budget for the daemon cut to
// half a second.
std::vector<std::string> in_half_a_second(const std::vector<std::string> &args)
{
   std::vector<std::string> all = {"--answer-budget-ms", "500"};
   all.insert(all.end(), args.begin(), args.end());
   return all;
}

// The provider's budget for a call (include/daemon_cim.h) outlasts the
// daemon's longest chain of waits in one request, as the daemon's own
// settings make it, and stays under three minutes.
TEST(ProviderAnswerBudget, OutlastsTheDaemonsLongestAnswer)
{
   const int64_t settle_s = static_cast<int64_t>(zu_cim_settle_budget_us() / 1000000);
   // A settle wait, a worker stop, the exchange of a new address with the
   // CG's LIs (one LI's budget to send and again to answer, for them all).
   EXPECT_GT(ZU_CIM_ANSWER_BUDGET_S, settle_s + ZU_GW_FINISH_BUDGET_S + 2 * zu_li_peer_timeout_s);
   // del_cg: a settle wait and the cut drain's.
   EXPECT_GT(ZU_CIM_ANSWER_BUDGET_S, 2 * settle_s);
   EXPECT_LT(ZU_CIM_ANSWER_BUDGET_S, 3 * 60);
}

TEST(IofilterdTestSettings, OnlyValuesInTheirRangesAreTaken)
{
   TempRoot root;
   const std::string kIofilterd = std::string(ZU_BUILD_DIR) + "/bin/iofilterd";
   for (const char *bad : {"x", "-1", "60001", "", "5ms", "99999999999999999999"}) {
      SCOPED_TRACE(bad);
      HostProcess p(kIofilterd, {"--settle-wait-ms", bad}, {"ZU_ROOT=" + root.path()});
      EXPECT_EQ(exit_code(p.wait_exit(5000)), 2);
      EXPECT_EQ(p.err(), std::string("iofilterd: --settle-wait-ms takes milliseconds from 0 to "
                                     "60000, not ") +
                            bad + "\n");
   }
   for (const char *bad : {"0", "3601", "-1", "1s"}) {
      SCOPED_TRACE(bad);
      HostProcess p(kIofilterd, {"--gw-finish-budget-s", bad}, {"ZU_ROOT=" + root.path()});
      EXPECT_EQ(exit_code(p.wait_exit(5000)), 2);
      EXPECT_EQ(p.err(), std::string("iofilterd: --gw-finish-budget-s takes seconds from 1 to "
                                     "3600, not ") +
                            bad + "\n");
   }
   HostProcess help(kIofilterd, {"--help"}, {});
   EXPECT_EQ(exit_code(help.wait_exit(5000)), 0);
   EXPECT_NE(help.out().find("--settle-wait-ms MS"), std::string::npos);
   EXPECT_NE(help.out().find("--gw-finish-budget-s S"), std::string::npos);
}

// A CG created with add_cg comes alive when the LIs of its disks, configured
// from what add_cg stored, join it; it shows in the list and on its own; it
// cannot be removed while they replicate, and can once they have left.
TEST_F(CimInvokeIofilterd, CgCreatedListedShownAndRemoved)
{
   const std::string conf_file = root_.host_path("/cg.conf");
   write_file(conf_file, cg_conf_text(1, 2));
   Invocation add = run(cg_args("add_cg", 1, {"payload=@" + conf_file}));
   EXPECT_EQ(add.code, 0) << add.err;
   EXPECT_EQ(add.out + add.err, "");
   // Nothing runs until the VM's disks come.
   Invocation none = run({"get_cg_list"});
   EXPECT_EQ(none.code, 0) << none.err;
   EXPECT_EQ(none.out, "");

   zu_li_conf_resp_t conf[2];
   join_configured(1, 0, &conf[0]);
   join_configured(1, 1, &conf[1]);
   for (unsigned i = 0; i < 2; i++) {
      EXPECT_STREQ(conf[i].conf.cg_uuid, cg_text_id(1).c_str());
      EXPECT_STREQ(conf[i].conf.gw_ip, "127.0.0.1");
      EXPECT_EQ(conf[i].conf.n_rus, 2u);
      EXPECT_STREQ(conf[i].conf.ru_uuid, ru_text(i).c_str());
   }
   const CgView live = paused_cg_view(1, 2);
   ASSERT_TRUE(lists({line_of(live)}));
   Invocation info = run({"get_cg_info", "cgid=" + cg_text_id(1)});
   EXPECT_EQ(info.code, 0) << info.err;
   EXPECT_EQ(info.out, line_of(live) + "\n");

   // The daemon checks 151 times (1 ms apart here) for the LIs to go.
   Invocation busy = run(cg_args("del_cg", 1));
   const std::string refused = "Unconfigure CG failed for CG " + cg_text_id(1) +
                               " because replication is still active on ESX " + host_name() +
                               ". Detach the KJMB filter from VMDKs if not done already and retry.";
   EXPECT_EQ(busy.code, 1);
   EXPECT_EQ(busy.out, "ErrorString: " + refused + "\n");
   EXPECT_EQ(without_wait_note(busy.err), "cim-invoke: del_cg failed: " + refused + "\n");
   EXPECT_EQ(log_count("waitcount="), 7u);  // checks 0, 25, ..., 150
   EXPECT_TRUE(file_exists(vmdk_file(root_, 1, 0)));

   for (JoinedLi &li : lis_) {
      ASSERT_TRUE(li.li->send_msg(LI_CLOSE));
   }
   ASSERT_TRUE(lists({}));
   Invocation del = run(cg_args("del_cg", 1));
   EXPECT_EQ(del.code, 0) << del.out << del.err;
   EXPECT_EQ(del.out + del.err, "");
   EXPECT_FALSE(file_exists(vmdk_file(root_, 1, 0)));
   EXPECT_FALSE(file_exists(vmdk_file(root_, 1, 1)));
   Invocation gone = run({"get_cg_info", "cgid=" + cg_text_id(1)});
   EXPECT_EQ(gone.code, 1);
   EXPECT_EQ(gone.out, "");
   EXPECT_EQ(gone.err, "cim-invoke: get_cg_info: no running CG has the id " + cg_text_id(1) +
                          " (get_cg_list lists the running CGs)\n");
}

// Three CGs in different shapes: each JSON text is the expected one, valid
// for the strict reader and for python3's.
TEST_F(CimInvokeIofilterd, CgStateOfThreeCgsIsValidJsonOfTheirStates)
{
   join(1, 0, 2);
   join(1, 1, 2);
   join(2, 0, 3);  // units 1 and 2 of VM 2 never come
   zu_li_connect_req_t other_gw = li_connect_req(3, 0, 1);
   snprintf(other_gw.gw_ip, sizeof other_gw.gw_ip, "localhost");
   other_gw.gw_port = 65535;
   join_with(std::make_unique<FakeLi>(li_path()), other_gw, true);

   const std::string zero_id = "00000000-0000-0000-0000-000000000000";
   const UnitView absent{zero_id, "Going_into_Paused", "Ready2conn", "SEND_TRACK_ON"};
   // Its worker waits for the absent units to take up tracking.
   CgView partial = paused_cg_view(2, 1);
   partial.state = "Going_into_Paused";
   partial.hshake = "ACKWAIT_TRACK_ON";
   partial.units.push_back(absent);
   partial.units.push_back(absent);
   CgView elsewhere = paused_cg_view(3, 1, "localhost");
   elsewhere.port = 65535;
   // Newest first, as the daemon keeps them.
   const std::vector<CgView> views = {elsewhere, partial, paused_cg_view(1, 2)};
   std::vector<std::string> lines;
   for (const CgView &v : views) {
      lines.push_back(line_of(v));
   }
   ASSERT_TRUE(lists(lines));

   std::vector<std::string> texts;
   for (const CgView &v : views) {
      SCOPED_TRACE(v.id);
      Invocation info = run({"get_cg_info", "cgid=" + v.id});
      EXPECT_EQ(info.code, 0) << info.err;
      ASSERT_EQ(info.out, line_of(v) + "\n");
      texts.push_back(info.out.substr(v.id.size() + 2, info.out.size() - v.id.size() - 3));
      expect_json_shows(texts.back(), v);
   }

   expect_python_reads_back(texts);
}

TEST_F(CimInvokeIofilterd, NewGatewayAddressReachesTheRunningLis)
{
   join(1, 0, 2);
   join(1, 1, 2);
   ASSERT_TRUE(lists({line_of(paused_cg_view(1, 2))}));

   auto changed = std::async(std::launch::async, [&] {
      std::vector<std::string> args = cg_args("change_gw_ip", 1, {"payload=10.9.8.7"});
      args.insert(args.begin(), "--verbose");
      return run(args);
   });
   EXPECT_TRUE(answer_update(*lis_[0].li, "10.9.8.7", gw_ip_answer(ACK_UPDATE_GW_IP)));
   EXPECT_TRUE(answer_update(*lis_[1].li, "10.9.8.7", gw_ip_answer(ACK_UPDATE_GW_IP)));
   Invocation r = changed.get();
   EXPECT_EQ(r.code, 0) << r.err;
   EXPECT_EQ(r.out, "");
   EXPECT_NE(r.err.find("Message = Successfully updated new Gateway IP address in KTQ "
                        "configuration on ESX " +
                        host_name() + " for VM " + kVmName + "\n"),
             std::string::npos)
      << r.err;
   EXPECT_TRUE(lists({line_of(paused_cg_view(1, 2, "10.9.8.7"))}));

   // An address longer than 63 characters reaches no LI.
   const std::string long_name(64, 'g');
   Invocation refused = run(cg_args("change_gw_ip", 1, {"payload=" + long_name}));
   EXPECT_EQ(refused.code, 1);
   EXPECT_EQ(refused.out, "ErrorString: Failed to update new Gateway IP address in the "
                          "KTQconfiguration on ESX " +
                             host_name() + " for VM " + kVmName +
                             " because new IP address len (64, 64) is more than max supported "
                             "len 63\n");
   for (JoinedLi &li : lis_) {
      EXPECT_TRUE(li.li->quiet_for(100));
   }
}

// A CG replicating to the zu-gateway peer, its LI answering the daemon by
// itself: it shows as active, and a unit request waits for it to stop
// replicating, checking 151 times, and then fails.
TEST_F(CimInvokeIofilterd, AddRuOnAnActiveCgFailsAfterItsWaits)
{
   const std::string replica = root_.host_path("/replica");
   ASSERT_EQ(mkdir(replica.c_str(), 0700), 0);
   GwPeer peer(replica);
   std::unique_ptr<LiResponder> answers;
   CgView active;
   ASSERT_NO_FATAL_FAILURE(replicate_to(peer, &answers, &active));

   const std::string units = root_.host_path("/units.conf");
   write_file(units, ru_list_text(1, 2, {1}));
   Invocation r = run(cg_args("add_ru", 1, {"payload=@" + units}));
   const std::string text = "Add ru failed because CG [" + cg_text_id(1) + "] replication running.";
   EXPECT_EQ(r.code, 1);
   EXPECT_EQ(r.out, "ErrorString: " + text + "\n");
   EXPECT_EQ(without_wait_note(r.err), "cim-invoke: add_ru failed: " + text + "\n");
   EXPECT_EQ(log_count("waitcount="), 7u);  // checks 0, 25, ..., 150
   EXPECT_FALSE(file_exists(todo_path(root_, 1)));
   // The CG replicates on (between the map switches that its LI answers).
   std::string shown;
   EXPECT_TRUE(eventually([&] {
      shown = run({"get_cg_info", "cgid=" + cg_text_id(1)}).out;
      return shown == line_of(active) + "\n";
   })) << shown;
   EXPECT_FALSE(answers->gone());
}

// A refused add_cg exits 1 with the daemon's text and leaves the disks'
// configuration that an earlier add_cg stored as it was.
TEST_F(CimInvokeIofilterd, RefusedAddCgExitsOneAndKeepsTheStoredConfiguration)
{
   const std::string conf_file = root_.host_path("/cg.conf");
   write_file(conf_file, cg_conf_text(1, 2));
   Invocation add = run(cg_args("add_cg", 1, {"payload=@" + conf_file}));
   ASSERT_EQ(add.code, 0) << add.out << add.err;
   const auto stored = conf_folder(root_);
   ASSERT_EQ(stored.size(), 2u);

   auto with = [](const std::string &from, const std::string &to) {
      std::string text = cg_conf_text(1, 2, "127.0.0.9");
      return text.replace(text.find(from), from.size(), to);
   };
   const std::string size1 = "RU_SIZE = " + std::to_string(unit_size(1));
   struct Case {
      std::string text;
      std::vector<std::string> args;
      std::string answer;
   };
   const Case cases[] = {
      {with("GATEWAY_PORT = 4000", "GATEWAY_PORT = abc"),
       cg_args("add_cg", 1, {"payload=@" + conf_file}), "invalid GATEWAY_PORT value abc"},
      // A size no disk has would leave the whole CG unreplicated.
      {with(size1, "RU_SIZE = abc"), cg_args("add_cg", 1, {"payload=@" + conf_file}),
       "invalid RU_SIZE value abc"},
      {with(size1, "RU_SIZE = 0"), cg_args("add_cg", 1, {"payload=@" + conf_file}),
       "invalid RU_SIZE value 0"},
      {with("\t\t" + size1 + "\n", ""), cg_args("add_cg", 1, {"payload=@" + conf_file}),
       "invalid configuration, one or more RU params are missing: RU_SIZE"},
      {with("\tGATEWAY_PORT = 4000\n", ""), cg_args("add_cg", 1, {"payload=@" + conf_file}),
       "invalid configuration, one or more CG params are missing: GATEWAY_PORT"},
      {cg_conf_text(1, 2, "127.0.0.9"),
       {"add_cg", "payload=@" + conf_file, "vm_instance_uuid=" + vm_text(1), "cgid=nonsense"},
       "invalid cgid value nonsense"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.answer);
      write_file(conf_file, c.text);
      Invocation refused = run(c.args);
      EXPECT_EQ(refused.code, 1);
      EXPECT_EQ(refused.out, "ErrorString: " + c.answer + "\n");
      EXPECT_EQ(refused.err, "cim-invoke: add_cg failed: " + c.answer + "\n");
      EXPECT_EQ(conf_folder(root_), stored);
   }
}

// A delete or a change whose VM and cgid do not name one CG -- the VM's
// stored configuration or running CG is another's, or the cgid is another
// VM's -- exits 1 with the daemon's text and changes nothing; a delete that
// finds nothing for either exits 0.
TEST_F(CimInvokeIofilterd, RequestsWhoseIdsNameTwoCgsExitOneAndChangeNothing)
{
   const std::string conf_file = root_.host_path("/cg.conf");
   write_file(conf_file, cg_conf_text(1, 2));
   ASSERT_EQ(run(cg_args("add_cg", 1, {"payload=@" + conf_file})).code, 0);
   join(2, 0, 1);
   const CgView running = paused_cg_view(2, 1);
   ASSERT_TRUE(lists({line_of(running)}));
   const auto stored = conf_folder(root_);
   ASSERT_EQ(stored.size(), 2u);

   auto args = [](const std::string &method, unsigned vm, unsigned cg,
                  const std::vector<std::string> &more = {}) {
      std::vector<std::string> a = {method, "vm_instance_uuid=" + vm_text(vm),
                                    "cgid=" + cg_text_id(cg), std::string("vm_name=") + kVmName};
      a.insert(a.end(), more.begin(), more.end());
      return a;
   };
   struct Case {
      std::vector<std::string> args;
      std::string answer;
   };
   const Case cases[] = {
      {args("del_cg", 1, 9), "cgid " + cg_text_id(9) + " doesn't match with CG_ID " +
                                cg_text_id(1) + " of vm_instance_uuid " + vm_text(1)},
      {args("del_cg", 3, 2), "vm_instance_uuid " + vm_text(3) + " doesn't match with VM_UUID " +
                                vm_text(2) + " of cgid " + cg_text_id(2)},
      {args("change_gw_ip", 3, 1, {"payload=127.0.0.9"}),
       "vm_instance_uuid " + vm_text(3) + " doesn't match with VM_UUID " + vm_text(1) +
          " of cgid " + cg_text_id(1)},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
      Invocation refused = run(c.args);
      EXPECT_EQ(refused.code, 1);
      EXPECT_EQ(refused.out, "ErrorString: " + c.answer + "\n");
      EXPECT_EQ(without_wait_note(refused.err),
                "cim-invoke: " + c.args[0] + " failed: " + c.answer + "\n");
      EXPECT_EQ(conf_folder(root_), stored);
      EXPECT_TRUE(lists({line_of(running)}));
   }

   Invocation nothing = run(args("del_cg", 3, 9));
   EXPECT_EQ(nothing.code, 0) << nothing.out << nothing.err;
   EXPECT_EQ(conf_folder(root_), stored);
   Invocation del = run(args("del_cg", 1, 1));
   EXPECT_EQ(del.code, 0) << del.out << del.err;
   EXPECT_TRUE(conf_folder(root_).empty());
   EXPECT_TRUE(lists({line_of(running)}));
}

// A CG replicating over plain TCP is not turned to TLS by a create request:
// its link and its disks' sidecars would stay plain while the operator is
// told otherwise.  The request is refused as another CG's text, and the link
// goes on as it was; the same text without TLS is taken.
TEST_F(CimInvokeIofilterd, CreateThatTurnsTlsOnForAReplicatingCgIsRefused)
{
   const std::string replica = root_.host_path("/replica");
   ASSERT_EQ(mkdir(replica.c_str(), 0700), 0);
   GwPeer peer(replica);
   std::unique_ptr<LiResponder> answers;
   CgView active;
   ASSERT_NO_FATAL_FAILURE(replicate_to(peer, &answers, &active));
   ASSERT_TRUE(peer.wait_text("connection 1 from"));

   const std::string plain = cg_conf_text(1, 1, "127.0.0.1", static_cast<unsigned>(peer.port()));
   std::string tls = plain;
   const std::string feature = "FEATURE_SUPPORT = 0";
   tls.replace(tls.find(feature), feature.size(), "FEATURE_SUPPORT = 4");
   const std::string conf_file = root_.host_path("/cg.conf");
   write_file(conf_file, tls);
   Invocation refused = run(cg_args("add_cg", 1, {"payload=@" + conf_file}));
   const std::string text = "Replication is already active for this VM UUID " + vm_text(1) +
                            " (CGID " + cg_text_id(1) + ") on ESX " + host_name() +
                            " and new configuration doesn't match with the existing "
                            "configuration. Please ensure that dorvel policy is detached for this "
                            "VM before re-configuring replication for it.";
   EXPECT_EQ(refused.code, 1);
   EXPECT_NE(refused.out.find("ErrorString: " + text), std::string::npos) << refused.out;
   EXPECT_EQ(log_count("CG config is different, result = 9 (tls_mismatch)"), 1u);
   EXPECT_FALSE(file_exists(vmdk_file(root_, 1, 0)));

   // The link is the one it was: still up, and no other came.
   Invocation info = run({"get_cg_info", "cgid=" + cg_text_id(1)});
   EXPECT_EQ(info.out, line_of(active) + "\n");
   EXPECT_EQ(peer.proc().out().find("connection 2 from"), std::string::npos);
   EXPECT_EQ(peer.proc().out().find("connection 1 closed"), std::string::npos);
   EXPECT_FALSE(answers->gone());

   write_file(conf_file, plain);
   Invocation same = run(cg_args("add_cg", 1, {"payload=@" + conf_file}));
   EXPECT_EQ(same.code, 0) << same.out << same.err;
   EXPECT_TRUE(file_exists(vmdk_file(root_, 1, 0)));
   EXPECT_EQ(peer.proc().out().find("connection 2 from"), std::string::npos);
}

// A daemon stopped by SIGSTOP: each call fails within the provider's
// budget, saying that the request may still take effect; so it does once
// the daemon goes on, and the daemon survives answering clients that have
// gone.
TEST_F(CimInvokeIofilterd, AStoppedDaemonFailsTheCallInTimeAndActsOnItWhenItGoesOn)
{
   const std::string conf_file = root_.host_path("/cg.conf");
   write_file(conf_file, cg_conf_text(1, 2));
   ASSERT_EQ(run(cg_args("add_cg", 1, {"payload=@" + conf_file})).code, 0);
   ASSERT_TRUE(file_exists(vmdk_file(root_, 1, 0)));

   StoppedProcess stopped(daemon_->process().pid());
   ASSERT_TRUE(stopped.stopped());
   const std::string text =
      "QorinCIM: can't receive from Daemon: Errno 110 (ETIMEDOUT: Connection timed out): the "
      "daemon did not answer within 500 ms; the request may still take effect when the daemon "
      "goes on";
   for (const std::vector<std::string> &args :
        {std::vector<std::string>{"get_cg_list"}, cg_args("del_cg", 1)}) {
      SCOPED_TRACE(args[0]);
      Invocation r = run(in_half_a_second(args));
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "ErrorString: " + text + "\n");
      EXPECT_EQ(without_wait_note(r.err), "cim-invoke: " + args[0] + " failed: " + text + "\n");
   }
   EXPECT_TRUE(file_exists(vmdk_file(root_, 1, 0)));

   stopped.resume();
   // Served one at a time: once this is answered, so are the two before.
   Invocation version = run({"get_version"});
   EXPECT_EQ(version.code, 0) << version.err;
   EXPECT_FALSE(file_exists(vmdk_file(root_, 1, 0)));
   EXPECT_FALSE(file_exists(vmdk_file(root_, 1, 1)));
   EXPECT_EQ(log_count("Errno 32 (EPIPE: Broken pipe), Sent 0 bytes. Supposed to send 1036"), 2u);
}

// A daemon stopped with its management socket's listen queue full: the
// connect fails within the budget, and nothing was sent.
TEST_F(CimInvokeIofilterd, AStoppedDaemonWithAFullListenQueueFailsTheConnectInTime)
{
   StoppedProcess stopped(daemon_->process().pid());
   ASSERT_TRUE(stopped.stopped());
   struct sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   const std::string path = root_.host_path(ZU_CIM_SOCK_PATH);
   ASSERT_LT(path.size(), sizeof addr.sun_path);
   memcpy(addr.sun_path, path.data(), path.size());
   // A connect that finds no room fails at once on a non-blocking socket.
   std::vector<int> fillers;
   int err = 0;
   while (err == 0 && fillers.size() < 4096) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
         err = errno;
         close(fd);
      } else {
         fillers.push_back(fd);
      }
   }
   EXPECT_EQ(err, EAGAIN);

   const std::string text =
      "QorinCIM: can't connect to Daemon: Errno 110 (ETIMEDOUT: Connection timed out): the "
      "daemon did not take the connection within 500 ms; the request was not sent";
   Invocation r = run(in_half_a_second({"get_version"}));
   EXPECT_EQ(r.code, 1);
   EXPECT_EQ(r.out, "ErrorString: " + text + "\n");
   EXPECT_EQ(r.err, "cim-invoke: get_version failed: " + text + "\n");

   // The queue's connections would each hold the daemon's accept for its
   // wait on their first word.
   for (int fd : fillers) {
      close(fd);
   }
   stopped.resume();
   Invocation version = run({"get_version"});
   EXPECT_EQ(version.code, 0) << version.err;
}

// A request longer than the socket takes while the daemon is stopped: the
// send runs out of time with part of it on its way, and the text says it
// takes no effect -- the daemon, once it goes on, reads the part, finds it
// short and drops it.  The same request whole is taken.
TEST_F(CimInvokeIofilterd, ARequestCutShortByTheBudgetTakesNoEffect)
{
   // A socket takes about its send buffer's size before a reader takes
   // something; the daemon takes no request longer than ZU_CIM_PAYLOAD_MAX.
   std::ifstream wmem("/proc/sys/net/core/wmem_default");
   uint64_t sndbuf = 0;
   if ((wmem >> sndbuf) && sndbuf >= ZU_CIM_PAYLOAD_MAX / 2) {
      GTEST_SKIP() << "a socket here takes " << sndbuf << " bytes unread";
   }
   // Comment lines after the text: a reader of a part would have the whole
   // CG text.
   std::string text = cg_conf_text(2, 1);
   text += std::string(ZU_CIM_PAYLOAD_MAX - text.size() - 1, '#') + "\n";
   const std::string conf_file = root_.host_path("/cg.conf");
   write_file(conf_file, text);

   StoppedProcess stopped(daemon_->process().pid());
   ASSERT_TRUE(stopped.stopped());
   const std::string cut =
      "QorinCIM: can't send to Daemon: Errno 110 (ETIMEDOUT: Connection timed out): the daemon "
      "did not read the request within 500 ms; it was not sent whole and takes no effect";
   Invocation r = run(in_half_a_second(cg_args("add_cg", 2, {"payload=@" + conf_file})));
   EXPECT_EQ(r.code, 1);
   EXPECT_EQ(r.out, "ErrorString: " + cut + "\n");
   stopped.resume();
   // Served one at a time: once this is answered, so is the one before.
   Invocation version = run({"get_version"});
   EXPECT_EQ(version.code, 0) << version.err;
   EXPECT_EQ(log_count("Supposed to receive " + std::to_string(text.size())), 1u);
   EXPECT_FALSE(file_exists(vmdk_file(root_, 2, 0)));

   Invocation whole = run(cg_args("add_cg", 2, {"payload=@" + conf_file}));
   EXPECT_EQ(whole.code, 0) << whole.err;
   EXPECT_TRUE(file_exists(vmdk_file(root_, 2, 0)));
}

} // namespace
} // namespace zutest
