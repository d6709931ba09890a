// Whether the two identities of a management request that changes a CG --
// its VM (vm_instance_uuid) and its CG (cgid) -- name one CG, as far as the
// daemon knows them: a VM's CG is the one listed for it (running, joining
// or on its way out) and the one its per-disk configuration files name.
//
// A VM whose disks have taken their configuration into their sidecars and
// that is not running leaves neither behind: the daemon knows nothing of it,
// nor of its CG, and cannot tell it from a VM that does not exist.
#ifndef ZU_DAEMON_CIM_IDS_H
#define ZU_DAEMON_CIM_IDS_H

#include "common/uuid.h"
#include "include/daemon_cim.h"

// What the daemon knows of the request's VM.
struct zu_cim_vm_known {
   bool listed;  // a CG of the VM is in the CG list
   bool stored;  // the VM has per-disk files
};

// 0 when the request's identities name one CG or the daemon knows neither;
// -1 when they contradict what it knows, with the refusal in msg
// (CIM_MSG_LEN bytes):
//   the VM has a listed CG, or per-disk files that name a CG, and none of
//   them is the request's: "cgid <cgid> doesn't match with CG_ID <its CG> of
//   vm_instance_uuid <vm>";
//   the VM has neither, and the request's CG is listed or stored for another
//   VM: "vm_instance_uuid <vm> doesn't match with VM_UUID <that VM> of cgid
//   <cgid>";
// or when the configuration folder cannot be read, with its text.  A cgid
// that is not an identity names no CG.  *known (may be null) receives what
// the daemon knows of the VM.
int zu_cim_check_ids(const cim_handshake_msg_t *req, zu_cim_vm_known *known, char *msg);

// Whether a listed CG of the VM is the CG the request names (a request that
// holds a CG found by the VM alone checks it again: a CG may have been
// listed since zu_cim_check_ids).  When not, msg receives the first refusal
// text above.
bool zu_cim_cg_is_named(const cim_handshake_msg_t *req, const zu_uuid_t *cg_uuid, char *msg);

#endif
