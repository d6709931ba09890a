// A disk of the framework stand-in whose filter is ours, in a fuzz target's
// process taken for a VM's (as the filter's tests take theirs).
#ifndef ZU_FUZZ_FILTER_HOST_H
#define ZU_FUZZ_FILTER_HOST_H

#include <string>

#include "host/vmiof.h"

namespace zufuzz {

struct FilterDisk {
   VMIOF_DiskHandle disk = nullptr;
   std::string sidecar[5];   // the sidecar files, keys 1 to 5
   std::string pristine[5];  // each one's header block and table as attach made them
};

// The disk "<root>/vm/disk.vmdk" of 1 GiB, disk_id(0) of VM kVm
// (fuzz/support/ids.h), made and attached once: attach creates its five
// sidecars.  The VM's uuid is set, timers run 100 times
// faster (the connection attempt of an opened disk comes at once), and the
// process counts as the VM's.
FilterDisk &filter_disk();

// Writes every sidecar's header block and table back as attach made them,
// so that each input starts from the same disk.
void restore_sidecars(const FilterDisk &d);

} // namespace zufuzz

#endif
