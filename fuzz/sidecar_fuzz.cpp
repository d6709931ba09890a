// A disk's first sidecar as the filter reads it when the disk is opened and
// opened for business: the header block (magic, path, identities, counters,
// event, persist ids, the configuration record) and the dirty-region table
// that steers every map read and write.  The input is laid over the header
// record from the file's first byte; its bytes past the record's 5094 go
// over the table at offset 8192.  The rest of the disk is as attach made
// it, and every input starts from that disk; no daemon listens.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "filter/dbdrl/drl_format.h"
#include "filter/sidecar_hdr.h"
#include "fuzz/support/filter_host.h"
#include "host/vmiof_host.h"

namespace {

void lay_over(const std::string &path, long offset, const uint8_t *data, size_t len)
{
   FILE *f = fopen(path.c_str(), "r+e");
   if (f == nullptr || fseek(f, offset, SEEK_SET) != 0 || fwrite(data, 1, len, f) != len) {
      abort();
   }
   fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   zufuzz::FilterDisk &d = zufuzz::filter_disk();
   zufuzz::restore_sidecars(d);
   const size_t header = size < sizeof(ZU_SIDECAR) ? size : sizeof(ZU_SIDECAR);
   lay_over(d.sidecar[0], 0, data, header);
   if (size > header) {
      const size_t table = size - header < ZU_DRL_TABLE_SIZE ? size - header : ZU_DRL_TABLE_SIZE;
      lay_over(d.sidecar[0], ZU_DRL_TABLE_OFF, data + header, table);
   }
   if (vmiofHostOpOpen(d.disk, 0) == 0) {
      vmiofHostOpUnstun(d.disk);
      vmiofHostOpClose(d.disk);
   }
   return 0;
}
