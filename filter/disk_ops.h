// The filter's disk operations that the host calls through the operation
// table (filter_class.h): attach, open, close, detach and release; the
// properties and the memory requirements.  Each looks at the disk's private
// data first: null (no instance), ZU_NOOP_MARK (whole-disk no-op: pass
// through) or the instance; an instance in no-op mode or detached passes
// through as well.
//
// Attach creates the five sidecars and fails towards the host when it cannot;
// open never fails: whatever goes wrong while it builds the per-disk records
// leaves the disk in whole-disk no-op mode.  Close undoes open; detach closes
// the LI and deletes the sidecars, and the instance stays until close.
#ifndef ZU_FILTER_DISK_OPS_H
#define ZU_FILTER_DISK_OPS_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "filter/disk_records.h"
#include "host/vmiof.h"

// Every operation on a detached disk passes through and says so.
#define ZU_LOG_PASSTHRU(disk) \
   ZU_LOG_INFO("handle %p: detach called moving to passthru", static_cast<void *>(disk))

// detach_called, read without a lock by every operation.
inline bool zu_detach_called(zu_instance_id_t *p_id)
{
   return std::atomic_ref<uint32_t>(p_id->detach_called).load(std::memory_order_acquire) != 0;
}
inline void zu_detach_called_set(zu_instance_id_t *p_id)
{
   std::atomic_ref<uint32_t>(p_id->detach_called).store(1, std::memory_order_release);
}

// The instance of a disk, or null for no private data and the no-op mark.
inline zu_instance_id_t *zu_disk_instance(VMIOF_DiskHandle disk)
{
   const uintptr_t priv = VMIOF_DiskFilterPrivateDataGet(disk);
   return priv == 0 || priv == ZU_NOOP_MARK ? nullptr : reinterpret_cast<zu_instance_id_t *>(priv);
}

// What stops an operation before it acts on the instance, in the order the
// guards look.
enum zu_disk_pass {
   ZU_DISK_GO,           // the instance is there to act on
   ZU_DISK_NOOP,         // whole-disk no-op mark, or (when it stops) li_mode LI_NOOP
   ZU_DISK_NO_INSTANCE,  // no private data
   ZU_DISK_DETACHED,     // detach called
};

// How the guards treat a disk without an instance and one in no-op mode.
#define ZU_GUARD_ASSERT_MISSING 1u  // assert "instance data is null" (else an error naming the handle)
#define ZU_GUARD_HOLDS_IN_NOOP 2u   // an instance draining into no-op mode still holds writes: go on

// The guards an operation passes before it acts on the instance, each stop
// logged: the disk's instance, or null with *why saying which guard stopped
// it.
zu_instance_id_t *zu_disk_guard(VMIOF_DiskHandle disk, unsigned flags, zu_disk_pass *why);

// What an event answers for a stop: 1 without an instance, else 0.
inline VMIOF_Status zu_disk_pass_status(zu_disk_pass why)
{
   return why == ZU_DISK_NO_INSTANCE ? VMIOF_FAILURE : VMIOF_SUCCESS;
}

// ---------------------------------------------------------- attach and open

// Refuses a disk with more than one link (1); creates the five sidecars with
// a heap of its own and closes them.  0 or the failing status, with no
// sidecar left behind.
VMIOF_Status zu_disk_attach(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *info);

// Builds the instance and sets it as the private data; always 0.
VMIOF_Status zu_disk_open(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *info);

// Frees a partly built instance after a failed open.  0, or the status of a
// sidecar that could not be closed (the instance and the heap then stay).
int zu_li_cleanup(zu_instance_id_t *p_id);

// Free what the instance owns (sidecar_hdr, p_drltbl, the in-core log, the
// SVD and CG contexts with their buffers) and destroy its mutexes; the
// sidecars, the work groups, the instance itself and its heap are left to the
// caller.
void zu_free_instance_records(zu_instance_id_t *p_id);

// The process-wide reload of the tunables and of the filter's log
// configuration: the first open in the process arms it, the close that leaves
// no open disk removes it.  Guarded by zu_li_open_lock.
#define ZU_LOG_RELOAD_PERIOD_US 1800000000ull
#define ZU_LOG_QUICK_RELOAD_PERIOD_US 30000000ull
extern pthread_mutex_t zu_li_open_lock;
extern int32_t zu_li_open_cnt;
extern VMIOF_TimerHandle zu_li_log_timer_handlep;
// The reload timer's callback (data unused).
void zu_li_log_timer(void *data);

// --------------------------------------------------------- close and detach

// Closes the LI of a live instance for close (is_detach 0) or detach (1):
// out of business at stun level 0, background work drained, the work groups
// freed, the header's clean close counted (level 0, writable open), the
// sidecars closed.  A detach marks the instance detached whatever the level.
// 0.
int zu_li_close(VMIOF_DiskHandle disk, uint32_t is_detach);

// zu_li_close, then frees the instance and its heap and clears the private
// data (the no-op mark stays).  zu_li_close's result.
VMIOF_Status zu_disk_close(VMIOF_DiskHandle disk);

// zu_li_close, the alert "iofilter-qorin is detached" unless the host deletes
// the disk, then sidecars 1 to 5 deleted.  0.
VMIOF_Status zu_disk_detach(VMIOF_DiskHandle disk, const VMIOF_DiskDetachInfo *info);

// Nothing to release: 0.
VMIOF_Status zu_disk_release(VMIOF_DiskHandle disk);

// ------------------------------------------------- properties, requirements

// The filter's heap needs: 7 bytes per MiB of disk, the static records, and
// the records of each outstanding I/O.
#define ZU_MEMORY_PER_DISK_MIB 7
void zu_disk_requirements(VMIOF_DiskRequirements *out);

VMIOF_Status zu_disk_properties_valid(VMIOF_DiskHandle disk, VMIOF_DiskFilterProperty **list);
VMIOF_Status zu_disk_set_properties(VMIOF_DiskHandle disk, VMIOF_DiskFilterProperty **list);
void zu_disk_get_properties(VMIOF_DiskHandle disk, VMIOF_DiskFilterProperty ***list);
void zu_disk_free_properties(VMIOF_DiskHandle disk);

#endif
