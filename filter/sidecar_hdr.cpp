// Writes of the live sidecar header and the header's display texts.
#include "filter/sidecar_hdr.h"

#include <cstdio>

#include "common/debug.h"
#include "filter/dbdrl/drl_sidecar_io.h"
#include "filter/dbdrl/drl_table.h"

// The mutex is held from construction to destruction of the scope object; copying it is forbidden
// so it is unlocked exactly once.
ZuSidecarHdrLock::ZuSidecarHdrLock(zu_instance_id_t *p_id) : mutex_(&p_id->sidecar_hdr_mutex)
{
   pthread_mutex_lock(mutex_);
}

ZuSidecarHdrLock::~ZuSidecarHdrLock()
{
   pthread_mutex_unlock(mutex_);
}

// Both ids are read under one lock, so they come from the same state of the header; each is 0
// without a header.
void zu_sidecar_hdr_persist_ids(zu_instance_id_t *p_id, int32_t *source, int32_t *target)
{
   const ZuSidecarHdrLock lock(p_id);
   const ZU_SIDECAR *hdr = p_id->sidecar_hdr;
   *source = hdr != nullptr ? static_cast<int32_t>(hdr->source_persist_id) : 0;
   *target = hdr != nullptr ? static_cast<int32_t>(hdr->target_persist_id) : 0;
}

int zu_sidecar_hdr_disk_type(zu_instance_id_t *p_id)
{
   const ZuSidecarHdrLock lock(p_id);
   const ZU_SIDECAR *hdr = p_id->sidecar_hdr;
   return hdr != nullptr ? hdr->disk_type : -1;
}

namespace {

// mutex is passed down to the write and both dumps, and null means the host is called directly.
// Returns 1 when sidecar 1 or the in-core header is missing, without writing.
VMIOF_Status write_hdr(zu_instance_id_t *p_id, pthread_mutex_t *mutex, const char *caller)
{
   VMIOF_SidecarHandle sidecar = p_id->sidecar_hdl[0];
   if (sidecar == nullptr || p_id->sidecar_hdr == nullptr) {
      ZU_LOG_ASSERT("handle %p: no config sidecar or header", static_cast<void *>(p_id->disk_handle));
      return 1;
   }
   zu_read_print(sidecar, caller, " BEFORE", p_id->heap, mutex);
   const VMIOF_Status st = zu_disksidecar_write(sidecar, p_id->sidecar_hdr, ZU_SIDECAR_HDR_SIZE, 0, mutex);
   zu_read_print(sidecar, caller, " AFTER", p_id->heap, mutex);
   return st;
}

} // namespace

// The table dump names the two writes as it always has, whichever entry
// took the header mutex.
VMIOF_Status zu_sidecar_hdr_write_locked(zu_instance_id_t *p_id)
{
   // When the log is loaded, its mutex at ZU_SRC_MAP_A guards the write; without a context or a
   // log, none is taken.
   zu_drl_t *drl = p_id->p_svd_ctxt != nullptr ? zu_svd_drl(p_id->p_svd_ctxt) : nullptr;
   return write_hdr(p_id, drl != nullptr ? &drl->drl_disk_mutex[ZU_SRC_MAP_A] : nullptr, "zu_sidecar_hdr_write");
}

VMIOF_Status zu_sidecar_hdr_write_direct_locked(zu_instance_id_t *p_id)
{
   return write_hdr(p_id, nullptr, "zu_sidecar_hdr_write_direct");
}

// The header mutex is taken here, so a caller already holding it must use the _locked variant
// instead.
VMIOF_Status zu_sidecar_hdr_write(zu_instance_id_t *p_id)
{
   const ZuSidecarHdrLock lock(p_id);
   return zu_sidecar_hdr_write_locked(p_id);
}

VMIOF_Status zu_sidecar_hdr_write_direct(zu_instance_id_t *p_id)
{
   const ZuSidecarHdrLock lock(p_id);
   return zu_sidecar_hdr_write_direct_locked(p_id);
}

const char *zu_scar_state_to_str(uint32_t state)
{
   switch (state) {
   case SCAR_CLEAN:
      return "SCAR_CLEAN";
   case SCAR_DIRTY:
      return "SCAR_DIRTY";
   case SCAR_UNKNOWN:
      return "SCAR_UNKNOWN";
   default:
      return "SCAR_INVALID";
   }
}

// Output is bounded by ZU_FLAGS_TEXT_LEN, so buffer must hold at least that many bytes; bits other
// than VMIOF_DETACH_DELETE are ignored.
char *disk_detach_flags_to_string(uint32_t flags, char *buffer)
{
   snprintf(buffer, ZU_FLAGS_TEXT_LEN, "%s", (flags & VMIOF_DETACH_DELETE) != 0 ? "Delete" : "");
   return buffer;
}
