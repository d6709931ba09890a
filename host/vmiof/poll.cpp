// Polls: level-triggered readiness callbacks on a pool of host threads that
// grows on demand: while a callback runs, another thread waits on epoll, so
// one blocked callback never holds up another poll.
//
// Each poll registers its own duplicate of the caller's descriptor, one-shot:
// a delivered event disarms it until its callback has returned, so one poll's
// callback never overlaps itself, and re-arming it then gives level-triggered
// behaviour (it fires again while the condition holds).  The duplicate also
// lets two polls watch one socket (a read and a write poll), and it is ours
// alone, so a caller's descriptor number that is closed and reused never
// reaches the wrong registration.
//
// Events carry the poll's number, not its address: an event already taken by
// a thread when its poll is removed finds no poll and is dropped.
#include <sys/epoll.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "host/vmiof.h"
#include "host/vmiof/internal.h"
#include "host/vmiof/pool.h"
#include "host/vmiof_host.h"
#include "host/vmiof_status_words.h"

namespace {

constexpr uint32_t kPollThreadsFirst = 4;
constexpr uint32_t kPollThreadsMax = 256;

struct Poll {
   int fd;  // our duplicate
   uint32_t epoll_events;
   VMIOF_PollCallback fn;
   void *data;
   bool running = false;
   bool removed = false;
   bool self_removed = false;
   std::thread::id runner;
};

struct Service {
   int epfd = -1;
   std::mutex mu;
   std::condition_variable done_cv;
   std::unordered_map<uintptr_t, Poll *> polls;
   uintptr_t next_id = 1;
   uint32_t threads = 0;
   uint32_t waiting = 0;  // threads in (or on their way to) epoll_wait
};

void run(Service *s);

// One more thread on epoll; under s->mu.
void spawn_locked(Service *s)
{
   try {
      std::thread(run, s).detach();
      s->threads++;
      s->waiting++;
   } catch (const std::system_error &) {
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: poll: cannot start a thread\n");
   }
}

void run(Service *s)
{
   for (;;) {
      struct epoll_event ev;
      int n = epoll_wait(s->epfd, &ev, 1, -1);
      if (n <= 0) {
         continue;
      }
      const uintptr_t id = static_cast<uintptr_t>(ev.data.u64);
      std::unique_lock<std::mutex> lock(s->mu);
      auto it = s->polls.find(id);
      if (it == s->polls.end()) {
         continue;
      }
      Poll *p = it->second;
      p->running = true;
      p->runner = std::this_thread::get_id();
      // This thread leaves epoll for a callback: keep one waiting there.
      if (--s->waiting == 0 && s->threads < kPollThreadsMax) {
         spawn_locked(s);
      }
      lock.unlock();
      p->fn(p->data);
      lock.lock();
      s->waiting++;
      p->running = false;
      if (p->removed) {
         if (p->self_removed) {
            vmiofi::unowned_call_end(reinterpret_cast<const void *>(p->fn));
            delete p;
         } else {
            s->done_cv.notify_all();
         }
         continue;
      }
      struct epoll_event re = {};
      re.events = p->epoll_events;
      re.data.u64 = id;
      if (epoll_ctl(s->epfd, EPOLL_CTL_MOD, p->fd, &re) != 0) {
         const int e = errno;
         VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: poll %p: re-arming failed, errno %d (%s)\n",
                   reinterpret_cast<void *>(id), e, vmiof_errno_words(e).text);
      }
   }
}

// Never destroyed: polls may still be registered while the process exits.
Service *service()
{
   static Service *s = [] {
      Service *svc = new Service;
      svc->epfd = epoll_create1(EPOLL_CLOEXEC);
      if (svc->epfd < 0) {
         const int e = errno;
         VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: epoll_create1 failed, errno %d (%s)\n", e,
                   vmiof_errno_words(e).text);
         return svc;
      }
      std::lock_guard<std::mutex> lock(svc->mu);
      for (uint32_t i = 0; i < kPollThreadsFirst; i++) {
         spawn_locked(svc);
      }
      return svc;
   }();
   return s;
}

} // namespace

extern "C" VMIOF_Status VMIOF_PollAdd(int fd, uint32_t events, VMIOF_PollCallback fn, void *data,
                                      VMIOF_PollHandle *handle)
{
   VMIOF_Status st;
   if (fd < 0 || fn == nullptr || handle == nullptr || events == 0 ||
       (events & ~static_cast<uint32_t>(VMIOF_POLL_READ | VMIOF_POLL_WRITE)) != 0) {
      return VMIOF_BAD_PARAM;
   }
   if (vmiofi::fault_hit("VMIOF_PollAdd", &st)) {
      return st;
   }
   Service *s = service();
   if (s->epfd < 0) {
      return VMIOF_FAILURE;
   }
   Poll *p = new (std::nothrow) Poll;
   if (p == nullptr) {
      return VMIOF_NO_MEMORY;
   }
   p->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
   if (p->fd < 0) {
      const int err = errno;
      delete p;
      return err;
   }
   p->epoll_events = EPOLLONESHOT;
   if (events & VMIOF_POLL_READ) {
      p->epoll_events |= EPOLLIN;
   }
   if (events & VMIOF_POLL_WRITE) {
      p->epoll_events |= EPOLLOUT;
   }
   p->fn = fn;
   p->data = data;

   std::lock_guard<std::mutex> lock(s->mu);
   const uintptr_t id = s->next_id++;
   struct epoll_event ev = {};
   ev.events = p->epoll_events;
   ev.data.u64 = id;
   s->polls.emplace(id, p);
   // Written before the poll is armed, so that a callback that removes its own
   // poll finds the handle in place even on the first call.
   vmiofi::publish_handle(handle, reinterpret_cast<VMIOF_PollHandle>(id));
   if (epoll_ctl(s->epfd, EPOLL_CTL_ADD, p->fd, &ev) != 0) {
      const int err = errno;
      s->polls.erase(id);
      close(p->fd);
      delete p;
      vmiofi::publish_handle(handle, static_cast<VMIOF_PollHandle>(nullptr));
      return err;
   }
   return VMIOF_SUCCESS;
}

extern "C" VMIOF_Status VMIOF_PollRemove(VMIOF_PollHandle handle)
{
   Service *s = service();
   const uintptr_t id = reinterpret_cast<uintptr_t>(handle);
   std::unique_lock<std::mutex> lock(s->mu);
   auto it = s->polls.find(id);
   if (it == s->polls.end()) {
      lock.unlock();
      VMIOF_Log(VMIOF_LOG_ERROR, "vmiof: VMIOF_PollRemove: no poll %p\n",
                static_cast<void *>(handle));
      return VMIOF_BAD_PARAM;
   }
   Poll *p = it->second;
   s->polls.erase(it);
   p->removed = true;
   epoll_ctl(s->epfd, EPOLL_CTL_DEL, p->fd, nullptr);
   close(p->fd);
   p->fd = -1;
   if (!p->running) {
      delete p;
      return VMIOF_SUCCESS;
   }
   if (p->runner == std::this_thread::get_id()) {
      p->self_removed = true;
      vmiofi::unowned_call_begin(reinterpret_cast<const void *>(p->fn));
      return VMIOF_SUCCESS;
   }
   vmiofi::removal_wait(lock, s->done_cv, [p] { return !p->running; }, "VMIOF_PollRemove", "poll",
                        handle, reinterpret_cast<const void *>(p->fn), p->data);
   delete p;
   return VMIOF_SUCCESS;
}

extern "C" uint32_t vmiofHostPollsLive(void)
{
   Service *s = service();
   std::lock_guard<std::mutex> lock(s->mu);
   return static_cast<uint32_t>(s->polls.size());
}

extern "C" uint32_t vmiofHostPollThreads(void)
{
   Service *s = service();
   std::lock_guard<std::mutex> lock(s->mu);
   return s->threads;
}
