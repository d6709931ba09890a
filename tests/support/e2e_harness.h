// The three programs of a replication run -- the daemon host iofilterd, a VM
// process vmx and the gateway peer zu-gateway -- started as child processes
// under one fresh root, for tests that exercise the whole system.
//
//    zutest::E2eHarness h({"VMIOF_TIMER_SCALE=10"});
//    std::string disk = h.make_disk("d0", 64 << 20, "60c29b69-...");
//    ASSERT_TRUE(h.start_gateway());
//    ASSERT_TRUE(h.start_daemon());
//    h.cim({"add_cg", "payload=@" + conf_file});          // cim-invoke
//    ASSERT_TRUE(h.start_vmx(vm_uuid, {disk}));
//    EXPECT_EQ(h.vmx("write " + disk + " 0 4096"), "ok");
//    h.kill(zutest::E2eHarness::Daemon);                  // SIGKILL
//    ASSERT_TRUE(h.start_daemon());                       // a new daemon
//
// Each program's standard output and error go to files under the root
// ("<root>/e2e/<program>.<n>.out" and ".err", n counting its starts), so a
// program never blocks on a full pipe; the logs of iofilterd and vmx are
// their log files under "<root>/scratch/log".  A start waits for the ready
// line ("iofilterd: ready", "vmx: ready", "zu-gateway: listening on ...")
// and fails if the program exits first or the line does not come in time.
//
// Every child dies with the test process (parent-death signal).  The
// destructor kills whatever still runs with SIGKILL, reaps it, removes the
// System V segments created by any of the harness's children, fails the test
// with any sanitizer report that a start left on its standard error, and
// removes the root.  A program killed with SIGKILL never checks its leaks:
// a test that wants them checked stops it (stop).  The harness is used from
// one thread.
#ifndef ZU_TEST_E2E_HARNESS_H
#define ZU_TEST_E2E_HARNESS_H

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_root.h"

namespace zutest {

class E2eHarness {
public:
   // Gateway2: a second zu-gateway beside the first (its output
   // "<root>/e2e/zu-gateway2.<n>.out", its replicas "<root>/replica2"), for
   // a CG that moves to another gateway.
   enum Program { Daemon = 0, Vmx = 1, Gateway = 2, Gateway2 = 3 };
   static constexpr int kPrograms = 4;

   // env: "NAME=value" entries given to every child besides ZU_ROOT (for
   // example VMIOF_TIMER_SCALE=10).  build_dir holds bin/ with the programs
   // (a test program's ZU_BUILD_DIR by default).
   E2eHarness(std::vector<std::string> env, std::string build_dir);
#ifdef ZU_BUILD_DIR
   explicit E2eHarness(std::vector<std::string> env = {}) : E2eHarness(std::move(env), ZU_BUILD_DIR) {}
#endif
   ~E2eHarness();
   E2eHarness(const E2eHarness &) = delete;
   E2eHarness &operator=(const E2eHarness &) = delete;

   const std::string &root() const { return root_.path(); }
   // root() + fixed, for a fixed host path of the system ("/var/run/...").
   std::string host_path(const std::string &fixed) const { return root_.host_path(fixed); }

   // A disk "<root>/vm/<name>.vmdk" (descriptor) with its flat file of
   // capacity bytes (sparse) and ddb.uuid uuid.  The descriptor's path.
   std::string make_disk(const std::string &name, uint64_t capacity, const std::string &uuid);

   // iofilterd with args; true once ready.
   bool start_daemon(const std::vector<std::string> &args = {}, int timeout_ms = 20000);
   // zu-gateway on 127.0.0.1 (a free port; a --listen in args takes its
   // place) with replica folder replica_dir(which) and args; true once
   // listening.  which is Gateway or Gateway2.
   bool start_gateway(const std::vector<std::string> &args = {}, int timeout_ms = 20000,
                      Program which = Gateway);
   // The gateway's port (0 before it listens).
   int gateway_port(Program which = Gateway) const { return gateway_ports_[which]; }
   std::string replica_dir(Program which = Gateway) const
   {
      return root() + (which == Gateway2 ? "/replica2" : "/replica");
   }
   // vmx --vm-uuid vm_uuid --commands - args disks...; true once ready.
   bool start_vmx(const std::string &vm_uuid, const std::vector<std::string> &disks,
                  const std::vector<std::string> &args = {}, int timeout_ms = 30000);
   // One vmx command: its answer line ("ok ...", "error: ..."), "" when none
   // came in time or vmx is not running.
   std::string vmx(const std::string &command, int timeout_ms = 30000);

   // Sends sig.  SIGKILL: reaps the process at once.  Any other signal:
   // waits up to timeout_ms for it to exit (then kills it).  The exit code,
   // or -1 when it was killed by a signal or did not run; a program that
   // ended by another signal than the SIGKILL sent, or had to be killed,
   // has that and its standard error printed on the test's output.
   int kill(Program p, int sig = SIGKILL, int timeout_ms = 20000);
   // The orderly stop: SIGTERM (vmx: "quit" on its commands) and the wait.
   int stop(Program p, int timeout_ms = 20000);
   bool running(Program p);
   pid_t pid(Program p) const { return procs_[p].pid; }

   // The program's log: the log file of iofilterd or vmx, the standard
   // output of zu-gateway (every start's, in order).
   std::string log(Program p) const;
   // Lines of that log holding needle.
   size_t log_count(Program p, const std::string &needle) const;
   // Waits until at least count lines hold needle.
   bool wait_log(Program p, const std::string &needle, size_t count = 1, int timeout_ms = 20000) const;
   // Standard output and error of the program's current (or last) start.
   std::string out(Program p) const;
   std::string err(Program p) const;

   // cim-invoke args under the root: exit code (-1 when it did not end in
   // 30 s) and standard output.
   struct CimResult {
      int code = -1;
      std::string out;
   };
   CimResult cim(const std::vector<std::string> &args);

private:
   struct Proc {
      pid_t pid = -1;
      int in_fd = -1;          // vmx's standard input
      int starts = 0;
      std::string out_path;
      std::string err_path;
      size_t consumed = 0;     // of the output, by vmx answers
   };

   // The test's environment with ZU_ROOT and the harness's entries.
   std::vector<std::string> child_env() const;
   bool spawn(Program p, const std::vector<std::string> &argv, bool with_input);
   // Waits for a line of the current start's output beginning with prefix;
   // the line, or "" (exit or time out).
   std::string wait_output(Program p, const std::string &prefix, int timeout_ms);
   // Waits up to timeout_ms for p to end, then kills it.  A death by a signal
   // other than a SIGKILL that `sent` names, or the kill, is reported with
   // the program's standard error on the test's output.
   void reap(Program p, int *status, int timeout_ms, int sent);
   void remove_segments();

   TempRoot root_;
   std::vector<std::string> env_;
   std::string build_dir_;
   Proc procs_[kPrograms];
   std::vector<pid_t> all_pids_;  // every child ever started, for the segments
   int gateway_ports_[kPrograms] = {};
};

} // namespace zutest

#endif
