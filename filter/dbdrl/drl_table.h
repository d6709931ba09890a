// The dirty-region table of a disk's sidecars (ZU_DRL_TABLE at offset 8192):
// initialisation, reading with its checks, the disk's entry, writing it back,
// and the debug dump.
//
// The table functions take no lock: the in-core copy (p_drltbl) changes only
// at open for business and after a daemon handshake, which for one disk never
// run at the same time.
#ifndef ZU_FILTER_DBDRL_DRL_TABLE_H
#define ZU_FILTER_DBDRL_DRL_TABLE_H

#include <pthread.h>

#include "filter/dbdrl/drl_format.h"
#include "filter/disk_records.h"
#include "host/vmiof.h"

// Zero the 16384-byte buffer, fill in magic, version, CG count and the map
// offset, and write it to [8192, 24576) of the sidecar directly (no mutex, no
// marker file).  The platform's status.
VMIOF_Status zu_dbdrl_init_drl_table(ZU_DRL_TABLE *table, VMIOF_SidecarHandle sidecar);

// Read the table area of the sidecar into a fresh 4096-aligned buffer from
// heap.  Accepted only with version 1 and one CG entry, at most
// ZU_DRL_TABLE_MAX_ENTRIES entries, and the map offset (ZU_DRL_MAP_OFF) in
// n_new_entry_off and in every entry in use: a corrupt table would otherwise
// steer bitmap writes onto the header or the table.  The magic is not
// checked.  0 with *out owned by the caller; otherwise *out is null and the
// result 1 (missing argument, refused table), 2 (no memory) or the read's
// status.
VMIOF_Status zu_dbdrl_read_drl_table(VMIOF_HeapHandle heap, VMIOF_SidecarHandle sidecar,
                                     ZU_DRL_TABLE **out);

// The first entry in use (of at most ZU_DRL_TABLE_MAX_ENTRIES) with these
// ids; null when none.
zu_drl_table_entry_t *zu_dbdrl_table_find(ZU_DRL_TABLE *table, const zu_uuid_t *cg_id,
                                          const zu_uuid_t *svd_id);

// The first entry in use whose cg_id is the CG context's cg_uuid and whose
// svd_id is the context's svd_id; null when none (or no CG context).
zu_drl_table_entry_t *zu_dbdrl_table_get_entry(ZU_DRL_TABLE *table, ZU_SVD_CONTEXT *svd);

// Write the disk's entry into entry 0 {cg_uuid, svd_id, map offset twice,
// ZU_DRL_SIZE of the capacity} and set n_table_entries to 1.  0, 1 (no table
// or no CG context) or 2 (no memory; the table is unchanged).
VMIOF_Status zu_dbdrl_table_update_entry(VMIOF_HeapHandle heap, ZU_DRL_TABLE *table,
                                         ZU_SVD_CONTEXT *svd);

// Write the table to one sidecar (under mutex, which may be null), with the
// debug dump before and after.  Callers write every sidecar of the disk, one
// call each, and stop at the first failure.
VMIOF_Status zu_dbdrl_flush_drl_table(ZU_DRL_TABLE *table, VMIOF_SidecarHandle sidecar,
                                      VMIOF_HeapHandle heap, pthread_mutex_t *mutex);

// The table dump of debug id 201: reads the sidecar's table area and logs its
// counters, tagged with the caller's name and tag.  No I/O while 201 is off.
void zu_read_print(VMIOF_SidecarHandle sidecar, const char *caller, const char *tag,
                   VMIOF_HeapHandle heap, pthread_mutex_t *mutex);

#endif
