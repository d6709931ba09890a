// One run of the demo: the whole road of a VM's writes to the gateway peer
// and the check that each replica equals its disk (zu-demo --help).
#ifndef ZU_DEMO_DEMO_H
#define ZU_DEMO_DEMO_H

#include <atomic>
#include <string>

#include "host/demo/options.h"

namespace zudemo {

// Set by a stop signal: the run stops waiting and cleans up.
extern std::atomic<bool> g_interrupted;

// The exit status of a run that a stop signal ended: 128 + SIGINT, as a shell
// gives it.
constexpr int kInterrupted = 130;

// 0 when every replica equals its disk, 1 otherwise or when a step failed,
// kInterrupted when a stop signal ended it.  bin_dir holds the host programs.
int run_demo(const Options &options, const std::string &bin_dir);

} // namespace zudemo

#endif
