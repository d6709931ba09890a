// The header block of a disk's sidecars (ZU_SIDECAR) and the writes of the
// live header.
//
// Every sidecar begins with an 8192-byte header block: ZU_SIDECAR in its first
// 5094 bytes, zero bytes after it (the rest of the layout is in
// dbdrl/drl_format.h).  The header of sidecar 1 is the live one: open reads
// every sidecar's header to check its magic but keeps sidecar 1's in the
// instance (sidecar_hdr), and every later update writes the block to sidecar
// 1 alone; the other sidecars get copies only when they are created.
//
// Who writes which field: magic and disk_uuid at creation; vmdk_path at
// creation and when a storage migration completes; capacity at creation and
// grow; open_count at every open that finds the sidecars (written back only
// for a writable open); clean_close_count at a close or detach at stun level 0
// of a writable open; encoding by set properties; event by creation and the
// disk events; the persist ids by the map switches; disk_type, feature_flags
// and vmdk_conf at creation (import), in the daemon handshake and at the first
// full-sync merge or sync start.
//
// The record is the same bytes on x86-64 and i386: packed, little-endian.
#ifndef ZU_FILTER_SIDECAR_HDR_H
#define ZU_FILTER_SIDECAR_HDR_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/config/vmdk_conf.h"
#include "filter/dbdrl/drl_format.h"
#include "filter/disk_records.h"
#include "host/vmiof.h"

#define MY_SIDECAR_HEADER_SIZE ZU_SIDECAR_HDR_SIZE
#define SIDECAR_HEADER_SIZE ZU_SIDECAR_HDR_SIZE

// The magic, compared at open with its NUL (13 bytes).
#define ZU_SIDECAR_MAGIC "QORINSIDECAR"
#define ZU_SIDECAR_MAGIC_LEN 80

// Room for the disk's path in the header: 4096 characters and the NUL.
#define ZU_SIDECAR_PATH_LEN 4097

// event: the disk event in progress.
constexpr uint32_t ZU_EVENT_NONE = 0;
constexpr uint32_t SNAPSHOT = 1;
constexpr uint32_t SNAPSHOT_COLLAPSE = 2;
constexpr uint32_t MIGRATE = 3;

// feature_flags: the FEATURE_SUPPORT bits of the configuration
// (common/config/cg_text.h), and this bit, set when the sidecars were created
// and the VM's uuid could be read: the first sync start afterwards is a full
// synchronisation and clears it.
#define ZU_FEATURE_NEW_SIDECAR 0x80u

// disk_type written at creation: not known.
#define ZU_SIDECAR_DISK_TYPE_UNKNOWN (-1)

typedef struct __attribute__((packed)) zu_sidecar {
   char magic[ZU_SIDECAR_MAGIC_LEN];       // "QORINSIDECAR", zero bytes after it
   char vmdk_path[ZU_SIDECAR_PATH_LEN];    // the disk's path, NUL-terminated
   uint8_t disk_uuid[16];                  // the disk's uuid as the host gives it
   uint8_t reserved1[16];
   uint64_t capacity;                      // bytes
   uint8_t reserved2[16];
   uint64_t open_count;
   uint64_t clean_close_count;
   uint8_t reserved3[40];
   int8_t encoding;                        // the "encoding" property, 0 until set
   uint8_t reserved4[7];
   uint32_t event;                         // ZU_EVENT_NONE, SNAPSHOT, SNAPSHOT_COLLAPSE, MIGRATE
   uint8_t reserved5[4];
   uint32_t source_persist_id;             // persist_id of the last source map switch
   uint32_t target_persist_id;             // persist_id of the last target map switch
   uint8_t reserved6[502];
   int8_t disk_type;                       // 1 thin, 2 thick lazy, 3 thick eager; else not known
   uint8_t feature_flags;                  // FEATURE_SUPPORT bits, ZU_FEATURE_NEW_SIDECAR
   zu_vmdk_conf vmdk_conf;                 // version 0: no configuration
} ZU_SIDECAR;

static_assert(std::is_standard_layout_v<ZU_SIDECAR>);
static_assert(std::is_trivially_copyable_v<ZU_SIDECAR>);
static_assert(sizeof(ZU_SIDECAR) == 5094);
static_assert(offsetof(ZU_SIDECAR, magic) == 0);
static_assert(offsetof(ZU_SIDECAR, vmdk_path) == 80);
static_assert(offsetof(ZU_SIDECAR, disk_uuid) == 4177);
static_assert(offsetof(ZU_SIDECAR, reserved1) == 4193);
static_assert(offsetof(ZU_SIDECAR, capacity) == 4209);
static_assert(offsetof(ZU_SIDECAR, reserved2) == 4217);
static_assert(offsetof(ZU_SIDECAR, open_count) == 4233);
static_assert(offsetof(ZU_SIDECAR, clean_close_count) == 4241);
static_assert(offsetof(ZU_SIDECAR, reserved3) == 4249);
static_assert(offsetof(ZU_SIDECAR, encoding) == 4289);
static_assert(offsetof(ZU_SIDECAR, reserved4) == 4290);
static_assert(offsetof(ZU_SIDECAR, event) == 4297);
static_assert(offsetof(ZU_SIDECAR, reserved5) == 4301);
static_assert(offsetof(ZU_SIDECAR, source_persist_id) == 4305);
static_assert(offsetof(ZU_SIDECAR, target_persist_id) == 4309);
static_assert(offsetof(ZU_SIDECAR, reserved6) == 4313);
static_assert(offsetof(ZU_SIDECAR, disk_type) == 4815);
static_assert(offsetof(ZU_SIDECAR, feature_flags) == 4816);
static_assert(offsetof(ZU_SIDECAR, vmdk_conf) == 4817);
static_assert(sizeof(ZU_SIDECAR) <= ZU_SIDECAR_HDR_SIZE);

// The header mutex of the instance (sidecar_hdr_mutex), held for a scope.
// Every change of the in-core header is made with it held, together with the
// write that stores the change, and fields other threads change are read with
// it held: the header is one buffer that the daemon link, the disk events,
// grow, set properties and the full sync all change, and each write stores
// the whole of it.  Lock order: after li_state_mutex, conn_mutex, stun_mutex
// and an event's progress mutex; before a sidecar mutex, which the write takes.
class ZuSidecarHdrLock {
public:
   explicit ZuSidecarHdrLock(zu_instance_id_t *p_id);
   ~ZuSidecarHdrLock();
   ZuSidecarHdrLock(const ZuSidecarHdrLock &) = delete;
   ZuSidecarHdrLock &operator=(const ZuSidecarHdrLock &) = delete;

private:
   pthread_mutex_t *mutex_;
};

// Write the instance's header block (all 8192 bytes) to sidecar 1, taking the
// dirty-region log's mutex of sidecar 1 when the log is loaded (and the
// tunable zu_serial_sidecar is 0).  For set properties, clone, grow, the
// snapshot's PREPARE and the daemon link, which may run while the log writes
// bitmaps.  The table dump of debug id 201 runs before and after.  The
// sidecar's status; 1 without sidecar 1 or a header.  Takes the header mutex.
VMIOF_Status zu_sidecar_hdr_write(zu_instance_id_t *p_id);

// The same straight through the host, without the log's mutex: for open,
// close, unstun, the snapshot's NOTIFY and FAIL, migration and collapse.
VMIOF_Status zu_sidecar_hdr_write_direct(zu_instance_id_t *p_id);

// The same two with the header mutex already held (ZuSidecarHdrLock).
VMIOF_Status zu_sidecar_hdr_write_locked(zu_instance_id_t *p_id);
VMIOF_Status zu_sidecar_hdr_write_direct_locked(zu_instance_id_t *p_id);

// change(header) on the in-core header, then its write (one of the two
// above), under the header mutex.  The write's status (1 without a header,
// and change is not called).
template <class Change>
VMIOF_Status zu_sidecar_hdr_change(zu_instance_id_t *p_id, VMIOF_Status (*write)(zu_instance_id_t *),
                                   Change &&change)
{
   const ZuSidecarHdrLock lock(p_id);
   if (p_id->sidecar_hdr != nullptr) {
      change(*p_id->sidecar_hdr);
   }
   return write(p_id);
}
template <class Change>
VMIOF_Status zu_sidecar_hdr_update(zu_instance_id_t *p_id, Change &&change)
{
   return zu_sidecar_hdr_change(p_id, zu_sidecar_hdr_write_locked, change);
}
template <class Change>
VMIOF_Status zu_sidecar_hdr_update_direct(zu_instance_id_t *p_id, Change &&change)
{
   return zu_sidecar_hdr_change(p_id, zu_sidecar_hdr_write_direct_locked, change);
}

// The persist ids of the last source and target map switches (0 without a
// header).  Take the header mutex.
void zu_sidecar_hdr_persist_ids(zu_instance_id_t *p_id, int32_t *source, int32_t *target);
// The header's disk type byte (-1 without a header).
int zu_sidecar_hdr_disk_type(zu_instance_id_t *p_id);

// Display texts for logs: SCAR_CLEAN, SCAR_DIRTY, SCAR_UNKNOWN, else
// "SCAR_INVALID".
const char *zu_scar_state_to_str(uint32_t state);

// "Delete" into buffer (80 bytes) when bit 0 of the host's detach flags is
// set, else an empty text; returns buffer.
#define ZU_FLAGS_TEXT_LEN 80
char *disk_detach_flags_to_string(uint32_t flags, char *buffer);

#endif
