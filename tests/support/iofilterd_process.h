// The real iofilterd host program run under a test's root, for tests that
// talk to the daemon through its sockets: started and ready, or the test
// fails; stopped with SIGTERM (and checked to exit 0) when destroyed.
#ifndef ZU_TEST_IOFILTERD_PROCESS_H
#define ZU_TEST_IOFILTERD_PROCESS_H

#include <memory>
#include <string>
#include <vector>

#include "tests/support/host_process.h"

namespace zutest {

// The exit code of a waitpid status, or -1 when the process did not exit.
int exit_code(int status);

class IofilterdProcess {
public:
   // Starts build_dir/bin/iofilterd with ZU_ROOT=root and the options in
   // args, and waits for its ready line.
   IofilterdProcess(const std::string &build_dir, const std::string &root,
                    const std::vector<std::string> &args = {});
   ~IofilterdProcess();
   IofilterdProcess(const IofilterdProcess &) = delete;
   IofilterdProcess &operator=(const IofilterdProcess &) = delete;

   bool ready() const { return ready_; }
   // The daemon's log so far.
   std::string log() const;
   // The number of its lines that hold needle.
   size_t log_count(const std::string &needle) const;
   const HostProcess &process() const { return *proc_; }

private:
   std::string root_;
   std::unique_ptr<HostProcess> proc_;
   bool ready_ = false;
};

} // namespace zutest

#endif
