// Identities (CG, VM, unit, disk) in their three forms:
//  - raw: the 16 bytes the framework gives for a disk or a VM, byte i holding
//    hex digits 2i and 2i+1 of the text form;
//  - zu_uuid_t: what the filter and the daemon keep in their records and send
//    on the LI socket;
//  - text: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", 36 characters (37 bytes with
//    the NUL), written in lower case.
#ifndef ZU_UUID_H
#define ZU_UUID_H

#include <cstddef>
#include <cstdint>

// Room for the text form and its NUL.
#define ZU_UUID_STR_LEN 37

// The three integers are in host byte order, so on a little-endian host the
// first eight bytes are byte-reversed per field relative to the text; the
// last eight bytes follow the text order.  Crosses processes (LI socket), so
// the layout is pinned.
typedef struct zu_uuid {
   uint32_t time_low;          // first group of the text (8 digits)
   uint16_t time_mid;          // second group (4 digits)
   uint16_t time_hi_version;   // third group (4 digits)
   uint8_t clock_seq_node[8];  // fourth group's 2 bytes, then the fifth's 6
} zu_uuid_t;

static_assert(sizeof(zu_uuid_t) == 16);
static_assert(offsetof(zu_uuid_t, time_low) == 0);
static_assert(offsetof(zu_uuid_t, time_mid) == 4);
static_assert(offsetof(zu_uuid_t, time_hi_version) == 6);
static_assert(offsetof(zu_uuid_t, clock_seq_node) == 8);

// 0 when a and b are equal in all 16 bytes, 1 otherwise (not an ordering).
int zu_uuid_cmp(const zu_uuid_t *a, const zu_uuid_t *b);

// Writes the lower-case text form of uuid into text (ZU_UUID_STR_LEN bytes).
// Returns 0, or -1 when an argument is null.
int zu_uuid_to_string(const zu_uuid_t *uuid, char *text);

// Parses the text form into uuid.  Accepted: exactly 8-4-4-4-12 hexadecimal
// digits (either case) with '-' between the groups, or that text between '{'
// and '}'.  Nothing else is accepted, because identity texts end up in file
// names.  Returns 0, or -1 when an argument is null or the text is refused
// (uuid is then left alone).
int zu_string_to_uuid(const char *text, zu_uuid_t *uuid);

// Writes the lower-case text form of a raw 16-byte identity into text
// (ZU_UUID_STR_LEN bytes).  Returns 0, or -1 when an argument is null.
int zu_byte_uuid_to_string(const uint8_t *raw, char *text);

// Converts a raw 16-byte identity into a zu_uuid_t through its text form
// (logged as an information line).  Returns 0, or -1 when an argument is null.
int zu_byte_uuid_to_uuid(const uint8_t *raw, zu_uuid_t *uuid);

#endif
