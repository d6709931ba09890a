// Creation of a disk's sidecars: all five when the filter is attached, and
// keys 3 to 5 when a disk that has only keys 1 and 2 is upgraded.
#ifndef ZU_FILTER_SIDECAR_CREATE_H
#define ZU_FILTER_SIDECAR_CREATE_H

#include "filter/disk_records.h"
#include "filter/sidecar_hdr.h"
#include "host/vmiof.h"

// Create sidecars 1 to 5 of MY_SIDECAR_SIZE(capacity) bytes (a sidecar left
// from before is deleted and made afresh), each with the header block, an
// empty dirty-region table and a zeroed map; the disk's configuration file is
// imported into the header when one is found and then removed.  All or
// nothing: on success the five handles are left open for the caller, on
// failure no sidecar is left.  0, or the host's status of a failed sidecar
// call, 1 for a path of 4096 characters or more (or none) or a disk without a
// uuid, 2 when heap is full.  heap needs room for one block of
// MY_SIDECAR_SIZE(capacity) bytes.
VMIOF_Status zu_create_sidecar(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *info, VMIOF_HeapHandle heap,
                               VMIOF_SidecarHandle sidecar_hdl[ZU_N_SIDECARS]);

// Create sidecars 3 to 5 for an open disk that has keys 1 and 2: each gets
// the live header and the table (the in-core one when the dirty-region log is
// loaded, else an empty one); key 5's map marks the whole disk dirty, keys 3
// and 4 keep the zero maps they are created with.  Then n_scars is 5 and,
// with the log loaded, the log takes the new handles.  0, or the failing
// status (1 without a disk context); a failure removes the sidecars this call
// created, leaves n_scars as it was and asks for no-op mode.
VMIOF_Status zu_create_additional_sidecars(zu_instance_id_t *p_id);

#endif
