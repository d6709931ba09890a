/*
 * vmiof_host.h -- the host-program side of the framework stand-in.
 *
 * The host programs (iofilterd, the VM process, the management client) and the
 * tests use these calls to configure the framework and to drive the plug-ins.
 * The plug-ins never include this header.
 */
#ifndef VMIOF_HOST_H
#define VMIOF_HOST_H

#include "host/vmiof.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where VMIOF_Log lines go: appended to path (null: no file) and, when
 * alsoStderr is non-zero, copied to stderr, each after a time stamp.  Also read at load from
 * VMIOF_LOG_FILE and VMIOF_LOG_STDERR. */
void vmiofHostSetLogFile(const char *path, int alsoStderr);

/* The time stamp that starts each line VMIOF_Log writes to the file and to
 * stderr (local time to the microsecond and a blank, "2024-05-01
 * 13:45:07.123456 "), for the host programs' own logs; the length written. */
size_t vmiofHostLogStamp(char *buf, size_t size);

/* Every logged line (with its level, without the time stamp) is also handed
 * to sink, when set. */
typedef void (*vmiofHostLogSink)(void *ctx, int level, const char *line);
void vmiofHostSetLogSink(vmiofHostLogSink sink, void *ctx);

/* ------------------------------------------------------- fault injection */

/* The pseudo-call name for the transfer of a disk I/O to the disk file (a
 * submitted, continued or passed-through I/O): a hit completes the I/O with
 * the status without touching the file. */
#define VMIOF_FAULT_DISK_TRANSFER "disk transfer"
/* The pseudo-call name for the extension of a disk's data file by
 * vmiofHostDiskGrow: a hit extends the file half-way to its new length (in
 * whole sectors) and fails the extension with the status, as a host whose
 * allocation of the new room runs out part-way. */
#define VMIOF_FAULT_DISK_EXTEND "disk extension"

/* After `skip` more calls of the framework call named `call` (e.g.
 * "VMIOF_WorkQueue"), make the next `count` calls fail with `status` (calls
 * that return a pointer return null instead).  Replaces an earlier setting for
 * the same call (and disk, below); count 0 clears it.  3 for an unknown name
 * or status 0.  The calls that consult it: VMIOF_HeapCreate,
 * VMIOF_HeapAllocate, VMIOF_HeapAllocateAligned, VMIOF_WorkGroupAlloc,
 * VMIOF_WorkQueue, VMIOF_TimerAdd, VMIOF_PollAdd, VMIOF_DiskUuidGet,
 * VMIOF_VmUuidGet, every sidecar call (Create, Open, Read, Write, SetSize,
 * Close, Delete), VMIOF_DiskIOAlloc, VMIOF_DiskIOSubmit, VMIOF_DiskIOContinue,
 * VMIOF_DiskScanBegin, VMIOF_DiskExtentGetUsed, VMIOF_FAULT_DISK_TRANSFER,
 * VMIOF_FAULT_DISK_EXTEND and VmkuserVob_Notify (of libvmkuser).  Only the
 * caller's own calls count: the blocks the stand-in takes from a heap for
 * VMIOF_DiskIOAlloc and VMIOF_DiskScanBegin are not VMIOF_HeapAllocate
 * calls.  A failed VMIOF_DiskSidecarClose leaves the sidecar open and its
 * handle usable.  Every injected failure is logged as a warning. */
VMIOF_Status vmiofHostFaultSet(const char *call, uint32_t skip, uint32_t count,
                               VMIOF_Status status);
/* The same, aimed at one disk: only the calls that concern `disk` count (a
 * sidecar call: the sidecar's disk; an I/O or scan call: its disk).  3 for a
 * call that concerns no disk (heaps, work groups, timers, polls, the VM uuid,
 * alerts).  A call that two settings match (one for any disk, one for its
 * disk) counts against both and fails when either is due. */
VMIOF_Status vmiofHostFaultSetDisk(const char *call, VMIOF_DiskHandle disk, uint32_t skip,
                                   uint32_t count, VMIOF_Status status);
/* Failures still to be injected for `call` (null: for all calls). */
uint32_t vmiofHostFaultPending(const char *call);
/* Forget every armed failure. */
void vmiofHostFaultClear(void);

/* ------------------------------------------------------------------ heaps */

/* What a heap charges against its budget: each block its size rounded up to
 * VMIOF_HEAP_GRANULE plus VMIOF_HEAP_BLOCK_OVERHEAD, plus (alignment -
 * VMIOF_HEAP_GRANULE) for an alignment above the granule; each heap
 * VMIOF_HEAP_FIXED_OVERHEAD once, so VMIOF_HeapCreate needs at least that. */
#define VMIOF_HEAP_GRANULE        16u
#define VMIOF_HEAP_BLOCK_OVERHEAD 32u
#define VMIOF_HEAP_FIXED_OVERHEAD 256u

typedef struct vmiofHostHeapInfo {
   size_t budget;  /* bytes the blocks may take (created size less the fixed overhead) */
   size_t used;    /* bytes charged for the outstanding blocks */
   size_t count;   /* outstanding blocks */
   size_t bytes;   /* bytes asked for by the outstanding blocks */
} vmiofHostHeapInfo;

/* The heap's budget and outstanding blocks; 3 for a null argument. */
VMIOF_Status vmiofHostHeapInfoGet(VMIOF_HeapHandle heap, vmiofHostHeapInfo *info);
/* Heaps created and not yet destroyed in this process. */
uint32_t vmiofHostHeapsLive(void);

/* ----------------------------------------------------------- timers, polls */

/* Least period a scaled timer gets (a period already below it is kept). */
#define VMIOF_TIMER_MIN_SCALED_US 100u

/* Divide every timer period added from now on by `divisor` (0 or 1: real
 * time), so that tests run a system's 30 s timers in milliseconds; periods
 * never drop below VMIOF_TIMER_MIN_SCALED_US through scaling.  The initial
 * divisor comes from the environment variable VMIOF_TIMER_SCALE. */
void vmiofHostSetTimerScale(uint32_t divisor);
uint32_t vmiofHostTimerScale(void);
/* Timers added and not yet removed. */
uint32_t vmiofHostTimersLive(void);
/* A host slow to start timer calls, for tests that must place a call where
 * a race needs it.  While the calls of callback fn are held (hold non-zero;
 * 0 ends the hold and lets every call held in it go on), each call of a
 * timer whose callback is fn waits once it has started, before fn runs,
 * until vmiofHostTimerCallGo lets it go: a removal from another thread
 * meanwhile waits for it, as for any running call, and fn then runs all the
 * same, as a call already under way does. */
void vmiofHostTimerHold(VMIOF_TimerCallback fn, int hold);
/* Whether a call of the timer waits in such a hold: 0 none (or one let go
 * already), 1 waiting, 2 waiting while a removal of the timer waits for it. */
int vmiofHostTimerCallHeld(VMIOF_TimerHandle timer);
/* Lets the held call of the timer go on (none held: nothing happens). */
void vmiofHostTimerCallGo(VMIOF_TimerHandle timer);
/* Polls added and not yet removed. */
uint32_t vmiofHostPollsLive(void);

/* The host's thread pools (see vmiof.h): the threads each has started so far.
 * Timers start with 2 threads and polls with 4, each growing to at most 256;
 * completions start with 4 and grow to at most 1024 or the outstanding-I/O
 * limit, whichever is more.  A pool grows when a call is due and no thread of
 * it is free. */
uint32_t vmiofHostTimerThreads(void);
uint32_t vmiofHostPollThreads(void);
uint32_t vmiofHostCompletionThreads(void);

/* A timer or poll removal that has waited this long for a running call logs
 * a warning naming the timer or poll, its callback and data, then goes on
 * waiting (0: back to the default). */
#define VMIOF_DEFAULT_REMOVAL_WARNING_MS 5000u
void vmiofHostSetRemovalWarning(uint32_t ms);

/* ------------------------------------------------------------- identities */

#define VMIOF_DEFAULT_MAX_OUTSTANDING_IOS 32u

/* 32 hexadecimal digits, with any dashes, spaces or braces between them
 * ("01234567-89ab-cdef-0123-456789abcdef"), to the 16 bytes in text order;
 * 3 for anything else. */
VMIOF_Status vmiofHostUuidParse(const char *text, VMIOF_UUID *uuid);
/* The VM's uuid that VMIOF_VmUuidGet gives (null: none, and VMIOF_VmUuidGet
 * gives 8).  The initial one comes from the environment variable
 * VMIOF_VM_UUID. */
void vmiofHostSetVmUuid(const VMIOF_UUID *uuid);
/* The same from text; 3 (and no change) when the text is not a uuid. */
VMIOF_Status vmiofHostSetVmUuidText(const char *text);
/* What VMIOF_DiskMaxOutstandingIOsGet gives (0: back to the default 32); the
 * host holds each disk's guest I/Os to it (vmiofHostGuestIOStart). */
void vmiofHostSetMaxOutstandingIOs(uint32_t n);

/* ------------------------------------------------------------------ disks */

/* The disk model.  A virtual disk is a descriptor, a small text file, and the
 * flat data file it names.  The descriptor's path is the disk's path: it is
 * the link name the filter gets at attach and open, and the sidecars sit
 * beside it ("<descriptor path>-sidecar<key>").  The guest's data lives in the
 * flat file; the disk's uuid is the descriptor's ddb.uuid.
 *
 * The descriptor format, as such descriptors are written (and as
 * `qemu-img create -f vmdk -o subformat=monolithicFlat` writes them):
 *
 *    # Disk DescriptorFile                 first line, exactly so
 *    version=1
 *    CID=fffffffe
 *    parentCID=ffffffff
 *    createType="monolithicFlat"
 *
 *    # Extent description
 *    RW 2097152 FLAT "disk-flat.vmdk" 0    access, sectors of 512 bytes, type,
 *                                          file, sector where the disk starts
 *    # The Disk Data Base
 *    #DDB
 *    ddb.adapterType = "lsilogic"
 *    ddb.uuid = "60 00 c2 9b 69 2f c9 76-74 c4 07 9e 10 87 3b f9"
 *
 * Lines are "key = value" (the value's double quotes dropped), extent lines,
 * comments ('#') and blank lines; keys other than ddb.uuid are kept as they
 * are and otherwise ignored.  Exactly one extent, of type FLAT or VMFS, with
 * access RW or RDONLY (RDONLY: the flat file is opened read-only, so writes
 * fail with EBADF); its file name is taken from the descriptor's folder unless
 * absolute; the optional last number is the sector of the flat file where the
 * disk starts (0 when absent).  The disk's capacity is the extent's sectors
 * times 512.  ddb.uuid holds the 16 bytes in text order (any dashes, spaces or
 * braces between the hexadecimal digits are ignored).  A descriptor is at most
 * 64 KiB; anything else (another first line, several extents, a sparse extent,
 * a bad number or uuid) is refused.
 *
 * A disk without ddb.uuid (as qemu-img makes them) gets a fresh random uuid
 * when it is first attached (vmiofHostOpAttach, vmiofHostOpAttachInfo), before
 * the filter's attach runs: the host adopts it, adding the line
 * `ddb.uuid = "..."` after the descriptor's last ddb line (or at its end).
 * Until then VMIOF_DiskUuidGet gives 8.  Every rewrite of the descriptor is a
 * temporary file beside it, fsync, rename.
 *
 * Changes of a disk's size or descriptor take turns.  A grow, a new capacity,
 * a uuid written or adopted, and the extension of a flat file that is too
 * short each take an exclusive flock of the descriptor file first, and start
 * from the descriptor as it is once they have it: two handles of one
 * process, two threads on one handle and two processes all wait for each
 * other (logged as "vmiof: disk PATH: another change of its size or
 * descriptor is under way, waiting for it to end").  A grow holds its turn
 * while the filter's grow runs: another change of the disk made meanwhile,
 * from whatever thread, waits until the grow has ended.  Taking a handle of
 * a disk that needs no change does not wait. */

/* A disk from the descriptor at path.  When path does not exist, a new disk is
 * made: the sparse flat file "<name>-flat.vmdk" for "<name>.vmdk" ("<path>-flat"
 * for any other name, beside it, mode 0600; it must not exist yet: EEXIST) of
 * capacity bytes (a non-zero multiple of 512, else 3) and its descriptor, with
 * ddb.uuid when uuid is given.  When it exists: capacity 0 keeps the disk's
 * capacity, a larger one grows it (as vmiofHostDiskSetCapacity), a smaller one
 * is refused with 3; a uuid that differs from the descriptor's (or that it
 * lacks) is written into it.  The flat file is extended to the capacity when
 * shorter (never shortened).  0, 3 (logged: not a descriptor or a bad
 * argument), or the errno of the failed file operation (logged). */
VMIOF_Status vmiofHostDiskNew(const char *path, uint64_t capacity, const VMIOF_UUID *uuid,
                              VMIOF_DiskHandle *disk);
/* Why the calling thread's last vmiofHostDiskNew failed, as its log line
 * says: "no \"# Disk DescriptorFile\" first line", "cannot open its data
 * file PATH: ERROR", "extent type SPARSE is not a flat extent", ...; "" after
 * a success.  Valid until the thread's next vmiofHostDiskNew. */
const char *vmiofHostDiskNewWhy(void);
/* Waits until the host has finished every I/O of the disk (guest I/Os the
 * filter still holds included: complete them first), then closes it, and any
 * sidecar of it still open (a warning: the filter's close failed or was never
 * made; those handles are gone afterwards).  Its holds go with it (see
 * Holding a disk).  The files and the sidecars stay. */
void vmiofHostDiskFree(VMIOF_DiskHandle disk);
/* The filter whose start_io sees the disk's guest I/O and whose operations
 * the vmiofHostOp calls run (null: none, I/O goes straight to the disk). */
void vmiofHostDiskSetFilter(VMIOF_DiskHandle disk, const VMIOF_DiskFilterClass *cls);
/* New capacity, a non-zero multiple of 512 (else 3): written into the
 * descriptor's extent line, the flat file extended when shorter; 0 or an
 * errno. */
VMIOF_Status vmiofHostDiskSetCapacity(VMIOF_DiskHandle disk, uint64_t capacity);
uint64_t vmiofHostDiskCapacity(VMIOF_DiskHandle disk);
/* The host's grow of a disk, as vmiof.h describes it, in the disk's turn
 * (see the disk model): the flat file extended, the filter's grow with the
 * new capacity (and progress, which may be null), then the descriptor's
 * extent line and the disk's capacity.  3 for a capacity that is not larger
 * than the disk's (as the descriptor names it when the turn begins: another
 * handle or process may have grown it) or not a multiple of 512; the
 * filter's status when it refuses; else 0 or an errno.  Whatever fails, the
 * disk keeps its capacity and its descriptor, and the flat file is given
 * back the length it had when the grow's turn began, though never made
 * shorter than the capacity the descriptor names then (when the descriptor
 * cannot be read again, the file is left as long as the grow made it).  Only
 * a descriptor that cannot be rewritten after the filter accepted (logged:
 * "the filter has grown but the disk stays at N bytes") leaves the filter
 * holding the new capacity while the disk keeps the old one. */
VMIOF_Status vmiofHostDiskGrow(VMIOF_DiskHandle disk, uint64_t capacity,
                               VMIOF_EventProgressFn progress);
/* A host slow to scan a disk: while the disk at path (its path as given to
 * vmiofHostDiskNew; it need not be open yet) is held, each VMIOF_DiskScanBegin
 * of it logs "vmiof: extent scan of PATH held" and waits until the next
 * vmiofHostDiskScanRelease of the path, or the end of the hold, then logs
 * "vmiof: extent scan of PATH goes on".  A release lets only the scans waiting
 * then go on. */
void vmiofHostDiskScanHold(const char *path, int hold);
void vmiofHostDiskScanRelease(const char *path);
/* The descriptor's path as given to vmiofHostDiskNew: the disk's path. */
const char *vmiofHostDiskPath(VMIOF_DiskHandle disk);
/* The flat data file's path. */
const char *vmiofHostDiskDataPath(VMIOF_DiskHandle disk);
/* The file of sidecar `key` (1 to 5) of the disk: "<disk path>-sidecar<key>";
 * 3 when it does not fit in size bytes. */
VMIOF_Status vmiofHostSidecarPath(VMIOF_DiskHandle disk, VMIOF_SidecarKey key, char *out,
                                  size_t size);

/* -------------------------------------------------------------- guest I/O */

typedef struct vmiofHostGuestRequest {
   uint8_t flags;                  /* VMIOF_IO_READ or VMIOF_IO_WRITE */
   uint64_t offset;                /* byte offset on the disk */
   const VMIOF_DiskSGElem *elems;  /* copied at issue; the buffers are the guest's */
   uint32_t numElems;
   uint64_t resetId;               /* what a reset of I/Os matches */
} vmiofHostGuestRequest;

/* The guest's completion of one I/O: called once, on a host I/O thread. */
typedef void (*vmiofHostGuestDoneFn)(void *ctx, VMIOF_Status status);

/* Issue a guest I/O: first, when the disk already has as many guest I/Os
 * outstanding (issued and not yet completed to the guest, held ones included)
 * as VMIOF_DiskMaxOutstandingIOsGet() allows, the call waits until one
 * completes, as a host makes a guest wait; the slot is free again before the
 * guest's completion runs.  Then the disk's filter's start_io runs on the
 * calling thread;
 * 0 passes it to the disk, 4 leaves it held until the filter continues or
 * completes it, anything else completes it to the guest with that status.
 * After the disk, the filter's completion callback (when it set one) and then
 * done run on a host I/O thread, with 0 or the errno of the failed transfer.
 * *ioOut (optional) is the host's I/O object, valid until done runs (for
 * vmiofHostOpAbortIO).  Returns 0 when issued (done will run), or 3 without
 * issuing (bad request, or a range beyond the disk's capacity). */
VMIOF_Status vmiofHostGuestIOStart(VMIOF_DiskHandle disk, const vmiofHostGuestRequest *req,
                                   vmiofHostGuestDoneFn done, void *ctx, VMIOF_DiskIO **ioOut);
/* The host's abort of every guest I/O of the disk that is at the filter (held
 * by it, or inside its start_io): the filter's abort of each, one at a time;
 * *aborted (optional): how many it answered 15.  The I/Os below the filter
 * complete by their normal road.  0, or 3 for a null disk. */
VMIOF_Status vmiofHostDiskAbortInFlight(VMIOF_DiskHandle disk, uint32_t *aborted);
/* The host's reset of the disk's guest I/Os that carry resetId: the filter's
 * reset; *aborted (optional): the guest I/Os of the disk the filter completed
 * with 15 meanwhile.  0, or 3 for a null disk. */
VMIOF_Status vmiofHostDiskResetInFlight(VMIOF_DiskHandle disk, uint64_t resetId, uint32_t *aborted);

/* The same, waiting for the guest's completion: its status, or the issue error. */
VMIOF_Status vmiofHostGuestIOWait(VMIOF_DiskHandle disk, const vmiofHostGuestRequest *req);
/* One-buffer synchronous guest write and read. */
VMIOF_Status vmiofHostGuestWrite(VMIOF_DiskHandle disk, const void *buf, uint64_t length,
                                 uint64_t offset);
VMIOF_Status vmiofHostGuestRead(VMIOF_DiskHandle disk, void *buf, uint64_t length,
                                uint64_t offset);

/* An observer of the host's transfers to and from the disks' flat files (the
 * recorder of a VM process): called on the transfer thread right after each
 * transfer of a guest I/O or of the filter's own I/O, before any completion
 * of it runs; the elements' buffers hold the data read or written.  `order`
 * places the transfer in one order of all transfers of the process: a read's
 * is drawn before it reads the file, a write's after it has written it, so a
 * read whose order is above a write's found that write on the disk. */
typedef struct vmiofHostTransfer {
   VMIOF_DiskHandle disk;
   uint8_t flags;                  /* VMIOF_IO_READ or VMIOF_IO_WRITE */
   uint64_t offset;                /* byte offset on the disk */
   const VMIOF_DiskSGElem *elems;
   uint32_t numElems;
   int guest;                      /* 1: a guest I/O; 0: the filter's own */
   void *guestCtx;                 /* a guest I/O: the ctx of its vmiofHostGuestIOStart */
   uint64_t order;
   VMIOF_Status status;            /* 0 or why the transfer failed */
} vmiofHostTransfer;
typedef void (*vmiofHostTransferFn)(void *ctx, const vmiofHostTransfer *t);
/* Sets the observer (null: none); set it before the disks' I/O begins. */
void vmiofHostSetTransferObserver(vmiofHostTransferFn fn, void *ctx);

/* ---------------------------------------------------------- disk operations */

/* Each runs the disk's filter's operation on the calling thread and gives its
 * result; a disk without a filter, or a filter without that operation,
 * succeeds (void operations: nothing happens).  Attach and open pass a
 * VMIOF_DiskInfo with the disk's capacity, its path as the only link and
 * openFlags; detach with a null info passes a zeroed one.  Attach first adopts
 * a disk without a uuid (see the disk model); when that fails, its status is
 * returned and the filter is not called.
 *
 * Holding a disk.  A host holds the disks it has open, so that no other
 * process opens one meanwhile.  Open takes the handle's hold before the
 * filter's open runs and keeps it until the handle's last close (a handle
 * opened twice holds until its second close), or vmiofHostDiskFree; an open
 * the filter fails counts for nothing.  Further opens of a handle share its
 * first open's hold, whatever their flags.  An open's hold is exclusive, or
 * shared when the open flags carry VMIOF_OPEN_SHARED: several processes may
 * hold a disk shared, and none holds it while another holds it exclusively.
 * Attach and detach, which make and remove the disk's sidecars, take a hold of
 * their own for the call, always exclusive and beside any the process has: a
 * process that has the disk open shared attaches or detaches it only while no
 * other process holds it.  All the handles of one process hold as the process
 * does: a disk one handle holds opens, attaches and detaches through any
 * handle of the process.  The hold is a lock on the flat file, so a process
 * that dies holds nothing.  A disk whose extent is read-only (RDONLY) is held
 * as any other; only one whose flat file this process may not open for
 * writing at all (its mode, a read-only file system) is held shared whatever
 * the call asks for, as no write lock can be taken on it.  A disk another
 * process holds in the way is refused before the filter is called:
 * EWOULDBLOCK (logged), and vmiofHostOpWhy says "another process holds PATH
 * open" (", not shared" added for a shared open; an attach's flags do not
 * make its hold shared). */
VMIOF_Status vmiofHostOpAttach(VMIOF_DiskHandle disk, uint8_t openFlags);
VMIOF_Status vmiofHostOpOpen(VMIOF_DiskHandle disk, uint8_t openFlags);
/* The same with a whole VMIOF_DiskInfo of the caller's (several links, any
 * capacity and flags), handed to the filter unchanged; 3 for a null info. */
VMIOF_Status vmiofHostOpAttachInfo(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *info);
VMIOF_Status vmiofHostOpOpenInfo(VMIOF_DiskHandle disk, const VMIOF_DiskInfo *info);
/* A hold of the disk for the caller, beside those of its attaches and opens
 * (above): exclusive, kept until vmiofHostDiskUnhold or vmiofHostDiskFree.
 * While the caller holds a disk, no other process opens, attaches or detaches
 * it, and this process does all three; a host program that looks at a disk
 * (are there sidecars?) before it attaches and opens it holds it across the
 * three, so that no other process comes in between.  0, or the refusal of an
 * exclusive open (EWOULDBLOCK, logged; vmiofHostOpWhy says why). */
VMIOF_Status vmiofHostDiskHold(VMIOF_DiskHandle disk);
/* Gives back one hold vmiofHostDiskHold took (none: nothing happens). */
void vmiofHostDiskUnhold(VMIOF_DiskHandle disk);
/* Why the host refused the calling thread's last attach, open, detach
 * (vmiofHostOpDetach, below) or vmiofHostDiskHold without calling the
 * filter: the hold's refusal; "" when it called the filter or took the hold.
 * Valid until the thread's next such call. */
const char *vmiofHostOpWhy(void);
VMIOF_Status vmiofHostOpClose(VMIOF_DiskHandle disk);
VMIOF_Status vmiofHostOpDetach(VMIOF_DiskHandle disk, const VMIOF_DiskDetachInfo *info);
VMIOF_Status vmiofHostOpRelease(VMIOF_DiskHandle disk);
/* info null: a zeroed stun record (no flags, no progress function). */
VMIOF_Status vmiofHostOpStun(VMIOF_DiskHandle disk, const VMIOF_DiskStunInfo *info);
void vmiofHostOpUnstun(VMIOF_DiskHandle disk);
VMIOF_Status vmiofHostOpSnapshot(VMIOF_DiskHandle disk, const VMIOF_DiskSnapshotInfo *info);
VMIOF_Status vmiofHostOpCollapse(VMIOF_DiskHandle disk, const VMIOF_DiskCollapseInfo *info);
/* Only the filter's operation (vmiofHostDiskGrow is the host's whole grow). */
VMIOF_Status vmiofHostOpGrow(VMIOF_DiskHandle disk, const VMIOF_DiskGrowInfo *info);
VMIOF_Status vmiofHostOpClone(VMIOF_DiskHandle disk, const VMIOF_DiskCloneInfo *info);
VMIOF_Status vmiofHostOpVmMigration(VMIOF_DiskHandle disk, const VMIOF_VmMigrationInfo *info);
VMIOF_Status vmiofHostOpSetProperties(VMIOF_DiskHandle disk, VMIOF_DiskFilterProperty **props);
/* *props is null unless the filter fills it in. */
void vmiofHostOpGetProperties(VMIOF_DiskHandle disk, VMIOF_DiskFilterProperty ***props);
void vmiofHostOpFreeProperties(VMIOF_DiskHandle disk);
VMIOF_Status vmiofHostOpPropertiesValid(VMIOF_DiskHandle disk, VMIOF_DiskFilterProperty **props);
VMIOF_Status vmiofHostOpAbortIO(VMIOF_DiskHandle disk, VMIOF_DiskIO *io);
void vmiofHostOpResetIOs(VMIOF_DiskHandle disk, uint64_t resetId);
void vmiofHostOpDeletedBlocks(VMIOF_DiskHandle disk, const VMIOF_DiskDeletedBlocksInfo *info);
/* The class's requirements (all zero when it has no such operation). */
void vmiofHostFilterRequirements(const VMIOF_DiskFilterClass *cls, VMIOF_DiskRequirements *req);

/* ---------------------------------------------------------------- plug-ins */

typedef struct vmiofHostPlugin vmiofHostPlugin;

/* dlopen path, call its entry `entry` (e.g. "dorvel_VmiofInitDiskFilter")
 * with a host context and keep the class it registers.  1 when the library
 * cannot be loaded, 8 without the entry, the entry's status when it fails, 1
 * when it registers nothing; each failure is logged and leaves nothing open. */
VMIOF_Status vmiofHostPluginLoad(const char *path, const char *entry, vmiofHostPlugin **plugin);
/* The registered classes (null when the library registered the other kind). */
const VMIOF_DiskFilterClass *vmiofHostPluginFilterClass(const vmiofHostPlugin *plugin);
const VMIOF_DaemonClass *vmiofHostPluginDaemonClass(const vmiofHostPlugin *plugin);
/* Any other symbol of the library (null when absent). */
void *vmiofHostPluginSymbol(const vmiofHostPlugin *plugin, const char *name);
/* dlclose; the classes and symbols are gone afterwards.  First waits until
 * no code of the library runs on a host thread that no handle waits for: a
 * timer or poll callback that removed its own registration and has not
 * returned, a work group freed from its own worker that still runs items
 * (logged once, INFO "vmiof: unloading <path> waits for a running call of
 * <callback> that no handle waits for"). */
void vmiofHostPluginUnload(vmiofHostPlugin *plugin);

/* The daemon's start (its status; 0 without a start operation). */
VMIOF_Status vmiofHostDaemonStart(const VMIOF_DaemonClass *cls);
/* The daemon's stop, returning once the daemon has called the completion (0),
 * or 1 when it has not within timeout_ms (0: wait as long as it takes). */
VMIOF_Status vmiofHostDaemonStop(const VMIOF_DaemonClass *cls, uint32_t timeout_ms);
void vmiofHostDaemonCleanup(const VMIOF_DaemonClass *cls);

/* -------------------------------------------------------------------- root */

/* Create the standard host folders var/run, etc, tmp (sticky, 01777),
 * scratch/log and etc/vmware/ssl under root (null: the environment variable
 * ZU_ROOT; unset or empty: "/"), with any missing parents.  0 or an errno. */
VMIOF_Status vmiofHostRootPrepare(const char *root);

#ifdef __cplusplus
}
#endif

#endif /* VMIOF_HOST_H */
