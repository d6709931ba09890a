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
 * alsoStderr is non-zero, copied to stderr.  Also read at load from
 * VMIOF_LOG_FILE and VMIOF_LOG_STDERR. */
void vmiofHostSetLogFile(const char *path, int alsoStderr);

/* Every logged line (with its level) is also handed to sink, when set. */
typedef void (*vmiofHostLogSink)(void *ctx, int level, const char *line);
void vmiofHostSetLogSink(vmiofHostLogSink sink, void *ctx);

/* ------------------------------------------------------- fault injection */

/* The pseudo-call name for the transfer of a disk I/O to the disk file (a
 * submitted, continued or passed-through I/O): a hit completes the I/O with
 * the status without touching the file. */
#define VMIOF_FAULT_DISK_TRANSFER "disk transfer"

/* After `skip` more calls of the framework call named `call` (e.g.
 * "VMIOF_WorkQueue"), make the next `count` calls fail with `status` (calls
 * that return a pointer return null instead).  Replaces an earlier setting for
 * the same call; count 0 clears it.  3 for an unknown name or status 0.  The
 * calls that consult it: VMIOF_HeapCreate, VMIOF_HeapAllocate,
 * VMIOF_HeapAllocateAligned, VMIOF_WorkGroupAlloc, VMIOF_WorkQueue,
 * VMIOF_TimerAdd, VMIOF_PollAdd, VMIOF_DiskUuidGet, VMIOF_VmUuidGet, the
 * sidecar calls but Close, VMIOF_DiskIOAlloc, VMIOF_DiskIOSubmit,
 * VMIOF_DiskIOContinue, VMIOF_DiskScanBegin, VMIOF_DiskExtentGetUsed and
 * VMIOF_FAULT_DISK_TRANSFER.  Every injected failure is logged as a warning. */
VMIOF_Status vmiofHostFaultSet(const char *call, uint32_t skip, uint32_t count,
                               VMIOF_Status status);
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
/* Polls added and not yet removed. */
uint32_t vmiofHostPollsLive(void);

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
/* What VMIOF_DiskMaxOutstandingIOsGet gives (0: back to the default 32). */
void vmiofHostSetMaxOutstandingIOs(uint32_t n);

#ifdef __cplusplus
}
#endif

#endif /* VMIOF_HOST_H */
