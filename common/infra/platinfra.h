// Intrusive queues and task records.
//
// The links live inside the queued record, so queuing never allocates and
// every operation is a constant number of link updates: writes can be queued
// and dequeued on the I/O path.  The list is circular and doubly linked
// through the queue's head: head.next is the first entry, head.prev the last,
// and an empty queue's head points at itself.  An entry on no queue points at
// itself with both links.
//
// Operations hand out the embedded entry; ZU_QUEUE_RECORD gets back to the
// record that holds it.
#ifndef ZU_INFRA_PLATINFRA_H
#define ZU_INFRA_PLATINFRA_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "host/vmiof.h"

typedef struct zu_queue_entry {
   struct zu_queue_entry *next;
   struct zu_queue_entry *prev;
} zu_queue_entry_t;

// The record of type `type` whose member `member` is the entry e.
#define ZU_QUEUE_RECORD(e, type, member) \
   (reinterpret_cast<type *>(reinterpret_cast<char *>(e) - offsetof(type, member)))

// A queue whose caller provides the exclusion.  count is 8-aligned on every
// target so that the unlocked read of zu_nolock_queue_cnt is never torn.
typedef struct zu_nolock_queue {
   alignas(8) uint64_t count;
   zu_queue_entry_t head;
} zu_nolock_queue_t;

// A queue guarded by its own mutex (default attributes).
typedef struct zu_queue {
   alignas(8) uint64_t count;
   zu_queue_entry_t head;
   pthread_mutex_t mutex;
} zu_queue_t;

// A task's work: takes the task's argument, returns a status.
typedef int (*zu_task_fn_t)(void *arg);

// A callback and its argument that can sit on a queue.  Allocated from a heap
// the caller names, freed to it by whoever removes it from its queue after
// running it.
typedef struct zu_task {
   zu_task_fn_t callback;
   void *arg;
   uint16_t flags;          // task kinds, defined by the task queue's users
   uint16_t executing;      // 0 when created, 1 once the runner has started it
   zu_queue_entry_t entry;  // last in the record
} zu_task_t;

#if UINTPTR_MAX == 0xffffffffffffffffu
static_assert(sizeof(zu_task_t) == 40);
static_assert(offsetof(zu_task_t, flags) == 16);
static_assert(offsetof(zu_task_t, entry) == 24);
#else
static_assert(sizeof(zu_task_t) == 20);
static_assert(offsetof(zu_task_t, flags) == 8);
static_assert(offsetof(zu_task_t, entry) == 12);
#endif

// A null queue or entry given to any operation below is a broken invariant:
// it is logged as an ERR ASSERT line and the operation does nothing (a queue
// read then gives null or 0, a locked operation EINVAL).

// Unlocked queue: the caller holds its own lock around every call.
void zu_nolock_queue_init(zu_nolock_queue_t *q);
void zu_nolock_queue_entry_init(zu_queue_entry_t *e);
// Append e after the last entry.
void zu_nolock_queue_add_entry(zu_nolock_queue_t *q, zu_queue_entry_t *e);
// Insert e before the first entry.
void zu_nolock_queue_add_entry_at_head(zu_nolock_queue_t *q, zu_queue_entry_t *e);
// Insert e right behind the first entry: the task runner keeps the task it
// runs at the head, so a follow-up task goes next in line.  On an empty queue
// e becomes the only entry.
void zu_nolock_queue_add_entry_after_current_task(zu_nolock_queue_t *q, zu_queue_entry_t *e);
// Unlink e from whatever queue holds it (nothing checks that it is q) and
// point it at itself.  An entry on no queue is left alone and the count is
// unchanged.
void zu_nolock_queue_delete_this_entry(zu_nolock_queue_t *q, zu_queue_entry_t *e);
// Unlink and return the first entry; null when empty.
zu_queue_entry_t *zu_nolock_queue_remove_entry(zu_nolock_queue_t *q);
// The first entry, left in place; null when empty.
zu_queue_entry_t *zu_nolock_queue_get_entry(zu_nolock_queue_t *q);
// The count, read without the caller's lock (exact only under it).
uint64_t zu_nolock_queue_cnt(zu_nolock_queue_t *q);
// Move the whole list of src to dst, whose own entries (if any) are dropped.
// An empty src leaves dst empty with its count as it was.  src's head is not
// touched: re-initialise src with zu_nolock_queue_init right after, under the
// same lock.
void zu_nolock_queue_cpy(zu_nolock_queue_t *src, zu_nolock_queue_t *dst);

// Locked queue: each call takes the queue's mutex for its whole work.
// Returns the mutex initialisation's result.
int zu_queue_init(zu_queue_t *q);
// Append e; returns the unlock's result.
int zu_queue_add_entry(zu_queue_t *q, zu_queue_entry_t *e);
// Unlink e as zu_nolock_queue_delete_this_entry does; returns the unlock's
// result.
int zu_queue_delete_this_entry(zu_queue_t *q, zu_queue_entry_t *e);
// The count, exact at the moment of the read.
uint64_t zu_queue_cnt(zu_queue_t *q);

// A task record from heap with callback and arg set, flags and executing 0
// and its entry on no queue; null when the heap is full.
zu_task_t *zu_create_task(zu_task_fn_t callback, void *arg, VMIOF_HeapHandle heap);

// Under mutex, decrement *counter and return its new value.
uint64_t zu_atomic_dec_and_get64(pthread_mutex_t *mutex, uint64_t *counter);

#endif
