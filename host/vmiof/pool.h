// Host thread pools that grow on demand: a job queued while every thread is
// busy gets a new thread (up to the pool's ceiling), so that one blocked
// callback never holds up another.  Pools and their threads live as long as
// the process.
#ifndef VMIOF_POOL_H
#define VMIOF_POOL_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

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

// The callback's name as the dynamic linker knows it: its symbol, or its
// library and offset for a function the library does not export.
std::string callback_name(const void *fn);

// A removal's wait for the running call of a timer or poll: waits on cv
// (lock held) until done() holds; once it has waited the host's warning time
// it logs "vmiof: <call> has waited <n> ms for the running call of <what>
// <handle> (callback <name>, data <p>)" and goes on waiting.
void removal_wait(std::unique_lock<std::mutex> &lock, std::condition_variable &cv,
                  const std::function<bool()> &done, const char *call, const char *what,
                  const void *handle, const void *fn, const void *data);

} // namespace vmiofi

#endif
