// vmx: a virtual machine's process.  Loads the disk filter library the way
// the host does (the library's entry, VMIOF_Init, the query), drives the
// filter's disk operations on the VM's disks and issues the guest's writes;
// a one-shot run or a session of commands (vmx --help).  The filter starts
// replication only in a process whose name begins with "vmx".
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/infra/root.h"
#include "host/vmiof.h"
#include "host/vmiof_host.h"
#include "host/vmx/command_loop.h"
#include "host/vmx/oneshot.h"
#include "host/vmx/options.h"
#include "host/vmx/recorder.h"
#include "host/vmx/vm.h"

namespace {

// The entry symbol vmiofHostPluginLoad looks up in the filter library; kLibraryName is the default
// file name of that library.
const char *const kEntry = "dorvel_VmiofInitDiskFilter";
const char *const kLibraryName = "libvmiof-disk-dorvel.so";
// The log path under the host root, used when neither --log nor VMIOF_LOG_FILE gives one.
const char *const kLogName = "/scratch/log/vmx.log";

std::string default_library()
{
   std::error_code ec;
   // If this program's path cannot be read, the bare file name is returned instead of a path.
   const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
   return ec ? kLibraryName : (exe.parent_path() / kLibraryName).string();
}

std::string log_path(const vmx::Options &options)
{
   // Precedence is --log, then a non-empty VMIOF_LOG_FILE, then kLogName under the host root. If
   // that path cannot be built, kLogName itself is used.
   if (!options.log.empty()) {
      return options.log;
   }
   const char *env = getenv("VMIOF_LOG_FILE");
   if (env != nullptr && env[0] != '\0') {
      return env;
   }
   char path[ZU_HOST_PATH_MAX];
   return zu_host_path(path, sizeof path, kLogName) == 0 ? path : kLogName;
}

bool log_to_stderr()
{
   const char *env = getenv("VMIOF_LOG_STDERR");
   // Any non-empty value other than "0" turns it on: "1" or "yes" does, while "0" and an empty
   // value do not.
   return env != nullptr && env[0] != '\0' && strcmp(env, "0") != 0;
}

// The VM a stop signal stops, while there is one.
std::mutex g_stop_mu;
// Guarded by g_stop_mu. It is cleared before the Vm it points to leaves scope, so the watcher
// never calls a destroyed VM.
vmx::Vm *g_stop_vm = nullptr;

void set_stop_target(vmx::Vm *vm)
{
   std::lock_guard<std::mutex> lock(g_stop_mu);
   g_stop_vm = vm;
}

// The stop signals, taken on a thread of their own: each asks the VM to stop
// (its workloads stop issuing) and wakes the main thread through the pipe.
void watch_stop_signals(sigset_t signals, int wake_fd)
{
   // The watcher never returns; it runs detached until the process exits.
   for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) {
         continue;
      }
      VMIOF_Log(VMIOF_LOG_INFO, "vmx: signal %d: stopping\n", sig);
      {
         std::lock_guard<std::mutex> lock(g_stop_mu);
         if (g_stop_vm != nullptr) {
            // Called under the lock, so it cannot race set_stop_target(nullptr).
            g_stop_vm->request_stop();
         }
      }
      const char byte = 1;
      // One byte per signal, retried only on EINTR. The command loop watches the read end.
      while (write(wake_fd, &byte, 1) < 0 && errno == EINTR) {
      }
   }
}

// Opens the command input: 0 for "-".
int open_commands(const std::string &path)
{
   // O_CLOEXEC keeps the descriptor out of any program this process runs.
   return path == "-" ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

} // namespace

int main(int argc, char **argv)
{
   vmx::Options options;
   std::string why;
   switch (vmx::parse_options(argc, argv, &options, &why)) {
   case vmx::ParseResult::Help:
      vmx::print_usage(stdout);
      return 0;
   case vmx::ParseResult::Error:
      fprintf(stderr, "vmx: %s (vmx --help tells more)\n", why.c_str());
      return 2;
   case vmx::ParseResult::Run:
      break;
   }
   // An unreadable command file exits 2 before anything is set up; "-" means stdin and is not
   // checked.
   if (!options.commands.empty() && options.commands != "-" &&
       access(options.commands.c_str(), R_OK) != 0) {
      fprintf(stderr, "vmx: cannot read %s: %s\n", options.commands.c_str(), strerror(errno));
      return 2;
   }

   // Blocked before any thread exists, so that every thread inherits the
   // mask and only the watcher takes them.  A reader that goes away must not
   // kill the VM.
   sigset_t stop_signals;
   sigemptyset(&stop_signals);
   sigaddset(&stop_signals, SIGTERM);
   sigaddset(&stop_signals, SIGINT);
   pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
   signal(SIGPIPE, SIG_IGN);

   VMIOF_Status st = vmiofHostRootPrepare(nullptr);
   if (st != VMIOF_SUCCESS) {
      fprintf(stderr, "vmx: cannot create the host folders under the root: %s\n", strerror(st));
      return 1;
   }
   const std::string log = log_path(options);
   vmiofHostSetLogFile(log.c_str(), log_to_stderr() ? 1 : 0);
   vmiofHostSetVmUuidText(options.vm_uuid.c_str());
   VMIOF_Log(VMIOF_LOG_INFO, "vmx: VM %s with %llu MiB of memory, %zu disks\n",
             options.vm_uuid.c_str(), static_cast<unsigned long long>(options.memory_mb),
             options.disks.size());

   vmx::Recorder recorder;
   if (!options.record.empty()) {
      // The recorder is opened and registered as transfer observer before the library loads, so
      // transfers from the first disk operation on are recorded.
      if (std::string err = recorder.open(options.record); !err.empty()) {
         fprintf(stderr, "vmx: %s\n", err.c_str());
         return 1;
      }
      vmiofHostSetTransferObserver(vmx::Recorder::on_transfer, &recorder);
   }
   const std::string library = options.library.empty() ? default_library() : options.library;
   vmiofHostPlugin *plugin = nullptr;
   st = vmiofHostPluginLoad(library.c_str(), kEntry, &plugin);
   if (st != VMIOF_SUCCESS) {
      fprintf(stderr, "vmx: cannot load the filter library %s (status %d)\n", library.c_str(), st);
      return 1;
   }
   const VMIOF_DiskFilterClass *filter = vmiofHostPluginFilterClass(plugin);
   if (filter == nullptr) {
      fprintf(stderr, "vmx: %s registered no disk filter class\n", library.c_str());
      vmiofHostPluginUnload(plugin);
      return 1;
   }
   VMIOF_DiskRequirements req;
   vmiofHostFilterRequirements(filter, &req);
   VMIOF_Log(VMIOF_LOG_INFO,
             "vmx: filter %s %s %s needs %llu bytes per MiB of disk, %llu per I/O, %llu more\n",
             filter->name, filter->vendor, filter->version,
             static_cast<unsigned long long>(req.requiredMemoryPerDiskMiB),
             static_cast<unsigned long long>(req.requiredMemoryPerIO),
             static_cast<unsigned long long>(req.requiredStaticMemory));

   for (const std::string &fault : options.faults) {
      // CALL:SKIP:COUNT:STATUS; the call's name may hold colons itself.
      std::string rest = fault;
      // Parsed from the right at the last three colons: "a:b:2:1:5" gives call "a:b" and the
      // numbers 2, 1 and 5, passed as skip, count and status.
      unsigned long nums[3] = {};
      bool good = true;
      for (int i = 2; i >= 0 && good; i--) {
         const size_t colon = rest.rfind(':');
         char *end = nullptr;
         // When there is no colon, colon + 1 wraps to 0 and strtoul reads from the start. The npos
         // test below still sets good to false.
         nums[i] = strtoul(rest.c_str() + colon + 1, &end, 10);
         // Each number needs at least one digit right after its colon and nothing after it, so
         // "x::1:2" fails.
         good = colon != std::string::npos && end != rest.c_str() + colon + 1 && *end == '\0';
         rest.resize(colon == std::string::npos ? 0 : colon);
      }
      // An empty call name is refused just like a malformed number.
      if (!good || rest.empty() ||
          vmiofHostFaultSet(rest.c_str(), static_cast<uint32_t>(nums[0]),
                            static_cast<uint32_t>(nums[1]),
                            static_cast<VMIOF_Status>(nums[2])) != VMIOF_SUCCESS) {
         fprintf(stderr, "vmx: bad --fault %s\n", fault.c_str());
         vmiofHostPluginUnload(plugin);
         return 2;
      }
   }

   // Scan holds are set before any disk is brought up.
   for (const std::string &disk : options.held_scans) {
      vmiofHostDiskScanHold(vmx::Vm::disk_name(disk).c_str(), 1);
   }

   int wake[2];
   // The watcher thread writes to wake[1]; the command loop reads wake[0].
   if (pipe2(wake, O_CLOEXEC) != 0) {
      fprintf(stderr, "vmx: pipe: %s\n", strerror(errno));
      return 1;
   }
   // Started after the mask is set, so it inherits the blocked signals, and detached because it
   // never ends.
   std::thread(watch_stop_signals, stop_signals, wake[1]).detach();
   int exit_status = 0;
   {
      // The block scopes the Vm so it is destroyed before the observer is removed and the library
      // is unloaded.
      vmx::Vm vm(filter, &recorder);
      set_stop_target(&vm);

      std::vector<std::string> names;
      for (const std::string &disk : options.disks) {
         names.push_back(vmx::Vm::disk_name(disk));
         // Bring-up stops at the first disk that fails, with exit status 1. Shutdown below still
         // runs for the disks already brought up.
         if (std::string err = vm.bring_up(names.back()); !err.empty()) {
            fprintf(stderr, "vmx: %s: %s\n", disk.c_str(), err.c_str());
            exit_status = 1;
            break;
         }
      }
      // Disks are unstunned only after every disk has been brought up.
      for (size_t i = 0; exit_status == 0 && i < names.size(); i++) {
         vm.unstun(names[i]);
      }
      if (exit_status == 0) {
         printf("vmx: ready\n");
         fflush(stdout);
         if (options.commands.empty()) {
            exit_status = vmx::run_oneshot(vm, options);
         } else if (const int fd = open_commands(options.commands); fd < 0) {
            fprintf(stderr, "vmx: cannot open %s: %s\n", options.commands.c_str(),
                    strerror(errno));
            exit_status = 1;
         } else {
            vmx::Session session{vm};
            // The loop reads commands from fd and also watches wake[0], so a stop signal ends it.
            vmx::command_loop(session, fd, wake[0]);
         }
      }
      // Shutdown runs on every path; any error text it returns makes the exit status 1.
      if (const std::string errors = vm.shutdown(); !errors.empty()) {
         fprintf(stderr, "%s", errors.c_str());
         exit_status = 1;
      }
      // Cleared before vm leaves scope.
      set_stop_target(nullptr);
   }
   // The observer is removed before the recorder is flushed, so no transfer is recorded during or
   // after the flush.
   vmiofHostSetTransferObserver(nullptr, nullptr);
   recorder.flush();
   // A filter that left a timer or poll behind would be called after dlclose.
   if (vmiofHostTimersLive() == 0 && vmiofHostPollsLive() == 0) {
      vmiofHostPluginUnload(plugin);
   } else {
      // The library then stays loaded until the process exits.
      VMIOF_Log(VMIOF_LOG_WARNING, "vmx: the filter left timers or polls: not unloading it\n");
   }
   return exit_status;
}
