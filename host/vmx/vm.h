// The virtual machine: the filter class the host loaded, the disks the VM has
// open, and the guest's workloads on them.  The host operations run on the
// caller's thread, as the host runs them on the thread of its operation; only
// request_stop may come from another thread.
#ifndef VMX_VM_H
#define VMX_VM_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/vmiof.h"
#include "host/vmx/disk.h"
#include "host/vmx/workload.h"

namespace vmx {

class Recorder;

class Vm {
public:
   Vm(const VMIOF_DiskFilterClass *filter, Recorder *recorder);
   // Shuts down what is still open.
   ~Vm();
   Vm(const Vm &) = delete;
   Vm &operator=(const Vm &) = delete;

   // A disk's name: its descriptor path made absolute (and lexically normal),
   // so that any spelling of a path names one disk.
   static std::string disk_name(const std::string &path);

   // The host operations.  Each takes the disk's name and returns "" or the
   // text of the error.
   //
   // attach and detach work on the VM's handle when the disk is open and on a
   // handle of their own otherwise.  links: further link names (a disk with
   // snapshots) after the disk's own path.
   std::string attach(const std::string &name, const std::vector<std::string> &links);
   std::string detach(const std::string &name, bool delete_sidecars);
   // open leaves the guest stopped until the first unstun.
   std::string open(const std::string &name, uint8_t open_flags);
   // Stops the disk's workloads, waits for its writes and closes it.
   std::string close(const std::string &name);
   // stun stops the guest on the disk and waits for its writes before the
   // filter's stun; unstun lets the guest run again once every stun is undone.
   std::string stun(const std::string &name);
   std::string unstun(const std::string &name);

   // A command-line disk: attached when it has no sidecars yet, then opened.
   std::string bring_up(const std::string &name);

   // The disk events of an open disk (vm_events.cpp), each "" or the error;
   // *detail: what the answer adds.  grow takes the new capacity in bytes;
   // its workloads write across it from then on.  snapshot's phases are
   // VMIOF_SNAPSHOT_*, migrate's VMIOF_MIGRATION_PREPARE or _FAIL; a prepare
   // the filter answers with 4 waits for its completion.
   std::string grow(const std::string &name, uint64_t capacity, std::string *detail);
   std::string snapshot(const std::string &name, uint32_t phase, std::string *detail);
   std::string migrate(const std::string &name, uint32_t phase, bool storage, std::string *detail);
   std::string clone(const std::string &name);
   std::string collapse(const std::string &name);
   // The host's abort of each guest write in flight on the disk, or its reset
   // of all of them; *aborted: those the filter completed with 15.
   std::string abort_in_flight(const std::string &name, uint32_t *aborted);
   std::string reset_in_flight(const std::string &name, uint32_t *aborted);

   // One guest write of seed's pattern, waited for.
   std::string write(const std::string &name, uint64_t offset, uint64_t length, uint64_t seed);
   // Starts a workload in the background; *started (optional) stays valid
   // until wait_idle, close or shutdown.
   std::string start_workload(const std::string &name, const WorkloadPlan &plan,
                              Workload **started = nullptr);
   // Waits until no guest write is in flight and every workload has ended or
   // waits for a stunned disk; *ended: what the workloads that ended since
   // the last call did.
   void wait_idle(WorkloadTotals *ended);

   Disk *find(const std::string &name);
   // The open disks' names, in name order.
   std::vector<std::string> names() const;

   // Any thread (a stop signal): every workload stops issuing, none starts.
   void request_stop();
   bool stop_requested() const { return stop_.load(std::memory_order_acquire); }

   // Stops every workload, stuns every disk the guest runs on and closes
   // every disk: "" or the errors met, one a line.
   std::string shutdown();

private:
   // A handle of the disk at name with the filter set: "" or why not.
   std::string make_handle(const std::string &name, VMIOF_DiskHandle *handle);
   // Opens the handle, and keeps the disk as open when the filter agrees.
   std::string open_handle(const std::string &name, VMIOF_DiskHandle handle, uint8_t open_flags);
   // Joins the ended workloads (all those of `only`, when given; they must
   // be stopping) and adds what they did to ended_.
   void reap(const Disk *only);

   const VMIOF_DiskFilterClass *const filter_;
   Recorder *const recorder_;
   std::map<std::string, std::unique_ptr<Disk>> disks_;
   uint64_t opened_ = 0;  // disks opened so far: the next one's reset id
   std::atomic<bool> stop_{false};
   // Guards workloads_ against request_stop.
   std::mutex workloads_mu_;
   std::vector<std::unique_ptr<Workload>> workloads_;
   WorkloadTotals ended_;
};

} // namespace vmx

#endif
