/*
 * vmiof.h -- the host I/O-filter framework (libvmiof.so.2) as the filter and
 * the daemon see it.
 *
 * This is our own stand-in for the host's framework: the replication code
 * calls only what is declared here.  The host programs in host/ drive the
 * plug-ins through vmiof_host.h, which the plug-ins never include.
 *
 * What the system relies on from each call:
 *
 *  Statuses.  0 is success.  Other values the stand-in gives: 1 generic
 *    failure, 2 out of memory, 3 bad argument (also a handle that was already
 *    removed or freed), 8 not found (extent scan: nothing left; no such
 *    sidecar; no VM uuid set), 15 I/O aborted, 16 already exists (sidecar
 *    create), or an errno value for a failed file or descriptor operation.
 *
 *  Work groups.  VMIOF_WorkGroupAlloc(1, ...) gives one real worker thread;
 *    items run one at a time in queue (FIFO) order.  VMIOF_WorkGroupWait
 *    returns once nothing is queued or running.  Calling it from the group's
 *    own worker is an error: it is logged and returns 1 at once (no hang).
 *    VMIOF_WorkGroupFree waits for queued items to finish first; once it has
 *    begun, VMIOF_WorkQueue on the group fails with 1.  VMIOF_WorkQueue can
 *    fail (2 when the host cannot queue): the item then never runs.
 *
 *  Timers.  Timer callbacks run on a small pool of host threads that grows
 *    when a timer is due and every thread is busy, so several timers fire at
 *    once and one blocked callback does not hold up another timer.  A timer
 *    is periodic until removed; one timer's calls never overlap, and after a
 *    call that overran its period the next comes one period after it returns
 *    (no burst to catch up).  A callback may remove its own timer: that
 *    removal returns at once (and the host unloads the library only once
 *    such a callback has returned).  Removal from any other thread returns only
 *    when no call of that timer is running, so the caller may then free what
 *    the callback uses; a removal that has waited 5 s logs a warning naming
 *    the timer, its callback and data, so that a deadlock shows in the log.
 *    Hence the system never removes a timer while holding a lock that the
 *    timer's callback takes: it takes the handle under the lock and removes
 *    it after releasing the lock.
 *
 *  Polls.  epoll, level triggered: the callback runs again and again while the
 *    condition holds (events 2 readable, 4 writable), on a pool of host
 *    threads that keeps a thread waiting for events while the others run
 *    callbacks, so there are always more poll threads than running callbacks
 *    (more than a VM's disks) and one blocked callback holds up no other
 *    poll; one poll's callback never overlaps itself.  Removal follows the
 *    timer rule above (self-removal returns at once, otherwise it waits for a
 *    running call, with the same warning).  Removing a poll does not close the
 *    descriptor.  A poll watches its own duplicate of the descriptor: several
 *    polls may watch one socket (a read and a write poll), and a socket
 *    closed before its poll is removed stays open until the removal.
 *
 *  Adding a timer or a poll.  Add writes the handle to *handle before the
 *    first call can start, and takes no lock of the caller's: the caller may
 *    hold its own locks around Add, even one that the callback takes, and a
 *    callback that reads the handle place under such a lock finds the handle
 *    there.  The handle is written with one atomic (release) store, so a
 *    thread that holds none of those locks may watch the place with an
 *    atomic (acquire) load.  Add never waits for a callback (of that timer
 *    or poll or any other).
 *
 *  Heaps.  VMIOF_HeapCreate's size is a real budget: an allocation that would
 *    take the heap past it returns null.  VMIOF_HeapEstimateRequiredSize gives
 *    room for the entries including the per-allocation and alignment overhead
 *    that the heap charges.  Memory is not zeroed.  Destroying a heap frees
 *    what is still allocated from it (and logs a warning).  Freeing a block
 *    to a heap it did not come from is logged and ignored.
 *
 *  Disks.  A disk is a descriptor file and the flat data file it names
 *    (vmiof_host.h describes the model).  The link names the filter gets are
 *    descriptor paths, the first the disk's own; the disk's uuid is the
 *    descriptor's ddb.uuid, which the host adds when it first attaches a disk
 *    that has none.  A disk one process has open is that process's: another
 *    process cannot open, attach or detach it meanwhile, unless both open it
 *    shared (vmiof_host.h, holding a disk).
 *
 *  Sidecars.  One file per disk and key (1 to 5) next to the disk's descriptor.
 *    Create returns 16 when it exists; open and delete return 8 when it does
 *    not.  A new sidecar reads as zeros (sparse); reads and writes are
 *    synchronous and whole.  A read or write that would run past the
 *    sidecar's size (as created or last set) fails with 1, is logged, and
 *    changes nothing: neither the file nor the caller's buffer.  SetSize
 *    truncates or extends (with zeros).  A close that fails leaves the sidecar
 *    open and the handle usable.
 *
 *  Disk I/O.  The disk's data is its flat file.  Submitted and continued
 *    I/O is transferred on a few host transfer threads; the completion
 *    callback then runs on a completion thread apart from them (a pool that
 *    grows on demand, to at least the outstanding-I/O limit), never on the
 *    submitting thread, with 0 or the errno of the failed transfer, so that a
 *    callback that blocks holds up neither the transfers nor another I/O's
 *    completion.  The callback may free (or resubmit) the filter's own I/O.
 *    A filter's start_io returning 0 lets the host pass the I/O on at once; 4
 *    means the filter holds it and later passes it on with VMIOF_DiskIOContinue or
 *    completes it itself with VMIOF_DiskIOComplete, exactly one of them, once
 *    (either may come before start_io has returned); other values fail it to
 *    the guest.  After the disk, the completion callback the filter set runs,
 *    then the guest's completion; a completed (not continued) I/O reaches the
 *    guest without the filter's callback.  The guest's I/O objects are the
 *    host's: the filter never frees them.  VMIOF_DiskIOAlloc takes the I/O
 *    from the given heap, under its budget.
 *    Used extents come from SEEK_DATA/SEEK_HOLE; VMIOF_DiskExtentGetUsed
 *    returns 8 when no used byte is left before the end of the disk.
 *
 *  Disk operations.  The host runs each slot of the filter's table on the
 *    thread of the host operation; an empty slot means "pass through".  stun
 *    receives the host's stun record (flags, progress function) and its result
 *    is the host's; unstun returns nothing; release returns a status.
 *    A disk grows in this order: the host extends the flat file, calls grow
 *    with the new capacity, and only when grow returns 0 writes the new
 *    extent line and lets guest I/O reach the new end; a grow that fails
 *    leaves the disk at its old capacity.  snapshot and vmMigration may
 *    answer 4: the filter then calls the record's completionFunc once, from
 *    another thread, when it is ready (or never, when the host answers FAIL
 *    first); progressFunc may be called from that thread meanwhile.
 *    Abort and reset.  The host aborts a guest I/O that is at the filter
 *    (held by it, or inside its start_io) with abortIO: 15 means the filter
 *    has completed it with 15 (the guest sees 15); 11 that the filter does not
 *    hold it, and 0 that it passes everything through: the I/O then goes its
 *    normal road, since the stand-in never aborts a transfer below the filter.
 *    resetIOs gives the identifier that the guest's I/Os carry (resetId); the
 *    filter completes the matching I/Os it holds with 15.  The host calls
 *    abortIO with the I/O kept alive for the call, so a filter may compare
 *    the pointer with those it holds; the I/O a filter completes is the
 *    host's again.
 *
 *  Identities.  VMIOF_VmUuidGet and VMIOF_DiskUuidGet give the 16 raw bytes
 *    (RFC 4122 byte order) of the VM's uuid that the host program set and of
 *    the disk's ddb.uuid (8 when there is none).
 *    VMIOF_DiskMaxOutstandingIOsGet is a host setting, 32 unless the host
 *    program changes it; the host keeps each disk's guest I/Os (held ones
 *    included) within it: a guest that issues more waits for a slot.
 *
 *  Logging.  VMIOF_Log writes the formatted text (which carries its own
 *    newline) to the host program's log file, and to stderr when the host
 *    program asks for it, each line after the host's time stamp (local
 *    time, "2024-05-01 13:45:07.123456 ").  Levels: 2 error, 3 warning,
 *    4 information/debug.
 */
#ifndef VMIOF_H
#define VMIOF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int VMIOF_Status;

#define VMIOF_SUCCESS        0
#define VMIOF_FAILURE        1
#define VMIOF_NO_MEMORY      2
#define VMIOF_BAD_PARAM      3
#define VMIOF_ASYNC          4
#define VMIOF_NOT_FOUND      8
#define VMIOF_IO_ABORTED     15
#define VMIOF_EXISTS         16

#define VMIOF_LOG_ERROR      2
#define VMIOF_LOG_WARNING    3
#define VMIOF_LOG_INFO       4

/* ---------------------------------------------------------------- logging */

void VMIOF_Log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* ------------------------------------------------------------------ heaps */

typedef struct VMIOF_Heap *VMIOF_HeapHandle;

typedef struct VMIOF_HeapAllocationParam {
   size_t size;       /* bytes of one element */
   size_t alignment;  /* 0 for the default alignment */
   size_t count;      /* number of elements */
} VMIOF_HeapAllocationParam;

size_t VMIOF_HeapEstimateRequiredSize(const VMIOF_HeapAllocationParam *list, uint32_t n);
VMIOF_Status VMIOF_HeapCreate(size_t bytes, VMIOF_HeapHandle *heap);
void VMIOF_HeapDestroy(VMIOF_HeapHandle heap);
void *VMIOF_HeapAllocate(VMIOF_HeapHandle heap, size_t size);
void *VMIOF_HeapAllocateAligned(VMIOF_HeapHandle heap, size_t size, size_t alignment);
void VMIOF_HeapFree(VMIOF_HeapHandle heap, void *p);

/* ------------------------------------------------------------ work groups */

typedef struct VMIOF_WorkGroup *VMIOF_WorkGroupHandle;
typedef void (*VMIOF_WorkFunc)(void *data);

VMIOF_Status VMIOF_WorkGroupAlloc(uint32_t nWorkers, VMIOF_WorkGroupHandle *group);
VMIOF_Status VMIOF_WorkQueue(VMIOF_WorkGroupHandle group, VMIOF_WorkFunc fn, void *data);
VMIOF_Status VMIOF_WorkGroupWait(VMIOF_WorkGroupHandle group);
void VMIOF_WorkGroupFree(VMIOF_WorkGroupHandle group);

/* ----------------------------------------------------------------- timers */

typedef struct VMIOF_Timer *VMIOF_TimerHandle;
typedef void (*VMIOF_TimerCallback)(void *data);

VMIOF_Status VMIOF_TimerAdd(uint64_t period_us, VMIOF_TimerCallback fn, void *data,
                            VMIOF_TimerHandle *handle);
VMIOF_Status VMIOF_TimerRemove(VMIOF_TimerHandle handle);

/* ------------------------------------------------------------------ polls */

#define VMIOF_POLL_READ   2
#define VMIOF_POLL_WRITE  4

typedef struct VMIOF_Poll *VMIOF_PollHandle;
typedef void (*VMIOF_PollCallback)(void *data);

VMIOF_Status VMIOF_PollAdd(int fd, uint32_t events, VMIOF_PollCallback fn, void *data,
                           VMIOF_PollHandle *handle);
VMIOF_Status VMIOF_PollRemove(VMIOF_PollHandle handle);

/* -------------------------------------------------------------- identities */

typedef struct VMIOF_Disk *VMIOF_DiskHandle;

typedef struct VMIOF_UUID {
   uint8_t bytes[16];  /* RFC 4122 byte order */
} VMIOF_UUID;

uintptr_t VMIOF_DiskFilterPrivateDataGet(VMIOF_DiskHandle disk);
void VMIOF_DiskFilterPrivateDataSet(VMIOF_DiskHandle disk, uintptr_t value);
VMIOF_Status VMIOF_DiskUuidGet(VMIOF_DiskHandle disk, VMIOF_UUID *uuid);
VMIOF_Status VMIOF_VmUuidGet(VMIOF_UUID *uuid);
uint32_t VMIOF_DiskMaxOutstandingIOsGet(void);

/* --------------------------------------------------------------- sidecars */

typedef struct VMIOF_Sidecar *VMIOF_SidecarHandle;
typedef uint32_t VMIOF_SidecarKey;

VMIOF_Status VMIOF_DiskSidecarCreate(VMIOF_DiskHandle disk, VMIOF_SidecarKey key, uint64_t size,
                                     VMIOF_SidecarHandle *sidecar);
VMIOF_Status VMIOF_DiskSidecarOpen(VMIOF_DiskHandle disk, VMIOF_SidecarKey key,
                                   VMIOF_SidecarHandle *sidecar);
VMIOF_Status VMIOF_DiskSidecarRead(VMIOF_SidecarHandle sidecar, void *buffer, uint64_t length,
                                   uint64_t offset);
VMIOF_Status VMIOF_DiskSidecarWrite(VMIOF_SidecarHandle sidecar, const void *buffer,
                                    uint64_t length, uint64_t offset);
VMIOF_Status VMIOF_DiskSidecarSetSize(VMIOF_SidecarHandle sidecar, uint64_t size);
VMIOF_Status VMIOF_DiskSidecarClose(VMIOF_SidecarHandle sidecar);
VMIOF_Status VMIOF_DiskSidecarDelete(VMIOF_DiskHandle disk, VMIOF_SidecarKey key);

/* ---------------------------------------------------------------- disk I/O */

#define VMIOF_IO_READ   0x1
#define VMIOF_IO_WRITE  0x2

typedef struct VMIOF_DiskSGElem {
   uint64_t addr;    /* buffer address */
   uint64_t length;  /* bytes */
} VMIOF_DiskSGElem;

/* The host's I/O object.  The filter reads these fields; the host keeps its
 * own bookkeeping out of sight. */
typedef struct VMIOF_DiskIO {
   uint64_t resetId;           /* identifier a reset of I/Os matches against */
   uint8_t flags;              /* VMIOF_IO_READ or VMIOF_IO_WRITE */
   uint32_t numElems;          /* elements in elems */
   uint64_t offset;            /* byte offset on the disk */
   VMIOF_DiskSGElem *elems;
} VMIOF_DiskIO;

typedef VMIOF_Status (*VMIOF_DiskIOCompletionFn)(VMIOF_DiskHandle disk, VMIOF_DiskIO *io,
                                                 void *data, VMIOF_Status status);

/* An I/O of the filter's own (a sync read), with numElems zeroed elements,
 * allocated from heap. */
VMIOF_Status VMIOF_DiskIOAlloc(VMIOF_DiskHandle disk, VMIOF_HeapHandle heap, uint32_t numElems,
                               VMIOF_DiskIO **io);
void VMIOF_DiskIOFree(VMIOF_DiskIO *io);
VMIOF_Status VMIOF_DiskIOCompletionCallbackSet(VMIOF_DiskHandle disk, VMIOF_DiskIO *io,
                                               VMIOF_DiskIOCompletionFn fn, void *data);
/* Issue an I/O of the filter's own to the disk below the filter. */
VMIOF_Status VMIOF_DiskIOSubmit(VMIOF_DiskHandle disk, VMIOF_DiskIO *io);
/* Pass a write that start_io held (status 4) on to the disk. */
VMIOF_Status VMIOF_DiskIOContinue(VMIOF_DiskHandle disk, VMIOF_DiskIO *io);
/* Complete a held I/O to its issuer without passing it on. */
void VMIOF_DiskIOComplete(VMIOF_DiskHandle disk, VMIOF_DiskIO *io, VMIOF_Status status);

/* ------------------------------------------------------------ used extents */

typedef struct VMIOF_DiskScan *VMIOF_DiskScanHandle;

VMIOF_Status VMIOF_DiskScanBegin(VMIOF_DiskHandle disk, VMIOF_HeapHandle heap,
                                 VMIOF_DiskScanHandle *scan);
/* From byte *offset on: the next used extent's start in *offset and its length
 * in *length; 8 when there is none before the end of the disk. */
VMIOF_Status VMIOF_DiskExtentGetUsed(VMIOF_DiskScanHandle scan, uint64_t *offset,
                                     uint64_t *length);
VMIOF_Status VMIOF_DiskScanEnd(VMIOF_DiskScanHandle scan);

/* ------------------------------------------------------------ registration */

/* What the host passes to the disk operations. */
#define VMIOF_OPEN_NO_IO      0x1
#define VMIOF_OPEN_READ_ONLY  0x2
#define VMIOF_OPEN_CREATE     0x4
#define VMIOF_OPEN_SHARED     0x8

typedef struct VMIOF_DiskInfo {
   uint64_t capacity;          /* bytes */
   int32_t numLinks;
   const char *const *linkNames;  /* the first is the disk's own path */
   uint8_t openFlags;
} VMIOF_DiskInfo;

typedef void (*VMIOF_EventProgressFn)(VMIOF_DiskHandle disk, uint32_t percent);
typedef void (*VMIOF_EventCompletionFn)(VMIOF_DiskHandle disk, VMIOF_Status status);

#define VMIOF_DETACH_DELETE 0x1

typedef struct VMIOF_DiskDetachInfo {
   uint32_t flags;
   VMIOF_EventProgressFn progressFunc;
   VMIOF_EventCompletionFn completionFunc;
} VMIOF_DiskDetachInfo;

#define VMIOF_SNAPSHOT_PREPARE 1
#define VMIOF_SNAPSHOT_NOTIFY  2
#define VMIOF_SNAPSHOT_FAIL    3

typedef struct VMIOF_DiskSnapshotInfo {
   uint32_t phase;
   VMIOF_EventProgressFn progressFunc;
   VMIOF_EventCompletionFn completionFunc;
} VMIOF_DiskSnapshotInfo;

#define VMIOF_MIGRATION_PREPARE 1
#define VMIOF_MIGRATION_FAIL    2
#define VMIOF_MIGRATION_VM      2
#define VMIOF_MIGRATION_STORAGE 3

typedef struct VMIOF_VmMigrationInfo {
   uint32_t phase;
   uint32_t kind;
   const char *destination;
   VMIOF_EventProgressFn progressFunc;
   VMIOF_EventCompletionFn completionFunc;
} VMIOF_VmMigrationInfo;

/* What the host passes to stun: its flags and a progress function, both for
 * the filter to log or use as it sees fit (null: none). */
typedef struct VMIOF_DiskStunInfo {
   uint32_t flags;
   VMIOF_EventProgressFn progressFunc;
} VMIOF_DiskStunInfo;

typedef struct VMIOF_DiskGrowInfo {
   uint64_t newCapacity;       /* bytes */
   VMIOF_EventProgressFn progressFunc;
} VMIOF_DiskGrowInfo;

typedef struct VMIOF_DiskCollapseInfo { uint32_t reserved; } VMIOF_DiskCollapseInfo;
typedef struct VMIOF_DiskCloneInfo { const char *destination; } VMIOF_DiskCloneInfo;
typedef struct VMIOF_DiskDeletedBlocksInfo {
   uint64_t offset;
   uint64_t length;
} VMIOF_DiskDeletedBlocksInfo;

typedef struct VMIOF_DiskFilterProperty {
   const char *name;
   const char *value;
} VMIOF_DiskFilterProperty;

typedef struct VMIOF_DiskRequirements {
   uint64_t requiredMemoryPerDiskMiB;
   uint64_t requiredMemoryPerIO;
   uint64_t requiredStaticMemory;
} VMIOF_DiskRequirements;

/* The disk operation table, 25 slots in this order; unused slots are null. */
typedef struct VMIOF_DiskOps {
   VMIOF_Status (*attach)(VMIOF_DiskHandle, const VMIOF_DiskInfo *);
   VMIOF_Status (*detach)(VMIOF_DiskHandle, const VMIOF_DiskDetachInfo *);
   VMIOF_Status (*open)(VMIOF_DiskHandle, const VMIOF_DiskInfo *);
   VMIOF_Status (*close)(VMIOF_DiskHandle);
   VMIOF_Status (*release)(VMIOF_DiskHandle);
   VMIOF_Status (*setProperties)(VMIOF_DiskHandle, VMIOF_DiskFilterProperty **);
   void (*getProperties)(VMIOF_DiskHandle, VMIOF_DiskFilterProperty ***);
   void (*freeProperties)(VMIOF_DiskHandle);
   VMIOF_Status (*propertiesValid)(VMIOF_DiskHandle, VMIOF_DiskFilterProperty **);
   void *unused10;
   void (*requirements)(VMIOF_DiskRequirements *);
   VMIOF_Status (*snapshot)(VMIOF_DiskHandle, const VMIOF_DiskSnapshotInfo *);
   VMIOF_Status (*collapse)(VMIOF_DiskHandle, const VMIOF_DiskCollapseInfo *);
   VMIOF_Status (*grow)(VMIOF_DiskHandle, const VMIOF_DiskGrowInfo *);
   VMIOF_Status (*clone)(VMIOF_DiskHandle, const VMIOF_DiskCloneInfo *);
   VMIOF_Status (*vmMigration)(VMIOF_DiskHandle, const VMIOF_VmMigrationInfo *);
   VMIOF_Status (*startIO)(VMIOF_DiskHandle, VMIOF_DiskIO *);
   VMIOF_Status (*abortIO)(VMIOF_DiskHandle, VMIOF_DiskIO *);
   void (*resetIOs)(VMIOF_DiskHandle, uint64_t resetId);
   VMIOF_Status (*stun)(VMIOF_DiskHandle, const VMIOF_DiskStunInfo *);
   void (*unstun)(VMIOF_DiskHandle);
   void *unused22;
   void (*deletedBlocks)(VMIOF_DiskHandle, const VMIOF_DiskDeletedBlocksInfo *);
   void *unused24;
   void *unused25;
} VMIOF_DiskOps;

typedef struct VMIOF_DiskFilterClass {
   const char *name;
   const char *vendor;
   const char *version;
   const char *filterClass;
   const VMIOF_DiskOps *ops;
} VMIOF_DiskFilterClass;

typedef void (*VMIOF_DaemonStopCompletionFn)(void *data);

typedef struct VMIOF_DaemonOps {
   VMIOF_Status (*start)(void);
   void (*stop)(VMIOF_DaemonStopCompletionFn callback, void *data);
   void (*cleanup)(void);
} VMIOF_DaemonOps;

typedef struct VMIOF_DaemonClass {
   const char *name;
   const char *vendor;
   const char *version;
   const VMIOF_DaemonOps *ops;
} VMIOF_DaemonClass;

/* The two arguments the host passes to a library's entry, handed on unchanged. */
typedef struct VMIOF_InitContext *VMIOF_InitArg;
typedef VMIOF_Status (*VMIOF_QueryFn)(VMIOF_InitArg a);

/* A library's entry (dorvel_VmiofInit...) has this type. */
typedef VMIOF_Status (*VMIOF_EntryFn)(VMIOF_InitArg a, void *b);

VMIOF_Status VMIOF_Init(VMIOF_InitArg a, void *b, VMIOF_QueryFn query);
VMIOF_Status VMIOF_QueryDiskFilter(VMIOF_InitArg a, const VMIOF_DiskFilterClass *cls);
VMIOF_Status VMIOF_QueryDaemon(VMIOF_InitArg a, const VMIOF_DaemonClass *cls);

#ifdef __cplusplus
}
#endif

#endif /* VMIOF_H */
