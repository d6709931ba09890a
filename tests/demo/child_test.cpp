// A program run by the demo: once it has ended, every line of its output has
// been read (the demo prints a program's last lines after stopping it).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/demo/child.h"
#include "tests/support/temp_root.h"

namespace zutest {
namespace {

// The last line comes from a process the program leaves behind, only once
// the program itself has been reaped: output that ends after the exit the
// demo waits for, which no scheduling of the reader can win.
TEST(DemoChild, WaitExitReturnsOnceTheOutputHasEnded)
{
   TempRoot dir;
   const std::string script =
      "p=$$; echo first; "
      "{ while kill -0 $p 2>/dev/null; do sleep 0.01; done; echo 'zu-gateway: stopped: last'; } & "
      "exit 3";
   zudemo::Child child("sh", "/bin/sh", {"-c", script}, dir.path() + "/sh.err", {},
                       dir.path() + "/sh.log");
   ASSERT_TRUE(child.started());
   EXPECT_EQ(child.wait_exit(std::chrono::seconds(60)), 3);
   EXPECT_EQ(child.lines(), (std::vector<std::string>{"first", "zu-gateway: stopped: last"}));
}

} // namespace
} // namespace zutest
