// The disk events vmx drives as a host does: grow, snapshot, VM migration,
// clone, collapse, and the abort and reset of the guest's writes in flight.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "host/vmiof_host.h"
#include "host/vmx/status.h"
#include "host/vmx/vm.h"

namespace vmx {

namespace {

// How long a prepare the filter answered with 4 waits for its completion.
constexpr auto kCompletionWait = std::chrono::seconds(120);

// What the filter reports of one prepare through the host's functions,
// which it calls from a thread of its own.
struct EventWait {
   std::mutex mu;
   std::condition_variable cv;
   bool completed = false;
   VMIOF_Status status = VMIOF_FAILURE;
   int64_t last_pct = -1;
};

std::mutex g_waits_mu;
std::map<VMIOF_DiskHandle, std::shared_ptr<EventWait>> g_waits;

std::shared_ptr<EventWait> wait_of(VMIOF_DiskHandle disk)
{
   std::lock_guard<std::mutex> lock(g_waits_mu);
   auto it = g_waits.find(disk);
   return it == g_waits.end() ? nullptr : it->second;
}

std::shared_ptr<EventWait> new_wait(VMIOF_DiskHandle disk)
{
   auto w = std::make_shared<EventWait>();
   std::lock_guard<std::mutex> lock(g_waits_mu);
   g_waits[disk] = w;
   return w;
}

void forget_wait(VMIOF_DiskHandle disk)
{
   std::lock_guard<std::mutex> lock(g_waits_mu);
   g_waits.erase(disk);
}

void on_progress(VMIOF_DiskHandle disk, uint32_t percent)
{
   if (std::shared_ptr<EventWait> w = wait_of(disk)) {
      std::lock_guard<std::mutex> lock(w->mu);
      w->last_pct = percent;
   }
}

void on_completion(VMIOF_DiskHandle disk, VMIOF_Status status)
{
   if (std::shared_ptr<EventWait> w = wait_of(disk)) {
      std::lock_guard<std::mutex> lock(w->mu);
      w->completed = true;
      w->status = status;
      w->cv.notify_all();
   }
}

// The answer to a prepare: at once for 0, after the completion for 4.
std::string prepared(const std::string &op, VMIOF_DiskHandle handle, VMIOF_Status st,
                     const std::shared_ptr<EventWait> &w, std::string *detail)
{
   if (st != VMIOF_SUCCESS && st != VMIOF_ASYNC) {
      forget_wait(handle);
      return status_error(op, st);
   }
   if (st == VMIOF_SUCCESS) {
      forget_wait(handle);
      *detail = "status=0";
      return "";
   }
   std::unique_lock<std::mutex> lock(w->mu);
   if (!w->cv.wait_for(lock, kCompletionWait, [&w] { return w->completed; })) {
      return op + " answered 4 but its completion did not come within " +
             std::to_string(kCompletionWait.count()) + " s";
   }
   *detail = "status=4 completion=" + std::to_string(w->status) +
             " progress=" + std::to_string(w->last_pct);
   return "";
}

// A snapshot's or a migration's phase on disk, info filled but for the host's
// functions: PREPARE waits for the filter's completion; every other phase
// answers at once and ends the wait a PREPARE may have left.
template <typename Info>
std::string event_phase(const Disk &disk, const std::string &op, bool prepare, Info info,
                        VMIOF_Status (*call)(VMIOF_DiskHandle, const Info *), std::string *detail)
{
   if (!prepare) {
      const VMIOF_Status st = call(disk.handle, &info);
      forget_wait(disk.handle);
      return st == VMIOF_SUCCESS ? "" : status_error(op, st);
   }
   info.progressFunc = on_progress;
   info.completionFunc = on_completion;
   std::shared_ptr<EventWait> w = new_wait(disk.handle);
   return prepared(op + " prepare", disk.handle, call(disk.handle, &info), w, detail);
}

// One call of the host's on the open disk at name: "" when it answered 0,
// else why not.
template <typename Call>
std::string host_call(Vm &vm, const std::string &name, const std::string &op, Call call)
{
   Disk *disk = vm.find(name);
   if (disk == nullptr) {
      return name + " is not open";
   }
   const VMIOF_Status st = call(*disk);
   return st == VMIOF_SUCCESS ? "" : status_error(op, st);
}

} // namespace

std::string Vm::grow(const std::string &name, uint64_t capacity, std::string *detail)
{
   Disk *disk = find(name);
   if (disk == nullptr) {
      return name + " is not open";
   }
   const VMIOF_Status st = vmiofHostDiskGrow(disk->handle, capacity, nullptr);
   if (st != VMIOF_SUCCESS) {
      return status_error("grow", st);
   }
   {
      std::lock_guard<std::mutex> lock(disk->mu);
      disk->capacity = vmiofHostDiskCapacity(disk->handle);
      disk->cv.notify_all();
   }
   *detail = "capacity=" + std::to_string(capacity);
   return "";
}

std::string Vm::snapshot(const std::string &name, uint32_t phase, std::string *detail)
{
   Disk *disk = find(name);
   if (disk == nullptr) {
      return name + " is not open";
   }
   VMIOF_DiskSnapshotInfo info = {};
   info.phase = phase;
   return event_phase(*disk, "snapshot", phase == VMIOF_SNAPSHOT_PREPARE, info, vmiofHostOpSnapshot, detail);
}

std::string Vm::migrate(const std::string &name, uint32_t phase, bool storage, std::string *detail)
{
   Disk *disk = find(name);
   if (disk == nullptr) {
      return name + " is not open";
   }
   VMIOF_VmMigrationInfo info = {};
   info.phase = phase;
   info.kind = storage ? VMIOF_MIGRATION_STORAGE : VMIOF_MIGRATION_VM;
   return event_phase(*disk, "migration", phase == VMIOF_MIGRATION_PREPARE, info, vmiofHostOpVmMigration,
                      detail);
}

std::string Vm::clone(const std::string &name)
{
   return host_call(*this, name, "clone", [](const Disk &disk) {
      VMIOF_DiskCloneInfo info = {};
      return vmiofHostOpClone(disk.handle, &info);
   });
}

std::string Vm::collapse(const std::string &name)
{
   return host_call(*this, name, "collapse", [](const Disk &disk) {
      VMIOF_DiskCollapseInfo info = {};
      return vmiofHostOpCollapse(disk.handle, &info);
   });
}

std::string Vm::abort_in_flight(const std::string &name, uint32_t *aborted)
{
   return host_call(*this, name, "abort",
                    [aborted](const Disk &disk) { return vmiofHostDiskAbortInFlight(disk.handle, aborted); });
}

std::string Vm::reset_in_flight(const std::string &name, uint32_t *aborted)
{
   return host_call(*this, name, "reset", [aborted](const Disk &disk) {
      return vmiofHostDiskResetInFlight(disk.handle, disk.reset_id, aborted);
   });
}

} // namespace vmx
