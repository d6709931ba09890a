// iofilterd: the host's I/O-filter daemon process.  Loads the daemon library
// the way the host does (the library's entry, VMIOF_Init, the query, the
// class's start), runs it until SIGTERM or SIGINT, then stops it, waits for
// its completion callback and cleans it up.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/infra/daemon_lock.h"
#include "common/network/li_proto.h"
#include "common/network/unix_probe.h"
#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "include/daemon_cim.h"

namespace {

const char *const kEntry = "dorvel_VmiofInitDaemon";
const char *const kLibraryName = "libvmiof-disk-daemon-dorvel.so";
const char *const kLogName = "/scratch/log/iofilterd.log";
// The library's test setting for --settle-wait-ms.
const char *const kSettleWaitSetter = "dorvel_DaemonSetSettleWait";
// Longest pause --settle-wait-ms takes, and the daemon's own.
constexpr unsigned long kSettleWaitMaxMs = 60 * 1000;
constexpr unsigned long kSettleWaitDefaultMs = 100;
// The library's test setting for --gw-finish-budget-s, and its bounds.
const char *const kFinishBudgetSetter = "dorvel_DaemonSetGwFinishBudget";
constexpr unsigned long kFinishBudgetMaxS = 3600;
constexpr unsigned long kFinishBudgetDefaultS = 60;
// How long stop may take before iofilterd gives up on the daemon.
constexpr uint32_t kStopBudgetMs = 60 * 1000;

void usage(FILE *out)
{
   fprintf(out,
           "usage: iofilterd [--library PATH] [--log PATH] [--settle-wait-ms MS]\n"
           "                 [--gw-finish-budget-s S]\n"
           "\n"
           "Runs the replication filter daemon: loads the daemon library, starts it\n"
           "(management and LI sockets under $ZU_ROOT/var/run), prints\n"
           "\"iofilterd: ready\" once both sockets listen, and runs until SIGTERM or\n"
           "SIGINT, when it stops the daemon and exits 0.  One iofilterd at a time\n"
           "serves a root: it holds $ZU_ROOT/var/run/qorinsock.lock until its stop\n"
           "has ended, and a second one exits 1 saying so.\n"
           "\n"
           "  --library PATH  the daemon library (default: %s beside\n"
           "                  this program)\n"
           "  --log PATH      the log file (default: $ZU_ROOT%s)\n"
           "  --settle-wait-ms MS\n"
           "                  for tests: the pause between the (up to 151) checks of\n"
           "                  a unit request or CG removal that waits for a\n"
           "                  replicating CG (default %lu, at most %lu)\n"
           "  --gw-finish-budget-s S\n"
           "                  for tests: the seconds a CG worker that stops, or sends\n"
           "                  the last records of a CG whose disks have all gone,\n"
           "                  gives a gateway that takes nothing (default %lu, 1 to %lu)\n"
           "  --help          this text\n"
           "\n"
           "ZU_ROOT is the root prefix of every host path (unset: /); the standard\n"
           "folders are created under it.  VMIOF_TIMER_SCALE=N runs timers N times\n"
           "faster.\n",
           kLibraryName, kLogName, kSettleWaitDefaultMs, kSettleWaitMaxMs, kFinishBudgetDefaultS,
           kFinishBudgetMaxS);
}

std::string program_dir(void)
{
   char buf[PATH_MAX];
   ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
   if (n <= 0) {
      return ".";
   }
   buf[n] = '\0';
   std::string path(buf);
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string root_prefix(void)
{
   const char *root = getenv("ZU_ROOT");
   std::string base = root != nullptr ? root : "";
   while (!base.empty() && base.back() == '/') {
      base.pop_back();
   }
   return base;
}

// A decimal number from min to max.
bool parse_number(const char *text, unsigned long min, unsigned long max, unsigned long *out)
{
   char *end = nullptr;
   errno = 0;
   unsigned long v = strtoul(text, &end, 10);
   if (end == text || *end != '\0' || text[0] == '-' || errno != 0 || v < min || v > max) {
      return false;
   }
   *out = v;
   return true;
}

// Calls the library's test setting `name` with value; false (said) when the
// library has none.
bool set_in_library(vmiofHostPlugin *plugin, const std::string &library, const char *name,
                    const char *option, uint32_t value)
{
   auto set = reinterpret_cast<void (*)(uint32_t)>(vmiofHostPluginSymbol(plugin, name));
   if (set == nullptr) {
      fprintf(stderr, "iofilterd: %s has no %s for %s\n", library.c_str(), name, option);
      return false;
   }
   set(value);
   return true;
}

// Whether a listener answers on the AF_UNIX socket at path.
bool someone_answers(const std::string &path)
{
   struct sockaddr_un addr = {};
   addr.sun_family = AF_UNIX;
   if (path.size() >= sizeof addr.sun_path) {
      return false;
   }
   memcpy(addr.sun_path, path.c_str(), path.size());
   return zu_unix_probe(addr) == 0;
}

// Says why start failed when the reason is another daemon on this root,
// serving or still stopping (the daemon then refuses to start and leaves the
// root alone); false when no daemon answers on either socket nor holds the
// root's lock.
bool say_another_daemon_answers(void)
{
   for (const char *fixed : {ZU_CIM_SOCK_PATH, ZU_LI_SOCK_PATH}) {
      const std::string path = root_prefix() + fixed;
      if (someone_answers(path)) {
         fprintf(stderr, "iofilterd: another iofilterd answers on %s\n", path.c_str());
         return true;
      }
   }
   // A stopping daemon has closed its sockets but holds the lock until its
   // last request has ended.  Asked by taking the lock: it is given back at
   // once, and only a start racing this failed one could mind.
   const std::string lock = root_prefix() + ZU_DAEMON_LOCK_PATH;
   const int fd = zu_daemon_lock_take(lock.c_str());
   if (fd >= 0) {
      zu_daemon_lock_release(fd);
      return false;
   }
   if (errno == EWOULDBLOCK) {
      fprintf(stderr,
              "iofilterd: another iofilterd runs or is stopping on this root: it holds %s\n",
              lock.c_str());
      return true;
   }
   return false;
}

} // namespace

int main(int argc, char **argv)
{
   std::string library;
   std::string log_path;
   bool settle_wait_given = false;
   unsigned long settle_wait_ms = kSettleWaitDefaultMs;
   unsigned long finish_budget_s = 0;  // 0: the library's own
   for (int i = 1; i < argc; i++) {
      const char *arg = argv[i];
      if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
         usage(stdout);
         return 0;
      }
      if ((strcmp(arg, "--library") == 0 || strcmp(arg, "--log") == 0) && i + 1 < argc) {
         (strcmp(arg, "--library") == 0 ? library : log_path) = argv[++i];
         continue;
      }
      if (strcmp(arg, "--gw-finish-budget-s") == 0 && i + 1 < argc) {
         if (!parse_number(argv[++i], 1, kFinishBudgetMaxS, &finish_budget_s)) {
            fprintf(stderr, "iofilterd: --gw-finish-budget-s takes seconds from 1 to %lu, not %s\n",
                    kFinishBudgetMaxS, argv[i]);
            return 2;
         }
         continue;
      }
      if (strcmp(arg, "--settle-wait-ms") == 0 && i + 1 < argc) {
         if (!parse_number(argv[++i], 0, kSettleWaitMaxMs, &settle_wait_ms)) {
            fprintf(stderr,
                    "iofilterd: --settle-wait-ms takes milliseconds from 0 to %lu, not %s\n",
                    kSettleWaitMaxMs, argv[i]);
            return 2;
         }
         settle_wait_given = true;
         continue;
      }
      fprintf(stderr, "iofilterd: unknown or incomplete argument: %s\n", arg);
      usage(stderr);
      return 2;
   }

   // Signals are taken by sigwait below: block them before any thread exists,
   // so that every thread inherits the mask.  A peer closing a socket must
   // not kill the process.
   sigset_t stop_signals;
   sigemptyset(&stop_signals);
   sigaddset(&stop_signals, SIGTERM);
   sigaddset(&stop_signals, SIGINT);
   pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
   signal(SIGPIPE, SIG_IGN);

   VMIOF_Status st = vmiofHostRootPrepare(nullptr);
   if (st != VMIOF_SUCCESS) {
      fprintf(stderr, "iofilterd: cannot create the host folders under the root: %s\n",
              strerror(st));
      return 1;
   }
   if (log_path.empty()) {
      log_path = root_prefix() + kLogName;
   }
   vmiofHostSetLogFile(log_path.c_str(), 0);
   if (library.empty()) {
      library = program_dir() + "/" + kLibraryName;
   }

   vmiofHostPlugin *plugin = nullptr;
   st = vmiofHostPluginLoad(library.c_str(), kEntry, &plugin);
   if (st != VMIOF_SUCCESS) {
      fprintf(stderr, "iofilterd: cannot load the daemon library %s (status %d)\n",
              library.c_str(), st);
      return 1;
   }
   const VMIOF_DaemonClass *cls = vmiofHostPluginDaemonClass(plugin);
   if (cls == nullptr || cls->ops == nullptr || cls->ops->start == nullptr ||
       cls->ops->stop == nullptr) {
      fprintf(stderr, "iofilterd: %s registered no daemon class with start and stop\n",
              library.c_str());
      vmiofHostPluginUnload(plugin);
      return 1;
   }

   if ((settle_wait_given &&
        !set_in_library(plugin, library, kSettleWaitSetter, "--settle-wait-ms",
                        static_cast<uint32_t>(settle_wait_ms * 1000))) ||
       (finish_budget_s != 0 &&
        !set_in_library(plugin, library, kFinishBudgetSetter, "--gw-finish-budget-s",
                        static_cast<uint32_t>(finish_budget_s)))) {
      vmiofHostPluginUnload(plugin);
      return 1;
   }

   st = cls->ops->start();
   if (st != VMIOF_SUCCESS) {
      if (!say_another_daemon_answers()) {
         fprintf(stderr, "iofilterd: the daemon failed to start (status %d), see %s\n", st,
                 log_path.c_str());
      }
      vmiofHostPluginUnload(plugin);
      return 1;
   }
   printf("iofilterd: ready\n");
   fflush(stdout);

   int sig = 0;
   while (sigwait(&stop_signals, &sig) != 0) {
   }

   if (vmiofHostDaemonStop(cls, kStopBudgetMs) != VMIOF_SUCCESS) {
      fprintf(stderr, "iofilterd: the daemon did not complete its stop\n");
      return 1;
   }
   vmiofHostDaemonCleanup(cls);
   vmiofHostPluginUnload(plugin);
   return 0;
}
