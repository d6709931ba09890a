/*
 * Renders the demo's CG as nested text: a CG_START block of key = value lines for the VM and the
 * gateway's address, then one RU_START to RU_END block per disk, closed by CG_END. RU_COUNT comes
 * from disks.size(), so it always matches the number of unit blocks written. vCPU and memory are
 * fixed values.
 */
#include "host/demo/cg_text.h"

namespace zudemo {

std::string cg_text(const DemoVm &vm, const std::vector<DemoDisk> &disks, const std::string &addr,
                    unsigned port, unsigned feature_support)
{
   std::string text = "CG_START\n"
                      "\tCG_ID = " + vm.cg_uuid + "\n"
                      "\tVM_UUID = " + vm.vm_uuid + "\n"
                      "\tVM_PATH_FILE = " + vm.vmx_path + "\n"
                      "\tVM_VCPU = 2\n"
                      "\tVM_MEMORY_MB = 2048\n"
                      "\tLOCAL_CG_ID = " + vm.local_cg_uuid + "\n"
                      "\tGATEWAY_IP = " + addr + "\n"
                      "\tGATEWAY_PORT = " + std::to_string(port) + "\n"
                      "\tRU_COUNT = " + std::to_string(disks.size()) + "\n"
                      "\tFEATURE_SUPPORT = " + std::to_string(feature_support) + "\n";
   for (const DemoDisk &d : disks) {
      text += "\tRU_START\n"
              "\t\tRU_ID = " + d.unit_uuid + "\n"
              "\t\tVMDK_ID = " + d.vmdk_uuid + "\n"
              "\t\tVMDK_PATH = " + d.descriptor + "\n"
              "\t\tRU_SIZE = " + std::to_string(d.size) + "\n"
              "\tRU_END\n";
   }
   return text + "CG_END\n";
}

} // namespace zudemo
