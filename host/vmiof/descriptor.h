// Virtual disk descriptors: the small text file that names a disk's flat data
// file and carries its identity (the format vmiof_host.h describes).
#ifndef VMIOF_DESCRIPTOR_H
#define VMIOF_DESCRIPTOR_H

#include <cstdint>
#include <string>

#include "host/vmiof.h"

namespace vmiofi {

// A descriptor is read only up to this size: anything longer is a data file.
constexpr size_t kDescriptorMax = 64 * 1024;
constexpr uint64_t kSectorSize = 512;

struct Descriptor {
   std::string text;          // the whole file
   std::string extent_file;   // the flat file's name as written
   std::string extent_access; // RW or RDONLY
   std::string extent_type;   // FLAT or VMFS
   uint64_t sectors = 0;      // the extent's length, = the disk's capacity / 512
   uint64_t extent_offset = 0;  // sectors into the flat file where the disk starts
   bool has_offset = false;   // the extent line names its offset
   bool has_uuid = false;
   VMIOF_UUID uuid = {};
};

// Parses a descriptor's text.  False with *why set for a text that is no
// descriptor of one flat extent (wrong first line, a NUL byte, no or several
// extents, an extent of another type, a bad number or a bad ddb.uuid).
bool descriptor_parse(const std::string &text, Descriptor *d, std::string *why);

// The uuid as descriptors write it: "60 00 c2 9b 69 2f c9 76-74 c4 07 9e 10 87
// 3b f9", the 16 bytes in order.
std::string descriptor_uuid_text(const VMIOF_UUID &uuid);

// The text of a new descriptor of one flat extent `flat_name` of `sectors`,
// with a ddb.uuid line when uuid is not null.
std::string descriptor_new_text(const std::string &flat_name, uint64_t sectors,
                                const VMIOF_UUID *uuid);

// The text with its ddb.uuid line set to uuid: the existing line is replaced
// in place; without one the line is added after the last "ddb." line, or at
// the end.
std::string descriptor_with_uuid(const Descriptor &d, const VMIOF_UUID &uuid);

// The text with the extent's length set to sectors.
std::string descriptor_with_sectors(const Descriptor &d, uint64_t sectors);

// Replaces the file at path with text, atomically: a temporary file beside it
// (the old file's mode), fsync, rename.  0 or an errno value; on failure the
// old file is left as it was.
int descriptor_store(const std::string &path, const std::string &text);

// A fresh random (version 4) uuid.
VMIOF_UUID descriptor_fresh_uuid();

} // namespace vmiofi

#endif
