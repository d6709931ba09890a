// Host thread pools that grow on demand: a job queued while every thread is
// busy gets a new thread (up to the pool's ceiling), so that one blocked
// callback never holds up another.  Pools and their threads live as long as
// the process.
#ifndef VMIOF_POOL_H
#define VMIOF_POOL_H

#include <cstdint>

namespace vmiofi {

struct Pool;
typedef void (*PoolJob)(void *arg);

// A pool named `name` (for logs) that starts `initial` threads at once and
// grows to at most `ceiling()` threads (asked each time it would grow).
Pool *pool_new(const char *name, uint32_t initial, uint32_t (*ceiling)());

// Runs job(arg) on a thread of the pool, in queue order of start.
void pool_run(Pool *pool, PoolJob job, void *arg);

// Threads the pool has started.
uint32_t pool_threads(Pool *pool);

// Logs, once a wait of a removal has lasted the host's warning time, that it
// is still waiting for a running call: "vmiof: <call> has waited <n> ms for
// the running call of <what> <handle> (callback <name>, data <p>)".
// Returns the warning time in milliseconds for the next wait_for.
uint32_t removal_warning_ms();
void removal_warn(const char *call, const char *what, const void *handle, const void *fn,
                  const void *data, uint32_t waited_ms);

} // namespace vmiofi

#endif
