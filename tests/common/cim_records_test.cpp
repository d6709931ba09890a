// The management records read the same bytes on x86-64 (the daemon) and on
// i386 (the provider): a request and a response laid out by hand, byte by
// byte, are read field by field.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "include/daemon_cim.h"

namespace {

// Stores the value's raw bytes at the offset in host byte order, so the buffer reads exactly as
// the record would hold the value on this machine.
template <typename T>
void put(std::vector<uint8_t> &buf, size_t offset, T value)
{
   memcpy(buf.data() + offset, &value, sizeof value);
}

// Copies the text without its terminator; the tests zero each buffer first, so the zero byte after
// the text ends the string when the record reads it.
void put_text(std::vector<uint8_t> &buf, size_t offset, const char *text)
{
   memcpy(buf.data() + offset, text, strlen(text));
}

TEST(CimRecords, RequestFieldsSitAtTheirOffsets)
{
   // 8424 bytes is the whole request; the offsets below put vm_pathname over 4096 bytes (4184 -
   // 88) and vm_name over 128 bytes (8420 - 8292).
   std::vector<uint8_t> bytes(8424, 0);
   put<uint32_t>(bytes, 0, CIM_ADD_RU);
   put_text(bytes, 4, "vm-uuid");
   put_text(bytes, 44, "cg-id");
   put_text(bytes, 88, "/vmfs/volumes/ds/vm.vmx");
   put_text(bytes, 4184, "ds");
   put<uint64_t>(bytes, 8280, 0x0102030405060708ull);
   put<int32_t>(bytes, 8288, 1);
   put_text(bytes, 8292, "name");
   put<int32_t>(bytes, 8420, 1);

   cim_handshake_msg_t req;
   // If the size differs, a field has moved or padding has appeared, and none of the offset checks
   // below would mean anything.
   ASSERT_EQ(sizeof req, bytes.size());
   memcpy(&req, bytes.data(), sizeof req);
   EXPECT_EQ(req.msg_type, static_cast<uint32_t>(CIM_ADD_RU));
   EXPECT_STREQ(req.vm_instance_uuid, "vm-uuid");
   EXPECT_STREQ(req.cgid, "cg-id");
   // Nothing is written here, so this field between cgid and vm_pathname must read the zeroes of
   // the buffer.
   EXPECT_EQ(req.pathname_length, 0u);
   EXPECT_STREQ(req.vm_pathname, "/vmfs/volumes/ds/vm.vmx");
   EXPECT_STREQ(req.datastore, "ds");
   EXPECT_EQ(req.payload_length, 0x0102030405060708ull);
   EXPECT_EQ(req.skip_vmcheck, 1);
   EXPECT_STREQ(req.vm_name, "name");
   EXPECT_EQ(req.ignore_failures, 1);
}

TEST(CimRecords, ResponseAndCgStateFieldsSitAtTheirOffsets)
{
   // 1036 = 4 for the code + 1024 for the message + 8 for the length, so there is no padding
   // before the 64-bit length at 1028.
   std::vector<uint8_t> bytes(1036, 0);
   put<uint32_t>(bytes, 0, CIM_CG_INFO);
   put_text(bytes, 4, "text");
   put<uint64_t>(bytes, 1028, sizeof(cim_cg_info_t));
   cim_resp_msg_t resp;
   ASSERT_EQ(sizeof resp, bytes.size());
   memcpy(&resp, bytes.data(), sizeof resp);
   EXPECT_EQ(resp.response_code, static_cast<uint32_t>(CIM_CG_INFO));
   EXPECT_STREQ(resp.message, "text");
   EXPECT_EQ(resp.payload_length, 59764u);

   std::vector<uint8_t> info_bytes(59764, 0);
   // num_svds sits at 232, and the svd_info array starts right after it at 236.
   put<uint32_t>(info_bytes, 232, 2);
   // Entries are 232 bytes apart and li_state is 40 bytes into each, so entry 1's state is at 236
   // + 232 + 40 = 508.
   put_text(info_bytes, 236 + 232 + 40, "Active");  // svd_info[1].li_state
   // gw_info starts at 59628; gw_port is 128 bytes into it and gw_inactive_time 132.
   put<int32_t>(info_bytes, 59628 + 128, 4000);
   put<uint32_t>(info_bytes, 59628 + 132, 30);
   cim_cg_info_t info;
   ASSERT_EQ(sizeof info, info_bytes.size());
   memcpy(&info, info_bytes.data(), sizeof info);
   EXPECT_EQ(info.num_svds, 2u);
   EXPECT_STREQ(info.svd_info[1].li_state, "Active");
   EXPECT_EQ(info.gw_info.gw_port, 4000);
   EXPECT_EQ(info.gw_info.gw_inactive_time, 30u);
}

} // namespace
