// A virtual disk's descriptor as the framework stand-in reads it, and the
// two rewrites the host makes of a descriptor it has read (the disk's uuid,
// its length), each of which must read back as the same disk with only that
// changed.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/vmiof/descriptor.h"

namespace {

void must(bool ok, const char *what, const std::string &text)
{
   if (!ok) {
      fprintf(stderr, "%s:\n%s\n", what, text.c_str());
      abort();
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string text(reinterpret_cast<const char *>(data), size);
   vmiofi::Descriptor d;
   std::string why;
   if (!vmiofi::descriptor_parse(text, &d, &why)) {
      return 0;
   }
   const VMIOF_UUID uuid = {{0x60, 0x00, 0xc2, 0x9b, 0x69, 0x2f, 0xc9, 0x76, 0x74, 0xc4, 0x07,
                             0x9e, 0x10, 0x87, 0x3b, 0xf9}};
   const std::string with_uuid = vmiofi::descriptor_with_uuid(d, uuid);
   vmiofi::Descriptor u;
   must(vmiofi::descriptor_parse(with_uuid, &u, &why), "the uuid rewrite does not parse",
        with_uuid);
   must(u.has_uuid && memcmp(u.uuid.bytes, uuid.bytes, sizeof uuid.bytes) == 0 &&
           u.sectors == d.sectors && u.extent_file == d.extent_file,
        "the uuid rewrite reads as another disk", with_uuid);

   // A disk one sector longer, or shorter where the format has no room left
   // (lengths and offsets in bytes must fit a signed 64-bit count).
   const uint64_t room = INT64_MAX / vmiofi::kSectorSize - (d.has_offset ? d.extent_offset : 0);
   const uint64_t sectors = d.sectors < room ? d.sectors + 1 : d.sectors - 1;
   const std::string longer = vmiofi::descriptor_with_sectors(d, sectors);
   vmiofi::Descriptor l;
   must(vmiofi::descriptor_parse(longer, &l, &why), "the length rewrite does not parse", longer);
   must(l.sectors == sectors && l.extent_file == d.extent_file && l.has_uuid == d.has_uuid,
        "the length rewrite reads as another disk", longer);
   return 0;
}
