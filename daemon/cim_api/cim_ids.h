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

#include <atomic>

#include "common/uuid.h"
#include "include/daemon_cim.h"

// What the daemon knows of the request's VM.
struct zu_cim_vm_known {
   bool listed;  // a CG of the VM is in the CG list
   bool stored;  // the VM has per-disk files (looked at only when not listed)
};

// 0 when the request's identities name one CG or the daemon knows neither;
// -1 when they contradict what it knows, with the refusal in msg
// (CIM_MSG_LEN bytes):
//   the VM's CG is known, and none of its CGs is the request's: "cgid
//   <cgid> doesn't match with CG_ID <its CG> of vm_instance_uuid <vm>".  The
//   VM's CGs are those listed for it; when none is, those its per-disk files
//   name; when it has none either, those its task records are for (a VM
//   stopped after its disks took their configuration leaves only these);
//   its CG is not known, and the request's CG is listed, stored or in a task
//   record for another VM: "vm_instance_uuid <vm> doesn't match with VM_UUID
//   <that VM> of cgid <cgid>";
// or when the VM has no listed CG and the configuration folder cannot be
// read, with its text.  A cgid that is not an identity names no CG.  *known
// (may be null) receives what the daemon knows of the VM.
int zu_cim_check_ids(const cim_handshake_msg_t *req, zu_cim_vm_known *known, char *msg);

// Whether the CG and VM a request's text names (text_cg, text_vm; null
// where the text names none, or where its VM need not be the request's, as
// on the target side) are the request's: 0, or -1 with "cgid <cgid> doesn't
// match with CG_ID <the text's>" or "vm_instance_uuid <vm> doesn't match
// with VM_UUID <the text's>" in msg, the CG compared first.
int zu_cim_check_text_ids(const cim_handshake_msg_t *req, const zu_uuid_t *text_cg,
                          const zu_uuid_t *text_vm, char *msg);

// Whether a listed CG of the VM is the CG the request names (a request that
// holds a CG found by the VM alone checks it again: a CG may have been
// listed since zu_cim_check_ids).  When not, msg receives the first refusal
// text above.
bool zu_cim_cg_is_named(const cim_handshake_msg_t *req, const zu_uuid_t *cg_uuid, char *msg);

// Appends to the refusal in msg that the task record the request appended
// (before it found another CG, or could not carry the change out) stays: it
// could not be taken back.
void zu_cim_note_task_left(char *msg);

// Where a request has decided from what the daemon knew and acts on it,
// while an LI may list a CG of the request's VM meanwhile.
enum zu_cim_step {
   ZU_CIM_IDS_CHECKED,  // zu_cim_check_ids found nothing against the request
   ZU_CIM_TASK_ADDED,   // a task record appended for a VM with no CG listed
};

// Tests only: called at each step above with the step, so that a test can
// list a CG there as an LI joining does.  Null in production.
extern std::atomic<void (*)(zu_cim_step step)> zu_cim_step_hook;

// Calls the hook, when one is set.
void zu_cim_step_reached(zu_cim_step step);

#endif
