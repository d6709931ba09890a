// The daemon's keys file: one line "%d\n" per segment key it has handed out,
// so that segments left behind are found and deleted by a periodic sweep.
// Every operation runs under zu_shm_file_mut (segment.h); those with a
// `locked` argument take it unless the caller holds it already.
#ifndef ZU_SHMEM_KEYS_FILE_H
#define ZU_SHMEM_KEYS_FILE_H

#include <sys/types.h>

#include <cstdint>

#include "host/vmiof.h"

// Fixed host paths, built under the root prefix (common/infra/root.h).
#define ZU_SHM_KEYS_FILE     "/etc/zu_shm_keys.txt"
#define ZU_SHM_KEYS_TMP_FILE "/etc/zu_shm_keys.txt.tmp"

// Period of the sweep timer: 30 minutes.
constexpr uint64_t ZU_SHM_KEYS_SWEEP_PERIOD_US = 1800000000ull;

// The daemon's sweep timer, armed at start with zu_refresh_keys_file as the
// callback and removed at stop.
extern VMIOF_TimerHandle zu_shm_timer_handlep;

// Append key.  0 added; 17 already listed (the file is left as it was); the
// errno when the file cannot be opened for appending.
int zu_put_key_in_file(key_t key, int locked);

// Remove key's line by rewriting the file through the temporary file.  0, or
// the errno when either file cannot be opened.
int zu_del_key_from_file(key_t key, int locked);

// Sweep: delete each listed segment that no process has attached, and drop
// its line, and the lines of keys with no segment and lines that are no key.
// A timer callback (its argument is ignored); takes zu_shm_file_mut.
void zu_refresh_keys_file(void *unused);

// A key listed for a segment its LI has not made (or the daemon not attached)
// yet, which the sweep keeps; set and cleared under zu_shm_file_mut.  The LI
// handshake lists a new CG's key and then lets the mutex go while the LI
// answers, so that a silent LI holds no CG's teardown (which deletes its
// segment under the mutex) for the exchange's budget.
struct zu_keys_file_pending {
   bool set;
   key_t key;
};
extern zu_keys_file_pending zu_keys_pending;

#endif
