// Daemon start, stop and cleanup, the class record and the log timer.
#include "daemon/daemon.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "common/config/vmdk_files.h"
#include "common/debug.h"
#include "common/errno_words.h"
#include "common/infra/daemon_lock.h"
#include "common/infra/root.h"
#include "common/shmem/keys_file.h"
#include "common/version.h"
#include "daemon/cg/cg_info.h"
#include "daemon/cg/cg_list.h"
#include "daemon/li/li_conn.h"
#include "daemon/network_openssl/ssl_ctx.h"

std::atomic<uint8_t> zu_daemon_started{0};
VMIOF_HeapHandle zu_daemon_heap_handle = nullptr;
VMIOF_WorkGroupHandle zu_daemon_conn_wg = nullptr;
VMIOF_WorkGroupHandle zu_daemon_cim_wg = nullptr;
VMIOF_WorkGroupHandle zu_daemon_wg = nullptr;
VMIOF_TimerHandle zu_daemon_log_timer_handlep = nullptr;
int zu_cim_listener_sock = -1;
int zu_li_listener_sock = -1;
int zu_daemon_lock_fd = -1;
VMIOF_PollHandle zu_listener_cim_sock_poll_handle = nullptr;
VMIOF_PollHandle zu_listener_li_sock_poll_handle = nullptr;
SSL_CTX *ssl_ctx = nullptr;
int32_t zu_daemon_peer_timeout_s = 5;

namespace {

const VMIOF_DaemonOps zu_daemon_ops = {
   zu_daemon_start,
   zu_daemon_stop,
   zu_daemon_cleanup,
};

// What zu_daemon_stop hands to the stop work.
struct zu_daemon_stop_rec_t {
   VMIOF_DaemonStopCompletionFn callback;
   void *data;
};

// The steps of start that unwinding undoes, in the order start takes them.
enum start_step {
   STEP_NONE,
   STEP_ROOT_LOCK,
   STEP_CONN_WG,
   STEP_CIM_WG,
   STEP_LOG_TIMER,
   STEP_SHM_TIMER,
   STEP_DAEMON_WG,
   STEP_HEAP,
   STEP_SSL_CTX,
   STEP_CIM_NETWORK,
   STEP_LI_NETWORK,
   STEP_CIM_POLL,
};

// Takes the root's lock into zu_daemon_lock_fd.  0; EADDRINUSE, as a bind
// on another daemon's socket gives, while another daemon holds it; or the
// errno of opening or locking the file.
int take_root_lock(void)
{
   char path[ZU_HOST_PATH_MAX];
   zu_host_path(path, sizeof path, ZU_DAEMON_LOCK_PATH);
   // Stored only once taken: a start refused while this process's daemon
   // runs must leave that daemon's lock alone.
   const int fd = zu_daemon_lock_take(path);
   if (fd >= 0) {
      zu_daemon_lock_fd = fd;
      return 0;
   }
   const int err = errno;
   if (err == EWOULDBLOCK) {
      ZU_LOG_ERR("another daemon holds %s, not starting", path);
      return EADDRINUSE;
   }
   ZU_LOG_ERR("failed to take the daemon lock %s, errno is %d (%s)", path, err,
              zu_errno_words(err).text);
   return err;
}

void release_root_lock(void)
{
   // Cleared before the lock goes: from then on a start may store its own.
   const int fd = zu_daemon_lock_fd;
   zu_daemon_lock_fd = -1;
   zu_daemon_lock_release(fd);
}

void close_listener(int *sock)
{
   if (*sock >= 0) {
      close(*sock);
      *sock = -1;
   }
}

void remove_listener_poll(VMIOF_PollHandle *handle, const char *which)
{
   if (*handle == nullptr) {
      return;
   }
   VMIOF_Status st = VMIOF_PollRemove(*handle);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_INFO("failed to remove %s listener socket from poll list status %d", which, st);
   }
   *handle = nullptr;
}

void remove_timer(VMIOF_TimerHandle *handle)
{
   if (*handle != nullptr) {
      VMIOF_TimerRemove(*handle);
      *handle = nullptr;
   }
}

void free_wg(VMIOF_WorkGroupHandle *wg)
{
   if (*wg != nullptr) {
      VMIOF_WorkGroupFree(*wg);
      *wg = nullptr;
   }
}

// Undoes the steps up to and including `done`, newest first.
void unwind_start(int done)
{
   if (done >= STEP_CIM_POLL) {
      remove_listener_poll(&zu_listener_cim_sock_poll_handle, "cim");
   }
   if (done >= STEP_LI_NETWORK) {
      close_listener(&zu_li_listener_sock);
   }
   if (done >= STEP_CIM_NETWORK) {
      close_listener(&zu_cim_listener_sock);
   }
   if (done >= STEP_SSL_CTX) {
      zu_free_ssl_ctx(ssl_ctx);
      ssl_ctx = nullptr;
   }
   if (done >= STEP_HEAP && zu_daemon_heap_handle != nullptr) {
      VMIOF_HeapDestroy(zu_daemon_heap_handle);
      zu_daemon_heap_handle = nullptr;
   }
   if (done >= STEP_DAEMON_WG) {
      zu_daemon_started.store(0);
      free_wg(&zu_daemon_wg);
   }
   if (done >= STEP_SHM_TIMER) {
      remove_timer(&zu_shm_timer_handlep);
   }
   if (done >= STEP_LOG_TIMER) {
      remove_timer(&zu_daemon_log_timer_handlep);
   }
   if (done >= STEP_CIM_WG) {
      free_wg(&zu_daemon_cim_wg);
   }
   if (done >= STEP_CONN_WG) {
      free_wg(&zu_daemon_conn_wg);
   }
   if (done >= STEP_ROOT_LOCK) {
      release_root_lock();
   }
}

} // namespace

const VMIOF_DaemonClass zu_daemon_class = {
   ZU_FILTER_NAME,
   ZU_FILTER_VENDOR,
   ZU_VERSION_TEXT,
   &zu_daemon_ops,
};

VMIOF_Status zu_daemon_query_callback(VMIOF_InitArg a)
{
   return VMIOF_QueryDaemon(a, &zu_daemon_class);
}

VMIOF_Status zu_daemon_start(void)
{
   struct rlimit rl = {ZU_DAEMON_NOFILE, ZU_DAEMON_NOFILE};
   (void)setrlimit(RLIMIT_NOFILE, &rl);
   if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      ZU_LOG_INFO("getrlimit values are curr: %lld, max: %lld",
                  static_cast<long long>(rl.rlim_cur), static_cast<long long>(rl.rlim_max));
   }
   // zu_shm_file_mut and zu_cg_list_lock are ready from load on.

   // Before anything is built or a socket file looked at: a daemon of this
   // root that still runs, or still stops, keeps this start out whole, and
   // so does a start of this process that has not been stopped.
   int err = take_root_lock();
   if (err != 0) {
      return err;
   }

   VMIOF_Status st = VMIOF_WorkGroupAlloc(1, &zu_daemon_conn_wg);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("failed to create conn workgroup, status %d", st);
      zu_daemon_conn_wg = nullptr;
      unwind_start(STEP_ROOT_LOCK);
      return st;
   }
   st = VMIOF_WorkGroupAlloc(1, &zu_daemon_cim_wg);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("failed to create cim workgroup, status %d", st);
      zu_daemon_cim_wg = nullptr;
      unwind_start(STEP_CONN_WG);
      return st;
   }

   zu_parse_config_and_setmsg(zu_daemon_log_conf_file);
   st = VMIOF_TimerAdd(ZU_DAEMON_LOG_TIMER_US, zu_daemon_log_timer, nullptr,
                       &zu_daemon_log_timer_handlep);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("failed to add log_config_timer, err = %d", st);
      zu_daemon_log_timer_handlep = nullptr;
      unwind_start(STEP_CIM_WG);
      return st;
   }

   zu_refresh_keys_file(nullptr);
   st = VMIOF_TimerAdd(ZU_SHM_KEYS_SWEEP_PERIOD_US, zu_refresh_keys_file, nullptr,
                       &zu_shm_timer_handlep);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("failed to create timer. err = %d", st);
      zu_shm_timer_handlep = nullptr;
      unwind_start(STEP_LOG_TIMER);
      return st;
   }

   st = VMIOF_WorkGroupAlloc(1, &zu_daemon_wg);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("failed to create daemon workgroup");
      zu_daemon_wg = nullptr;
      unwind_start(STEP_SHM_TIMER);
      return st;
   }
   zu_daemon_started.store(1);
   ZU_LOG_INFO("daemon workgroup allocated");

   const VMIOF_HeapAllocationParam heap_params[] = {
      {sizeof(zu_cg_t), 0, ZU_DAEMON_HEAP_CGS},
      {ZU_DAEMON_HEAP_BLOCK, 0, ZU_DAEMON_HEAP_BLOCKS},
   };
   size_t heap_size = VMIOF_HeapEstimateRequiredSize(heap_params, 2);
   ZU_LOG_INFO("heapsize estimation is %zd", static_cast<ssize_t>(heap_size));
   st = VMIOF_HeapCreate(heap_size, &zu_daemon_heap_handle);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("failed to create heap, status %d", st);
      zu_daemon_heap_handle = nullptr;
      unwind_start(STEP_DAEMON_WG);
      return st;
   }

   ssl_ctx = zu_init_ssl_ctx();
   if (ssl_ctx == nullptr) {
      ZU_LOG_ERR("Failed to initialize ssl context. Handshake with TLS enabled GW will fail in "
                 "future.");
   }

   err = zu_daemon_cim_open_network();
   if (err != 0) {
      ZU_LOG_ERR("failed to open cim network, status %d", err);
      unwind_start(STEP_SSL_CTX);
      return err;
   }
   err = zu_daemon_li_open_network();
   if (err != 0) {
      ZU_LOG_ERR("failed to open li network, status %d", err);
      unwind_start(STEP_CIM_NETWORK);
      return err;
   }

   // Only management requests stage a new CG's per-disk files, and only
   // those of the daemon that holds the root's lock: this one, which takes
   // no request before the poll below.  Another daemon gives the lock up
   // only at the end of its stop, when its last request has ended, or by
   // dying; so no staging is under way, and every staged name is a dead
   // daemon's leftover.  (The sockets could not tell: a stopping daemon
   // closes them while its requests still write, and its socket file then
   // looks like a dead daemon's.)  A filter's taking is judged by its pid,
   // which holds while the filters' processes share this pid namespace.
   zu_remove_staged_vmdk_config_files();

   st = VMIOF_PollAdd(zu_cim_listener_sock, VMIOF_POLL_READ, zu_daemon_accept,
                      &zu_cim_listener_sock, &zu_listener_cim_sock_poll_handle);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("failed to add listener cim fd to poll list, status %d", st);
      zu_listener_cim_sock_poll_handle = nullptr;
      unwind_start(STEP_LI_NETWORK);
      return st;
   }
   st = VMIOF_PollAdd(zu_li_listener_sock, VMIOF_POLL_READ, zu_daemon_accept,
                      &zu_li_listener_sock, &zu_listener_li_sock_poll_handle);
   if (st != VMIOF_SUCCESS) {
      ZU_LOG_ERR("failed to add listener li fd to poll list, status %d", st);
      zu_listener_li_sock_poll_handle = nullptr;
      unwind_start(STEP_CIM_POLL);
      return st;
   }

   ZU_LOG_INFO("added listener for li fd %d and cim fd %d to poll list", zu_li_listener_sock,
               zu_cim_listener_sock);
   return VMIOF_SUCCESS;
}

void zu_daemon_stop(VMIOF_DaemonStopCompletionFn callback, void *data)
{
   ZU_LOG_INFO("received stop...");
   auto *rec = static_cast<zu_daemon_stop_rec_t *>(
      zu_daemon_heap_handle != nullptr
         ? VMIOF_HeapAllocate(zu_daemon_heap_handle, sizeof(zu_daemon_stop_rec_t))
         : nullptr);
   if (rec == nullptr) {
      ZU_LOG_ERR_ASSERT();
   } else {
      rec->callback = callback;
      rec->data = data;
      VMIOF_Status st = zu_daemon_wg != nullptr
                           ? VMIOF_WorkQueue(zu_daemon_wg, zu_daemon_stop_work, rec)
                           : VMIOF_FAILURE;
      if (st != VMIOF_SUCCESS) {
         ZU_LOG_ERR_ASSERT();
         VMIOF_HeapFree(zu_daemon_heap_handle, rec);
      }
   }
   ZU_LOG_INFO("stopped under its own control!");
   remove_timer(&zu_shm_timer_handlep);
   remove_timer(&zu_daemon_log_timer_handlep);
}

void zu_daemon_stop_work(void *arg)
{
   auto *rec = static_cast<zu_daemon_stop_rec_t *>(arg);
   zu_daemon_started.store(0);

   ZU_LOG_INFO("invoking stop CB and removing poll from listener socket");
   remove_listener_poll(&zu_listener_li_sock_poll_handle, "li");
   remove_listener_poll(&zu_listener_cim_sock_poll_handle, "cim");

   ZU_LOG_INFO("closing listener socket");
   close_listener(&zu_li_listener_sock);
   close_listener(&zu_cim_listener_sock);
   zu_li_conn_stop();

   if (zu_daemon_conn_wg != nullptr) {
      VMIOF_WorkGroupWait(zu_daemon_conn_wg);
      free_wg(&zu_daemon_conn_wg);
   }
   ZU_LOG_INFO("conn workgroup stopped");
   if (zu_daemon_cim_wg != nullptr) {
      VMIOF_WorkGroupWait(zu_daemon_cim_wg);
      free_wg(&zu_daemon_cim_wg);
   }
   ZU_LOG_INFO("cim workgroup stopped");

   {
      std::lock_guard<std::mutex> lock(zu_cg_list_lock);
      while (zu_cg_list != nullptr) {
         zu_cg_t *cg = zu_cg_list;
         zu_cg_list = cg->next;
         // The worker ends at its next loop test now that the flag is clear.
         if (cg->cg_wg != nullptr) {
            VMIOF_WorkGroupWait(cg->cg_wg);
         }
         zu_cg_cleanup(cg, 1);
         pthread_mutex_lock(&cg->cg_mutex);
         cg->wg_state = ZU_WG_DELETE;
         pthread_mutex_unlock(&cg->cg_mutex);
         zu_free_cg(cg);
      }
   }

   ZU_LOG_INFO("cgs cleanup done, calling stop cb fn, then cleaning up & destroying heap");
   if (rec->callback != nullptr) {
      rec->callback(rec->data);
   }

   VMIOF_HeapFree(zu_daemon_heap_handle, rec);
   VMIOF_HeapDestroy(zu_daemon_heap_handle);
   zu_daemon_heap_handle = nullptr;
   zu_free_ssl_ctx(ssl_ctx);
   ssl_ctx = nullptr;
   // Last: until now a start on this root, in this process or another, is
   // kept out; the management work group ended above, so nothing of this
   // daemon writes under the root any more.
   release_root_lock();
   ZU_LOG_INFO("daemon stopped successfully!");
}

void zu_daemon_cleanup(void)
{
   if (zu_daemon_started.load() != 0) {
      ZU_LOG_ASSERT("zu_daemon_started == 0");
      return;
   }
   if (zu_daemon_wg != nullptr) {
      VMIOF_WorkGroupWait(zu_daemon_wg);
      free_wg(&zu_daemon_wg);
   }
}

void zu_daemon_log_timer(void *unused)
{
   (void)unused;
   ZU_LOG_DEBUG(56, "called");
   if (zu_msg_on(1)) {
      zu_print_cg_list();
   }
   zu_parse_config_and_setmsg(zu_daemon_log_conf_file);
}
