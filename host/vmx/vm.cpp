/*
 * Runs the VM's host operations on its disks. Each open disk is a Disk in disks_, keyed by the
 * name disk_name gives, and holds the host handle. A disk that is not open is worked on through a
 * temporary handle from make_handle, which the operation frees itself. close, stun and wait_idle
 * wait on guest writes and workloads through each Disk's mutex and condition variable. reap joins
 * finished Workload threads and adds their totals to ended_. request_stop and start_workload meet
 * under workloads_mu_, so no workload starts once the stop flag is seen.
 */
#include "host/vmx/vm.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/vmiof_host.h"
#include "host/vmx/recorder.h"
#include "host/vmx/status.h"

namespace vmx {

namespace {

// True only when the host gives a sidecar path and that file exists; any refusal, such as a path
// too long for PATH_MAX, counts as no sidecars, and bring_up then attaches.
bool has_sidecars(VMIOF_DiskHandle handle)
{
   char path[PATH_MAX];
   return vmiofHostSidecarPath(handle, 1, path, sizeof path) == VMIOF_SUCCESS &&
          access(path, F_OK) == 0;
}

} // namespace

Vm::Vm(const VMIOF_DiskFilterClass *filter, Recorder *recorder)
   : filter_(filter), recorder_(recorder)
{
}

Vm::~Vm()
{
   // Shutdown's error text is dropped here; a caller that wants it calls shutdown first, after
   // which the destructor finds no disks left.
   shutdown();
}

std::string Vm::disk_name(const std::string &path)
{
   std::error_code ec;
   // When absolute fails, the path is kept as given, so two spellings of that disk may then name
   // different entries.
   std::filesystem::path p = std::filesystem::absolute(path, ec);
   if (ec) {
      return path;
   }
   std::string name = p.lexically_normal().string();
   // lexically_normal keeps a trailing separator ("/a/b/" stays "/a/b/"), so it is stripped here
   // to match "/a/b"; the root "/" is kept.
   while (name.size() > 1 && name.back() == '/') {
      name.pop_back();
   }
   return name;
}

Disk *Vm::find(const std::string &name)
{
   auto it = disks_.find(name);
   return it == disks_.end() ? nullptr : it->second.get();
}

std::vector<std::string> Vm::names() const
{
   std::vector<std::string> out;
   for (const auto &entry : disks_) {
      out.push_back(entry.first);
   }
   return out;
}

std::string Vm::make_handle(const std::string &name, VMIOF_DiskHandle *handle)
{
   if (std::string err = disk_missing(name); !err.empty()) {
      return err;
   }
   const VMIOF_Status s = vmiofHostDiskNew(name.c_str(), 0, nullptr, handle);
   if (s != VMIOF_SUCCESS) {
      return name + " is not a disk " + disk_refusal(s);
   }
   // Every handle made here carries the filter before any host operation uses it.
   vmiofHostDiskSetFilter(*handle, filter_);
   return "";
}

std::string Vm::open_handle(const std::string &name, VMIOF_DiskHandle handle, uint8_t open_flags)
{
   const VMIOF_Status st = vmiofHostOpOpen(handle, open_flags);
   if (st != VMIOF_SUCCESS) {
      // The host's reason is taken before the free; on failure the handle is always freed, so
      // callers must not use it afterwards.
      const std::string why = vmiofHostOpWhy();
      vmiofHostDiskFree(handle);
      return op_error("open", st, why);
   }
   auto disk = std::make_unique<Disk>();
   disk->path = name;
   disk->uuid = disk_uuid_text(handle);
   disk->handle = handle;
   disk->capacity = vmiofHostDiskCapacity(handle);
   // Reset ids start at 1 and are never reused within this Vm: opening a, opening b, closing a and
   // reopening a gives a the id 3.
   disk->reset_id = ++opened_;
   disks_[name] = std::move(disk);
   return "";
}

std::string Vm::open(const std::string &name, uint8_t open_flags)
{
   if (find(name) != nullptr) {
      return name + " is already open";
   }
   // This check comes after the duplicate check, so an open disk still answers "already open"
   // during a stop.
   if (stop_requested()) {
      return "the VM is stopping";
   }
   VMIOF_DiskHandle handle = nullptr;
   if (std::string err = make_handle(name, &handle); !err.empty()) {
      return err;
   }
   return open_handle(name, handle, open_flags);
}

std::string Vm::bring_up(const std::string &name)
{
   if (find(name) != nullptr) {
      return name + " is named twice";
   }
   VMIOF_DiskHandle handle = nullptr;
   if (std::string err = make_handle(name, &handle); !err.empty()) {
      return err;
   }
   // Held from the look for sidecars to the open, so that no other process
   // attaches or opens the disk in between; a refusal is the open's.
   VMIOF_Status st = vmiofHostDiskHold(handle);
   if (st != VMIOF_SUCCESS) {
      const std::string why = vmiofHostOpWhy();
      vmiofHostDiskFree(handle);
      return op_error("open", st, why);
   }
   // A disk that already has sidecars is opened as it is; only a disk without them is attached
   // first.
   if (!has_sidecars(handle)) {
      st = vmiofHostOpAttach(handle, 0);
      if (st != VMIOF_SUCCESS) {
         const std::string why = vmiofHostOpWhy();
         vmiofHostDiskFree(handle);
         return op_error("attach", st, why);
      }
   }
   // A failed open has freed the handle, and its hold with it.
   std::string err = open_handle(name, handle, 0);
   // The handle now belongs to the Disk in disks_; only the hold is dropped.
   if (err.empty()) {
      vmiofHostDiskUnhold(handle);
   }
   return err;
}

std::string Vm::attach(const std::string &name, const std::vector<std::string> &links)
{
   Disk *disk = find(name);
   VMIOF_DiskHandle handle = disk != nullptr ? disk->handle : nullptr;
   if (handle == nullptr) {
      if (std::string err = make_handle(name, &handle); !err.empty()) {
         return err;
      }
   }
   // The disk's own path comes first, then the links in the order given.
   std::vector<const char *> link_names = {name.c_str()};
   for (const std::string &link : links) {
      link_names.push_back(link.c_str());
   }
   // Held before the capacity is read for the filter: the hold reads the
   // descriptor again, and another process may have grown the disk since the
   // handle was made.  A refusal is the attach's.
   VMIOF_Status st = vmiofHostDiskHold(handle);
   const bool held = st == VMIOF_SUCCESS;
   if (held) {
      VMIOF_DiskInfo info = {};
      info.capacity = vmiofHostDiskCapacity(handle);
      info.numLinks = static_cast<int32_t>(link_names.size());
      info.linkNames = link_names.data();
      // When the hold fails, st keeps the hold's refusal and no attach is made.
      st = vmiofHostOpAttachInfo(handle, &info);
   }
   // Read whether or not the attach ran, so a failed hold reports its own reason.
   const std::string why = vmiofHostOpWhy();
   if (held) {
      vmiofHostDiskUnhold(handle);
   }
   // An open disk keeps its handle, while a temporary one is freed whether the attach succeeded or
   // not.
   if (disk != nullptr) {
      // The host gives a disk without a uuid one at attach.
      disk->uuid = disk_uuid_text(handle);
   } else {
      vmiofHostDiskFree(handle);
   }
   return st == VMIOF_SUCCESS ? "" : op_error("attach", st, why);
}

std::string Vm::detach(const std::string &name, bool delete_sidecars)
{
   Disk *disk = find(name);
   VMIOF_DiskHandle handle = disk != nullptr ? disk->handle : nullptr;
   if (handle == nullptr) {
      if (std::string err = make_handle(name, &handle); !err.empty()) {
         return err;
      }
   }
   VMIOF_DiskDetachInfo info = {};
   info.flags = delete_sidecars ? VMIOF_DETACH_DELETE : 0;
   const VMIOF_Status st = vmiofHostOpDetach(handle, &info);
   const std::string why = vmiofHostOpWhy();
   // Only a temporary handle is freed; an open disk stays in disks_ after a detach.
   if (disk == nullptr) {
      vmiofHostDiskFree(handle);
   }
   return st == VMIOF_SUCCESS ? "" : op_error("detach", st, why);
}

std::string Vm::close(const std::string &name)
{
   auto it = disks_.find(name);
   if (it == disks_.end()) {
      return name + " is not open";
   }
   Disk &disk = *it->second;
   {
      std::unique_lock<std::mutex> lock(disk.mu);
      // closing is set and waiters are woken first, so the disk's workloads see it and end; then
      // the call waits until no write is in flight and no workload is counted on the disk.
      disk.closing = true;
      disk.cv.notify_all();
      disk.cv.wait(lock, [&disk] { return disk.in_flight == 0 && disk.workloads == 0; });
   }
   // This joins every workload on the disk, ended or not, and relies on closing having made them
   // stop.
   reap(&disk);
   // The handle is freed and the Disk erased even when the host's close fails, so the name is no
   // longer open either way.
   const VMIOF_Status st = vmiofHostOpClose(disk.handle);
   vmiofHostDiskFree(disk.handle);
   disks_.erase(it);
   return st == VMIOF_SUCCESS ? "" : status_error("close", st);
}

std::string Vm::stun(const std::string &name)
{
   Disk *disk = find(name);
   if (disk == nullptr) {
      return name + " is not open";
   }
   {
      std::unique_lock<std::mutex> lock(disk->mu);
      // stuns is raised before the wait so that new guest writes are held back while those in
      // flight drain; nested stuns are counted, and the guest runs only at zero.
      disk->stuns++;
      disk->cv.notify_all();
      disk->cv.wait(lock, [disk] { return disk->in_flight == 0; });
   }
   const VMIOF_Status st = vmiofHostOpStun(disk->handle, nullptr);
   // A refused stun undoes its count and wakes the waiters, leaving the guest as it was.
   if (st != VMIOF_SUCCESS) {
      std::lock_guard<std::mutex> lock(disk->mu);
      disk->stuns--;
      disk->cv.notify_all();
      return status_error("stun", st);
   }
   return "";
}

std::string Vm::unstun(const std::string &name)
{
   Disk *disk = find(name);
   if (disk == nullptr) {
      return name + " is not open";
   }
   vmiofHostOpUnstun(disk->handle);
   std::lock_guard<std::mutex> lock(disk->mu);
   // unstun always answers "", and the count never drops below zero, so an unstun without a stun
   // leaves it at 0.
   if (disk->stuns > 0) {
      disk->stuns--;
   }
   disk->cv.notify_all();
   return "";
}

std::string Vm::write(const std::string &name, uint64_t offset, uint64_t length, uint64_t seed)
{
   Disk *disk = find(name);
   if (disk == nullptr) {
      return name + " is not open";
   }
   // For example, offset 1024 with length 4096 passes; length 0 or offset 100 is refused.
   if (length == 0 || offset % kSector != 0 || length % kSector != 0) {
      return "the offset and length must be multiples of 512 and the length not 0";
   }
   if (length > kMaxWrite) {
      return "a write is at most " + std::to_string(kMaxWrite) + " bytes";
   }
   // Two checks, so offset + length cannot overflow: on a 1048576-byte disk, offset 1048064 leaves
   // 512 bytes, and a length of 1024 is refused.
   if (offset > disk->capacity || length > disk->capacity - offset) {
      return "the write ends beyond the disk's " + std::to_string(disk->capacity) + " bytes";
   }
   return write_wait(*disk, recorder_, offset, length, seed);
}

std::string Vm::start_workload(const std::string &name, const WorkloadPlan &plan,
                               Workload **started)
{
   Disk *disk = find(name);
   if (disk == nullptr) {
      return name + " is not open";
   }
   auto workload = std::make_unique<Workload>(*disk, plan, recorder_);
   // A workload whose prepare fails is dropped without ever starting.
   if (std::string err = workload->prepare(); !err.empty()) {
      return err;
   }
   std::lock_guard<std::mutex> lock(workloads_mu_);
   // request_stop sets stop_ before taking this lock. So either it finds this workload in
   // workloads_ and cancels it, or this call sees the flag and starts nothing.
   if (stop_requested()) {
      return "the VM is stopping";
   }
   workload->start();
   // The pointer stays valid because only the unique_ptr moves into workloads_, not the Workload
   // itself.
   if (started != nullptr) {
      *started = workload.get();
   }
   workloads_.push_back(std::move(workload));
   return "";
}

void Vm::wait_idle(WorkloadTotals *ended)
{
   // Only this thread stuns or starts workloads, so a disk found idle stays so.
   for (auto &entry : disks_) {
      Disk &disk = *entry.second;
      std::unique_lock<std::mutex> lock(disk.mu);
      disk.cv.wait(lock, [&disk] {
         // A disk whose workloads wait while it is not running counts as idle, so a stunned disk
         // does not block this wait.
         return disk.in_flight == 0 && (disk.workloads == 0 || !disk_running(disk));
      });
   }
   // Only workloads that report ended are joined; those waiting on a stunned disk stay in
   // workloads_.
   reap(nullptr);
   if (recorder_ != nullptr) {
      recorder_->flush();
   }
   *ended = ended_;
   ended_ = WorkloadTotals{};
}

void Vm::reap(const Disk *only)
{
   // Workloads are moved out under the lock and joined after it, so request_stop never waits
   // behind a join.
   std::vector<std::unique_ptr<Workload>> done;
   {
      std::lock_guard<std::mutex> lock(workloads_mu_);
      for (auto it = workloads_.begin(); it != workloads_.end();) {
         // With only given, every workload on that disk is taken, ended or not; without it, only
         // the ended ones.
         if ((only == nullptr && (*it)->ended()) || &(*it)->disk() == only) {
            done.push_back(std::move(*it));
            it = workloads_.erase(it);
         } else {
            ++it;
         }
      }
   }
   for (auto &workload : done) {
      workload->join();
      ended_.add(workload->totals());
   }
}

void Vm::request_stop()
{
   // Set before the lock is taken, to pair with start_workload's check under the same lock.
   stop_.store(true, std::memory_order_release);
   std::lock_guard<std::mutex> lock(workloads_mu_);
   for (auto &workload : workloads_) {
      workload->cancel();
   }
}

std::string Vm::shutdown()
{
   {
      std::lock_guard<std::mutex> lock(workloads_mu_);
      for (auto &workload : workloads_) {
         workload->cancel();
      }
   }
   std::string errors;
   // The names are copied first because close erases entries from disks_ during the loop.
   for (const std::string &name : names()) {
      Disk *disk = find(name);
      bool running;
      {
         std::lock_guard<std::mutex> lock(disk->mu);
         // Only a disk the guest runs on is stunned; one already stunned goes straight to close.
         running = disk->stuns == 0;
      }
      std::string err = running ? stun(name) : "";
      if (!err.empty()) {
         // An error on one disk does not stop the rest: every stun and close error is appended and
         // the loop goes on.
         errors += name + ": " + err + "\n";
      }
      err = close(name);
      if (!err.empty()) {
         errors += name + ": " + err + "\n";
      }
   }
   return errors;
}

} // namespace vmx
