// Expected answers of the CG list and info requests, the VM's task file, and
// the UPDATE_GW_IP exchange as a scripted LI sees it, for the tests of the
// management requests that read or change running CGs.
#ifndef ZU_TEST_CIM_FIXTURE_H
#define ZU_TEST_CIM_FIXTURE_H

#include <cstring>
#include <string>
#include <vector>

#include "common/config/todo_file.h"
#include "common/network/li_proto.h"
#include "daemon/cim_api/cim_api.h"
#include "daemon/li/li_exchange.h"
#include "include/daemon_cim.h"
#include "tests/daemon/li_fixture.h"

namespace zutest {

// What a record shows of one unit and of one CG.
struct UnitView {
   std::string id, state, conn, hshake;
};
struct CgView {
   std::string id, state, pause, hshake;
   std::string gw_conn, gw_addr;
   int32_t port = 4000;
   uint32_t inactive = 0;
   std::vector<UnitView> units;
};

template <size_t N>
void put_field(char (&field)[N], const std::string &text)
{
   memset(field, 0, N);
   memcpy(field, text.data(), text.size() < N - 1 ? text.size() : N - 1);
}

// The record the daemon must send for a CG that shows v: every byte not
// named is zero.
inline cim_cg_info_t info_record(const CgView &v)
{
   cim_cg_info_t info;
   memset(&info, 0, sizeof info);
   put_field(info.cg_id, v.id);
   put_field(info.cg_state, v.state);
   put_field(info.cg_pausetype, v.pause);
   put_field(info.cg_hshake_state, v.hshake);
   info.num_svds = static_cast<uint32_t>(v.units.size());
   for (size_t i = 0; i < v.units.size(); i++) {
      put_field(info.svd_info[i].svd_id, v.units[i].id);
      put_field(info.svd_info[i].li_state, v.units[i].state);
      put_field(info.svd_info[i].li_conn_state, v.units[i].conn);
      put_field(info.svd_info[i].li_hshake_state, v.units[i].hshake);
   }
   put_field(info.gw_info.gw_conn_state, v.gw_conn);
   put_field(info.gw_info.gw_addr, v.gw_addr);
   info.gw_info.gw_port = v.port;
   info.gw_info.gw_inactive_time = v.inactive;
   return info;
}

// The whole answer of a list or info request that sends these records.
inline std::string cg_info_answer(const std::vector<cim_cg_info_t> &records)
{
   cim_resp_msg_t head;
   memset(&head, 0, sizeof head);
   head.response_code = CIM_CG_INFO;
   head.payload_length = sizeof(cim_cg_info_t);
   std::string out;
   for (const cim_cg_info_t &r : records) {
      out += bytes_of(head) + bytes_of(r);
   }
   return out + bytes_of(cim_response(0, "Operation successful"));
}

// A CG of VM vm, paused as it is while its gateway cannot be reached, with
// `units` LIs connected and tracking.
inline CgView paused_cg_view(unsigned vm, unsigned units, const std::string &gw_addr = "127.0.0.1")
{
   CgView v{cg_text_id(vm), "Paused", "GW_Disconnected", "SEND_SYNC_START",
            "Ready2conn",   gw_addr, 4000,      0,       {}};
   for (unsigned i = 0; i < units; i++) {
      v.units.push_back({ru_text(i), "Paused", "Connected", "SEND_SYNC_START"});
   }
   return v;
}

inline std::string todo_path(const TempRoot &root, unsigned vm)
{
   return root.host_path("/tmp//KJMB/todo_" + vm_text(vm) + ".conf");
}

// The task records of VM vm, whole records only.
inline std::vector<zu_todo_rec_t> todo_records(const TempRoot &root, unsigned vm)
{
   std::string bytes = read_file(todo_path(root, vm));
   std::vector<zu_todo_rec_t> out(bytes.size() / sizeof(zu_todo_rec_t));
   memcpy(out.data(), bytes.data(), out.size() * sizeof(zu_todo_rec_t));
   return out;
}

// The record the daemon must append for VM vm's CG.
inline std::string todo_rec_bytes(unsigned vm, uint32_t task, const std::string &gw_ip,
                                  uint32_t ru_count)
{
   zu_todo_rec_t rec;
   memset(&rec, 0, sizeof rec);
   put_field(rec.cg_id, cg_text_id(vm));
   put_field(rec.vm_id, vm_text(vm));
   rec.task = task;
   put_field(rec.gw_ip, gw_ip);
   rec.ru_count = task == TASK_UPDATE_RU_COUNT ? ru_count : 0;
   return bytes_of(rec);
}

// What a scripted LI sends after it has read UPDATE_GW_IP.
inline std::string gw_ip_answer(uint32_t type) { return li_msg_bytes(type); }
inline std::string io_ntf() { return li_msg_bytes(IO_NTF); }
inline std::string profile_data(const char *name = "li_write_us", uint64_t value = 7)
{
   zu_li_profile_rec_t rec{};
   rec.timestamp_ms = 1700000000000ull;
   snprintf(rec.name, sizeof rec.name, "%s", name);
   rec.value = value;
   return li_msg_bytes(PROFILE_DATA, &rec, sizeof rec);
}

// The UPDATE_GW_IP message the daemon sends for an address.
inline std::string update_gw_ip_bytes(const std::string &address)
{
   return li_msg_bytes(UPDATE_GW_IP, address.c_str(), address.size() + 1);
}

// Reads the daemon's UPDATE_GW_IP for address and sends `reply` (nothing
// when empty).  False when another message came, or none within timeout_ms.
// The push comes only after the request has stopped the CG's worker, which a
// sanitizer build on a loaded machine can take seconds over: the bound is the
// one `eventually` gives any awaited event.
inline bool answer_update(FakeLi &li, const std::string &address, const std::string &reply,
                          int timeout_ms = 20000)
{
   const std::string want = update_gw_ip_bytes(address);
   const std::string got = li.read(want.size(), timeout_ms);
   if (got != want) {
      // What came instead, for the failure's reader.
      std::string hex;
      for (unsigned char c : got) {
         static const char digits[] = "0123456789abcdef";
         hex += digits[c >> 4];
         hex += digits[c & 15];
      }
      fprintf(stderr, "answer_update: wanted UPDATE_GW_IP of %s, read %zu bytes: %s\n",
              address.c_str(), got.size(), hex.c_str());
      return false;
   }
   return reply.empty() || li.send_raw(reply.data(), reply.size());
}

// The text of a unit request for VM vm's CG: its new RU_COUNT and gateway
// address, and the RU blocks of `units` (by number).
inline std::string ru_list_text(unsigned vm, unsigned ru_count, const std::vector<unsigned> &units,
                                const std::string &gw_ip = "127.0.0.2")
{
   std::string text = "CG_START\n" +
                      cg_key_lines(cg_text_id(vm), vm_text(vm), uuid_text(0x10, vm), gw_ip, 4000,
                                   ru_count) +
                      "\tFEATURE_SUPPORT = 0\n";
   for (unsigned n : units) {
      text += ru_block_text(ru_text(n), vmdk_text(n), n, unit_size(n));
   }
   return text + "CG_END\n";
}

// The daemon in the test process with the waits of the management requests
// and the LIs' budget made short; CGs are looked up in its list.
class CimCgTest : public DaemonTest {
protected:
   void SetUp() override
   {
      zu_cim_settle_wait_us = 1000;
      zu_li_peer_timeout_s = 2;
      DaemonTest::SetUp();
   }
   void TearDown() override
   {
      lis_.clear();
      DaemonTest::TearDown();
      zu_cim_settle_wait_us = saved_wait_us_;
      zu_cim_settle_waits = saved_waits_;
      zu_li_peer_timeout_s = saved_li_budget_;
   }

   // VM vm's CG in the list, or null.
   static zu_cg_t *cg_of(unsigned vm)
   {
      zu_uuid_t uuid = uuid_of(vm_text(vm));
      std::lock_guard<std::mutex> lock(zu_cg_list_lock);
      return zu_find_cg_in_list(&uuid, nullptr, nullptr);
   }

   CimAnswer request(uint32_t type, unsigned vm, const std::string &payload)
   {
      return cim_call_with_payload(cim_path(), cim_request(type, vm_text(vm), cg_text_id(vm), "vm-one"),
                                   payload);
   }

   std::vector<JoinedLi> lis_;

private:
   const uint32_t saved_wait_us_ = zu_cim_settle_wait_us;
   const uint32_t saved_waits_ = zu_cim_settle_waits;
   const int32_t saved_li_budget_ = zu_li_peer_timeout_s;
};

} // namespace zutest

#endif
