// Gateway message framing: the bytes on the wire, the pieces handed to the
// sender, the buffer limits, and the checks on received lengths.
#include "daemon/gateway/gw_msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/gateway/gw_msg_codec.h"
#include "tests/support/gw_wire.h"

namespace {

using zutest::seeded_uuid;

// Lays bytes out the way the wire has them, independently of the code under
// test.
struct Wire {
   // The bytes laid out so far; each helper appends and returns the Wire for chaining.
   std::string b;
   // Little-endian, low byte first: 0x02000000 goes out as 00 00 00 02.
   Wire &u32(uint32_t v)
   {
      for (int i = 0; i < 4; i++) {
         b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
      }
      return *this;
   }
   Wire &u64(uint64_t v)
   {
      for (int i = 0; i < 8; i++) {
         b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
      }
      return *this;
   }
   Wire &raw(const void *p, size_t n)
   {
      b.append(static_cast<const char *>(p), n);
      return *this;
   }
   // The 48-byte header: magic, version, the word 1, type, seqno, status 0, length and a final
   // zero word (4 + 4 + 4 + 4 + 8 + 8 + 8 + 8).
   Wire &hdr(uint32_t type, uint64_t seqno, uint64_t length)
   {
      raw("KJMB", 4).u32(0x02000000).u32(1).u32(type).u64(seqno).u64(0).u64(length).u64(0);
      return *this;
   }
   // An element is a 16-byte tag and length followed by its data, so elem_u32 takes 20 bytes and
   // elem_u64 takes 24.
   Wire &elem(uint64_t tag, const void *p, uint64_t n)
   {
      return u64(tag).u64(n).raw(p, n);
   }
   Wire &elem_u32(uint64_t tag, uint32_t v) { return u64(tag).u64(4).u32(v); }
   Wire &elem_u64(uint64_t tag, uint64_t v) { return u64(tag).u64(8).u64(v); }
};

// Every piece of a message, in order.
std::vector<std::string> pieces(zu_gw_msg_ctx *ctx)
{
   std::vector<std::string> out;
   // Rewinds first, so the pieces always start from the header.
   zu_init_msg_context(ctx);
   uint64_t len = 0;
   for (const uint8_t *p; (p = zu_get_msg_nw_stream(ctx, &len)) != nullptr;) {
      out.emplace_back(reinterpret_cast<const char *>(p), len);
      if (out.size() > 32) {
         break;  // a walker that never ends must not hang the test
      }
   }
   return out;
}

std::string joined(const std::vector<std::string> &parts)
{
   std::string all;
   for (const std::string &p : parts) {
      all += p;
   }
   return all;
}

// The header's length field counts only the element bytes, not the 48 header bytes.
uint64_t wire_length(const zu_gw_msg_ctx *ctx)
{
   zu_gw_msg_hdr hdr;
   zu_gw_msg_get_hdr(ctx, &hdr);
   return hdr.length;
}

// ------------------------------------------------------------- golden bytes

TEST(GwMsgWire, IoMessageIsAFirstPieceOf120BytesThenTheDataFromItsPlace)
{
   std::vector<uint8_t> data(4096);
   for (size_t i = 0; i < data.size(); i++) {
      // A byte pattern of i × 7, so data taken from the wrong place or in the wrong order fails
      // the comparison.
      data[i] = static_cast<uint8_t>(i * 7);
   }
   const zu_uuid_t svd = seeded_uuid(0x40);
   uint8_t buf[ZU_GW_CTL_BUF_LEN] = {};
   zu_gw_msg_ctx ctx;
   ASSERT_EQ(zu_gw_build_io(&ctx, buf, sizeof buf, 5, &svd, 0x1234, data.data(), data.size()), 0);

   Wire first;
   // 0x1048 = 4168 bytes of elements: the unit id (32), the sector (24), the data's tag and length
   // (16) and 4096 bytes of data.
   first.hdr(ZU_GW_MSG_IO, 5, 0x1048)
      .elem(ZU_ELEM_SVDID, &svd, 16)
      .elem_u64(ZU_ELEM_START_SECTOR, 0x1234)
      .u64(ZU_ELEM_IO_DATA)
      .u64(4096);
   // 48 + 32 + 24 + 16: the first piece ends just before the data.
   ASSERT_EQ(first.b.size(), 120u);

   zu_init_msg_context(&ctx);
   uint64_t len = 0;
   const uint8_t *p = zu_get_msg_nw_stream(&ctx, &len);
   ASSERT_NE(p, nullptr);
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), len), first.b);
   p = zu_get_msg_nw_stream(&ctx, &len);
   EXPECT_EQ(p, data.data()) << "the data must be sent from where it stands, not copied";
   EXPECT_EQ(len, 4096u);
   // After the data the walk ends.
   EXPECT_EQ(zu_get_msg_nw_stream(&ctx, &len), nullptr);
   // In the buffer the data takes only its address.
   EXPECT_EQ(ctx.msg_len, 120u + 8u);
}

TEST(GwMsgWire, HandshakeForTwoUnitsIs308Bytes)
{
   const zu_uuid_t cg = seeded_uuid(0x10), vm = seeded_uuid(0x20);
   const zu_gw_unit_desc units[2] = {{seeded_uuid(0x30), 1u << 30, seeded_uuid(0x50)},
                                     {seeded_uuid(0x60), 0x123456789aULL, seeded_uuid(0x70)}};
   uint8_t buf[ZU_GW_CTL_BUF_LEN] = {};
   zu_gw_msg_ctx ctx;
   ASSERT_EQ(zu_gw_build_handshake(&ctx, buf, sizeof buf, &cg, &vm, 2, units, nullptr), 0);

   Wire w;
   // 260 = cg id 32 + count 20 + 2 × (id 32 + size 24) + 2 VMDK ids × 32 + vm id 32. The unit
   // pairs come first, then all VMDK ids, then the VM id.
   w.hdr(ZU_GW_MSG_HANDSHAKE, 0, 260).elem(ZU_ELEM_CGID, &cg, 16).elem_u32(ZU_ELEM_CG_NUMSVD, 2);
   for (const auto &u : units) {
      w.elem(ZU_ELEM_SVDID, &u.svdid, 16).elem_u64(ZU_ELEM_SVD_SIZE, u.svd_size);
   }
   for (const auto &u : units) {
      w.elem(ZU_ELEM_VMDK_UUID, &u.vmdk_uuid, 16);
   }
   w.elem(ZU_ELEM_VM_ID, &vm, 16);
   ASSERT_EQ(w.b.size(), 308u);
   // Every element is inline, so the whole message comes out as one piece.
   EXPECT_EQ(pieces(&ctx), std::vector<std::string>{w.b});
}

// The build buffer of the handshake holds a CG of every size a CG may have;
// the daemon's other 8196-byte buffer would not, and says which element
// failed.
TEST(GwMsgWire, HandshakeBufferHoldsEveryCgSize)
{
   std::vector<zu_gw_unit_desc> units(ZU_GW_MAX_UNITS + 1);
   for (size_t i = 0; i < units.size(); i++) {
      units[i] = {seeded_uuid(static_cast<uint8_t>(i)), 512 * (i + 1), seeded_uuid(0x99)};
   }
   const zu_uuid_t cg = seeded_uuid(1), vm = seeded_uuid(2);
   std::vector<uint8_t> big(ZU_GW_HANDSHAKE_BUF_LEN);
   zu_gw_msg_ctx ctx;
   // 99 is a sentinel; success must reset it to 0.
   uint64_t failed = 99;
   ASSERT_EQ(zu_gw_build_handshake(&ctx, big.data(), big.size(), &cg, &vm, 256, units.data(),
                                   &failed),
             0);
   EXPECT_EQ(failed, 0u);
   // 256 units fill the handshake buffer exactly: 48 + 32 + 20 + 256 × 88 + 32.
   EXPECT_EQ(ctx.msg_len, static_cast<uint64_t>(ZU_GW_HANDSHAKE_BUF_LEN));
   EXPECT_EQ(wire_length(&ctx), static_cast<uint64_t>(ZU_GW_HANDSHAKE_BUF_LEN - 48));

   const struct {
      uint32_t n;
      uint64_t failed_tag;  // 0: fits
   } cases[] = {
      {91, 0},
      {92, ZU_ELEM_VM_ID},
      {93, ZU_ELEM_VMDK_UUID},
      {144, ZU_ELEM_VMDK_UUID},
      {145, ZU_ELEM_SVD_SIZE},  // its SVDID ends exactly at byte 8196
      {256, ZU_ELEM_SVD_SIZE},
   };
   for (const auto &c : cases) {
      uint8_t small[ZU_GW_CTL_BUF_LEN];
      int rc = zu_gw_build_handshake(&ctx, small, sizeof small, &cg, &vm, c.n, units.data(),
                                     &failed);
      EXPECT_EQ(rc, c.failed_tag == 0 ? 0 : 1) << c.n;
      EXPECT_EQ(failed, c.failed_tag) << c.n;
   }
   // 257 units are refused at the count element, before any unit is added.
   EXPECT_EQ(zu_gw_build_handshake(&ctx, big.data(), big.size(), &cg, &vm, 257, units.data(),
                                   &failed),
             1);
   EXPECT_EQ(failed, static_cast<uint64_t>(ZU_ELEM_CG_NUMSVD));
}

// ------------------------------------------------------------- building

TEST(GwMsgBuild, InitRefusesNullBuffersAndTooSmallCapacity)
{
   // 47 bytes cannot hold the 48-byte header.
   uint8_t buf[64];
   zu_gw_msg_ctx ctx;
   EXPECT_EQ(zu_init_msg(nullptr, ZU_GW_MSG_HB, buf, sizeof buf), 1);
   EXPECT_EQ(zu_init_msg(&ctx, ZU_GW_MSG_HB, nullptr, sizeof buf), 1);
   EXPECT_EQ(zu_init_msg(&ctx, ZU_GW_MSG_HB, buf, 47), 1);
   uint8_t one = 1;
   EXPECT_EQ(zu_add_msg_elem(&ctx, ZU_ELEM_MARKER, 1, &one, 0), 1)
      << "a context that failed to start takes no element";
   ASSERT_EQ(zu_init_msg(&ctx, ZU_GW_MSG_HB, buf, 48), 0);
   // A message with only a header goes out as one 48-byte piece with length 0.
   EXPECT_EQ(pieces(&ctx), std::vector<std::string>{Wire().hdr(ZU_GW_MSG_HB, 0, 0).b});
}

TEST(GwMsgBuild, AnElementEndingAtTheLastByteFitsAndOneMoreByteDoesNot)
{
   std::vector<uint8_t> data(ZU_GW_CTL_BUF_LEN, 0xab);
   uint8_t buf[ZU_GW_CTL_BUF_LEN];
   zu_gw_msg_ctx ctx;
   const uint64_t max_n = ZU_GW_CTL_BUF_LEN - 48 - 16;  // 8132: 8148 bytes of elements

   ASSERT_EQ(zu_init_msg(&ctx, ZU_GW_MSG_PROFILE, buf, sizeof buf), 0);
   // The refused element leaves both the buffer fill and the wire length as they were.
   EXPECT_EQ(zu_add_msg_elem(&ctx, ZU_ELEM_PROFILE_NAME, max_n + 1, data.data(), 0), 1);
   EXPECT_EQ(ctx.msg_len, 48u);
   EXPECT_EQ(wire_length(&ctx), 0u);
   EXPECT_EQ(zu_add_msg_elem(&ctx, ZU_ELEM_PROFILE_NAME, max_n, data.data(), 0), 0);
   EXPECT_EQ(ctx.msg_len, static_cast<uint64_t>(ZU_GW_CTL_BUF_LEN));
   EXPECT_EQ(wire_length(&ctx), 8148u);

   // A data length that would wrap the sums is refused, inline or by reference.
   ASSERT_EQ(zu_init_msg(&ctx, ZU_GW_MSG_IO, buf, sizeof buf), 0);
   // Adding 16 bytes of tag and length to this length would wrap the sums.
   EXPECT_EQ(zu_add_msg_elem(&ctx, ZU_ELEM_IO_DATA, UINT64_MAX - 8, data.data(), 0), 1);
   EXPECT_EQ(zu_add_msg_elem(&ctx, ZU_ELEM_IO_DATA, UINT64_MAX - 8, data.data(), 1), 1);
   // A nonzero length with no data is refused.
   EXPECT_EQ(zu_add_msg_elem(&ctx, ZU_ELEM_IO_DATA, 4, nullptr, 0), 1);
   EXPECT_EQ(ctx.msg_len, 48u);
   EXPECT_EQ(wire_length(&ctx), 0u);
}

TEST(GwMsgBuild, ByReferenceElementsTakeEightSlotsAndTwentyFourBytes)
{
   uint8_t data[4] = {1, 2, 3, 4};
   // Room for nine 24-byte slots, so the ninth reference is refused by the cap of eight and not by
   // a lack of room.
   uint8_t buf[48 + 24 * 9];
   zu_gw_msg_ctx ctx;
   ASSERT_EQ(zu_init_msg(&ctx, ZU_GW_MSG_IO, buf, sizeof buf), 0);
   for (int i = 0; i < ZU_GW_MSG_MAX_REFS; i++) {
      ASSERT_EQ(zu_add_msg_elem(&ctx, ZU_ELEM_IO_DATA, 1000, data, 1), 0) << i;
      // Each reference takes its 24-byte slot right after the previous one.
      EXPECT_EQ(zu_is_msg_elem_ref(&ctx, 48 + 24 * i), 1);
   }
   EXPECT_EQ(zu_add_msg_elem(&ctx, ZU_ELEM_IO_DATA, 1000, data, 1), 1);
   EXPECT_EQ(ctx.msg_len, 48u + 24 * 8);
   // The wire length counts the referenced data, 8 × (16 + 1000), even though the buffer holds
   // only 192 bytes of slots.
   EXPECT_EQ(wire_length(&ctx), 8u * (16 + 1000));
   EXPECT_EQ(zu_is_msg_elem_ref(&ctx, 48 + 24 * 8), 0);

   // By reference needs 24 bytes of room, whatever the data length.
   ASSERT_EQ(zu_init_msg(&ctx, ZU_GW_MSG_IO, buf, 48 + 23), 0);
   EXPECT_EQ(zu_add_msg_elem(&ctx, ZU_ELEM_IO_DATA, 1, data, 1), 1);
   ASSERT_EQ(zu_init_msg(&ctx, ZU_GW_MSG_IO, buf, 48 + 24), 0);
   EXPECT_EQ(zu_add_msg_elem(&ctx, ZU_ELEM_IO_DATA, 1 << 20, data, 1), 0);
}

// ------------------------------------------------------------------ pieces

TEST(GwMsgPieces, ConsecutiveReferencesYieldTheirTagsBetweenTheirDataAndJoinToTheInlineForm)
{
   // The same four elements are built twice, once with the data by reference and once inline, and
   // the two wire forms are compared.
   const std::string d1(300, 'a'), d2(5000, 'b');
   uint32_t marker = 7;
   uint64_t tail = 0x1122334455667788ULL;

   uint8_t ref_buf[ZU_GW_CTL_BUF_LEN];
   zu_gw_msg_ctx ref;
   ASSERT_EQ(zu_init_msg(&ref, ZU_GW_MSG_IO, ref_buf, sizeof ref_buf), 0);
   ASSERT_EQ(zu_add_msg_elem(&ref, ZU_ELEM_MARKER, 4, &marker, 0), 0);
   ASSERT_EQ(zu_add_msg_elem(&ref, ZU_ELEM_IO_DATA, d1.size(), d1.data(), 1), 0);
   ASSERT_EQ(zu_add_msg_elem(&ref, ZU_ELEM_IO_DATA, d2.size(), d2.data(), 1), 0);
   ASSERT_EQ(zu_add_msg_elem(&ref, ZU_ELEM_TIMESTAMP_MS, 8, &tail, 0), 0);

   std::vector<uint8_t> inl_buf(16384);
   zu_gw_msg_ctx inl;
   ASSERT_EQ(zu_init_msg(&inl, ZU_GW_MSG_IO, inl_buf.data(), inl_buf.size()), 0);
   ASSERT_EQ(zu_add_msg_elem(&inl, ZU_ELEM_MARKER, 4, &marker, 0), 0);
   ASSERT_EQ(zu_add_msg_elem(&inl, ZU_ELEM_IO_DATA, d1.size(), d1.data(), 0), 0);
   ASSERT_EQ(zu_add_msg_elem(&inl, ZU_ELEM_IO_DATA, d2.size(), d2.data(), 0), 0);
   ASSERT_EQ(zu_add_msg_elem(&inl, ZU_ELEM_TIMESTAMP_MS, 8, &tail, 0), 0);

   std::vector<std::string> parts = pieces(&ref);
   ASSERT_EQ(parts.size(), 5u);
   // The header, the 20-byte marker, and d1's 16-byte tag and length, which go out ahead of d1.
   EXPECT_EQ(parts[0].size(), 48u + 20 + 16);
   EXPECT_EQ(parts[1], d1);
   // d2's tag and length alone, between the two data pieces.
   EXPECT_EQ(parts[2].size(), 16u);
   EXPECT_EQ(parts[3], d2);
   // The timestamp element, inline, 16 + 8.
   EXPECT_EQ(parts[4].size(), 24u);
   EXPECT_EQ(wire_length(&ref), wire_length(&inl));
   const std::vector<std::string> whole = pieces(&inl);
   ASSERT_EQ(whole.size(), 1u);
   // Joined, the pieces equal the inline form, so references change only where the bytes come
   // from.
   EXPECT_EQ(joined(parts), whole[0]);

   // Rewinding starts the pieces again from the header.
   EXPECT_EQ(pieces(&ref), parts);
}

// ----------------------------------------------------------------- reading

TEST(GwMsgRead, NextValueRewindsOnAMissAndReadsAnEmptyElementAsAbsent)
{
   uint8_t buf[256];
   zu_gw_msg_ctx ctx;
   ASSERT_EQ(zu_init_msg(&ctx, ZU_GW_MSG_HANDSHAKE, buf, sizeof buf), 0);
   uint32_t site = 1, gw = 2;
   ASSERT_EQ(zu_add_msg_elem(&ctx, ZU_ELEM_SITE_SWITCHED, 4, &site, 0), 0);
   ASSERT_EQ(zu_add_msg_elem(&ctx, ZU_ELEM_GW_REPROVISIONED, 4, &gw, 0), 0);
   // A zero-length element with no data.
   ASSERT_EQ(zu_add_msg_elem(&ctx, ZU_ELEM_SNDBUF, 0, nullptr, 0), 0);
   zu_init_msg_context(&ctx);

   uint64_t len = 0;
   // The cursor is at SITE_SWITCHED, so asking for GW_REPROVISIONED misses: only the next element
   // is examined, and the miss sends the cursor back to the start.
   EXPECT_EQ(zu_get_msg_next_value(&ctx, ZU_ELEM_GW_REPROVISIONED, &len), nullptr);
   const uint8_t *p = zu_get_msg_next_value(&ctx, ZU_ELEM_SITE_SWITCHED, &len);
   ASSERT_NE(p, nullptr);
   EXPECT_EQ(len, 4u);
   EXPECT_EQ(memcmp(p, &site, 4), 0);
   // The length output may be null.
   p = zu_get_msg_next_value(&ctx, ZU_ELEM_GW_REPROVISIONED, nullptr);
   ASSERT_NE(p, nullptr);
   EXPECT_EQ(memcmp(p, &gw, 4), 0);
   // The empty element reads as absent, and this miss rewinds as well.
   EXPECT_EQ(zu_get_msg_next_value(&ctx, ZU_ELEM_SNDBUF, &len), nullptr);
   // The miss rewound: the first element comes again.
   EXPECT_NE(zu_get_msg_next_value(&ctx, ZU_ELEM_SITE_SWITCHED, &len), nullptr);
}

// A message as it arrived: header bytes and element bytes in one buffer.
struct Received {
   const char *what;
   std::string bytes;
   // The length passed to the reader; 0 means exactly the length of the bytes.
   uint64_t capacity;  // 0: exactly the bytes
   int rc;
};

TEST(GwMsgRead, ReceivedLengthsAreCheckedBeforeUse)
{
   const uint32_t id = 42;
   auto with_elems = [](uint64_t length, const std::string &elems) {
      return Wire().hdr(ZU_GW_MSG_SOURCE_PERSIST_ID, 0, length).b + elems;
   };
   // A 4-byte id element, 20 bytes.
   const std::string one = Wire().elem_u32(ZU_ELEM_SOURCE_PERSIST_ID, id).b;  // 20 bytes
   const Received cases[] = {
      {"well formed", with_elems(20, one), 0, 0},
      {"no elements", with_elems(0, ""), 0, 0},
      {"length fills the buffer exactly", with_elems(20, one), 68, 0},
      {"length one past the buffer", with_elems(20, one), 67, 1},
      {"buffer smaller than a header", with_elems(0, ""), 47, 1},
      {"48 + length wraps to a small number", with_elems(UINT64_MAX - 47, one), 0, 1},
      {"length of all ones", with_elems(UINT64_MAX, one), 0, 1},
      {"element data runs past the message",
       with_elems(20, Wire().u64(ZU_ELEM_SOURCE_PERSIST_ID).u64(5).u32(id).b + "x"), 0, 1},
      {"16 + n wraps", with_elems(20, Wire().u64(ZU_ELEM_SOURCE_PERSIST_ID).u64(UINT64_MAX - 7).u32(id).b), 0, 1},
      {"bytes left that cannot hold an element", with_elems(25, one + "xxxxx"), 0, 1},
      {"length shorter than the element", with_elems(19, one.substr(0, 19)), 0, 1},
      {"element tag and length cut short", with_elems(10, one.substr(0, 10)), 0, 1},
   };
   for (const Received &c : cases) {
      std::vector<uint8_t> buf(c.bytes.begin(), c.bytes.end());
      // Grows the buffer to the capacity when that is the larger, so the reader never looks past
      // the vector's end. For example, 48 + 20 = 68 bytes with a capacity of 67 must be refused.
      uint64_t cap = c.capacity != 0 ? c.capacity : buf.size();
      buf.resize(std::max<uint64_t>(cap, buf.size()));
      zu_gw_msg_ctx ctx;
      EXPECT_EQ(zu_init_msg_from_ostream(&ctx, buf.data(), cap), c.rc) << c.what;
   }
}

// The walker keeps to the message even when handed a layout it never checked
// (zu_init_msg_from_hdr leaves the elements to the caller).
TEST(GwMsgRead, WalkerStopsAtAnElementThatRunsPastTheMessage)
{
   zu_gw_msg_hdr hdr;
   Wire w;
   // The header claims 40 bytes of elements.
   w.hdr(ZU_GW_MSG_TARGET_PERSIST_ID, 0, 40);
   memcpy(&hdr, w.b.data(), sizeof hdr);
   uint8_t buf[256] = {};
   zu_gw_msg_ctx ctx;
   // 87 is one byte short of 48 + 40.
   EXPECT_EQ(zu_init_msg_from_hdr(&ctx, buf, 87, &hdr), 1);
   ASSERT_EQ(zu_init_msg_from_hdr(&ctx, buf, 88, &hdr), 0);
   EXPECT_EQ(ctx.msg_len, 88u);
   // A 20-byte element, then a second element whose tag (3) and length fit in the remaining 16
   // bytes but whose data is claimed to be 1000 bytes.
   const std::string elems = Wire().elem_u32(ZU_ELEM_TARGET_PERSIST_ID, 9).u64(3).u64(1000).b;
   memcpy(buf + 48, elems.data(), elems.size());  // 20 + 16 bytes, the second claims 1000

   zu_gw_msg_elem e;
   ASSERT_EQ(zu_get_msg_next_elem(&ctx, &e), 0);
   EXPECT_EQ(e.tag, static_cast<uint64_t>(ZU_ELEM_TARGET_PERSIST_ID));
   EXPECT_EQ(e.length, 4u);
   // A sentinel, so that a refused element can be seen to leave the output alone.
   e.tag = 77;
   EXPECT_EQ(zu_get_msg_next_elem(&ctx, &e), 1);
   EXPECT_EQ(e.tag, 77u) << "a refused element leaves the output alone";
   uint64_t len;
   EXPECT_EQ(zu_get_msg_nw_stream(&ctx, &len), nullptr) << "nor goes to the wire";
}

TEST(GwMsgHeader, ValidityFitAndNames)
{
   zu_gw_msg_hdr hdr;
   // 48 + 4048 fills a 4096-byte buffer exactly.
   memcpy(&hdr, Wire().hdr(ZU_GW_MSG_IO, 1, 4048).b.data(), sizeof hdr);
   EXPECT_EQ(zu_gw_hdr_valid(&hdr), 1);
   EXPECT_EQ(zu_gw_hdr_fits(&hdr, 4096), 1);
   hdr.length = 4049;
   EXPECT_EQ(zu_gw_hdr_fits(&hdr, 4096), 0);
   // A 40-byte buffer cannot hold even the header.
   EXPECT_EQ(zu_gw_hdr_fits(&hdr, 40), 0);
   zu_gw_msg_hdr bad = hdr;
   bad.magic[3] = 'X';
   EXPECT_EQ(zu_gw_hdr_valid(&bad), 0);
   bad = hdr;
   bad.version = 2;  // the version's bytes reversed
   EXPECT_EQ(zu_gw_hdr_valid(&bad), 0);
   bad = hdr;
   // The word after the version must be 1.
   bad.one = 0;
   EXPECT_EQ(zu_gw_hdr_valid(&bad), 0);

   EXPECT_STREQ(zu_gw_msg_type_to_str(ZU_GW_MSG_US_ACK), "US_ACK");
   // Neither 5 nor 12 has a name.
   EXPECT_STREQ(zu_gw_msg_type_to_str(5), "UNKNOWN");
   EXPECT_STREQ(zu_gw_msg_type_to_str(12), "UNKNOWN");
}

} // namespace
