// The gateway protocol's messages: what each builder lays out, what each
// parser accepts, and how the daemon reads the gateway's replies.
#include "daemon/gateway/gw_msg_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/gw_wire.h"

namespace {

using zutest::seeded_uuid;

// A built message as it goes on the wire, received into a fresh buffer and
// wrapped for reading, as the other end sees it.
class Received {
public:
   explicit Received(zu_gw_msg_ctx *built)
   {
      // Rewinds the built context first, so the walk starts at the header even if the message was
      // walked before.
      zu_init_msg_context(built);
      uint64_t len = 0;
      // Each call hands back the next piece and its length until it returns null; pieces that the
      // builder holds by reference come out here too, so bytes ends up holding the whole wire
      // form.
      for (const uint8_t *p; (p = zu_get_msg_nw_stream(built, &len)) != nullptr;) {
         bytes.insert(bytes.end(), p, p + len);
      }
      // The parse wraps bytes' storage, so bytes must stay unchanged for as long as ctx is read.
      ok = zu_init_msg_from_ostream(&ctx, bytes.data(), bytes.size()) == 0;
      // The header is read whatever the parse returned, so a case must check ok before it relies
      // on hdr.
      zu_gw_msg_get_hdr(&ctx, &hdr);
   }
   std::vector<uint8_t> bytes;
   zu_gw_msg_ctx ctx;
   zu_gw_msg_hdr hdr;
   // Stays false unless the received bytes parse as a whole message.
   bool ok = false;
};

// One control-sized build buffer shared by the tests below; each build overwrites it, which is
// harmless because Received copies the bytes before the next build.
uint8_t g_buf[ZU_GW_CTL_BUF_LEN];

// Each case builds one control message into g_buf and checks the header that comes back. The
// expected lengths follow the element sizes: a 4-byte element takes 16 + 4 = 20 bytes and an
// 8-byte one 24. A sync start with a total of 100 is therefore 20 + 24 + 24 = 68. Statistics are 2
// × 24 = 48, and a bare message is 0.
TEST(GwCodecBuild, EachControlMessageHasItsLengthAndReadsBack)
{
   zu_gw_msg_ctx ctx;
   const struct {
      const char *what;
      std::function<int()> build;
      uint32_t type;
      uint64_t seqno;
      uint64_t length;
   } cases[] = {
      {"REPLICATION_START",
       [&] { return zu_gw_build_marker(&ctx, g_buf, sizeof g_buf, REPLICATION_START, 0, 9, 9); },
       ZU_GW_MSG_MARKER, 0, 20},
      {"flush marker with its seqno",
       [&] { return zu_gw_build_marker(&ctx, g_buf, sizeof g_buf, REPLICATION_FLUSH, 77, 0, 0); },
       ZU_GW_MSG_MARKER, 77, 20},
      {"sync start with bytes",
       [&] { return zu_gw_build_marker(&ctx, g_buf, sizeof g_buf, CG_FULL_SYNC_START, 0, 100, 60); },
       ZU_GW_MSG_MARKER, 0, 68},
      {"sync end with a zero total",
       [&] { return zu_gw_build_marker(&ctx, g_buf, sizeof g_buf, CG_DRL_SYNC_END, 0, 0, 5); },
       ZU_GW_MSG_MARKER, 0, 20},
      {"source persist id",
       [&] { return zu_gw_build_persist_id(&ctx, g_buf, sizeof g_buf, ZU_GW_MSG_SOURCE_PERSIST_ID, 100000000); },
       ZU_GW_MSG_SOURCE_PERSIST_ID, 0, 20},
      {"target persist id",
       [&] { return zu_gw_build_persist_id(&ctx, g_buf, sizeof g_buf, ZU_GW_MSG_TARGET_PERSIST_ID, 1); },
       ZU_GW_MSG_TARGET_PERSIST_ID, 0, 20},
      {"statistics, all zero",
       [&] { return zu_gw_build_stats(&ctx, g_buf, sizeof g_buf, 0, 0); },
       ZU_GW_MSG_STATS, 0, 48},
      {"heartbeat",
       [&] { return zu_gw_build_bare(&ctx, g_buf, sizeof g_buf, ZU_GW_MSG_HB, 0); },
       ZU_GW_MSG_HB, 0, 0},
      {"IO acknowledgement",
       [&] { return zu_gw_build_bare(&ctx, g_buf, sizeof g_buf, ZU_GW_MSG_IO, 12345); },
       ZU_GW_MSG_IO, 12345, 0},
   };
   // Every field is checked against the case's row, with the case's name attached to any failure.
   for (const auto &c : cases) {
      ASSERT_EQ(c.build(), 0) << c.what;
      Received r(&ctx);
      ASSERT_TRUE(r.ok) << c.what;
      EXPECT_EQ(r.hdr.messagetype, c.type) << c.what;
      EXPECT_EQ(r.hdr.seqno, c.seqno) << c.what;
      EXPECT_EQ(r.hdr.status, 0u) << c.what;
      EXPECT_EQ(r.hdr.length, c.length) << c.what;
      // 48 is the header, so the received size must be exactly the header plus its length field.
      EXPECT_EQ(r.bytes.size(), 48 + c.length) << c.what;
   }
}

// A sync marker carries its byte counts when the total is nonzero, and REPLICATION_START drops
// them even when it is given the same counts.
TEST(GwCodecParse, MarkersCarryTheirSyncBytesOnlyWhenThereIsATotal)
{
   zu_gw_msg_ctx ctx;
   zu_gw_marker m;
   ASSERT_EQ(zu_gw_build_marker(&ctx, g_buf, sizeof g_buf, CG_DRL_SYNC_START, 0, 4096, 1024), 0);
   Received with(&ctx);
   ASSERT_EQ(zu_gw_parse_marker(&with.ctx, &m), 0);
   EXPECT_EQ(m.marker, static_cast<uint32_t>(CG_DRL_SYNC_START));
   EXPECT_EQ(m.has_sync_bytes, 1);
   EXPECT_EQ(m.total_sync_bytes, 4096u);
   EXPECT_EQ(m.pending_sync_bytes, 1024u);

   // A marker that is not a sync marker never carries them.
   ASSERT_EQ(zu_gw_build_marker(&ctx, g_buf, sizeof g_buf, REPLICATION_START, 0, 4096, 1024), 0);
   // The second build reuses ctx and g_buf; `with` keeps its own copy of the first message.
   Received without(&ctx);
   ASSERT_EQ(zu_gw_parse_marker(&without.ctx, &m), 0);
   EXPECT_EQ(m.marker, static_cast<uint32_t>(REPLICATION_START));
   EXPECT_EQ(m.has_sync_bytes, 0);
}

// Round trips for the persist-id, statistics and profile builders.
TEST(GwCodecParse, PersistIdStatsAndProfileReadBack)
{
   zu_gw_msg_ctx ctx;
   ASSERT_EQ(zu_gw_build_persist_id(&ctx, g_buf, sizeof g_buf, ZU_GW_MSG_TARGET_PERSIST_ID, 31), 0);
   Received pid(&ctx);
   uint32_t id = 0;
   ASSERT_EQ(zu_gw_parse_persist_id(&pid.ctx, &id), 0);
   EXPECT_EQ(id, 31u);
   // The persist-id builder refuses a type that is not one of the persist-id types and returns 1.
   EXPECT_EQ(zu_gw_build_persist_id(&ctx, g_buf, sizeof g_buf, ZU_GW_MSG_STATS, 31), 1);

   // A total of 1 << 40 checks that all 64 bits of the count survive the round trip.
   ASSERT_EQ(zu_gw_build_stats(&ctx, g_buf, sizeof g_buf, 1ULL << 40, 3), 0);
   Received stats(&ctx);
   uint64_t total = 0, pending = 0;
   ASSERT_EQ(zu_gw_parse_stats(&stats.ctx, &total, &pending), 0);
   EXPECT_EQ(total, 1ULL << 40);
   EXPECT_EQ(pending, 3u);

   // A name that fills its field goes out NUL-terminated.
   zu_li_profile_rec_t rec;
   rec.timestamp_ms = 1700000000123ULL;
   // Fills the name to the last byte with no terminator.
   memset(rec.name, 'n', sizeof rec.name);
   rec.value = 99;
   ASSERT_EQ(zu_gw_build_profile(&ctx, g_buf, sizeof g_buf, &rec), 0);
   Received prof(&ctx);
   EXPECT_EQ(prof.hdr.length, 128u);
   zu_li_profile_rec_t back;
   ASSERT_EQ(zu_gw_parse_profile(&prof.ctx, &back), 0);
   EXPECT_EQ(back.timestamp_ms, rec.timestamp_ms);
   EXPECT_EQ(back.value, 99u);
   // The read-back name is one byte short of what was given, because its last byte became the
   // terminator.
   EXPECT_EQ(std::string(back.name), std::string(63, 'n'));
}

// Three units of 1, 2 and 3 MiB, with distinct unit and VMDK ids, then an IO message addressed to
// the second unit.
TEST(GwCodecParse, HandshakeAndIoReadBack)
{
   zu_gw_msg_ctx ctx;
   std::vector<zu_gw_unit_desc> units;
   for (uint8_t i = 0; i < 3; i++) {
      units.push_back({seeded_uuid(i), 1048576ULL * (i + 1), seeded_uuid(i + 100)});
   }
   const zu_uuid_t cg = seeded_uuid(50), vm = seeded_uuid(60);
   ASSERT_EQ(zu_gw_build_handshake(&ctx, g_buf, sizeof g_buf, &cg, &vm, 3, units.data(), nullptr), 0);
   Received hs(&ctx);
   auto req = std::make_unique<zu_gw_handshake_req>();
   ASSERT_EQ(zu_gw_parse_handshake(&hs.ctx, req.get()), 0);
   EXPECT_EQ(memcmp(&req->cg_id, &cg, 16), 0);
   EXPECT_EQ(memcmp(&req->vm_id, &vm, 16), 0);
   ASSERT_EQ(req->n_units, 3u);
   for (int i = 0; i < 3; i++) {
      // memcmp over the whole descriptor checks the unit id, the size and the VMDK id together.
      EXPECT_EQ(memcmp(&req->units[i], &units[i], sizeof units[i]), 0) << i;
   }

   const std::string data(1536, 'q');
   // Seqno 8, sector 2047 and 1536 bytes of data; the header's seqno carries the IO's seqno.
   ASSERT_EQ(zu_gw_build_io(&ctx, g_buf, sizeof g_buf, 8, &units[1].svdid, 2047, data.data(), data.size()), 0);
   Received io(&ctx);
   zu_gw_io out;
   ASSERT_EQ(zu_gw_parse_io(&io.ctx, &out), 0);
   EXPECT_EQ(io.hdr.seqno, 8u);
   EXPECT_EQ(memcmp(&out.svdid, &units[1].svdid, 16), 0);
   EXPECT_EQ(out.sector, 2047u);
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.data), out.datalen), data);
}

// Messages of the right type whose elements are not what the type has.
TEST(GwCodecParse, DaemonMessagesOfTheWrongShapeAreRefused)
{
   // Each case is framed correctly but has elements that do not fit its type, so the refusal must
   // come from the type's parser and not from the framing.
   const zu_uuid_t id = seeded_uuid(1);
   const uint64_t sector = 8, size = 1 << 20;
   const uint32_t two = 2, big = 257, marker = REPLICATION_START;
   const uint64_t total = 10, zero = 0;
   const char data[4] = {'d', 'a', 't', 'a'};
   struct Elem {
      uint64_t tag;
      const void *p;
      uint64_t n;
   };
   // Builds a raw message element by element, with every element inline, bypassing the builders.
   // The returned context still points into buf, so buf must outlive it.
   auto msg = [](uint32_t type, std::vector<Elem> elems, std::vector<uint8_t> &buf) {
      zu_gw_msg_ctx ctx;
      EXPECT_EQ(zu_init_msg(&ctx, type, buf.data(), buf.size()), 0);
      for (const Elem &e : elems) {
         EXPECT_EQ(zu_add_msg_elem(&ctx, e.tag, e.n, e.p, 0), 0);
      }
      return ctx;
   };
   // The three elements of a well-formed IO, in the order the parser wants: unit id, sector, data.
   const Elem svd{ZU_ELEM_SVDID, &id, 16}, sec{ZU_ELEM_START_SECTOR, &sector, 8},
      dat{ZU_ELEM_IO_DATA, data, 4};
   const struct {
      const char *what;
      uint32_t type;
      std::vector<Elem> elems;
   } cases[] = {
      {"IO without its sector", ZU_GW_MSG_IO, {svd, dat}},
      {"IO with the elements swapped", ZU_GW_MSG_IO, {sec, svd, dat}},
      {"IO with a short unit id", ZU_GW_MSG_IO, {{ZU_ELEM_SVDID, &id, 8}, sec, dat}},
      {"IO without data", ZU_GW_MSG_IO, {svd, sec, {ZU_ELEM_IO_DATA, nullptr, 0}}},
      {"IO with an element after the data", ZU_GW_MSG_IO, {svd, sec, dat, sec}},
      {"handshake of more units than a CG has", ZU_GW_MSG_HANDSHAKE,
       {{ZU_ELEM_CGID, &id, 16}, {ZU_ELEM_CG_NUMSVD, &big, 4}}},
      {"handshake announcing two units and holding one", ZU_GW_MSG_HANDSHAKE,
       {{ZU_ELEM_CGID, &id, 16}, {ZU_ELEM_CG_NUMSVD, &two, 4}, svd, {ZU_ELEM_SVD_SIZE, &size, 8},
        {ZU_ELEM_VMDK_UUID, &id, 16}, {ZU_ELEM_VM_ID, &id, 16}}},
      {"marker with counts that is not a sync marker", ZU_GW_MSG_MARKER,
       {{ZU_ELEM_MARKER, &marker, 4}, {ZU_ELEM_TOTAL_SYNC_BYTES, &total, 8},
        {ZU_ELEM_PENDING_SYNC_BYTES, &total, 8}}},
      {"marker with a wide value", ZU_GW_MSG_MARKER, {{ZU_ELEM_MARKER, &total, 8}}},
      {"persist id under the other tag", ZU_GW_MSG_SOURCE_PERSIST_ID,
       {{ZU_ELEM_TARGET_PERSIST_ID, &two, 4}}},
      {"statistics without pending bytes", ZU_GW_MSG_STATS, {{ZU_ELEM_TOTAL_SYNC_BYTES, &zero, 8}}},
   };
   // Each case gets a fresh 1024-byte buffer.
   for (const auto &c : cases) {
      std::vector<uint8_t> buf(1024);
      zu_gw_msg_ctx ctx = msg(c.type, c.elems, buf);
      Received r(&ctx);
      // The framing must be accepted, so that rc below measures only the parser.
      ASSERT_TRUE(r.ok) << c.what;
      int rc = -1;
      // Dispatches on the message type; the only type left for the default branch is
      // SOURCE_PERSIST_ID.
      switch (c.type) {
      case ZU_GW_MSG_IO: {
         zu_gw_io io;
         rc = zu_gw_parse_io(&r.ctx, &io);
         break;
      }
      case ZU_GW_MSG_HANDSHAKE: {
         auto req = std::make_unique<zu_gw_handshake_req>();
         rc = zu_gw_parse_handshake(&r.ctx, req.get());
         break;
      }
      case ZU_GW_MSG_MARKER: {
         zu_gw_marker m;
         rc = zu_gw_parse_marker(&r.ctx, &m);
         break;
      }
      case ZU_GW_MSG_STATS: {
         uint64_t t, p;
         rc = zu_gw_parse_stats(&r.ctx, &t, &p);
         break;
      }
      default: {
         uint32_t pid;
         rc = zu_gw_parse_persist_id(&r.ctx, &pid);
         break;
      }
      }
      // Every parser signals a refused shape with 1.
      EXPECT_EQ(rc, 1) << c.what;
   }
}

// ------------------------------------------------------ the gateway's side

TEST(GwCodecReply, SyncFlagsSelectTheSync)
{
   // Bit 0 chooses a full sync and otherwise bit 1 chooses DRL. So 3 and 1 are full, while 2 and
   // 0xfe (bit 0 clear, bit 1 set) are DRL. 0 and 4 have neither bit and give none.
   const std::pair<uint8_t, uint32_t> cases[] = {
      {3, SYNCTYPE_FULL}, {1, SYNCTYPE_FULL}, {2, SYNCTYPE_DRL},
      {0, SYNCTYPE_NONE}, {4, SYNCTYPE_NONE}, {0xfe, SYNCTYPE_DRL},
   };
   for (const auto &[flags, type] : cases) {
      EXPECT_EQ(zu_gw_sync_type_from_flags(flags), type) << int(flags);
   }
}

TEST(GwCodecReply, BuiltReplyReadsBackWithEveryElement)
{
   zu_gw_msg_ctx ctx;
   // The fields are result, sync flags, presence, reprovisioned, site switched, target id, source
   // id and send buffer, in that order.
   const zu_gw_handshake_reply sent = {0, ZU_GW_SYNC_FLAG_DIFF, 0, 1, 2, 3, 4, 1 << 22};
   uint8_t buf[ZU_GW_REPLY_BUF_LEN];
   ASSERT_EQ(zu_gw_build_handshake_reply(&ctx, buf, sizeof buf, &sent), 0);
   Received r(&ctx);
   ASSERT_TRUE(r.ok);
   // The status field starts at offset 24 of the header, after magic, version, one, type and
   // seqno. The result is its low byte and the sync flags the next byte.
   EXPECT_EQ(r.bytes[24], 0);
   EXPECT_EQ(r.bytes[25], ZU_GW_SYNC_FLAG_DIFF);
   // Five 4-byte elements of 20 bytes each make up the 100.
   EXPECT_EQ(r.hdr.length, 100u);
   zu_gw_handshake_reply got = {};
   zu_gw_parse_handshake_reply(&r.hdr, &r.ctx, &got);
   EXPECT_EQ(got.result, 0);
   EXPECT_EQ(got.sync_flags, ZU_GW_SYNC_FLAG_DIFF);
   // 0x1f marks all five elements as present.
   EXPECT_EQ(got.present, 0x1fu);
   EXPECT_EQ(got.gw_reprovisioned, 1u);
   EXPECT_EQ(got.site_switched, 2u);
   EXPECT_EQ(got.target_persist_id, 3u);
   EXPECT_EQ(got.source_persist_id, 4u);
   EXPECT_EQ(got.sndbuf, 1u << 22);

   // A reply without elements gives only the status bytes.
   zu_gw_msg_hdr bare = r.hdr;
   bare.length = 0;
   // With no elements only the status counts; fields the reply lacks keep their prior values,
   // while presence is reset to 0.
   bare.status = 0x0105;  // result 5, flags 1
   zu_gw_handshake_reply prior = {};
   prior.site_switched = 7;
   zu_gw_parse_handshake_reply(&bare, nullptr, &prior);
   EXPECT_EQ(prior.result, 5);
   EXPECT_EQ(prior.sync_flags, 1);
   EXPECT_EQ(prior.present, 0u);
   EXPECT_EQ(prior.site_switched, 7u);
}

// The daemon looks the reply's elements up in its own order; a miss rewinds,
// so a reply in another order, or with a misfit element, sets only some.
TEST(GwCodecReply, ElementsOutOfOrderOrOfTheWrongSizeLeaveTheirFields)
{
   // Each case starts with gw_reprovisioned at 77, so a field the parse never set shows up
   // unchanged.
   const uint32_t one = 1, big = 0x10000;
   const uint64_t wide = 5;
   const struct {
      const char *what;
      std::vector<std::pair<uint64_t, std::pair<const void *, uint64_t>>> elems;
      uint32_t present;
   } cases[] = {
      {"site switched before reprovisioned",
       {{ZU_ELEM_SITE_SWITCHED, {&one, 4}}, {ZU_ELEM_GW_REPROVISIONED, {&one, 4}}},
       ZU_GW_REPLY_HAS_SITE_SWITCHED},
      {"reprovisioned 8 bytes wide",
       {{ZU_ELEM_GW_REPROVISIONED, {&wide, 8}}, {ZU_ELEM_SITE_SWITCHED, {&one, 4}}},
       ZU_GW_REPLY_HAS_SITE_SWITCHED},
      {"only the send buffer", {{ZU_ELEM_SNDBUF, {&big, 4}}}, ZU_GW_REPLY_HAS_SNDBUF},
   };
   // The reply is built by hand, because the reply builder would lay the elements out in the
   // daemon's own order.
   for (const auto &c : cases) {
      uint8_t buf[ZU_GW_REPLY_BUF_LEN];
      zu_gw_msg_ctx ctx;
      ASSERT_EQ(zu_init_msg(&ctx, ZU_GW_MSG_HANDSHAKE, buf, sizeof buf), 0);
      for (const auto &[tag, d] : c.elems) {
         ASSERT_EQ(zu_add_msg_elem(&ctx, tag, d.second, d.first, 0), 0);
      }
      Received r(&ctx);
      zu_gw_handshake_reply got = {};
      // A sentinel value: the reprovisioned field must never be written in these cases.
      got.gw_reprovisioned = 77;
      zu_gw_parse_handshake_reply(&r.hdr, &r.ctx, &got);
      EXPECT_EQ(got.present, c.present) << c.what;
      EXPECT_EQ(got.gw_reprovisioned, 77u) << c.what;
   }
}

// 4096 − 48 header bytes = 4048 bytes of elements at most.
TEST(GwCodecReply, ReplyLengthLimitOfTheReceiveBuffer)
{
   // 4048 bytes of elements fill the 4096-byte buffer; one more does not fit.
   zu_gw_msg_hdr hdr = {};
   memcpy(hdr.magic, "KJMB", 4);
   hdr.length = 4048;
   EXPECT_EQ(zu_gw_hdr_fits(&hdr, ZU_GW_REPLY_BUF_LEN), 1);
   hdr.length = 4049;
   EXPECT_EQ(zu_gw_hdr_fits(&hdr, ZU_GW_REPLY_BUF_LEN), 0);
}

// The id sits after the element's 16-byte tag and length. Lengths 0 and 19 are too short, 20 and
// 24 are accepted, and 25 is refused.
TEST(GwCodecReply, PersistIdAcknowledgementCarriesTheIdAtOffsetSixteen)
{
   uint8_t payload[32] = {};
   const uint32_t id = 123456;
   memcpy(payload + 16, &id, 4);
   const std::pair<uint64_t, int> cases[] = {{0, 1}, {19, 1}, {20, 0}, {24, 0}, {25, 1}};
   for (const auto &[len, rc] : cases) {
      uint32_t got = 0;
      EXPECT_EQ(zu_gw_persist_ack_id(payload, len, &got), rc) << len;
      // A refused acknowledgement leaves the output at 0.
      EXPECT_EQ(got, rc == 0 ? id : 0u) << len;
   }

   // What the gateway sends is the persist-id message itself.
   zu_gw_msg_ctx ctx;
   ASSERT_EQ(zu_gw_build_persist_id(&ctx, g_buf, sizeof g_buf, ZU_GW_MSG_SOURCE_PERSIST_ID, id), 0);
   Received r(&ctx);
   uint32_t got = 0;
   // The payload starts right after the 48-byte header of the received message.
   ASSERT_EQ(zu_gw_persist_ack_id(r.bytes.data() + 48, r.hdr.length, &got), 0);
   EXPECT_EQ(got, id);
}

TEST(GwCodecNames, TypesFromTheGatewayAndMarkers)
{
   for (uint32_t t = 0; t < 16; t++) {
      // Of 0 to 15, only 2, 3, 4 and 6 to 11 are types the gateway may send.
      bool valid = t == 2 || t == 3 || t == 4 || (t >= 6 && t <= 11);
      EXPECT_EQ(zu_gw_type_from_gw_valid(t), valid ? 1 : 0) << t;
   }
   // Each marker is a single bit from 1 to 128, and 0 is NO_MARKER; 3 (two bits set) and 256 (past
   // the last bit) both give UNKNOWN.
   const std::pair<uint32_t, const char *> markers[] = {
      {0, "NO_MARKER"},       {1, "REPLICATION_FLUSH"}, {2, "REPLICATION_START"},
      {4, "REPLICATION_STOP"}, {8, "FULL_SYNC_START"},  {16, "FULL_SYNC_END"},
      {32, "DRL_SYNC_START"},  {64, "DRL_SYNC_END"},    {128, "CC_SNAPSHOT"},
      {3, "UNKNOWN"},          {256, "UNKNOWN"},
   };
   for (const auto &[m, name] : markers) {
      EXPECT_STREQ(zu_cg_marker_to_str(m), name) << m;
   }
}

} // namespace
