// Host alerts of the filter (VmkuserVob_Notify of the host's user library).
//
// An alert is a 548-byte record (code, component "io filter", link) and a
// message of at most ZU_ALERT_MSG_LEN bytes with its NUL: the alert's text,
// ", vm_uuid:" and the VM's uuid text.  A text is cut to
// ZU_ALERT_TEXT_MAX characters, so the uuid always fits whole.
#ifndef ZU_FILTER_HOST_ALERT_H
#define ZU_FILTER_HOST_ALERT_H

#include <cstdint>

#include "common/uuid.h"
#include "filter/disk_records.h"
#include "host/vmiof.h"
#include "host/vmkuser.h"

typedef VmkuserVobRecord zu_alert_rec_t;

#define ZU_ALERT_MSG_LEN 166
#define ZU_ALERT_VM_UUID_TAG ", vm_uuid:"
// 166 - NUL - ", vm_uuid:" - 36.
#define ZU_ALERT_TEXT_MAX 119

// The alert kind every alert of the filter uses (code 3).
#define ZU_ALERT_KIND 2

#define ZU_ALERT_NOOP "iofilter-qorin is in noop mode"
#define ZU_ALERT_DETACHED "iofilter-qorin is detached"
#define ZU_ALERT_FEW_SIDECARS "Not enough sidecars to start replication"

// The component the filter names in its alerts, and the link it gives.
#define ZU_ALERT_COMPONENT "io filter"
#define ZU_ALERT_LINK ""

// Raise a host alert: code 1, 2 or 3 for kind 0, 1 or 2 (another kind leaves
// the code 0).  disk only names the disk in the log.  A refused alert is only
// logged.
void zu_raise_alert(const char *text, const zu_uuid_t *vm_uuid, int kind, VMIOF_DiskHandle disk);

// The VM's uuid from the host, converted.  0, or the host's status (logged by
// the caller).
VMIOF_Status zu_host_vm_uuid(zu_uuid_t *vm_uuid);

// The VM an alert about the instance's disk names: the CG context's vm_uuid,
// or, while the CG context holds none yet (it learns it when the LI opens for
// business) or there is no instance, the host's.  0 or the host's status.
VMIOF_Status zu_alert_vm_uuid(zu_instance_id_t *p_id, zu_uuid_t *vm_uuid);

#endif
