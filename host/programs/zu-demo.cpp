// zu-demo: the system's main job end to end (zu-demo --help): a VM's writes
// replicated through the daemon to the gateway peer, each replica compared
// with its disk.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "host/demo/demo.h"
#include "host/demo/options.h"

namespace {

void on_stop_signal(int)
{
   zudemo::g_interrupted.store(true);
}

std::string bin_dir()
{
   std::error_code ec;
   const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
   return ec ? "." : exe.parent_path().string();
}

} // namespace

int main(int argc, char **argv)
{
   zudemo::Options options;
   std::string why;
   switch (zudemo::parse_options(argc, argv, &options, &why)) {
   case zudemo::ParseResult::Help:
      zudemo::print_usage(stdout);
      return 0;
   case zudemo::ParseResult::Error:
      fprintf(stderr, "zu-demo: %s (zu-demo --help tells more)\n", why.c_str());
      return 2;
   case zudemo::ParseResult::Run:
      break;
   }
   struct sigaction sa = {};
   sa.sa_handler = on_stop_signal;
   sigaction(SIGINT, &sa, nullptr);
   sigaction(SIGTERM, &sa, nullptr);
   signal(SIGPIPE, SIG_IGN);
   return zudemo::run_demo(options, bin_dir());
}
