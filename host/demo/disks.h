// The demo's virtual disks: a descriptor and its flat file each, made under
// the demo's root with data already on them, and the comparison of a disk's
// data with the replica image the gateway keeps of it.
#ifndef ZU_DEMO_DISKS_H
#define ZU_DEMO_DISKS_H

#include <cstdint>
#include <string>

namespace zudemo {

struct DemoDisk {
   std::string descriptor;  // the disk's path, as vmx names it
   std::string flat;        // its data
   std::string vmdk_uuid;   // the descriptor's ddb.uuid
   std::string unit_uuid;   // the replication unit's id
   uint64_t size = 0;
   uint64_t prefilled = 0;  // bytes written before replication began
};

// A fresh random identity text.
std::string fresh_uuid();

// Makes disk number n of `size` bytes at dir/disk<n>.vmdk and writes
// `prefill` bytes of data on it, spread over the disk in 1 MiB pieces.
// "" or what failed.
std::string make_disk(const std::string &dir, unsigned n, uint64_t size, uint64_t prefill,
                      DemoDisk *disk);

struct Comparison {
   bool equal = false;
   uint64_t differing_mib = 0;   // 1 MiB pieces that differ
   uint64_t first_difference = 0;
   std::string error;            // a file could not be read
};

// Compares the disk's data with the replica image.
Comparison compare_with_replica(const DemoDisk &disk, const std::string &image);

} // namespace zudemo

#endif
