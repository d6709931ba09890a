// Builders and parsers of the gateway protocol's messages.
#include "daemon/gateway/gw_msg_codec.h"

#include <cstring>

#include "common/config/cg.h"

// The handshake must be able to announce every unit slot of a CG, and control messages are built
// in the CG record's message buffer, so these limits must match. 22660 is 132 fixed bytes plus 88
// per unit times 256 units, and 120 is the header plus the 72-byte IO prefix.
static_assert(ZU_GW_MAX_UNITS == ZU_MAX_RUS);
static_assert(ZU_GW_CTL_BUF_LEN == ZU_GW_MSG_BUF_LEN);
static_assert(ZU_GW_HANDSHAKE_BUF_LEN == 22660);
static_assert(ZU_GW_IO_FIRST_PIECE_LEN == 120);
// zu_gw_build_profile sends the name field whole, and zu_gw_parse_profile's take_into accepts only
// an element exactly this wide.
static_assert(sizeof(zu_li_profile_rec_t::name) == 64);

namespace {

// Each helper adds one element as wide as its value (4, 8 or sizeof(zu_uuid_t) bytes) in host byte
// order, with flag 0. Only the IO data uses flag 1.
int add_u32(zu_gw_msg_ctx *ctx, uint64_t tag, uint32_t v)
{
   return zu_add_msg_elem(ctx, tag, sizeof v, &v, 0);
}

int add_u64(zu_gw_msg_ctx *ctx, uint64_t tag, uint64_t v)
{
   return zu_add_msg_elem(ctx, tag, sizeof v, &v, 0);
}

int add_uuid(zu_gw_msg_ctx *ctx, uint64_t tag, const zu_uuid_t *id)
{
   return zu_add_msg_elem(ctx, tag, sizeof *id, id, 0);
}

// Each builder ends here on success and on failure, so the context is rewound either way. rc
// passes through unchanged.
int finish(zu_gw_msg_ctx *ctx, int rc)
{
   zu_init_msg_context(ctx);
   return rc;
}

// The next element when it has this tag and exactly `len` bytes of data (any
// non-zero length when len is 0); null otherwise.
const uint8_t *take(zu_gw_msg_ctx *ctx, uint64_t tag, uint64_t len, uint64_t *got = nullptr)
{
   // A zero-length element never matches, even when len is 0, so a parser that accepts any length
   // still gets at least one byte.
   zu_gw_msg_elem e;
   if (zu_get_msg_next_elem(ctx, &e) != 0 || e.tag != tag || e.length == 0 ||
       (len != 0 && e.length != len)) {
      return nullptr;
   }
   if (got != nullptr) {
      *got = e.length;
   }
   return e.data;
}

// The element must be exactly sizeof *out bytes: 16 bytes for a zu_uuid_t needs a 16-byte element.
// memcpy makes no assumption about where the element's data lies in the buffer.
template <typename T>
bool take_into(zu_gw_msg_ctx *ctx, uint64_t tag, T *out)
{
   const uint8_t *p = take(ctx, tag, sizeof *out);
   if (p == nullptr) {
      return false;
   }
   memcpy(out, p, sizeof *out);
   return true;
}

// Nothing may follow the last element a parser expects.
bool at_end(zu_gw_msg_ctx *ctx)
{
   // This reads, and so consumes, the next element if there is one. That is why zu_gw_parse_marker
   // saves the position before calling it.
   zu_gw_msg_elem e;
   return zu_get_msg_next_elem(ctx, &e) != 0;
}

// The daemon's lenient lookup of one u32 of the handshake reply.
void lookup_u32(zu_gw_msg_ctx *ctx, uint64_t tag, uint32_t bit, uint32_t *field,
                uint32_t *present)
{
   uint64_t len = 0;
   // On a miss, and on a width other than 4, neither field nor present changes, so the caller's
   // value stands.
   const uint8_t *p = zu_get_msg_next_value(ctx, tag, &len);
   if (p == nullptr) {
      return;
   }
   if (len != sizeof *field) {
      return;  // the right element with a value of another width: passed over, unread
   }
   memcpy(field, p, sizeof *field);
   *present |= bit;
}

uint32_t hdr_type(const zu_gw_msg_ctx *ctx)
{
   zu_gw_msg_hdr hdr;
   zu_gw_msg_get_hdr(ctx, &hdr);
   return hdr.messagetype;
}

} // namespace

// The sync markers print without their CG_ prefix, as the ring's marker names do.
const char *zu_cg_marker_to_str(uint32_t marker)
{
   switch (marker) {
   case NO_MARKER:
      return "NO_MARKER";
   case REPLICATION_FLUSH:
      return "REPLICATION_FLUSH";
   case REPLICATION_START:
      return "REPLICATION_START";
   case REPLICATION_STOP:
      return "REPLICATION_STOP";
   case CG_FULL_SYNC_START:
      return "FULL_SYNC_START";
   case CG_FULL_SYNC_END:
      return "FULL_SYNC_END";
   case CG_DRL_SYNC_START:
      return "DRL_SYNC_START";
   case CG_DRL_SYNC_END:
      return "DRL_SYNC_END";
   case CC_SNAPSHOT:
      return "CC_SNAPSHOT";
   default:
      return "UNKNOWN";
   }
}

int zu_cg_marker_is_sync(uint32_t marker)
{
   // Only these four return 1. REPLICATION_FLUSH and the rest never carry the sync byte counts.
   return marker == CG_FULL_SYNC_START || marker == CG_FULL_SYNC_END ||
          marker == CG_DRL_SYNC_START || marker == CG_DRL_SYNC_END;
}

int zu_gw_build_handshake(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity,
                          const zu_uuid_t *cg_id, const zu_uuid_t *vm_id, uint32_t n_units,
                          const zu_gw_unit_desc *units, uint64_t *failed_tag)
{
   uint64_t unused;
   // The sink lets fail() store a tag whether or not the caller asked for one.
   uint64_t *failed = failed_tag != nullptr ? failed_tag : &unused;
   *failed = 0;
   // An init failure returns before fail() exists, so *failed stays 0.
   if (zu_init_msg(ctx, ZU_GW_MSG_HANDSHAKE, buf, capacity) != 0) {
      return 1;
   }
   auto fail = [&](uint64_t tag) {
      *failed = tag;
      return finish(ctx, 1);
   };
   // This is checked before any element is added. It also bounds the reads of units[]: 257 units
   // fail at once and report CG_NUMSVD.
   if (n_units > ZU_GW_MAX_UNITS) {
      return fail(ZU_ELEM_CG_NUMSVD);
   }
   if (add_uuid(ctx, ZU_ELEM_CGID, cg_id) != 0) {
      return fail(ZU_ELEM_CGID);
   }
   if (add_u32(ctx, ZU_ELEM_CG_NUMSVD, n_units) != 0) {
      return fail(ZU_ELEM_CG_NUMSVD);
   }
   // All SVDID/SVD_SIZE pairs come first and the VMDK uuids follow in a second pass, the order
   // zu_gw_parse_handshake reads. For example, 3 units take 132 + 3 × 88 = 396 bytes.
   for (uint32_t i = 0; i < n_units; i++) {
      if (add_uuid(ctx, ZU_ELEM_SVDID, &units[i].svdid) != 0) {
         return fail(ZU_ELEM_SVDID);
      }
      if (add_u64(ctx, ZU_ELEM_SVD_SIZE, units[i].svd_size) != 0) {
         return fail(ZU_ELEM_SVD_SIZE);
      }
   }
   for (uint32_t i = 0; i < n_units; i++) {
      if (add_uuid(ctx, ZU_ELEM_VMDK_UUID, &units[i].vmdk_uuid) != 0) {
         return fail(ZU_ELEM_VMDK_UUID);
      }
   }
   if (add_uuid(ctx, ZU_ELEM_VM_ID, vm_id) != 0) {
      return fail(ZU_ELEM_VM_ID);
   }
   return finish(ctx, 0);
}

int zu_gw_build_io(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity, uint64_t seqno,
                   const zu_uuid_t *svdid, uint64_t sector, const void *data, uint64_t datalen)
{
   if (zu_init_msg(ctx, ZU_GW_MSG_IO, buf, capacity) != 0) {
      return 1;
   }
   // The chain stops at the first element that does not fit and yields 0 or 1. IO_DATA goes in
   // with flag 1, by reference, so data must stay valid until it has been sent.
   int rc = add_uuid(ctx, ZU_ELEM_SVDID, svdid) || add_u64(ctx, ZU_ELEM_START_SECTOR, sector) ||
            zu_add_msg_elem(ctx, ZU_ELEM_IO_DATA, datalen, data, 1);
   // The seqno is set even when an element did not fit; the buffer then holds a partial message
   // anyway.
   zu_gw_msg_set_seqno(ctx, seqno);
   return finish(ctx, rc);
}

int zu_gw_build_marker(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity, uint32_t marker,
                       uint64_t seqno, uint64_t total_sync_bytes, uint64_t pending_sync_bytes)
{
   if (zu_init_msg(ctx, ZU_GW_MSG_MARKER, buf, capacity) != 0) {
      return 1;
   }
   int rc = add_u32(ctx, ZU_ELEM_MARKER, marker);
   // The counts are added only when both conditions hold. CG_FULL_SYNC_START with a total of 0
   // sends MARKER alone, and REPLICATION_FLUSH with a total of 1000 also sends MARKER alone.
   if (rc == 0 && zu_cg_marker_is_sync(marker) && total_sync_bytes != 0) {
      rc = add_u64(ctx, ZU_ELEM_TOTAL_SYNC_BYTES, total_sync_bytes) ||
           add_u64(ctx, ZU_ELEM_PENDING_SYNC_BYTES, pending_sync_bytes);
   }
   zu_gw_msg_set_seqno(ctx, seqno);
   return finish(ctx, rc);
}

int zu_gw_build_persist_id(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity, uint32_t type,
                           uint32_t persist_id)
{
   // Other types are refused before buf is touched.
   if (type != ZU_GW_MSG_SOURCE_PERSIST_ID && type != ZU_GW_MSG_TARGET_PERSIST_ID) {
      return 1;
   }
   if (zu_init_msg(ctx, type, buf, capacity) != 0) {
      return 1;
   }
   // The element's tag is the message's type number.
   return finish(ctx, add_u32(ctx, type, persist_id));
}

int zu_gw_build_stats(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity,
                      uint64_t total_sync_bytes, uint64_t pending_sync_bytes)
{
   if (zu_init_msg(ctx, ZU_GW_MSG_STATS, buf, capacity) != 0) {
      return 1;
   }
   return finish(ctx, add_u64(ctx, ZU_ELEM_TOTAL_SYNC_BYTES, total_sync_bytes) ||
                         add_u64(ctx, ZU_ELEM_PENDING_SYNC_BYTES, pending_sync_bytes));
}

int zu_gw_build_profile(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity,
                        const zu_li_profile_rec_t *rec)
{
   if (zu_init_msg(ctx, ZU_GW_MSG_PROFILE, buf, capacity) != 0) {
      return 1;
   }
   // Copying into a local array leaves the caller's record unchanged while the terminator is
   // forced. All 64 bytes go out, including any after the first NUL.
   char name[sizeof rec->name];
   memcpy(name, rec->name, sizeof name);
   name[sizeof name - 1] = '\0';
   return finish(ctx, add_u64(ctx, ZU_ELEM_TIMESTAMP_MS, rec->timestamp_ms) ||
                         zu_add_msg_elem(ctx, ZU_ELEM_PROFILE_NAME, sizeof name, name, 0) ||
                         add_u64(ctx, ZU_ELEM_PROFILE_VALUE, rec->value));
}

int zu_gw_build_bare(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity, uint32_t type,
                     uint64_t seqno)
{
   // Any type is accepted here. Only the header, with its seqno, is written.
   if (zu_init_msg(ctx, type, buf, capacity) != 0) {
      return 1;
   }
   zu_gw_msg_set_seqno(ctx, seqno);
   return finish(ctx, 0);
}

int zu_gw_build_handshake_reply(zu_gw_msg_ctx *ctx, uint8_t *buf, uint64_t capacity,
                                const zu_gw_handshake_reply *reply)
{
   if (zu_init_msg(ctx, ZU_GW_MSG_HANDSHAKE, buf, capacity) != 0) {
      return 1;
   }
   // Byte 24 and byte 25 whatever the host's byte order.
   uint8_t status[8] = {reply->result, reply->sync_flags, 0, 0, 0, 0, 0, 0};
   // The status is written straight into the header bytes after zu_init_msg, with the remaining
   // six bytes zero. zu_gw_parse_handshake_reply reads the same two bytes.
   memcpy(buf + offsetof(zu_gw_msg_hdr, status), status, sizeof status);
   // These go out in the order the parser looks them up, so each lookup finds its element next.
   return finish(ctx, add_u32(ctx, ZU_ELEM_GW_REPROVISIONED, reply->gw_reprovisioned) ||
                         add_u32(ctx, ZU_ELEM_SITE_SWITCHED, reply->site_switched) ||
                         add_u32(ctx, ZU_ELEM_TARGET_PERSIST_ID, reply->target_persist_id) ||
                         add_u32(ctx, ZU_ELEM_SOURCE_PERSIST_ID, reply->source_persist_id) ||
                         add_u32(ctx, ZU_ELEM_SNDBUF, reply->sndbuf));
}

int zu_gw_parse_handshake(zu_gw_msg_ctx *ctx, zu_gw_handshake_req *out)
{
   // Rewinding first makes a context that was already read start again at the first element.
   zu_init_msg_context(ctx);
   // n_units is bounded before the loops index out->units, which has ZU_GW_MAX_UNITS entries.
   if (!take_into(ctx, ZU_ELEM_CGID, &out->cg_id) ||
       !take_into(ctx, ZU_ELEM_CG_NUMSVD, &out->n_units) || out->n_units > ZU_GW_MAX_UNITS) {
      return 1;
   }
   for (uint32_t i = 0; i < out->n_units; i++) {
      if (!take_into(ctx, ZU_ELEM_SVDID, &out->units[i].svdid) ||
          !take_into(ctx, ZU_ELEM_SVD_SIZE, &out->units[i].svd_size)) {
         return 1;
      }
   }
   for (uint32_t i = 0; i < out->n_units; i++) {
      if (!take_into(ctx, ZU_ELEM_VMDK_UUID, &out->units[i].vmdk_uuid)) {
         return 1;
      }
   }
   // && binds tighter than ?:, so VM_ID must be present and nothing may follow it.
   return take_into(ctx, ZU_ELEM_VM_ID, &out->vm_id) && at_end(ctx) ? 0 : 1;
}

int zu_gw_parse_io(zu_gw_msg_ctx *ctx, zu_gw_io *out)
{
   zu_init_msg_context(ctx);
   if (!take_into(ctx, ZU_ELEM_SVDID, &out->svdid) ||
       !take_into(ctx, ZU_ELEM_START_SECTOR, &out->sector)) {
      return 1;
   }
   // A len of 0 accepts any non-zero length. data points into the received buffer and is valid
   // only as long as that buffer is.
   out->data = take(ctx, ZU_ELEM_IO_DATA, 0, &out->datalen);
   return out->data != nullptr && at_end(ctx) ? 0 : 1;
}

int zu_gw_parse_marker(zu_gw_msg_ctx *ctx, zu_gw_marker *out)
{
   zu_init_msg_context(ctx);
   out->has_sync_bytes = 0;
   out->total_sync_bytes = 0;
   out->pending_sync_bytes = 0;
   if (!take_into(ctx, ZU_ELEM_MARKER, &out->marker)) {
      return 1;
   }
   // at_end consumes an element, so the position after MARKER is restored before the counts are
   // read.
   uint64_t after_marker = ctx->pos;
   // A marker on its own is valid for every marker value.
   if (at_end(ctx)) {
      return 0;
   }
   // The counts travel only with a sync marker, and only when there is a total.
   ctx->pos = after_marker;
   // Anything after MARKER must mirror the builder: a sync marker, both counts, nothing more, and
   // a non-zero total. For example, REPLICATION_FLUSH followed by any element returns 1.
   if (!zu_cg_marker_is_sync(out->marker) ||
       !take_into(ctx, ZU_ELEM_TOTAL_SYNC_BYTES, &out->total_sync_bytes) ||
       !take_into(ctx, ZU_ELEM_PENDING_SYNC_BYTES, &out->pending_sync_bytes) || !at_end(ctx) ||
       out->total_sync_bytes == 0) {
      return 1;
   }
   out->has_sync_bytes = 1;
   return 0;
}

int zu_gw_parse_persist_id(zu_gw_msg_ctx *ctx, uint32_t *persist_id)
{
   zu_init_msg_context(ctx);
   // The element's tag equals the header's type, so the type chosen here decides which element
   // take_into accepts.
   uint32_t type = hdr_type(ctx);
   if (type != ZU_GW_MSG_SOURCE_PERSIST_ID && type != ZU_GW_MSG_TARGET_PERSIST_ID) {
      return 1;
   }
   return take_into(ctx, type, persist_id) && at_end(ctx) ? 0 : 1;
}

int zu_gw_parse_stats(zu_gw_msg_ctx *ctx, uint64_t *total_sync_bytes,
                      uint64_t *pending_sync_bytes)
{
   zu_init_msg_context(ctx);
   // Both counts must be present, in this order, and nothing may follow them.
   return take_into(ctx, ZU_ELEM_TOTAL_SYNC_BYTES, total_sync_bytes) &&
                take_into(ctx, ZU_ELEM_PENDING_SYNC_BYTES, pending_sync_bytes) && at_end(ctx)
             ? 0
             : 1;
}

int zu_gw_parse_profile(zu_gw_msg_ctx *ctx, zu_li_profile_rec_t *out)
{
   zu_init_msg_context(ctx);
   if (!take_into(ctx, ZU_ELEM_TIMESTAMP_MS, &out->timestamp_ms) ||
       !take_into(ctx, ZU_ELEM_PROFILE_NAME, &out->name) ||
       !take_into(ctx, ZU_ELEM_PROFILE_VALUE, &out->value) || !at_end(ctx)) {
      return 1;
   }
   // The 64 bytes are copied as received, so the terminator is forced after the copy.
   out->name[sizeof out->name - 1] = '\0';
   return 0;
}

void zu_gw_parse_handshake_reply(const zu_gw_msg_hdr *hdr, zu_gw_msg_ctx *ctx,
                                 zu_gw_handshake_reply *reply)
{
   uint8_t status[8];
   // Copying into a byte array reads status bytes 0 and 1 in wire order whatever the host's byte
   // order.
   memcpy(status, &hdr->status, sizeof status);
   reply->result = status[0];
   reply->sync_flags = status[1];
   // Only present is cleared. The five value fields keep whatever the caller put there unless a
   // lookup finds them.
   reply->present = 0;
   // A reply without elements yields only result and sync flags.
   if (ctx == nullptr) {
      return;
   }
   zu_init_msg_context(ctx);
   // The lookups follow the builder's order. One that misses rewinds and sets no bit.
   lookup_u32(ctx, ZU_ELEM_GW_REPROVISIONED, ZU_GW_REPLY_HAS_REPROVISIONED,
              &reply->gw_reprovisioned, &reply->present);
   lookup_u32(ctx, ZU_ELEM_SITE_SWITCHED, ZU_GW_REPLY_HAS_SITE_SWITCHED, &reply->site_switched,
              &reply->present);
   lookup_u32(ctx, ZU_ELEM_TARGET_PERSIST_ID, ZU_GW_REPLY_HAS_TARGET_ID,
              &reply->target_persist_id, &reply->present);
   lookup_u32(ctx, ZU_ELEM_SOURCE_PERSIST_ID, ZU_GW_REPLY_HAS_SOURCE_ID,
              &reply->source_persist_id, &reply->present);
   lookup_u32(ctx, ZU_ELEM_SNDBUF, ZU_GW_REPLY_HAS_SNDBUF, &reply->sndbuf, &reply->present);
}

uint32_t zu_gw_sync_type_from_flags(uint8_t sync_flags)
{
   // Bit 0 is tested first, so flags 0x3 give SYNCTYPE_FULL, 0x2 gives SYNCTYPE_DRL, and 0 gives
   // SYNCTYPE_NONE.
   if (sync_flags & ZU_GW_SYNC_FLAG_FULL) {
      return SYNCTYPE_FULL;
   }
   if (sync_flags & ZU_GW_SYNC_FLAG_DIFF) {
      return SYNCTYPE_DRL;
   }
   return SYNCTYPE_NONE;
}

int zu_gw_persist_ack_id(const uint8_t *payload, uint64_t length, uint32_t *persist_id)
{
   // The payload must hold the id's 4 bytes at offset 16, so lengths 20 to 24 pass. A length of
   // 18, or a null payload, returns 1.
   if (payload == nullptr || length < ZU_GW_PERSIST_ACK_ID_OFF + sizeof *persist_id ||
       length > ZU_GW_PERSIST_ACK_MAX_LEN) {
      return 1;
   }
   // The id is read in host byte order, the way add_u32 writes the persist-id element.
   memcpy(persist_id, payload + ZU_GW_PERSIST_ACK_ID_OFF, sizeof *persist_id);
   return 0;
}

int zu_gw_type_from_gw_valid(uint32_t type)
{
   // ZU_GW_MSG_HANDSHAKE is not listed, so a handshake message from the gateway after the
   // handshake is refused.
   switch (type) {
   case ZU_GW_MSG_IO:
   case ZU_GW_MSG_MARKER:
   case ZU_GW_MSG_FLOW_CONTROL:
   case ZU_GW_MSG_US_ACK:
   case ZU_GW_MSG_HB:
   case ZU_GW_MSG_SOURCE_PERSIST_ID:
   case ZU_GW_MSG_TARGET_PERSIST_ID:
   case ZU_GW_MSG_STATS:
   case ZU_GW_MSG_PROFILE:
      return 1;
   default:
      return 0;
   }
}
