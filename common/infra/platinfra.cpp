/*
 * Implements the circular intrusive lists behind both queue kinds: a few link helpers do every
 * splice and keep the count in step, so the unlocked and locked operations differ only in who
 * holds the lock. The count goes through relaxed atomic references, so zu_nolock_queue_cnt can
 * read it outside the caller's lock without a torn value. Updates still rely on the lock that the
 * caller or the queue holds. Tasks come from a heap the caller names, with their entry pointing at
 * itself and ready for any queue.
 */
#include "common/infra/platinfra.h"

#include <atomic>
#include <cerrno>

#include "common/debug.h"

namespace {

// count is written under the caller's lock but may be read without it.
uint64_t load_count(uint64_t *count)
{
   // Relaxed order is enough: the value only has to be whole, and the lock orders it against the
   // links.
   return std::atomic_ref<uint64_t>(*count).load(std::memory_order_relaxed);
}

void store_count(uint64_t *count, uint64_t v)
{
   std::atomic_ref<uint64_t>(*count).store(v, std::memory_order_relaxed);
}

// Only the head of an empty queue points back at itself, so this works for any circular list.
bool is_empty(const zu_queue_entry_t *head)
{
   return head->next == head;
}

// e goes between prev and next.
void link_between(zu_queue_entry_t *e, zu_queue_entry_t *prev, zu_queue_entry_t *next)
{
   // Example: appending to an empty queue passes head as both prev and next, so head.next and
   // head.prev both become e and e points at head both ways.
   e->prev = prev;
   e->next = next;
   prev->next = e;
   next->prev = e;
}

// Returns false for an entry that is on no queue.
bool unlink(zu_queue_entry_t *e)
{
   // A self-linked entry is in the no-queue state that entry_init or an earlier unlink set, so
   // dropping the same entry twice leaves the count alone.
   if (e->next == e) {
      return false;
   }
   e->prev->next = e->next;
   e->next->prev = e->prev;
   // Re-pointing e at itself restores the no-queue state, so a later delete of e does nothing
   // instead of splicing through neighbours that are no longer valid.
   e->next = e;
   e->prev = e;
   return true;
}

void append(uint64_t *count, zu_queue_entry_t *head, zu_queue_entry_t *e)
{
   link_between(e, head->prev, head);
   // This is a read then a store, not an atomic increment: the lock serialises writers, and the
   // atomic reference only spares readers a torn value.
   store_count(count, load_count(count) + 1);
}

void drop(uint64_t *count, zu_queue_entry_t *e)
{
   if (unlink(e)) {
      // The count goes down only when an entry was actually unlinked.
      store_count(count, load_count(count) - 1);
   }
}

} // namespace

void zu_nolock_queue_init(zu_nolock_queue_t *q)
{
   if (q == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return;
   }
   store_count(&q->count, 0);
   q->head.next = &q->head;
   q->head.prev = &q->head;
}

void zu_nolock_queue_entry_init(zu_queue_entry_t *e)
{
   if (e == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return;
   }
   e->next = e;
   e->prev = e;
}

void zu_nolock_queue_add_entry(zu_nolock_queue_t *q, zu_queue_entry_t *e)
{
   if (q == nullptr || e == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return;
   }
   append(&q->count, &q->head, e);
}

void zu_nolock_queue_add_entry_at_head(zu_nolock_queue_t *q, zu_queue_entry_t *e)
{
   if (q == nullptr || e == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return;
   }
   // e goes between head and the old first entry; on an empty queue head.next is head, so e
   // becomes both first and last.
   link_between(e, &q->head, q->head.next);
   store_count(&q->count, load_count(&q->count) + 1);
}

void zu_nolock_queue_add_entry_after_current_task(zu_nolock_queue_t *q, zu_queue_entry_t *e)
{
   if (q == nullptr || e == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return;
   }
   // On an empty queue the first entry is the head itself.
   zu_queue_entry_t *first = q->head.next;
   // With one entry A, e goes between A and head, giving A, e; on an empty queue first is head, so
   // e becomes the only entry.
   link_between(e, first, first->next);
   store_count(&q->count, load_count(&q->count) + 1);
}

void zu_nolock_queue_delete_this_entry(zu_nolock_queue_t *q, zu_queue_entry_t *e)
{
   if (q == nullptr || e == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return;
   }
   drop(&q->count, e);
}

zu_queue_entry_t *zu_nolock_queue_remove_entry(zu_nolock_queue_t *q)
{
   if (q == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return nullptr;
   }
   if (is_empty(&q->head)) {
      return nullptr;
   }
   // The entry comes back self-linked, so the caller may queue it again at once.
   zu_queue_entry_t *e = q->head.next;
   drop(&q->count, e);
   return e;
}

zu_queue_entry_t *zu_nolock_queue_get_entry(zu_nolock_queue_t *q)
{
   if (q == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return nullptr;
   }
   return is_empty(&q->head) ? nullptr : q->head.next;
}

uint64_t zu_nolock_queue_cnt(zu_nolock_queue_t *q)
{
   if (q == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return 0;
   }
   return load_count(&q->count);
}

void zu_nolock_queue_cpy(zu_nolock_queue_t *src, zu_nolock_queue_t *dst)
{
   if (src == nullptr || dst == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return;
   }
   if (is_empty(&src->head)) {
      dst->head.next = &dst->head;
      dst->head.prev = &dst->head;
      return;
   }
   store_count(&dst->count, load_count(&src->count));
   // dst's head takes over src's first and last entries, and the next two lines point those
   // entries back at dst's head instead of src's.
   dst->head.next = src->head.next;
   dst->head.prev = src->head.prev;
   dst->head.next->prev = &dst->head;
   dst->head.prev->next = &dst->head;
}

int zu_queue_init(zu_queue_t *q)
{
   if (q == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return EINVAL;
   }
   store_count(&q->count, 0);
   q->head.next = &q->head;
   q->head.prev = &q->head;
   // The count and links are set before the mutex exists, so nothing can lock them until init
   // returns.
   return pthread_mutex_init(&q->mutex, nullptr);
}

int zu_queue_add_entry(zu_queue_t *q, zu_queue_entry_t *e)
{
   if (q == nullptr || e == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return EINVAL;
   }
   pthread_mutex_lock(&q->mutex);
   append(&q->count, &q->head, e);
   return pthread_mutex_unlock(&q->mutex);
}

int zu_queue_delete_this_entry(zu_queue_t *q, zu_queue_entry_t *e)
{
   if (q == nullptr || e == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return EINVAL;
   }
   pthread_mutex_lock(&q->mutex);
   drop(&q->count, e);
   return pthread_mutex_unlock(&q->mutex);
}

uint64_t zu_queue_cnt(zu_queue_t *q)
{
   if (q == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return 0;
   }
   // The lock is taken even for one read, so the value matches the list at that instant, unlike
   // the relaxed unlocked read.
   pthread_mutex_lock(&q->mutex);
   uint64_t n = load_count(&q->count);
   pthread_mutex_unlock(&q->mutex);
   return n;
}

zu_task_t *zu_create_task(zu_task_fn_t callback, void *arg, VMIOF_HeapHandle heap)
{
   // The heap gives raw memory: every field is set below, and the entry is self-linked so that a
   // drop before any add changes nothing.
   auto *task = static_cast<zu_task_t *>(VMIOF_HeapAllocate(heap, sizeof(zu_task_t)));
   if (task == nullptr) {
      return nullptr;
   }
   task->callback = callback;
   task->arg = arg;
   task->flags = 0;
   task->executing = 0;
   zu_nolock_queue_entry_init(&task->entry);
   return task;
}

uint64_t zu_atomic_dec_and_get64(pthread_mutex_t *mutex, uint64_t *counter)
{
   if (mutex == nullptr || counter == nullptr) {
      ZU_LOG_ERR_ASSERT();
      return 0;
   }
   pthread_mutex_lock(mutex);
   // The pre-decrement yields the new value, so a counter at 1 gives 0; every other access to
   // counter must take the same mutex.
   uint64_t v = --*counter;
   pthread_mutex_unlock(mutex);
   return v;
}
