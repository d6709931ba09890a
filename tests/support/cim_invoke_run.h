// The management client program cim-invoke run as a child under a test's
// root, and python3's JSON reader as a second judge of the JSON texts it
// prints.  Header-only: it names the build folder and the tests' emulator,
// which each test program is compiled with (ZU_BUILD_DIR, ZU_TEST_EMULATOR).
#ifndef ZU_TEST_CIM_INVOKE_RUN_H
#define ZU_TEST_CIM_INVOKE_RUN_H

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_process.h"
#include "tests/support/iofilterd_process.h"

namespace zutest {

inline const std::string kCimInvoke = std::string(ZU_BUILD_DIR) + "/bin/cim-invoke";

struct Invocation {
   int code = -1;  // exit code, -1 when it did not exit in time
   std::string out;
   std::string err;
};

// cim-invoke args started with ZU_ROOT=root; in a cross build it runs under
// the tests' emulator.
inline std::unique_ptr<HostProcess> start_cim_invoke(const std::string &root,
                                                     const std::vector<std::string> &args)
{
   const std::string emulator = ZU_TEST_EMULATOR;
   std::vector<std::string> argv = args;
   if (!emulator.empty()) {
      argv.insert(argv.begin(), kCimInvoke);
   }
   return std::make_unique<HostProcess>(emulator.empty() ? kCimInvoke : emulator, argv,
                                        std::vector<std::string>{"ZU_ROOT=" + root});
}

// The same, run to its end.
inline Invocation cim_invoke(const std::string &root, const std::vector<std::string> &args)
{
   std::unique_ptr<HostProcess> p = start_cim_invoke(root, args);
   Invocation r;
   r.code = exit_code(p->wait_exit(30000));
   r.out = p->out();
   r.err = p->err();
   return r;
}

// err without cim-invoke's note that it waits for a long answer, which a
// loaded machine may make come even when the daemon's waits are short.
inline std::string without_wait_note(const std::string &err)
{
   std::string out;
   std::istringstream in(err);
   for (std::string line; std::getline(in, line);) {
      if (line.find(": waiting for the daemon, which holds its answer") == std::string::npos) {
         out += line + "\n";
      }
   }
   return out;
}

inline std::vector<std::string> lines_of(const std::string &text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
   }
   return lines;
}

// A python3 on PATH, or "".
inline std::string find_python()
{
   const char *path = getenv("PATH");
   std::istringstream dirs(path != nullptr ? path : "");
   for (std::string dir; std::getline(dirs, dir, ':');) {
      std::string candidate = dir + "/python3";
      if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
         return candidate;
      }
   }
   return "";
}

// When python3 is on PATH: its json module must read each text, and write
// it out again in the provider's layout (", " between members, no blank
// after ':') as the same text.
inline void expect_python_reads_back(const std::vector<std::string> &texts)
{
   const std::string python = find_python();
   if (python.empty()) {
      return;
   }
   std::vector<std::string> args = {
      "-c", "import json,sys\n"
            "for t in sys.argv[1:]: print(json.dumps(json.loads(t), ensure_ascii=False, "
            "separators=(', ', ':')))"};
   args.insert(args.end(), texts.begin(), texts.end());
   HostProcess py(python, args, {});
   EXPECT_EQ(exit_code(py.wait_exit(30000)), 0) << py.err();
   EXPECT_EQ(lines_of(py.out()), texts);
}

} // namespace zutest

#endif
