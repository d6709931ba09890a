// Scripted LIs joining the CGs of a daemon: connect requests for the daemon
// tests' identities, and the connection handshake as an LI performs it.
#ifndef ZU_TEST_LI_FIXTURE_H
#define ZU_TEST_LI_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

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

// Connects at path with req and completes the handshake as an LI does:
// makes the segment for the key it is given when make_segment (and
// acknowledges its size), else acknowledges 0.  False when a step failed.
inline bool join_cg(const std::string &path, const zu_li_connect_req_t &req, bool make_segment,
                    JoinedLi *out)
{
   out->li = std::make_unique<FakeLi>(path);
   if (!out->li->ok() || !out->li->request(ZU_LI_REQ_CONNECT, req) ||
       !out->li->read_rec(&out->resp)) {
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

template <typename T>
std::string bytes_of(const T &rec)
{
   return std::string(reinterpret_cast<const char *>(&rec), sizeof rec);
}

} // namespace zutest

#endif
