/*
 * Builds the disk with this filter once per process, then keeps each of its five sidecars' leading
 * bytes, up to ZU_DRL_MAP_OFF, exactly as attach wrote them. restore_sidecars writes those bytes
 * back before each input, so every input meets the same disk.
 */
#include "fuzz/support/filter_host.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/shmem/segment.h"
#include "filter/dbdrl/drl_format.h"
#include "filter/filter_class.h"
#include "filter/open_queries.h"
#include "fuzz/support/fuzz_root.h"
#include "fuzz/support/ids.h"
#include "host/vmiof_host.h"

namespace zufuzz {

namespace {

FilterDisk make_disk()
{
   FilterDisk d;
   std::filesystem::create_directories(host_path("/vm"));
   vmiofHostSetVmUuidText(kVm);
   vmiofHostSetTimerScale(100);
   zu_set_open_proc_name("vmx");
   // Segments of a VM of 20 MiB: 2 MiB.
   zu_min_shm_sz = 1u << 20;
   VMIOF_UUID u;
   if (vmiofHostUuidParse(disk_id(0).c_str(), &u) != 0 ||
       vmiofHostDiskNew(host_path("/vm/disk.vmdk").c_str(), 1ull << 30, &u, &d.disk) != 0) {
      abort();
   }
   vmiofHostDiskSetFilter(d.disk, &zu_filter_class);
   if (vmiofHostOpAttach(d.disk, 0) != 0) {
      fprintf(stderr, "the disk could not be attached\n");
      abort();
   }
   // Sidecar keys run from 1 to 5, and key k is stored at index k - 1.
   for (int key = 1; key <= 5; key++) {
      char path[4096];
      if (vmiofHostSidecarPath(d.disk, static_cast<VMIOF_SidecarKey>(key), path, sizeof path) !=
          0) {
         abort();
      }
      d.sidecar[key - 1] = path;
      // Only the bytes before ZU_DRL_MAP_OFF (the header block and the table) are kept. The map
      // after that offset is never restored.
      d.pristine[key - 1] = file_text(path).substr(0, ZU_DRL_MAP_OFF);
   }
   return d;
}

} // namespace

FilterDisk &filter_disk()
{
   static FilterDisk d = make_disk();
   return d;
}

// Writes from offset 0 without truncating, so bytes past the kept prefix stay as they were. A
// failed open or a short write aborts.
void restore_sidecars(const FilterDisk &d)
{
   for (int i = 0; i < 5; i++) {
      FILE *f = fopen(d.sidecar[i].c_str(), "r+e");
      if (f == nullptr || fwrite(d.pristine[i].data(), 1, d.pristine[i].size(), f) !=
                             d.pristine[i].size()) {
         abort();
      }
      fclose(f);
   }
}

} // namespace zufuzz
