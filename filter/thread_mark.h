// A per-thread pointer that marks a call of ours on the thread it runs on,
// so that what the call does from inside itself (a removal, a wait, a close)
// can tell it apart from the same thing done from another thread.
#ifndef ZU_FILTER_THREAD_MARK_H
#define ZU_FILTER_THREAD_MARK_H

#include <pthread.h>

#include <mutex>

#include "common/debug.h"

// A pthread key rather than thread_local: the host unloads this library while
// its threads live on, and their dynamic TLS of an unloaded library is left
// dangling for whoever walks it (leak checkers do, and crash on it).  The key
// is made on first use and deleted when the library is unloaded.
template <typename T>
class zu_thread_mark {
public:
   // `what` names the call in the one error line a failed key makes.
   constexpr explicit zu_thread_mark(const char *what) : what_(what) {}
   ~zu_thread_mark()
   {
      if (made_) {
         pthread_key_delete(key_);
      }
   }
   zu_thread_mark(const zu_thread_mark &) = delete;
   zu_thread_mark &operator=(const zu_thread_mark &) = delete;

   // The mark of this thread; null when none (or when the key could not be
   // made).
   T *get()
   {
      make();
      return made_ ? static_cast<T *>(pthread_getspecific(key_)) : nullptr;
   }
   void set(T *mark)
   {
      make();
      if (made_) {
         pthread_setspecific(key_, mark);
      }
   }

private:
   void make()
   {
      std::call_once(once_, [this] {
         made_ = pthread_key_create(&key_, nullptr) == 0;
         if (!made_) {
            ZU_LOG_ERR("cannot make the key that marks %s on its thread", what_);
         }
      });
   }

   const char *what_;
   std::once_flag once_;
   pthread_key_t key_{};
   bool made_ = false;
};

#endif
