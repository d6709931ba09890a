// Small texts and helpers of the disk operations' log lines.
#ifndef ZU_FILTER_DISK_TEXTS_H
#define ZU_FILTER_DISK_TEXTS_H

#include <cstddef>
#include <cstdint>

#include "host/vmiof.h"

// Room for a flags text.
#define ZU_DISK_FLAGS_TEXT_LEN 80

// The names of the set open flags ("NO IO", "Read Only", "Create",
// "Shared"), in bit order and joined by ", ", into buffer (80 bytes, cut at
// 79 characters); no flag gives an empty text.  Returns buffer.
char *zu_disk_flags_to_string(uint8_t flags, char *buffer);

// The disk's capacity in bytes.
uint64_t zu_get_disk_capacity(const VMIOF_DiskInfo *info);

// Append src to dst (a text in size bytes) when the joined text fits;
// otherwise an assertion is logged and nothing appended.
void zu_strcat(char *dst, const char *src, size_t size);

// The last non-empty component of path (trailing slashes ignored; a path of
// slashes alone is copied whole) into dst, at most len bytes with the NUL.
void zu_basename(const char *path, char *dst, size_t len);

// A header event's name: "SNAPSHOT", "SNAPSHOT_COLLAPSE", "MIGRATE", else
// "UNKNOWN".
const char *zu_vm_ops_to_str(uint32_t event);

// Whether all 16 bytes are zero.
bool zu_is_uuid_null(const uint8_t *uuid);

#endif
