// Small helpers shared by the framework stand-in's tests.
#ifndef ZU_TESTS_HOST_UTIL_H
#define ZU_TESTS_HOST_UTIL_H

#include <chrono>
#include <thread>

#include "host/vmiof_host.h"
#include "tests/support/eventually.h"

namespace hosttest {

using zutest::eventually;

inline void sleep_ms(int ms)
{
   std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace hosttest

#endif
