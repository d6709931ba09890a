// The gateway side of the daemon under test, driven by hand: a live CG of the
// daemon started in the test process, its worker held (ZU_WG_STOPPED: no
// wake-up runs it, so the test calls the gateway operations itself), every
// unit's LI counted as connected and done with its handshake, the CG's
// segment made as an LI makes it and attached as the daemon attaches it, and
// a scripted gateway on loopback that the CG connects to.
#ifndef ZU_TEST_GW_FIXTURE_H
#define ZU_TEST_GW_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/shm.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/shmem/ring.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cg/cg_state.h"
#include "daemon/gateway/gw_link.h"
#include "daemon/gateway/gw_msg_codec.h"
#include "daemon/gateway/gw_parts.h"
#include "daemon/gateway/gw_transport.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/fake_li.h"
#include "tests/support/gw_wire.h"

namespace zutest {

template <typename F>
auto under_mutex(zu_cg_t *cg, F f)
{
   zu_cg_mutex_guard lock(cg);
   return f();
}

// A handshake reply as a gateway sends it: status bytes and every element.
inline bool send_handshake_reply(GwClient *gw, uint8_t result, uint8_t sync_flags,
                                 zu_gw_handshake_reply reply = {})
{
   reply.result = result;
   reply.sync_flags = sync_flags;
   uint8_t buf[ZU_GW_REPLY_BUF_LEN];
   zu_gw_msg_ctx ctx;
   return zu_gw_build_handshake_reply(&ctx, buf, sizeof buf, &reply) == 0 && gw->send(&ctx);
}

// A message header as a gateway writes it.
inline std::string gw_header_bytes(uint32_t type, uint64_t seqno, uint64_t length,
                                   uint64_t status = 0)
{
   zu_gw_msg_hdr hdr{};
   memcpy(hdr.magic, ZU_GW_MSG_MAGIC, 4);
   hdr.version = ZU_GW_MSG_VERSION;
   hdr.one = 1;
   hdr.messagetype = type;
   hdr.seqno = seqno;
   hdr.status = status;
   hdr.length = length;
   return std::string(reinterpret_cast<const char *>(&hdr), sizeof hdr);
}

// The IO messages of a received byte stream, in order; false when the stream
// is anything else or ends inside a message.
struct IoMsg {
   uint64_t seqno;
   uint64_t sector;
   std::string data;
};
inline bool parse_io_stream(const std::string &bytes, std::vector<IoMsg> *out)
{
   size_t at = 0;
   while (at < bytes.size()) {
      zu_gw_msg_hdr hdr;
      if (bytes.size() - at < sizeof hdr) {
         return false;
      }
      memcpy(&hdr, bytes.data() + at, sizeof hdr);
      if (hdr.messagetype != ZU_GW_MSG_IO || hdr.length > bytes.size() - at - sizeof hdr) {
         return false;
      }
      std::vector<uint8_t> msg(bytes.begin() + static_cast<long>(at),
                               bytes.begin() + static_cast<long>(at + sizeof hdr + hdr.length));
      zu_gw_msg_ctx ctx;
      zu_gw_io io;
      if (zu_init_msg_from_ostream(&ctx, msg.data(), msg.size()) != 0 ||
          zu_gw_parse_io(&ctx, &io) != 0) {
         return false;
      }
      out->push_back({hdr.seqno, io.sector,
                      std::string(reinterpret_cast<const char *>(io.data), io.datalen)});
      at += sizeof hdr + hdr.length;
   }
   return true;
}

// Two writes whose IO messages a full link takes only in part: big at
// sector 8, then next at sector 4096; their seqnos once in the ring.
struct TwoWrites {
   std::string big;
   std::string next;
   uint64_t seqnos[2] = {};

   // The bytes of both messages on the link.
   size_t stream_bytes() const { return 2 * ZU_GW_IO_FIRST_PIECE_LEN + big.size() + next.size(); }
};

// The gateway's stream is exactly the two writes' IO messages, in order.
inline void expect_two_writes(const std::string &stream, const TwoWrites &w)
{
   std::vector<IoMsg> msgs;
   ASSERT_TRUE(parse_io_stream(stream, &msgs));
   ASSERT_EQ(msgs.size(), 2u);
   EXPECT_EQ(msgs[0].seqno, w.seqnos[0]);
   EXPECT_EQ(msgs[0].sector, 8u);
   EXPECT_TRUE(msgs[0].data == w.big);
   EXPECT_EQ(msgs[1].seqno, w.seqnos[1]);
   EXPECT_TRUE(msgs[1].data == w.next);
}

class GwLinkTest : public DaemonTest {
protected:
   void SetUp() override
   {
      saved_[0] = zu_gw_io_timeout_s;
      saved_[1] = zu_gw_reply_timeout_s;
      saved_[2] = zu_gw_flush_timeout_s;
      saved_[3] = zu_gw_connect_timeout_s;
      zu_gw_io_timeout_s = 1;
      zu_gw_reply_timeout_s = 2;
      zu_gw_flush_timeout_s = 1;
      zu_gw_connect_timeout_s = 1;
      DaemonTest::SetUp();
   }
   void TearDown() override
   {
      zu_gw_noblock_send_hook = nullptr;
      if (cg_ != nullptr) {
         zu_cg_mutex_guard lock(cg_);
         if (cg_->shm_meta != nullptr) {
            shmdt(cg_->shm_meta);
            cg_->shm_meta = nullptr;
         }
      }
      gw_.reset();
      DaemonTest::TearDown();
      seg_.reset();
      zu_gw_io_timeout_s = saved_[0];
      zu_gw_reply_timeout_s = saved_[1];
      zu_gw_flush_timeout_s = saved_[2];
      zu_gw_connect_timeout_s = saved_[3];
   }

   // VM 1's CG of `units` units for the scripted gateway, with its segment.
   zu_cg_t *make_cg(unsigned units, uint64_t seg_size = 1u << 20)
   {
      cg_ = add_live_cg(1, units, units, "127.0.0.1", static_cast<unsigned>(listener_.port()));
      if (cg_ == nullptr) {
         return nullptr;
      }
      seg_ = std::make_unique<FakeSegment>(cg_->shm_key, seg_size);
      EXPECT_TRUE(seg_->ok());
      zu_cg_mutex_guard lock(cg_);
      cg_->wg_state = ZU_WG_STOPPED;
      cg_->shm_meta = static_cast<zu_shm_meta_t *>(shmat(seg_->shmid(), nullptr, 0));
      cg_->shm_sz = seg_size;
      cg_->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_HANDSHAKE_DONE;
      for (unsigned i = 0; i < units; i++) {
         cg_->svd_ctxt[i]->li_conn_state = ZU_LI_CSTATE_CONNECTED;
         cg_->svd_ctxt[i]->li_hshake_state = ZU_LI_HSTATE_HANDSHAKE_DONE;
      }
      return cg_;
   }

   // Connects the CG's link through the handshake the gateway answers with
   // these flags; the gateway then has the start marker.  The connect's
   // result.
   int connect(uint8_t sync_flags = ZU_GW_SYNC_FLAG_FULL, uint8_t result = 0,
               zu_gw_handshake_reply reply = {})
   {
      auto done = std::async(std::launch::async, [this] { return zu_gw_connect_and_handshake(cg_); });
      gw_ = listener_.accept();
      if (gw_ != nullptr) {
         handshake_ = gw_->recv();
         send_handshake_reply(gw_.get(), result, sync_flags, reply);
      }
      int r = done.get();
      if (r == 0) {
         start_marker_ = gw_->recv();
      }
      return r;
   }

   // As the link comes back up after a drop: the ring flushed, the CG at
   // HANDSHAKE_DONE again, connected.
   void reconnect()
   {
      {
         zu_cg_mutex_guard lock(cg_);
         zu_queue_flush(cg_->shm_meta);
         cg_->last_iomsg = nullptr;
         cg_->valid = 0;
      }
      ASSERT_EQ(connect(), 0);
      zu_cg_mutex_guard lock(cg_);
      cg_->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_HANDSHAKE_DONE;
      for (unsigned i = 0; i < cg_->n_rus; i++) {
         cg_->svd_ctxt[i]->li_hshake_state = ZU_LI_HSTATE_HANDSHAKE_DONE;
      }
   }

   // The daemon's end of the link takes only this much unsent data.
   void set_sndbuf(int bytes)
   {
      ASSERT_EQ(setsockopt(cg_->gw_config->gw_sock, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes),
                0);
   }

   int transfer(int *more = nullptr)
   {
      int unused = 0;
      return zu_transfer_data_to_gw(cg_, 0, more != nullptr ? more : &unused);
   }
   // w's writes put into the ring, their seqnos noted in w.
   void put_two_writes(TwoWrites *w)
   {
      zu_iomsg_t *first = seg_->put_write(0, 8, w->big.data(), static_cast<int32_t>(w->big.size()));
      zu_iomsg_t *second = seg_->put_write(0, 4096, w->next.data(), static_cast<int32_t>(w->next.size()));
      ASSERT_TRUE(first != nullptr && second != nullptr);
      w->seqnos[0] = first->seqno;
      w->seqnos[1] = second->seqno;
   }

   // The worker's passes with the gateway's end read between them (read: up
   // to n bytes, waiting at most timeout_ms) until a pass has sent
   // everything; *stream: what the gateway read, `whole` bytes once the rest
   // has come.
   void transfer_while_reading(const std::function<std::string(size_t n, int timeout_ms)> &read,
                               size_t whole, std::string *stream)
   {
      int r = ZU_XFER_AGAIN;
      for (int i = 0; i < 20000 && r != 0; i++) {
         *stream += read(1 << 16, 10);
         r = transfer();
         ASSERT_NE(r, -1);
      }
      ASSERT_EQ(r, 0);
      *stream += read(whole - stream->size(), 5000);
   }
   int recv_gw(int *more = nullptr)
   {
      int unused = 0;
      return zu_gw_recv_msg(cg_, more != nullptr ? more : &unused);
   }

   uint32_t link_state()
   {
      return under_mutex(cg_, [&] { return cg_->gw_conn_state; });
   }
   // The seqno of the oldest record left in the ring, or -1 for none.
   int64_t oldest_seqno()
   {
      zu_iomsg_t *r = zu_hdr_queue_get_first(cg_->shm_meta);
      return r == nullptr ? -1 : static_cast<int64_t>(r->seqno);
   }

   // The last handshake the gateway received, parsed; null when there was
   // none or it does not parse.
   std::unique_ptr<zu_gw_handshake_req> parsed_handshake() const
   {
      if (!handshake_.has_value()) {
         return nullptr;
      }
      std::vector<uint8_t> whole(sizeof(zu_gw_msg_hdr) + handshake_->elems.size());
      memcpy(whole.data(), &handshake_->hdr, sizeof(zu_gw_msg_hdr));
      memcpy(whole.data() + sizeof(zu_gw_msg_hdr), handshake_->elems.data(), handshake_->elems.size());
      zu_gw_msg_ctx ctx;
      auto req = std::make_unique<zu_gw_handshake_req>();
      if (zu_init_msg_from_ostream(&ctx, whole.data(), whole.size()) != 0 ||
          zu_gw_parse_handshake(&ctx, req.get()) != 0) {
         return nullptr;
      }
      return req;
   }

   GwListener listener_{4096};
   zu_cg_t *cg_ = nullptr;
   std::unique_ptr<FakeSegment> seg_;
   std::unique_ptr<GwClient> gw_;
   std::optional<GwMsg> handshake_;
   std::optional<GwMsg> start_marker_;
   int32_t saved_[4] = {};
};

} // namespace zutest

#endif
