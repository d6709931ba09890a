// Names, payload sizes and the message transfers of the LI link.
#include "common/network/li_proto.h"

#include <cstring>

#include "common/debug.h"

namespace {

// PROFILE_DATA has no name: every log line that names message types shows it
// as "UNKNOWN".
constexpr const char *kMsgNames[] = {
   "LI_CLOSE",        "IO_NTF",           "TRACK_ON",         "ACK_TRACK_ON",
   "SYNC_START",      "ACK_SYNC_START",   "NACK_SYNC_START",  "SMAP_SWITCH",
   "ACK_SMAP_SWITCH", "NACK_SMAP_SWITCH", "SMAP_CLEAN",       "ACK_SMAP_CLEAN",
   "NACK_SMAP_CLEAN", "TMAP_SWITCH",      "ACK_TMAP_SWITCH",  "NACK_TMAP_SWITCH",
   "TMAP_CLEAN",      "ACK_TMAP_CLEAN",   "NACK_TMAP_CLEAN",  "UPDATE_GW_IP",
   "ACK_UPDATE_GW_IP", "NACK_UPDATE_GW_IP",
};
// Ties the table to the enum: a type added after NACK_UPDATE_GW_IP without a name here fails the
// build.
static_assert(sizeof kMsgNames / sizeof kMsgNames[0] == NACK_UPDATE_GW_IP + 1);

// Discarded payload bytes are read this many at a time.
constexpr uint32_t kSkipChunk = 4096;

} // namespace

const char *zu_li_msg_type_to_str(uint32_t type)
{
   // Bounded by the table size, so an unsigned type read from the wire cannot index past the
   // names.
   if (type < sizeof kMsgNames / sizeof kMsgNames[0]) {
      return kMsgNames[type];
   }
   return "UNKNOWN";
}

const char *zu_li_mode_to_str(int32_t mode)
{
   switch (mode) {
   case LI_HEALTHY:
      return "LI_HEALTHY";
   case LI_NOOP:
      return "LI_NOOP";
   default:
      return "UNKNOWN";
   }
}

const char *zu_li_marker_to_str(uint32_t marker)
{
   switch (marker) {
   case LI_PAUSED:
      return "LI_PAUSED";
   case FULL_SYNC_START:
      return "FULL_SYNC_START";
   case FULL_SYNC_END:
      return "FULL_SYNC_END";
   case DRL_SYNC_START:
      return "DRL_SYNC_START";
   case DRL_SYNC_END:
      return "DRL_SYNC_END";
   case SMAP_SWITCH_DONE:
      return "SMAP_SWITCH_DONE";
   case TMAP_SWITCH_DONE:
      return "TMAP_SWITCH_DONE";
   default:
      return "UNKNOWN";
   }
}

uint32_t zu_li_marker_data_len(uint32_t marker)
{
   // Only the four markers that start a sync or finish a map switch carry the ring data; every
   // other marker, unknown ones included, carries nothing.
   switch (marker) {
   case FULL_SYNC_START:
   case DRL_SYNC_START:
   case SMAP_SWITCH_DONE:
   case TMAP_SWITCH_DONE:
      return ZU_LI_RING_DATA_LEN;
   default:
      return 0;
   }
}

int32_t zu_li_msg_payload_len(uint32_t type)
{
   // Gives the fixed payload size of each type, and 0 for types that carry only a header;
   // UPDATE_GW_IP gives the ZU_LI_PAYLOAD_BY_LEN marker instead of a size.
   switch (type) {
   case SYNC_START:
      return sizeof(zu_li_sync_start_t);
   case ACK_SYNC_START:
      return sizeof(zu_li_sync_ack_t);
   case SMAP_SWITCH:
   case TMAP_SWITCH:
      return sizeof(zu_li_map_switch_t);
   case PROFILE_DATA:
      return sizeof(zu_li_profile_rec_t);
   case UPDATE_GW_IP:
      return ZU_LI_PAYLOAD_BY_LEN;
   default:
      return 0;
   }
}

uint32_t zu_li_msg_build(unsigned char *buf, uint32_t type, const void *payload, uint32_t len)
{
   // Checked before any copy: a len of at most ZU_LI_MSG_MAX_PAYLOAD keeps header plus payload
   // within ZU_LI_MSG_MAX_LEN. The function returns 0 on failure, since a built message always has
   // at least its header. A null payload is accepted only with len 0.
   if (len > ZU_LI_MSG_MAX_PAYLOAD || (len > 0 && payload == nullptr)) {
      ZU_LOG_ERR("invalid payload length %u for msg %s", len, zu_li_msg_type_to_str(type));
      return 0;
   }
   zu_li_msg_hdr_t hdr;
   hdr.msg_type = type;
   hdr.data_len = len;
   // memcpy puts the header into the byte buffer without assuming buf is aligned for the struct.
   memcpy(buf, &hdr, sizeof hdr);
   if (len > 0) {
      memcpy(buf + sizeof hdr, payload, len);
   }
   // Example: a 12-byte payload gives sizeof hdr + 12 bytes to send.
   return static_cast<uint32_t>(sizeof hdr) + len;
}

int zu_li_send_msg(int fd, uint32_t type, const void *payload, uint32_t len, int blocking,
                   int32_t timeout, zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   // Header and payload leave in one write: with a non-blocking send, a
   // second write could find the socket full and leave a header alone on the
   // stream.
   unsigned char buf[ZU_LI_MSG_MAX_LEN];
   const uint32_t n = zu_li_msg_build(buf, type, payload, len);
   // A message that fails to build is reported with the transfer codes, as ZU_XFER_GONE.
   if (n == 0) {
      return ZU_XFER_GONE;
   }
   return zu_send_msg_timeout(fd, buf, static_cast<int32_t>(n), blocking, timeout, abort_fn, abort_arg);
}

int zu_li_recv_msg_hdr(int fd, zu_li_msg_hdr_t *hdr, int blocking, int32_t timeout,
                       zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   // Reads exactly the fixed header within its own timeout; data_len then tells the caller how
   // many bytes to read or skip.
   return zu_recv_msg_timeout(fd, hdr, sizeof *hdr, blocking, timeout, abort_fn, abort_arg);
}

int zu_li_skip_payload(int fd, uint64_t len, int blocking, int32_t timeout,
                       zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   // One budget for the whole payload: a peer that trickles it piece by
   // piece must not keep the reader for a budget per piece.
   return zu_li_skip_payload_until(fd, len, blocking, zu_deadline_in(timeout), abort_fn,
                                   abort_arg);
}

int zu_li_skip_payload_until(int fd, uint64_t len, int blocking, zu_deadline_t deadline,
                             zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   unsigned char sink[kSkipChunk];
   while (len > 0) {
      // Example: a len of 10000 is read as 4096, 4096 and 1808 bytes, all against the one
      // deadline.
      uint32_t n = len < kSkipChunk ? static_cast<uint32_t>(len) : kSkipChunk;
      int r = zu_recv_msg_until(fd, sink, static_cast<int32_t>(n), blocking, deadline, abort_fn,
                                abort_arg);
      // Any failure stops the skip and leaves the stream partway through the payload.
      if (r != ZU_XFER_OK) {
         return r;
      }
      len -= n;
   }
   return ZU_XFER_OK;
}

int zu_li_send_request(int fd, uint32_t req_type, const void *rec, uint32_t len, int blocking,
                       int32_t timeout, zu_xfer_abort_fn abort_fn, void *abort_arg)
{
   // The record may be shorter than zu_li_connect_req_t but not longer, so buf's fixed room holds
   // the type plus the record.
   if (len > sizeof(zu_li_connect_req_t) || (len > 0 && rec == nullptr)) {
      ZU_LOG_ERR("invalid request length %u for req_type %u", len, req_type);
      return ZU_XFER_GONE;
   }
   unsigned char buf[sizeof(uint32_t) + sizeof(zu_li_connect_req_t)];
   // The request type goes first as four raw bytes, with no length field ahead of the record.
   memcpy(buf, &req_type, sizeof req_type);
   if (len > 0) {
      memcpy(buf + sizeof req_type, rec, len);
   }
   return zu_send_msg_timeout(fd, buf, static_cast<int32_t>(sizeof req_type + len), blocking,
                              timeout, abort_fn, abort_arg);
}

void zu_li_conf_resp_end_texts(zu_li_conf_resp_t *resp)
{
   // The configuration's own terminator routine bounds the conf texts.
   zu_vmdk_conf_end_texts(&resp->conf);
}

void zu_li_pending_task_resp_end_texts(zu_li_pending_task_resp_t *resp)
{
   // The last byte is forced to NUL, so a peer's field that lacks a terminator is still read as a
   // bounded string.
   resp->gw_ip[sizeof resp->gw_ip - 1] = '\0';
}

void zu_li_connect_req_end_texts(zu_li_connect_req_t *req)
{
   req->gw_ip[sizeof req->gw_ip - 1] = '\0';
   req->vmdk_filepath[sizeof req->vmdk_filepath - 1] = '\0';
}

void zu_li_profile_rec_end_texts(zu_li_profile_rec_t *rec)
{
   rec->name[sizeof rec->name - 1] = '\0';
}
