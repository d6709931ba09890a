// Fault injection: the host program makes chosen framework calls fail, so that
// the system's failure and unwinding paths can be driven from tests.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/vmiof.h"
#include "host/vmiof/internal.h"
#include "host/vmiof_host.h"

namespace {

// The calls that consult the facility.  A name outside this list is refused
// by the setter, so that a misspelt name fails the test that sets it instead
// of silently injecting nothing.
const char *const kCalls[] = {
   "VMIOF_HeapCreate",        "VMIOF_HeapAllocate",      "VMIOF_HeapAllocateAligned",
   "VMIOF_WorkGroupAlloc",    "VMIOF_WorkQueue",         "VMIOF_TimerAdd",
   "VMIOF_PollAdd",           "VMIOF_DiskUuidGet",       "VMIOF_VmUuidGet",
   "VMIOF_DiskSidecarCreate", "VMIOF_DiskSidecarOpen",   "VMIOF_DiskSidecarRead",
   "VMIOF_DiskSidecarWrite",  "VMIOF_DiskSidecarSetSize", "VMIOF_DiskSidecarDelete",
   "VMIOF_DiskIOAlloc",       "VMIOF_DiskIOSubmit",      "VMIOF_DiskIOContinue",
   "VMIOF_DiskScanBegin",     "VMIOF_DiskExtentGetUsed", VMIOF_FAULT_DISK_TRANSFER,
   "VmkuserVob_Notify",
};

struct Fault {
   std::string call;
   uint32_t skip;
   uint32_t count;
   VMIOF_Status status;
};

std::mutex g_mu;
std::vector<Fault> g_faults;
// Number of armed entries; read without the lock on every checked call.
std::atomic<uint32_t> g_armed{0};

bool known(const char *call)
{
   for (const char *c : kCalls) {
      if (strcmp(c, call) == 0) {
         return true;
      }
   }
   return false;
}

} // namespace

extern "C" VMIOF_Status vmiofHostFaultSet(const char *call, uint32_t skip, uint32_t count,
                                          VMIOF_Status status)
{
   if (call == nullptr || !known(call) || status == VMIOF_SUCCESS) {
      return VMIOF_BAD_PARAM;
   }
   std::lock_guard<std::mutex> lock(g_mu);
   for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
      if (it->call == call) {
         g_faults.erase(it);
         break;
      }
   }
   if (count > 0) {
      g_faults.push_back(Fault{call, skip, count, status});
   }
   g_armed.store(static_cast<uint32_t>(g_faults.size()), std::memory_order_release);
   return VMIOF_SUCCESS;
}

extern "C" uint32_t vmiofHostFaultPending(const char *call)
{
   std::lock_guard<std::mutex> lock(g_mu);
   uint32_t n = 0;
   for (const Fault &f : g_faults) {
      if (call == nullptr || f.call == call) {
         n += f.count;
      }
   }
   return n;
}

extern "C" void vmiofHostFaultClear(void)
{
   std::lock_guard<std::mutex> lock(g_mu);
   g_faults.clear();
   g_armed.store(0, std::memory_order_release);
}

namespace vmiofi {

bool fault_hit(const char *call, VMIOF_Status *status)
{
   if (g_armed.load(std::memory_order_acquire) == 0) {
      return false;
   }
   std::lock_guard<std::mutex> lock(g_mu);
   for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
      if (it->call != call) {
         continue;
      }
      if (it->skip > 0) {
         it->skip--;
         return false;
      }
      *status = it->status;
      if (--it->count == 0) {
         g_faults.erase(it);
         g_armed.store(static_cast<uint32_t>(g_faults.size()), std::memory_order_release);
      }
      VMIOF_Log(VMIOF_LOG_WARNING, "vmiof: injected failure %d in %s\n", *status, call);
      return true;
   }
   return false;
}

} // namespace vmiofi
