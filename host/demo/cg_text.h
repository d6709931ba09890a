// The CG configuration text of the demo's VM: one CG, one unit per disk,
// replicating to the gateway at addr:port.
#ifndef ZU_DEMO_CG_TEXT_H
#define ZU_DEMO_CG_TEXT_H

#include <string>
#include <vector>

#include "host/demo/disks.h"

namespace zudemo {

struct DemoVm {
   std::string vm_uuid;
   std::string cg_uuid;
   std::string local_cg_uuid;
   std::string vmx_path;
};

std::string cg_text(const DemoVm &vm, const std::vector<DemoDisk> &disks, const std::string &addr,
                    unsigned port, unsigned feature_support = 0);

} // namespace zudemo

#endif
