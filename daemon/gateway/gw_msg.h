// Framing of everything the daemon and a CG's gateway exchange: a 48-byte
// header followed by tag-length-value elements, and the builder and parser
// context that lays a message out in a caller's buffer, hands out the pieces
// to send and walks the elements of a received message.
//
// No I/O happens here.  Bulk data (a guest write) is never copied into the
// buffer: it is added by reference and handed out as a piece of its own, so
// the sender writes it straight from the shared-memory ring.
//
// Byte order: every integer is in host byte order (little-endian on the
// x86-64 host), UUIDs are the 16 bytes of zu_uuid_t as held in memory, and
// nothing is aligned or padded.  Element data therefore stands at any byte
// offset: read and write it with memcpy.
//
// Received lengths are checked here, before anything uses them: a header's
// length must fit the reading buffer and every element's 16 + n must fit in
// what remains of the message (see zu_init_msg_from_ostream and
// zu_get_msg_next_elem).  The messages of each exchange are built and parsed
// by daemon/gw_msg_codec.h on top of this.
#ifndef ZU_DAEMON_GW_MSG_H
#define ZU_DAEMON_GW_MSG_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

// zu_gw_msg_ctx lives with the CG records, which embed one for the IO message
// in flight.
#include "common/config/cg_runtime.h"

#define ZU_GW_MSG_HDR_LEN  48
#define ZU_GW_ELEM_HDR_LEN 16
// A by-reference element in the build buffer: tag, length, data address.
#define ZU_GW_ELEM_REF_LEN 24
#define ZU_GW_MSG_MAGIC    "KJMB"
// Bytes 00 00 00 02 on the wire.
#define ZU_GW_MSG_VERSION  0x02000000u

// Message types.  An acknowledgement from the gateway carries the type of the
// message it acknowledges; FLOW_CONTROL and US_ACK come from the gateway only.
enum zu_gw_msg_type_t : uint32_t {
   ZU_GW_MSG_HANDSHAKE = 1,
   ZU_GW_MSG_IO = 2,
   ZU_GW_MSG_MARKER = 3,
   ZU_GW_MSG_FLOW_CONTROL = 4,
   ZU_GW_MSG_US_ACK = 6,
   ZU_GW_MSG_HB = 7,
   ZU_GW_MSG_SOURCE_PERSIST_ID = 8,
   ZU_GW_MSG_TARGET_PERSIST_ID = 9,
   ZU_GW_MSG_STATS = 10,
   ZU_GW_MSG_PROFILE = 11,
};

// Element tags and the size of their data.  14 and every tag not listed are
// unused.
enum zu_gw_elem_tag_t : uint64_t {
   ZU_ELEM_CGID = 1,                  // 16: binary UUID
   ZU_ELEM_CG_NUMSVD = 2,             // 4: u32 unit count
   ZU_ELEM_SVDID = 3,                 // 16: the unit's RU_ID
   ZU_ELEM_SVD_SIZE = 4,              // 8: u64 disk size in bytes
   ZU_ELEM_IO_DATA = 5,               // the write's data
   ZU_ELEM_START_SECTOR = 6,          // 8: u64 first 512-byte sector of the write
   ZU_ELEM_MARKER = 7,                // 4: u32 zu_cg_marker_t
   ZU_ELEM_SOURCE_PERSIST_ID = 8,     // 4: u32
   ZU_ELEM_TARGET_PERSIST_ID = 9,     // 4: u32
   ZU_ELEM_GW_REPROVISIONED = 10,     // 4: u32
   ZU_ELEM_SITE_SWITCHED = 11,        // 4: u32
   ZU_ELEM_PENDING_SYNC_BYTES = 12,   // 8: u64
   ZU_ELEM_TOTAL_SYNC_BYTES = 13,     // 8: u64
   ZU_ELEM_VM_ID = 15,                // 16: VM_UUID
   ZU_ELEM_VMDK_UUID = 16,            // 16: the unit's VMDK_ID
   ZU_ELEM_TIMESTAMP_MS = 32,         // 8: u64 real-time clock in milliseconds
   ZU_ELEM_PROFILE_NAME = 48,         // 64: NUL-terminated, NUL-padded
   ZU_ELEM_PROFILE_VALUE = 64,        // 8: u64
   ZU_ELEM_SNDBUF = 80,               // 4: u32 send-buffer size the gateway asks for
};

// The header of every message.
typedef struct zu_gw_msg_hdr {
   char magic[4];         // ZU_GW_MSG_MAGIC, no NUL
   uint32_t version;      // ZU_GW_MSG_VERSION
   uint32_t one;          // always 1
   uint32_t messagetype;  // zu_gw_msg_type_t
   // IO: the ring record's sequence number; marker: 0 or the flush seqno;
   // acknowledgement: the acknowledged seqno.
   uint64_t seqno;
   // 0 from the daemon.  In the handshake reply byte 24 (the first byte of
   // this field) is the result, 0 success, and byte 25 the sync flags.
   uint64_t status;
   uint64_t length;       // bytes of elements after the header
   uint64_t reserved;     // 0
} zu_gw_msg_hdr;

// The tag and length in front of an element's data.
typedef struct zu_gw_elem_hdr {
   uint64_t tag;     // zu_gw_elem_tag_t
   uint64_t length;  // n, bytes of data that follow
} zu_gw_elem_hdr;

// One element as the walker yields it.
typedef struct zu_gw_msg_elem {
   uint64_t tag;
   uint64_t length;
   const uint8_t *data;  // in the buffer, or the referenced data
} zu_gw_msg_elem;

static_assert(std::is_standard_layout_v<zu_gw_msg_hdr> && std::is_trivially_copyable_v<zu_gw_msg_hdr>);
static_assert(sizeof(zu_gw_msg_hdr) == ZU_GW_MSG_HDR_LEN);
static_assert(offsetof(zu_gw_msg_hdr, magic) == 0);
static_assert(offsetof(zu_gw_msg_hdr, version) == 4);
static_assert(offsetof(zu_gw_msg_hdr, one) == 8);
static_assert(offsetof(zu_gw_msg_hdr, messagetype) == 12);
static_assert(offsetof(zu_gw_msg_hdr, seqno) == 16);
static_assert(offsetof(zu_gw_msg_hdr, status) == 24);
static_assert(offsetof(zu_gw_msg_hdr, length) == 32);
static_assert(offsetof(zu_gw_msg_hdr, reserved) == 40);
static_assert(std::is_standard_layout_v<zu_gw_elem_hdr> && std::is_trivially_copyable_v<zu_gw_elem_hdr>);
static_assert(sizeof(zu_gw_elem_hdr) == ZU_GW_ELEM_HDR_LEN);
static_assert(offsetof(zu_gw_elem_hdr, tag) == 0);
static_assert(offsetof(zu_gw_elem_hdr, length) == 8);

// ------------------------------------------------------------------ building
//
// Every call returns 0 on success and 1 on failure unless it says otherwise.

// Starts a message of `messagetype` in buffer: zeroes the context, writes the
// header (magic, version, 1, the type, 0 in seqno, status, length and
// reserved) and sets the message length to 48.  Fails when ctx or buffer is
// null or capacity is below 48.
int zu_init_msg(zu_gw_msg_ctx *ctx, uint32_t messagetype, uint8_t *buffer, uint64_t capacity);

// As zu_init_msg, with the caller's whole header copied into the buffer; the
// message length becomes 48 + hdr->length, which must fit the capacity (the
// elements are the caller's to put behind it).
int zu_init_msg_from_hdr(zu_gw_msg_ctx *ctx, uint8_t *buffer, uint64_t capacity,
                         const zu_gw_msg_hdr *hdr);

// Appends an element.  Inline it takes 16 + data_length bytes of buffer and
// the data is copied; by reference it takes 24 (tag, length, the data's
// address) and one of ZU_GW_MSG_MAX_REFS slots, and the data must stay valid
// and unchanged until the message is sent.  Either way header.length grows by
// 16 + data_length, what the element takes on the wire.  An element that does
// not fit, a ninth by-reference element, or null data with a non-zero length
// is refused and the message stays as it was.
int zu_add_msg_elem(zu_gw_msg_ctx *ctx, uint64_t tag, uint64_t data_length, const void *data,
                    int by_reference);

// 1 when the element at this buffer offset was added by reference, else 0.
int zu_is_msg_elem_ref(const zu_gw_msg_ctx *ctx, uint64_t offset);

// The message's header as it stands in the buffer.
void zu_gw_msg_get_hdr(const zu_gw_msg_ctx *ctx, zu_gw_msg_hdr *hdr);
// Sets the header's seqno or status (zu_init_msg leaves them 0).
void zu_gw_msg_set_seqno(zu_gw_msg_ctx *ctx, uint64_t seqno);
void zu_gw_msg_set_status(zu_gw_msg_ctx *ctx, uint64_t status);

// -------------------------------------------------------- sending and reading

// Rewinds: the next piece or element is the first again.
void zu_init_msg_context(zu_gw_msg_ctx *ctx);

// The next contiguous piece of the message to send, and its length; null when
// none is left.  Inline elements run together with the header; a by-reference
// element's data is a piece of its own.  The concatenation of the pieces is
// the message as it stands on the wire.  Rewind before the first call.
const uint8_t *zu_get_msg_nw_stream(zu_gw_msg_ctx *ctx, uint64_t *out_length);

// Wraps a received message (header and elements) that stands in buffer for
// reading.  Fails when the capacity cannot hold the header, when the header's
// length does not fit behind it (compared as length <= capacity - 48, never
// 48 + length, which can wrap), or when the elements do not exactly fill the
// length (an element whose 16 + n runs past the message, or bytes left over
// that cannot hold an element).
int zu_init_msg_from_ostream(zu_gw_msg_ctx *ctx, uint8_t *buffer, uint64_t capacity);

// The next element: 0 with `out` filled, or 1 when none is left or the next
// one does not fit in what remains of the message (`out` is left alone).
int zu_get_msg_next_elem(zu_gw_msg_ctx *ctx, zu_gw_msg_elem *out);

// The next element's data when its tag is `tag` and its length is not 0 (the
// length goes to out_length when given).  Otherwise the context is rewound
// and null returned: readers ask for elements in the order the peer sends
// them, and after a miss the next request starts from the first element.
const uint8_t *zu_get_msg_next_value(zu_gw_msg_ctx *ctx, uint64_t tag, uint64_t *out_length);

// ------------------------------------------------------------------ headers

// 1 when the header carries the magic, the version and the constant 1.
int zu_gw_hdr_valid(const zu_gw_msg_hdr *hdr);

// 1 when a message with this header fits a buffer of `capacity` bytes, header
// included.
int zu_gw_hdr_fits(const zu_gw_msg_hdr *hdr, uint64_t capacity);

// The type's name for log lines ("HANDSHAKE", "IO", ...), "UNKNOWN" otherwise.
const char *zu_gw_msg_type_to_str(uint32_t type);

#endif
