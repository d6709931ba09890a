#include "fuzz/support/texts.h"

#include <vector>

#include "fuzz/support/ids.h"
#include "host/demo/cg_text.h"

namespace zufuzz {

std::string cg_text(unsigned units)
{
   zudemo::DemoVm vm{kVm, kCg, kLocalCg, "/vmfs/volumes/ds1/vm/vm.vmx"};
   std::vector<zudemo::DemoDisk> disks;
   for (unsigned i = 0; i < units; i++) {
      zudemo::DemoDisk d;
      d.descriptor = "/vmfs/volumes/ds1/vm/d" + std::to_string(i) + ".vmdk";
      d.vmdk_uuid = disk_id(i);
      d.unit_uuid = unit_id(i);
      d.size = 1ull << 30;
      disks.push_back(d);
   }
   return zudemo::cg_text(vm, disks, "127.0.0.1", 4000);
}

} // namespace zufuzz
