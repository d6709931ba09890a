// The CG state file and the per-CG lock file that serialises its writers.
//
// A CG state file records a CG's replication state and each unit's sync type:
//
//    CG_START
//    <tab>CG_STATE = Active|Paused|Sync|Stopped
//    <tab>RU_START                          one block per unit slot
//    <tab><tab>RU_SYNCTYPE = FullSync|DiffSync|NoSync
//    <tab>RU_END
//    (an empty line)
//    CG_END
//
// It lives in a datastore as "<datastore>/KJMB/<cg>.state" beside the CG's
// configuration file (common/config/datastore_files.h).  The running system
// takes replication state from the gateway instead, so only a disk that falls
// back to no-op mode marks its CG here (zu_update_ru_state), and then only
// when a datastore holds the CG's files, which none does.  Lines are read with
// the rules of the CG configuration text (common/config/cg_text.h).
#ifndef ZU_CONFIG_CG_STATE_FILE_H
#define ZU_CONFIG_CG_STATE_FILE_H

#include <cstdio>

#include "common/config/cg.h"
#include "host/vmiof.h"

// Room for the state text of a CG with ZU_MAX_RUS units.
#define ZU_CG_STATE_BUF_SIZE 12800
// The lock file of a CG (rooted, see common/infra/root.h); %s is the CG's name
// text.  Never removed.
#define ZU_CG_LOCK_FILE "/scratch/log/qorin_%s.lk"

// Opens (creating, mode 0640) the lock file of the CG named name and takes a
// write lock on all of it, waiting for it; up to 5 tries.  Returns the
// descriptor, or -1.  The lock is a process-wide record lock: it serialises
// processes, not threads of one process.
int zu_lock_cg_config(const char *name);

// Releases the lock taken by zu_lock_cg_config (up to 5 tries) and closes fd
// in any case.  0, or -1 when the lock could not be released; a negative fd
// does nothing and returns 0.
int zu_unlock_cg_config(const char *name, int fd);

// Writes the state file of cg to path: through path + "_tmp" (mode 0600),
// synced and renamed over path.  Refuses a CG_STATE other than Active,
// Paused, Sync or Stopped and a unit RU_SYNCTYPE other than 0, 1 or 2.
// 0, or -1 with the reason in err (ZU_CONF_ERR_MAX bytes).
int zu_persist_cg_state(const char *path, const zu_cg_t *cg, char *err);

// Writes the state file of cg, named name, in datastore's folder, under the
// CG's lock file.  A datastore without the state file is a failure (no other
// datastore holds it either).  heap is not used.  0 or -1 with err filled.
int zu_update_cg_state_file(VMIOF_HeapHandle heap, const char *name, const char *datastore,
                            const zu_cg_t *cg, char *err);

// Reads the state file at path into cg, whose RU_COUNT and unit slots are
// already filled: CG_STATE and each slot's RU_SYNCTYPE.  Blocks beyond
// RU_COUNT are ignored with a warning.  0, or -1 with the reason in err (cg
// may then be partly updated).
int zu_parse_cg_state(const char *path, zu_cg_t *cg, char *err);

// Reads one unit block of a state file, from the line after RU_START through
// RU_END, into ru's RU_SYNCTYPE.  0 or -1 with the reason in err.
int zu_parse_ru_state(zu_ru_t *ru, FILE *stream, char *err);

// Marks the state file at path for a disk that stopped replicating: its
// CG_STATE line becomes "CG_STATE = Stopped" and the RU_SYNCTYPE line of unit
// index "RU_SYNCTYPE = FullSync"; lines are written trimmed, empty ones
// dropped.  The copy (path + ".tmp") replaces the file only when both lines
// were found and it was written whole; the result is then the rename's.
// Otherwise -1 and the file is unchanged.
int zu_update_ru_state(int index, const char *path);

#endif
