// Gateway message framing: header, elements, pieces to send, element walk.
#include "daemon/gateway/gw_msg.h"

#include <cstring>

namespace {

uint64_t load_u64(const uint8_t *p)
{
   uint64_t v;
   memcpy(&v, p, sizeof v);
   return v;
}

void store_u64(uint8_t *p, uint64_t v)
{
   memcpy(p, &v, sizeof v);
}

uint64_t hdr_length(const zu_gw_msg_ctx *ctx)
{
   return load_u64(ctx->buf + offsetof(zu_gw_msg_hdr, length));
}

// Where an element of the message starts and how much of the buffer and of
// the wire it takes.  False when the element at `off` does not fit in what
// remains of the message: its tag and length (or, by reference, its 24 bytes)
// must stand before the message's end, and inline data of n bytes must end
// there too.  n is compared with the room left, so no sum can wrap.
struct elem_span {
   uint64_t tag;
   uint64_t length;      // n
   uint64_t buf_bytes;   // bytes the element takes in the buffer
   bool by_ref;
   const uint8_t *data;  // inline in the buffer, or the referenced data
};

bool elem_at(const zu_gw_msg_ctx *ctx, uint64_t off, elem_span *e)
{
   if (off >= ctx->msg_len) {
      return false;
   }
   uint64_t left = ctx->msg_len - off;
   if (left < ZU_GW_ELEM_HDR_LEN) {
      return false;
   }
   const uint8_t *p = ctx->buf + off;
   e->tag = load_u64(p);
   e->length = load_u64(p + 8);
   e->by_ref = zu_is_msg_elem_ref(ctx, off) != 0;
   if (e->by_ref) {
      if (left < ZU_GW_ELEM_REF_LEN) {
         return false;
      }
      uintptr_t addr = static_cast<uintptr_t>(load_u64(p + 16));
      e->data = reinterpret_cast<const uint8_t *>(addr);
      e->buf_bytes = ZU_GW_ELEM_REF_LEN;
      return true;
   }
   if (e->length > left - ZU_GW_ELEM_HDR_LEN) {
      return false;
   }
   e->data = p + ZU_GW_ELEM_HDR_LEN;
   e->buf_bytes = ZU_GW_ELEM_HDR_LEN + e->length;
   return true;
}

void write_header(uint8_t *buffer, uint32_t messagetype)
{
   zu_gw_msg_hdr hdr;
   memset(&hdr, 0, sizeof hdr);
   memcpy(hdr.magic, ZU_GW_MSG_MAGIC, sizeof hdr.magic);
   hdr.version = ZU_GW_MSG_VERSION;
   hdr.one = 1;
   hdr.messagetype = messagetype;
   memcpy(buffer, &hdr, sizeof hdr);
}

// Walks inline elements from the context's position and returns the piece
// that starts at `start`: up to the end of the first by-reference element's
// tag and length (the position stays on it and the piece flag is set), or up
// to the end of the message.
const uint8_t *walk_to_piece_end(zu_gw_msg_ctx *ctx, uint64_t start, uint64_t *out_length)
{
   while (ctx->pos < ctx->msg_len) {
      elem_span e;
      if (!elem_at(ctx, ctx->pos, &e)) {
         return nullptr;  // a broken layout never goes to the wire
      }
      if (e.by_ref) {
         ctx->piece = 1;
         *out_length = ctx->pos + ZU_GW_ELEM_HDR_LEN - start;
         return ctx->buf + start;
      }
      ctx->pos += e.buf_bytes;
   }
   *out_length = ctx->msg_len - start;
   return ctx->buf + start;
}

} // namespace

int zu_init_msg(zu_gw_msg_ctx *ctx, uint32_t messagetype, uint8_t *buffer, uint64_t capacity)
{
   if (ctx == nullptr || buffer == nullptr) {
      return 1;
   }
   memset(ctx, 0, sizeof *ctx);
   ctx->buf = buffer;
   ctx->capacity = capacity;
   ctx->msg_len = ZU_GW_MSG_HDR_LEN;
   if (capacity < ZU_GW_MSG_HDR_LEN) {
      return 1;
   }
   write_header(buffer, messagetype);
   return 0;
}

int zu_init_msg_from_hdr(zu_gw_msg_ctx *ctx, uint8_t *buffer, uint64_t capacity,
                         const zu_gw_msg_hdr *hdr)
{
   if (hdr == nullptr || zu_init_msg(ctx, hdr->messagetype, buffer, capacity) != 0) {
      return 1;
   }
   if (!zu_gw_hdr_fits(hdr, capacity)) {
      return 1;
   }
   memcpy(buffer, hdr, sizeof *hdr);
   ctx->msg_len = ZU_GW_MSG_HDR_LEN + hdr->length;
   return 0;
}

int zu_init_msg_from_ostream(zu_gw_msg_ctx *ctx, uint8_t *buffer, uint64_t capacity)
{
   if (ctx == nullptr || buffer == nullptr) {
      return 1;
   }
   memset(ctx, 0, sizeof *ctx);
   ctx->buf = buffer;
   ctx->capacity = capacity;
   if (capacity < ZU_GW_MSG_HDR_LEN) {
      return 1;
   }
   zu_gw_msg_hdr hdr;
   memcpy(&hdr, buffer, sizeof hdr);
   if (!zu_gw_hdr_fits(&hdr, capacity)) {
      return 1;
   }
   ctx->msg_len = ZU_GW_MSG_HDR_LEN + hdr.length;
   // The elements must tile the announced length exactly, so that no reader
   // meets an element that runs past the bytes that arrived.
   for (uint64_t off = ZU_GW_MSG_HDR_LEN; off < ctx->msg_len;) {
      elem_span e;
      if (!elem_at(ctx, off, &e)) {
         return 1;
      }
      off += e.buf_bytes;
   }
   return 0;
}

int zu_add_msg_elem(zu_gw_msg_ctx *ctx, uint64_t tag, uint64_t data_length, const void *data,
                    int by_reference)
{
   if (ctx == nullptr || ctx->buf == nullptr || ctx->msg_len > ctx->capacity ||
       (data == nullptr && data_length != 0)) {
      return 1;
   }
   uint64_t room = ctx->capacity - ctx->msg_len;
   uint64_t wire_len = hdr_length(ctx);
   // On the wire the element takes 16 + n whatever its form; the header's
   // length must not wrap.
   if (data_length > UINT64_MAX - ZU_GW_ELEM_HDR_LEN - wire_len) {
      return 1;
   }
   uint8_t *p = ctx->buf + ctx->msg_len;
   uint64_t used;
   if (by_reference) {
      if (room < ZU_GW_ELEM_REF_LEN || ctx->nrefs >= ZU_GW_MSG_MAX_REFS) {
         return 1;
      }
      store_u64(p + 16, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)));
      ctx->refs[ctx->nrefs++] = ctx->msg_len;
      used = ZU_GW_ELEM_REF_LEN;
   } else {
      if (room < ZU_GW_ELEM_HDR_LEN || data_length > room - ZU_GW_ELEM_HDR_LEN) {
         return 1;
      }
      if (data_length != 0) {
         memcpy(p + ZU_GW_ELEM_HDR_LEN, data, data_length);
      }
      used = ZU_GW_ELEM_HDR_LEN + data_length;
   }
   store_u64(p, tag);
   store_u64(p + 8, data_length);
   ctx->msg_len += used;
   store_u64(ctx->buf + offsetof(zu_gw_msg_hdr, length), wire_len + ZU_GW_ELEM_HDR_LEN + data_length);
   return 0;
}

int zu_is_msg_elem_ref(const zu_gw_msg_ctx *ctx, uint64_t offset)
{
   for (uint64_t i = 0; i < ZU_GW_MSG_MAX_REFS && ctx->refs[i] != 0; i++) {
      if (ctx->refs[i] == offset) {
         return 1;
      }
   }
   return 0;
}

void zu_gw_msg_get_hdr(const zu_gw_msg_ctx *ctx, zu_gw_msg_hdr *hdr)
{
   memcpy(hdr, ctx->buf, sizeof *hdr);
}

void zu_gw_msg_set_seqno(zu_gw_msg_ctx *ctx, uint64_t seqno)
{
   store_u64(ctx->buf + offsetof(zu_gw_msg_hdr, seqno), seqno);
}

void zu_gw_msg_set_status(zu_gw_msg_ctx *ctx, uint64_t status)
{
   store_u64(ctx->buf + offsetof(zu_gw_msg_hdr, status), status);
}

void zu_init_msg_context(zu_gw_msg_ctx *ctx)
{
   ctx->pos = 0;
   ctx->piece = 0;
}

const uint8_t *zu_get_msg_nw_stream(zu_gw_msg_ctx *ctx, uint64_t *out_length)
{
   if (ctx->pos == 0) {
      ctx->pos = ZU_GW_MSG_HDR_LEN;
      ctx->piece = 0;
      return walk_to_piece_end(ctx, 0, out_length);
   }
   if (ctx->piece) {
      elem_span e;
      if (!elem_at(ctx, ctx->pos, &e) || !e.by_ref) {
         return nullptr;
      }
      ctx->pos += ZU_GW_ELEM_REF_LEN;
      ctx->piece = 0;
      *out_length = e.length;
      return e.data;
   }
   if (ctx->pos >= ctx->msg_len) {
      return nullptr;
   }
   return walk_to_piece_end(ctx, ctx->pos, out_length);
}

int zu_get_msg_next_elem(zu_gw_msg_ctx *ctx, zu_gw_msg_elem *out)
{
   if (ctx->pos == 0) {
      ctx->pos = ZU_GW_MSG_HDR_LEN;
   }
   elem_span e;
   if (!elem_at(ctx, ctx->pos, &e)) {
      return 1;
   }
   ctx->pos += e.buf_bytes;
   out->tag = e.tag;
   out->length = e.length;
   out->data = e.data;
   return 0;
}

const uint8_t *zu_get_msg_next_value(zu_gw_msg_ctx *ctx, uint64_t tag, uint64_t *out_length)
{
   zu_gw_msg_elem e;
   if (zu_get_msg_next_elem(ctx, &e) != 0 || e.length == 0 || e.tag != tag) {
      zu_init_msg_context(ctx);
      return nullptr;
   }
   if (out_length != nullptr) {
      *out_length = e.length;
   }
   return e.data;
}

int zu_gw_hdr_valid(const zu_gw_msg_hdr *hdr)
{
   return memcmp(hdr->magic, ZU_GW_MSG_MAGIC, sizeof hdr->magic) == 0 &&
          hdr->version == ZU_GW_MSG_VERSION && hdr->one == 1;
}

int zu_gw_hdr_fits(const zu_gw_msg_hdr *hdr, uint64_t capacity)
{
   return capacity >= ZU_GW_MSG_HDR_LEN && hdr->length <= capacity - ZU_GW_MSG_HDR_LEN;
}

const char *zu_gw_msg_type_to_str(uint32_t type)
{
   switch (type) {
   case ZU_GW_MSG_HANDSHAKE:
      return "HANDSHAKE";
   case ZU_GW_MSG_IO:
      return "IO";
   case ZU_GW_MSG_MARKER:
      return "MARKER";
   case ZU_GW_MSG_FLOW_CONTROL:
      return "FLOW_CONTROL";
   case ZU_GW_MSG_US_ACK:
      return "US_ACK";
   case ZU_GW_MSG_HB:
      return "HB";
   case ZU_GW_MSG_SOURCE_PERSIST_ID:
      return "SOURCE_PERSIST_ID";
   case ZU_GW_MSG_TARGET_PERSIST_ID:
      return "TARGET_PERSIST_ID";
   case ZU_GW_MSG_STATS:
      return "STATS";
   case ZU_GW_MSG_PROFILE:
      return "PROFILE";
   default:
      return "UNKNOWN";
   }
}
