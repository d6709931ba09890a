// The LI link vocabulary: names in log lines, payload sizes, and messages and
// requests on a real socket.
#include "common/network/li_proto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "tests/support/socket_pair.h"
#include "tests/support/test_clock.h"

namespace {

using zutest::SocketPair;

TEST(LiNames, MessageTypes)
{
   const char *const expected[] = {
      "LI_CLOSE",        "IO_NTF",           "TRACK_ON",        "ACK_TRACK_ON",
      "SYNC_START",      "ACK_SYNC_START",   "NACK_SYNC_START", "SMAP_SWITCH",
      "ACK_SMAP_SWITCH", "NACK_SMAP_SWITCH", "SMAP_CLEAN",      "ACK_SMAP_CLEAN",
      "NACK_SMAP_CLEAN", "TMAP_SWITCH",      "ACK_TMAP_SWITCH", "NACK_TMAP_SWITCH",
      "TMAP_CLEAN",      "ACK_TMAP_CLEAN",   "NACK_TMAP_CLEAN", "UPDATE_GW_IP",
      "ACK_UPDATE_GW_IP", "NACK_UPDATE_GW_IP",
   };
   for (uint32_t t = 0; t < sizeof expected / sizeof expected[0]; t++) {
      EXPECT_STREQ(zu_li_msg_type_to_str(t), expected[t]) << t;
   }
   // PROFILE_DATA has no name in the logs.
   for (uint32_t t : {22u, 23u, 0x7fffffffu, 0xffffffffu}) {
      EXPECT_STREQ(zu_li_msg_type_to_str(t), "UNKNOWN") << t;
   }
}

TEST(LiNames, ModesAndMarkers)
{
   const std::pair<int32_t, const char *> modes[] = {
      {0, "LI_HEALTHY"}, {1, "LI_NOOP"}, {2, "UNKNOWN"}, {-1, "UNKNOWN"}};
   for (const auto &[mode, name] : modes) {
      EXPECT_STREQ(zu_li_mode_to_str(mode), name) << mode;
   }
   const std::pair<uint32_t, const char *> markers[] = {
      {4, "LI_PAUSED"},          {8, "FULL_SYNC_START"},   {16, "FULL_SYNC_END"},
      {32, "DRL_SYNC_START"},    {64, "DRL_SYNC_END"},     {128, "SMAP_SWITCH_DONE"},
      {256, "TMAP_SWITCH_DONE"}, {0, "UNKNOWN"},           {12, "UNKNOWN"},
      {512, "UNKNOWN"},
   };
   for (const auto &[marker, name] : markers) {
      EXPECT_STREQ(zu_li_marker_to_str(marker), name) << marker;
   }
}

TEST(LiSizes, PayloadAndMarkerData)
{
   const std::pair<uint32_t, int32_t> payloads[] = {
      {SYNC_START, 12},  {ACK_SYNC_START, 24}, {SMAP_SWITCH, 8},
      {TMAP_SWITCH, 8},  {PROFILE_DATA, 80},   {UPDATE_GW_IP, ZU_LI_PAYLOAD_BY_LEN},
      {LI_CLOSE, 0},     {IO_NTF, 0},          {ACK_UPDATE_GW_IP, 0},
      {23, 0},
   };
   for (const auto &[type, len] : payloads) {
      EXPECT_EQ(zu_li_msg_payload_len(type), len) << type;
   }
   const std::pair<uint32_t, uint32_t> data[] = {
      {LI_PAUSED, 0},         {FULL_SYNC_START, 512},  {FULL_SYNC_END, 0},
      {DRL_SYNC_START, 512},  {DRL_SYNC_END, 0},       {SMAP_SWITCH_DONE, 512},
      {TMAP_SWITCH_DONE, 512}, {3, 0},
   };
   for (const auto &[marker, len] : data) {
      EXPECT_EQ(zu_li_marker_data_len(marker), len) << marker;
   }
}

// On a packet socket every write arrives as one packet, so one recv shows
// exactly what one write carried.
TEST(LiSendMsg, HeaderAndPayloadLeaveInOneWrite)
{
   SocketPair sp(SOCK_SEQPACKET);
   ASSERT_TRUE(sp.ok());
   zu_li_sync_start_t start = {SYNCTYPE_DRL, 1, 0};
   ASSERT_EQ(zu_li_send_msg(sp.a, SYNC_START, &start, sizeof start, 1, -1, nullptr, nullptr),
             ZU_XFER_OK);
   ASSERT_EQ(zu_li_send_msg(sp.a, TRACK_ON, nullptr, 0, 1, -1, nullptr, nullptr), ZU_XFER_OK);

   unsigned char pkt[256];
   ASSERT_EQ(recv(sp.b, pkt, sizeof pkt, 0), 24);
   zu_li_msg_hdr_t hdr;
   memcpy(&hdr, pkt, sizeof hdr);
   EXPECT_EQ(hdr.msg_type, static_cast<uint32_t>(SYNC_START));
   EXPECT_EQ(hdr.data_len, 12u);
   zu_li_sync_start_t got;
   memcpy(&got, pkt + 12, sizeof got);
   EXPECT_EQ(got.sync_type, static_cast<uint32_t>(SYNCTYPE_DRL));
   EXPECT_EQ(got.gw_reprovisioned, 1u);
   EXPECT_EQ(got.site_switched, 0u);

   ASSERT_EQ(recv(sp.b, pkt, sizeof pkt, 0), 12);
   memcpy(&hdr, pkt, sizeof hdr);
   EXPECT_EQ(hdr.msg_type, static_cast<uint32_t>(TRACK_ON));
   EXPECT_EQ(hdr.data_len, 0u);
}

// A receiver on the stream reads the header, then the payload its type (or
// for UPDATE_GW_IP its data_len) calls for, and the next message follows in
// step.
TEST(LiSendMsg, StreamRoundTrip)
{
   SocketPair sp;
   const std::string addr(63, 'g');  // the longest address: 64 bytes with the NUL
   zu_li_profile_rec_t prof = {};
   prof.timestamp_ms = 1700000000123ull;
   strcpy(prof.name, "ring_full");
   prof.value = 0x1122334455667788ull;
   ASSERT_EQ(zu_li_send_msg(sp.b, UPDATE_GW_IP, addr.c_str(), addr.size() + 1, 1, -1, nullptr,
                            nullptr),
             ZU_XFER_OK);
   ASSERT_EQ(zu_li_send_msg(sp.b, PROFILE_DATA, &prof, sizeof prof, 1, -1, nullptr, nullptr),
             ZU_XFER_OK);

   zu_li_msg_hdr_t hdr;
   ASSERT_EQ(zu_li_recv_msg_hdr(sp.a, &hdr, 1, 1, nullptr, nullptr), ZU_XFER_OK);
   EXPECT_EQ(hdr.msg_type, static_cast<uint32_t>(UPDATE_GW_IP));
   EXPECT_EQ(hdr.data_len, 64u);
   ASSERT_EQ(zu_li_msg_payload_len(hdr.msg_type), ZU_LI_PAYLOAD_BY_LEN);
   char text[ZU_LI_GW_IP_LEN];
   ASSERT_EQ(zu_recv_msg_timeout(sp.a, text, static_cast<int32_t>(hdr.data_len), 1, 1, nullptr,
                                 nullptr),
             ZU_XFER_OK);
   EXPECT_EQ(std::string(text), addr);

   ASSERT_EQ(zu_li_recv_msg_hdr(sp.a, &hdr, 1, 1, nullptr, nullptr), ZU_XFER_OK);
   EXPECT_EQ(hdr.msg_type, static_cast<uint32_t>(PROFILE_DATA));
   zu_li_profile_rec_t got;
   ASSERT_EQ(zu_recv_msg_timeout(sp.a, &got, zu_li_msg_payload_len(hdr.msg_type), 1, 1, nullptr,
                                 nullptr),
             ZU_XFER_OK);
   EXPECT_EQ(got.timestamp_ms, prof.timestamp_ms);
   EXPECT_STREQ(got.name, "ring_full");
   EXPECT_EQ(got.value, prof.value);
}

// A non-blocking notification on a full socket is dropped whole: every byte
// on the stream belongs to a complete message.
TEST(LiSendMsg, NonBlockingSendNeverLeavesAHalfMessage)
{
   SocketPair sp(SOCK_STREAM, true, 4096);
   zu_li_profile_rec_t prof = {};
   int sent = 0;
   int r;
   // A budget, so that a send that stalls half-way would end the test rather
   // than hang it.
   while ((r = zu_li_send_msg(sp.a, PROFILE_DATA, &prof, sizeof prof, 0, 1, nullptr, nullptr)) ==
          ZU_XFER_OK) {
      sent++;
      ASSERT_LT(sent, 100000);
   }
   EXPECT_EQ(r, ZU_XFER_AGAIN);
   EXPECT_GT(sent, 0);
   EXPECT_EQ(zu_li_send_msg(sp.a, IO_NTF, nullptr, 0, 0, -1, nullptr, nullptr), ZU_XFER_AGAIN);
   EXPECT_EQ(sp.drain_b().size(), static_cast<size_t>(sent) * (12 + sizeof prof));
}

TEST(LiSendMsg, OversizedPayloadWritesNothing)
{
   SocketPair sp;
   char big[ZU_LI_MSG_MAX_PAYLOAD + 1] = {};
   EXPECT_EQ(zu_li_send_msg(sp.a, UPDATE_GW_IP, big, sizeof big, 1, -1, nullptr, nullptr),
             ZU_XFER_GONE);
   EXPECT_EQ(zu_li_send_msg(sp.a, SYNC_START, nullptr, 12, 1, -1, nullptr, nullptr),
             ZU_XFER_GONE);
   EXPECT_EQ(sp.drain_b(), "");
}

// A refused payload, however long its data_len says it is, is read past so
// that the next header is found.
TEST(LiSkipPayload, KeepsTheStreamInStep)
{
   SocketPair sp;
   zu_li_msg_hdr_t hdr = {UPDATE_GW_IP, 10000};
   std::string junk(10000, 'j');
   ASSERT_EQ(send(sp.b, &hdr, sizeof hdr, 0), 12);
   std::thread writer([&] {
      EXPECT_EQ(zu_send_msg_timeout(sp.b, junk.data(), static_cast<int32_t>(junk.size()), 1, 5,
                                    nullptr, nullptr),
                ZU_XFER_OK);
      EXPECT_EQ(zu_li_send_msg(sp.b, TMAP_CLEAN, nullptr, 0, 1, 5, nullptr, nullptr), ZU_XFER_OK);
   });
   ASSERT_EQ(zu_li_recv_msg_hdr(sp.a, &hdr, 1, 5, nullptr, nullptr), ZU_XFER_OK);
   EXPECT_EQ(zu_li_skip_payload(sp.a, hdr.data_len, 1, 5, nullptr, nullptr), ZU_XFER_OK);
   ASSERT_EQ(zu_li_recv_msg_hdr(sp.a, &hdr, 1, 5, nullptr, nullptr), ZU_XFER_OK);
   writer.join();
   EXPECT_EQ(hdr.msg_type, static_cast<uint32_t>(TMAP_CLEAN));

   // A peer that leaves mid-payload ends the skip as a disconnection.
   hdr = {UPDATE_GW_IP, 1u << 20};
   ASSERT_EQ(send(sp.b, &hdr, sizeof hdr, 0), 12);
   ASSERT_EQ(send(sp.b, "abc", 3, 0), 3);
   sp.close_b();
   ASSERT_EQ(zu_li_recv_msg_hdr(sp.a, &hdr, 1, 5, nullptr, nullptr), ZU_XFER_OK);
   EXPECT_EQ(zu_li_skip_payload(sp.a, hdr.data_len, 1, 5, nullptr, nullptr), ZU_XFER_GONE);
}

// A peer that trickles a long payload to skip keeps the skip going only for
// its budget in all, not for a budget per piece: here each 4 KiB piece
// comes after one empty try that takes 4 s of the clock, so a budget of 5 s
// per piece would take all 64 pieces (and 256 s); the whole skip ends at its
// deadline, two pieces in.
struct Trickle {
   int fd;
   size_t pieces_sent = 0;
};

int send_a_piece_as_time_passes(void *arg)
{
   auto *t = static_cast<Trickle *>(arg);
   zutest::TestClock::advance_s(4);
   const std::string piece(4096, 't');
   if (send(t->fd, piece.data(), piece.size(), 0) == static_cast<ssize_t>(piece.size())) {
      t->pieces_sent++;
   }
   return 0;
}

TEST(LiSkipPayload, ATricklingPeerHasOneBudgetForTheWholePayload)
{
   zutest::TestClock clock;
   SocketPair sp;
   Trickle trickle = {sp.b};
   EXPECT_EQ(zu_li_skip_payload(sp.a, 64 * 4096, 1, 5, send_a_piece_as_time_passes, &trickle),
             ZU_XFER_AGAIN);
   EXPECT_EQ(trickle.pieces_sent, 2u);
}

// The filter's connection request goes out with its word in one write; the
// daemon reads the word and then the record, as two reads of the stream.
TEST(LiSendRequest, WordAndRecordInOneWrite)
{
   zu_li_connect_req_t req;
   memset(&req, 0, sizeof req);
   req.li_mode = LI_NOOP;
   req.cg_uuid.time_low = 0x01020304;
   strcpy(req.gw_ip, "192.0.2.10");
   req.gw_port = 4433;
   req.n_rus = 3;
   req.vmdk_size = 5ull << 40;
   memset(req.vmdk_filepath, 'p', sizeof req.vmdk_filepath - 1);
   req.tls_enabled = 1;

   {
      SocketPair sp(SOCK_SEQPACKET);
      ASSERT_EQ(zu_li_send_request(sp.a, ZU_LI_REQ_CONNECT, &req, sizeof req, 1, 1, nullptr,
                                   nullptr),
                ZU_XFER_OK);
      unsigned char pkt[8192];
      ASSERT_EQ(recv(sp.b, pkt, sizeof pkt, 0), static_cast<ssize_t>(4 + sizeof req));
      uint32_t word;
      memcpy(&word, pkt, 4);
      EXPECT_EQ(word, static_cast<uint32_t>(ZU_LI_REQ_CONNECT));
      EXPECT_EQ(memcmp(pkt + 4, &req, sizeof req), 0);
      EXPECT_EQ(pkt[4 + 4248], 1);
   }
   {
      SocketPair sp;
      std::thread sender([&] {
         EXPECT_EQ(zu_li_send_request(sp.a, ZU_LI_REQ_CONNECT, &req, sizeof req, 1, 5, nullptr,
                                      nullptr),
                   ZU_XFER_OK);
      });
      uint32_t word = 99;
      zu_li_connect_req_t got;
      ASSERT_EQ(zu_recv_msg_timeout(sp.b, &word, sizeof word, 1, 5, nullptr, nullptr), ZU_XFER_OK);
      ASSERT_EQ(zu_recv_msg_timeout(sp.b, &got, sizeof got, 1, 5, nullptr, nullptr), ZU_XFER_OK);
      sender.join();
      EXPECT_EQ(word, static_cast<uint32_t>(ZU_LI_REQ_CONNECT));
      EXPECT_EQ(memcmp(&got, &req, sizeof req), 0);
   }
   {
      SocketPair sp;
      char big[sizeof req + 1] = {};
      EXPECT_EQ(zu_li_send_request(sp.a, ZU_LI_REQ_CONF, big, sizeof big, 1, 1, nullptr, nullptr),
                ZU_XFER_GONE);
      EXPECT_EQ(sp.drain_b(), "");
   }
}

// A peer that fills every byte must not make a receiver read past a text
// array; a well-formed record passes unchanged.
TEST(LiReceivedTexts, EndInsideTheirArrays)
{
   zu_li_conf_resp_t conf;
   zu_li_pending_task_resp_t task;
   zu_li_connect_req_t req;
   zu_li_profile_rec_t prof;
   memset(&conf, 'x', sizeof conf);
   memset(&task, 'x', sizeof task);
   memset(&req, 'x', sizeof req);
   memset(&prof, 'x', sizeof prof);
   zu_li_conf_resp_end_texts(&conf);
   zu_li_pending_task_resp_end_texts(&task);
   zu_li_connect_req_end_texts(&req);
   zu_li_profile_rec_end_texts(&prof);

   const std::pair<const char *, size_t> texts[] = {
      {conf.conf.cg_uuid, 36},  {conf.conf.vm_uuid, 36},   {conf.conf.local_cg_uuid, 36},
      {conf.conf.gw_ip, 63},    {conf.conf.ru_uuid, 36},   {conf.conf.vmdk_uuid, 36},
      {task.gw_ip, 63},         {req.gw_ip, 63},           {req.vmdk_filepath, 4095},
      {prof.name, 63},
   };
   for (const auto &[text, len] : texts) {
      EXPECT_EQ(strlen(text), len);
   }
   // Nothing but the last byte of each text changed.
   EXPECT_EQ(conf.status, 0x78787878u);
   EXPECT_EQ(conf.conf.gw_port, 0x78787878u);
   EXPECT_EQ(conf.conf.vmdk_size, 0x7878787878787878ull);
   EXPECT_EQ(req.tls_enabled, 'x');
   EXPECT_EQ(req.vmdk_size, 0x7878787878787878ull);
   EXPECT_EQ(prof.value, 0x7878787878787878ull);

   zu_li_connect_req_t good;
   memset(&good, 0, sizeof good);
   strcpy(good.gw_ip, "192.0.2.1");
   strcpy(good.vmdk_filepath, "/vmfs/volumes/ds1/vm/vm.vmdk");
   zu_li_connect_req_t copy = good;
   zu_li_connect_req_end_texts(&copy);
   EXPECT_EQ(memcmp(&copy, &good, sizeof good), 0);
}

} // namespace
