// Operations on the unit list of a CG object: skipping units that a request
// repeats, appending, removing and resizing units, compacting the slots, and
// writing a buffer to a file.  Offered for unit requests; the management
// handlers of this daemon do not call them (a unit change reaches a running
// CG through the task file and a reconnection of its LIs instead).
//
// Unit records come from the heap passed in; message buffers take
// CIM_MSG_LEN bytes.  A CG's worker must be stopped while its units change.
#ifndef ZU_DAEMON_CG_UNITS_H
#define ZU_DAEMON_CG_UNITS_H

#include <cstdint>

#include "common/config/cg.h"
#include "host/vmiof.h"

// Drops from `input` (freed, slot emptied) every unit that the CG already
// has with the same configuration.  A unit with the RU_ID of a CG unit but
// another size, VMDK_ID or VMDK_PATH fails the whole call with its text in
// msg.  0 or -1.
int zu_skip_existing_svds(VMIOF_HeapHandle heap, zu_ru_t *const *cg_units, uint32_t cg_count,
                          zu_ru_t **input, uint32_t input_count, char *msg);

// Moves every non-null input unit into the CG's next slot (from RU_COUNT
// on), paused and due a full sync, without a connection; RU_COUNT grows by
// their number.  The records belong to the CG afterwards.  Units beyond the
// 256 slots are left where they are (an invariant violation, logged).
void zu_append_svds_to_cg(zu_cg_t *cg, zu_ru_t *const *units, uint32_t count);

// Writes len bytes of buf to path (created or truncated, mode 0600) and
// syncs it.  1 when every byte is written and synced, else 0 with the
// reason in msg.
int zu_create_write_buf_to_file(const char *path, const char *buf, uint64_t len, char *msg);

// Moves the non-null entries of slots[0..count) to the front in their order
// and clears the rest; returns their number.
uint32_t zu_defrag_svd_list(zu_ru_t **slots, uint32_t count);

// Removes every CG unit whose RU_ID equals an input unit's (its poll removed,
// its socket closed, its record freed), frees the input units, compacts the
// slots and sets RU_COUNT.  0 when any unit was removed, 1 otherwise.
int zu_remove_svds(zu_cg_t *cg, zu_ru_t **units, uint32_t count, VMIOF_HeapHandle heap);

// When every input unit matches a CG unit (RU_ID, VMDK_ID and VMDK_PATH)
// with a size not below the unit's, raises each matched unit's size to the
// input's: 0.  Otherwise nothing changes: -1.  The input units are freed
// either way.
int zu_resize_svds(zu_cg_t *cg, zu_ru_t **units, uint32_t count, VMIOF_HeapHandle heap);

#endif
