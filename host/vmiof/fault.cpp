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

struct Call {
   const char *name;
   bool per_disk;  // the call concerns one disk, so a setting may aim at it
};

// The calls that consult the facility.  A name outside this list is refused
// by the setter, so that a misspelt name fails the test that sets it instead
// of silently injecting nothing.
const Call kCalls[] = {
   {"VMIOF_HeapCreate", false},          {"VMIOF_HeapAllocate", false},
   {"VMIOF_HeapAllocateAligned", false}, {"VMIOF_WorkGroupAlloc", false},
   {"VMIOF_WorkQueue", false},           {"VMIOF_TimerAdd", false},
   {"VMIOF_PollAdd", false},             {"VMIOF_DiskUuidGet", true},
   {"VMIOF_VmUuidGet", false},           {"VMIOF_DiskSidecarCreate", true},
   {"VMIOF_DiskSidecarOpen", true},      {"VMIOF_DiskSidecarRead", true},
   {"VMIOF_DiskSidecarWrite", true},     {"VMIOF_DiskSidecarSetSize", true},
   {"VMIOF_DiskSidecarClose", true},     {"VMIOF_DiskSidecarDelete", true},
   {"VMIOF_DiskIOAlloc", true},          {"VMIOF_DiskIOSubmit", true},
   {"VMIOF_DiskIOContinue", true},       {"VMIOF_DiskScanBegin", true},
   {"VMIOF_DiskExtentGetUsed", true},    {VMIOF_FAULT_DISK_TRANSFER, true},
   {VMIOF_FAULT_DISK_EXTEND, true},      {"VmkuserVob_Notify", false},
};

struct Fault {
   std::string call;
   VMIOF_DiskHandle disk;  // null: any disk
   uint32_t skip;
   uint32_t count;
   VMIOF_Status status;
};

std::mutex g_mu;
std::vector<Fault> g_faults;
// Number of armed entries; read without the lock on every checked call.
std::atomic<uint32_t> g_armed{0};

const Call *find_call(const char *call)
{
   for (const Call &c : kCalls) {
      if (strcmp(c.name, call) == 0) {
         return &c;
      }
   }
   return nullptr;
}

VMIOF_Status set(const char *call, VMIOF_DiskHandle disk, uint32_t skip, uint32_t count,
                 VMIOF_Status status)
{
   const Call *c = call == nullptr ? nullptr : find_call(call);
   if (c == nullptr || status == VMIOF_SUCCESS || (disk != nullptr && !c->per_disk)) {
      return VMIOF_BAD_PARAM;
   }
   std::lock_guard<std::mutex> lock(g_mu);
   for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
      if (it->call == call && it->disk == disk) {
         g_faults.erase(it);
         break;
      }
   }
   if (count > 0) {
      g_faults.push_back(Fault{call, disk, skip, count, status});
   }
   g_armed.store(static_cast<uint32_t>(g_faults.size()), std::memory_order_release);
   return VMIOF_SUCCESS;
}

} // namespace

extern "C" VMIOF_Status vmiofHostFaultSet(const char *call, uint32_t skip, uint32_t count,
                                          VMIOF_Status status)
{
   return set(call, nullptr, skip, count, status);
}

extern "C" VMIOF_Status vmiofHostFaultSetDisk(const char *call, VMIOF_DiskHandle disk,
                                              uint32_t skip, uint32_t count, VMIOF_Status status)
{
   return disk == nullptr ? VMIOF_BAD_PARAM : set(call, disk, skip, count, status);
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

bool fault_hit(const char *call, VMIOF_DiskHandle disk, VMIOF_Status *status)
{
   if (g_armed.load(std::memory_order_acquire) == 0) {
      return false;
   }
   std::lock_guard<std::mutex> lock(g_mu);
   // Every setting that matches the call counts it; the first one due fails it.
   auto hit = g_faults.end();
   for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
      if (it->call != call || (it->disk != nullptr && it->disk != disk)) {
         continue;
      }
      if (it->skip > 0) {
         it->skip--;
      } else if (hit == g_faults.end()) {
         hit = it;
      }
   }
   if (hit == g_faults.end()) {
      return false;
   }
   *status = hit->status;
   if (--hit->count == 0) {
      g_faults.erase(hit);
      g_armed.store(static_cast<uint32_t>(g_faults.size()), std::memory_order_release);
   }
   VMIOF_Log(VMIOF_LOG_WARNING, "vmiof: injected failure %d in %s\n", *status, call);
   return true;
}

bool fault_hit(const char *call, VMIOF_Status *status)
{
   return fault_hit(call, nullptr, status);
}

} // namespace vmiofi
