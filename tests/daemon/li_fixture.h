// Scripted LIs joining the CGs of a daemon: connect requests for the daemon
// tests' identities, and the connection handshake as an LI performs it.
#ifndef ZU_TEST_LI_FIXTURE_H
#define ZU_TEST_LI_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/network/li_proto.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/fake_li.h"

namespace zutest {

// Size of the segments the scripted LIs make.
constexpr uint64_t kSegmentSize = 1u << 20;

// The connect request of unit `unit` of VM vm's CG of n_rus units.
inline zu_li_connect_req_t li_connect_req(unsigned vm, unsigned unit, uint32_t n_rus,
                                          uint32_t mode = LI_HEALTHY)
{
   zu_li_connect_req_t req;
   memset(&req, 0, sizeof req);
   req.li_mode = mode;
   req.cg_uuid = uuid_of(cg_text_id(vm));
   req.vm_uuid = uuid_of(vm_text(vm));
   strcpy(req.gw_ip, "127.0.0.1");
   req.gw_port = 4000;
   req.n_rus = n_rus;
   req.ru_uuid = uuid_of(ru_text(unit));
   req.vmdk_uuid = uuid_of(vmdk_text(unit));
   req.vmdk_size = unit_size(unit);
   snprintf(req.vmdk_filepath, sizeof req.vmdk_filepath, "/vmfs/volumes/ds1/vm/disk%u.vmdk",
            unit);
   return req;
}

// An LI that has joined its CG.
struct JoinedLi {
   std::unique_ptr<FakeLi> li;
   zu_li_connect_resp_t resp{};
   std::unique_ptr<FakeSegment> seg;  // when this LI made the CG's segment
};

// Sends req on out->li, connected already, and completes the handshake as an
// LI does: makes the segment for the key it is given when make_segment (and
// acknowledges its size), else acknowledges 0.  False when a step failed or
// the reply did not come within reply_ms.
inline bool finish_join(const zu_li_connect_req_t &req, bool make_segment, JoinedLi *out,
                        int reply_ms = 5000)
{
   if (!out->li->ok() || !out->li->request(ZU_LI_REQ_CONNECT, req) ||
       !out->li->read_rec(&out->resp, reply_ms)) {
      return false;
   }
   zu_li_connect_ack_t ack{};
   if (make_segment && out->resp.shm_key != -1) {
      out->seg = std::make_unique<FakeSegment>(out->resp.shm_key, kSegmentSize);
      if (!out->seg->ok()) {
         return false;
      }
      ack.shm_sz = kSegmentSize;
   }
   return out->li->send_raw(&ack, sizeof ack);
}

// Connects at path and joins with req as finish_join does.
inline bool join_cg(const std::string &path, const zu_li_connect_req_t &req, bool make_segment,
                    JoinedLi *out)
{
   out->li = std::make_unique<FakeLi>(path);
   return finish_join(req, make_segment, out);
}

// The worker of cg has parked with every connected LI's socket polled.
inline bool cg_resting(zu_cg_t *cg)
{
   return eventually([&] {
      zu_cg_mutex_guard lock(cg);
      if (cg->wg_state != ZU_WG_WAITING) {
         return false;
      }
      for (uint32_t i = 0; i < cg->n_rus; i++) {
         const zu_ru_t *ru = cg->svd_ctxt[i];
         if (ru->li_conn_state == ZU_LI_CSTATE_CONNECTED && ru->li_poll == nullptr) {
            return false;
         }
      }
      return true;
   });
}

// Joins LIs 0..units-1 of VM vm's CG at path, the first making the segment,
// each once the daemon has handed the one before to the worker.  Returns the
// CG once its worker rests (null when it is not in the list).
inline zu_cg_t *join_all_lis(const std::string &path, const LogCapture &log, unsigned vm,
                             unsigned units, std::vector<JoinedLi> *lis)
{
   lis->resize(units);
   for (unsigned i = 0; i < units; i++) {
      size_t before = log.matching("returning, SUCCESS").size();
      EXPECT_TRUE(join_cg(path, li_connect_req(vm, i, units), i == 0, &(*lis)[i]));
      EXPECT_TRUE(eventually([&] { return log.matching("returning, SUCCESS").size() > before; }));
   }
   zu_uuid_t vm_uuid = uuid_of(vm_text(vm));
   zu_cg_t *cg;
   {
      std::lock_guard<std::mutex> lock(zu_cg_list_lock);
      cg = zu_find_cg_in_list(&vm_uuid, nullptr, nullptr);
   }
   EXPECT_NE(cg, nullptr);
   if (cg != nullptr) {
      EXPECT_TRUE(cg_resting(cg));
   }
   return cg;
}

template <typename T>
std::string bytes_of(const T &rec)
{
   return std::string(reinterpret_cast<const char *>(&rec), sizeof rec);
}

} // namespace zutest

#endif
