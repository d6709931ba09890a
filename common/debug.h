// Levelled logging, per-message debug switches and the filter's tunables.
//
// Every line goes through the framework's VMIOF_Log and starts with
//   "qorin(function:line:thread) INFO "           level 4
//   "qorin(function:line:thread) WARN "           level 3
//   "qorin(function:line:thread) DEBUG-<id> "     level 4, only when id is on
//   "qorin(file:function:line:thread) ERR "       level 2
//   "qorin(file:function:line:thread) ASSERT "    level 2, a failed check
//   "qorin(file:function:line:thread) ERR ASSERT" level 2, a broken invariant
// and ends with a newline, which the macros add.
#ifndef ZU_DEBUG_H
#define ZU_DEBUG_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <pthread.h>

#include "common/infra/root.h"
#include "host/vmiof.h"

// Process-wide master switch: 1 at load, nothing in the system changes it.
extern int zu_log_enabled;

// Debug ids run from 1 to zu_nmsg - 1; byte n of zu_msgctl switches id n.
constexpr int zu_nmsg = 204;
extern unsigned char zu_msgctl[zu_nmsg];

// The switches are read on every thread without a lock and changed by the
// configuration parser at any moment: access them as relaxed atomics.
inline bool zu_msg_on(int id)
{
   return std::atomic_ref<unsigned char>(zu_msgctl[id]).load(std::memory_order_relaxed) != 0;
}
inline void zu_msg_set(int id, bool on)
{
   std::atomic_ref<unsigned char>(zu_msgctl[id]).store(on ? 1 : 0, std::memory_order_relaxed);
}

inline unsigned long zu_tid(void)
{
   return static_cast<unsigned long>(pthread_self());
}

#define ZU_LOG_INFO(fmt, ...)                                                                   \
   do {                                                                                         \
      if (zu_log_enabled) {                                                                     \
         VMIOF_Log(VMIOF_LOG_INFO, "qorin(%s:%d:%lu) INFO " fmt "\n", __func__, __LINE__,      \
                   zu_tid() __VA_OPT__(, ) __VA_ARGS__);                                        \
      }                                                                                         \
   } while (0)

#define ZU_LOG_WARN(fmt, ...)                                                                   \
   do {                                                                                         \
      if (zu_log_enabled) {                                                                     \
         VMIOF_Log(VMIOF_LOG_WARNING, "qorin(%s:%d:%lu) WARN " fmt "\n", __func__, __LINE__,   \
                   zu_tid() __VA_OPT__(, ) __VA_ARGS__);                                        \
      }                                                                                         \
   } while (0)

#define ZU_LOG_DEBUG(id, fmt, ...)                                                              \
   do {                                                                                         \
      if (zu_log_enabled && zu_msg_on(id)) {                                                    \
         VMIOF_Log(VMIOF_LOG_INFO, "qorin(%s:%d:%lu) DEBUG-%d " fmt "\n", __func__, __LINE__,  \
                   zu_tid(), (id)__VA_OPT__(, ) __VA_ARGS__);                                   \
      }                                                                                         \
   } while (0)

#define ZU_LOG_ERR(fmt, ...)                                                                    \
   do {                                                                                         \
      if (zu_log_enabled) {                                                                     \
         VMIOF_Log(VMIOF_LOG_ERROR, "qorin(%s:%s:%d:%lu) ERR " fmt "\n", __FILE__, __func__,   \
                   __LINE__, zu_tid() __VA_OPT__(, ) __VA_ARGS__);                              \
      }                                                                                         \
   } while (0)

// A failed check of the filter, with its description.
#define ZU_LOG_ASSERT(fmt, ...)                                                                 \
   do {                                                                                         \
      if (zu_log_enabled) {                                                                     \
         VMIOF_Log(VMIOF_LOG_ERROR, "qorin(%s:%s:%d:%lu) ASSERT " fmt "\n", __FILE__,          \
                   __func__, __LINE__, zu_tid() __VA_OPT__(, ) __VA_ARGS__);                    \
      }                                                                                         \
   } while (0)

// A failed check whose line is printed even with zu_log_enabled off.
#define ZU_LOG_ASSERT_ALWAYS(fmt, ...)                                                          \
   VMIOF_Log(VMIOF_LOG_ERROR, "qorin(%s:%s:%d:%lu) ASSERT " fmt "\n", __FILE__, __func__,      \
             __LINE__, zu_tid() __VA_OPT__(, ) __VA_ARGS__)

// A violated internal invariant: logged, never fatal.
#define ZU_LOG_ERR_ASSERT()                                                                     \
   do {                                                                                         \
      if (zu_log_enabled) {                                                                     \
         VMIOF_Log(VMIOF_LOG_ERROR, "qorin(%s:%s:%d:%lu) ERR ASSERT\n", __FILE__, __func__,    \
                   __LINE__, zu_tid());                                                         \
      }                                                                                         \
   } while (0)

// Log configuration and tunables files (rooted, see common/infra/root.h).
#define ZU_LI_LOG_CONF_FILE     "/scratch/log/qorin_li_log.conf"
#define ZU_DAEMON_LOG_CONF_FILE "/scratch/log/qorin_daemon_log.conf"
#define ZU_TUNABLE_FILE         "/scratch/log/qorin_tunables.conf"

extern char zu_li_log_conf_file[ZU_HOST_PATH_MAX];
extern char zu_daemon_log_conf_file[ZU_HOST_PATH_MAX];
extern char zu_tunable_file[ZU_HOST_PATH_MAX];

// Rebuild the three paths under the current root.  They are built at load
// from ZU_ROOT; call this after zu_root_set.
void zu_log_paths_init(void);

// Modification times of the files when they were last parsed (0 at load).
extern time_t zu_last_modify_time;
extern time_t zu_tunables_mtime;

// Tunables of the filter, 0 at load.
extern int zu_serial_sidecar;
extern int zu_quick_logreload;

// Re-read a log configuration file if its modification time moved forward.
void zu_parse_config_and_setmsg(const char *path);
// Switch every debug id off.
void zu_disable_all_msgs(void);
// Re-read the tunables file if its modification time changed.
void zu_parse_tunables(void);
// Remove every white-space character of line in place; null is left alone.
void zu_eat_space(char *line);

#endif
