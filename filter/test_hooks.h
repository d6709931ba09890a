// Test hooks of the filter: marker files whose mere existence (under the
// system root, common/infra/root.h) switches a fault on.  They are live in
// production builds, as the test plans of the system expect.
#ifndef ZU_FILTER_TEST_HOOKS_H
#define ZU_FILTER_TEST_HOOKS_H

// Every bitmap write of the dirty-region log fails with 1.
#define ZU_HOOK_SIDECAR_WR_FAILURE "/etc/sidecar_wr_failure"
// Every bitmap read of the dirty-region log fails with 1.
#define ZU_HOOK_SIDECAR_RD_FAILURE "/etc/sidecar_rd_failure"
// Every 53rd write that reaches the quiesce test is held as if the disk were
// quiesced, until the next unquiesce (or the host aborts it); and the resets'
// matches numbered 0, 37, 74, ... go through the abort operation.
#define ZU_HOOK_WAITQ "/etc/waitq"
// Every borrowing of a chunk buffer fails with 2.
#define ZU_HOOK_CHUNK_ALLOC_FAILURE "/etc/chunk_alloc_failure"

// Every sync read completes as if the disk reported a reservation conflict
// (26), a failure the sync retries.
#define ZU_HOOK_INJECT_RESV_CONFLICT "/etc/inject_resv_conflict"
// The used-extent walk starts 64 MiB past the offset it is given, and no disk
// counts as wholly provisioned.
#define ZU_HOOK_NOT_WHOLE_DISK "/etc/not_whole_disk"

// Whether the marker file `fixed` (an absolute path of the system) exists
// under the current root.
bool zu_test_hook_present(const char *fixed);

#endif
