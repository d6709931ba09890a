// The sidecar read and write wrappers every piece of dirty-region code uses.
//
// The mutex is the addressed sidecar's mutex of the in-core DRL
// (zu_drl_t.drl_disk_mutex); it is held around the platform call unless the
// tunable zu_serial_sidecar is 1.  Buffers are 4096-aligned.
#ifndef ZU_FILTER_DBDRL_DRL_SIDECAR_IO_H
#define ZU_FILTER_DBDRL_DRL_SIDECAR_IO_H

#include <pthread.h>

#include <cstdint>

#include "host/vmiof.h"

// Bitmap I/O (note: offset before length).  When the marker file
// "/etc/sidecar_wr_failure" (write) or "/etc/sidecar_rd_failure" (read)
// exists nothing is transferred and the result is 1; otherwise the platform's
// status.  Logged at debug ids 151/152 (write), 154/155 (read), failures as
// errors.
VMIOF_Status zu_dbdrl_disk_write(VMIOF_SidecarHandle sidecar, const void *buffer, uint64_t offset,
                                 uint64_t length, pthread_mutex_t *mutex);
VMIOF_Status zu_dbdrl_disk_read(VMIOF_SidecarHandle sidecar, void *buffer, uint64_t offset,
                                uint64_t length, pthread_mutex_t *mutex);

// Header and table I/O (length before offset): no marker files, no logs; the
// mutex may be null (callers that run before, or without, the in-core DRL).
VMIOF_Status zu_disksidecar_write(VMIOF_SidecarHandle sidecar, const void *buffer, uint64_t length,
                                  uint64_t offset, pthread_mutex_t *mutex);
VMIOF_Status zu_disksidecar_read(VMIOF_SidecarHandle sidecar, void *buffer, uint64_t length,
                                 uint64_t offset, pthread_mutex_t *mutex);

#endif
