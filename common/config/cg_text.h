// The CG configuration text and its three parsers.
//
// A text is read line by line (at most 1023 characters a line), every line
// trimmed; empty lines and lines starting with '#' are skipped.  The whole
// trimmed lines "CG_START", "CG_END", "RU_START" and "RU_END" are block words;
// any other line is a key line "KEY = VALUE".  Lines before CG_START are
// skipped (CG_END ends the text wherever it stands); after it come CG-level
// keys and RU blocks (RU_START .. RU_END) in any order.  Every text the system
// writes itself has the canonical layout:
//
//    CG_START
//    <tab>CG_ID = ...            VM_UUID, VM_PATH_FILE, VM_VCPU, VM_MEMORY_MB,
//                                LOCAL_CG_ID, GATEWAY_IP, GATEWAY_PORT,
//                                RU_COUNT, FEATURE_SUPPORT
//    <tab>RU_START
//    <tab><tab>RU_ID = ...       VMDK_ID, VMDK_PATH, RU_SIZE, DISK_TYPE
//    <tab>RU_END
//    CG_END
//
// Every parser returns 0, or -1 with its reason in err; the daemon hands that
// text to the management client unchanged.  err takes at least
// ZU_CONF_ERR_MAX (256) bytes, and ZU_POLICY_ERR_MAX (1024) wherever
// FEATURE_SUPPORT bit 2 may switch the storage-policy check on (the CG
// parser).  A failure may leave the target partly filled; its caller owns and
// frees it.  The parsers keep no state between calls and may run on several
// threads at once.
#ifndef ZU_CONFIG_CG_TEXT_H
#define ZU_CONFIG_CG_TEXT_H

#include <cstdint>
#include <cstdio>

#include "common/config/cg.h"
#include "common/config/vmdk_conf.h"
#include "host/vmiof.h"

// Error buffers: the parsers' texts, and the storage-policy check's.
#define ZU_CONF_ERR_MAX 256
#define ZU_POLICY_ERR_MAX 1024

// FEATURE_SUPPORT bits; values above ZU_FEATURE_SUPPORT_MAX are refused.
// The filter takes its configuration over from the daemon's reply and then
// deletes the per-disk file, and adopts a changed disk size.
#define ZU_FEATURE_CONF_HANDOVER 0x1
// Each RU block's VMDK_PATH must carry the filter's storage-policy line.
#define ZU_FEATURE_POLICY_CHECK 0x2
// The daemon's gateway link uses TLS.
#define ZU_FEATURE_TLS 0x4
#define ZU_FEATURE_SUPPORT_MAX 7

// The one-byte disk type that the per-disk parser hands on (DISK_TYPE 0, 1, 2
// and anything else).
#define ZU_DISK_TYPE_THICK_EAGER 3
#define ZU_DISK_TYPE_THIN 1
#define ZU_DISK_TYPE_THICK_LAZY 2
#define ZU_DISK_TYPE_UNKNOWN 0xFF

// Whole CG text from stream into cg, a zeroed zu_cg_t whose gw_config is
// allocated and linked.  Empty unit slots get zeroed records from heap.
// flags 0 demands RU_COUNT == the number of RU blocks; any other value skips
// that test.  At most ZU_MAX_RUS blocks.  Stricter than the other parsers,
// as it takes texts from management clients: the text must end with CG_END,
// GATEWAY_PORT must be a whole number 1..65535 and every RU_SIZE above 0 (a
// disk of size 0 never matches its unit, and its CG would never replicate).
// Stored texts are read by the per-disk parser, which keeps the format's
// leniency.  Closes stream on every return.
int zu_parse_cg_configuration(VMIOF_HeapHandle heap, FILE *stream, zu_cg_t *cg, int flags,
                              char *err);
// The same over a NUL-terminated text in memory.
int zu_parse_cg_configuration_from_memory(VMIOF_HeapHandle heap, const char *text, zu_cg_t *cg,
                                          int flags, char *err);
// The same over a file.
int zu_parse_cg_configuration_from_file(VMIOF_HeapHandle heap, const char *path, zu_cg_t *cg,
                                        int flags, char *err);

// One RU block, from the line after RU_START through RU_END, into ru.
// features is the CG's FEATURE_SUPPORT so far (bit 2: the policy check).
// RU_SIZE 0 is taken here (the unit-list parser's blocks); the CG parser
// refuses it.
int zu_parse_ru_details(zu_ru_t *ru, FILE *stream, char *err, uint32_t features);

// A unit list held in memory.  rus is the caller's array of rus_cap record
// pointers, filled from slot 0 on (empty slots get zeroed records from heap);
// a text with more blocks than rus_cap fails.  ru_count receives RU_COUNT
// (0..256) and gw_ip (64 bytes) GATEWAY_IP when the text has them, and both
// are left as they were otherwise.  n_rus receives the number of blocks read
// on every return: the caller frees slots 0..n_rus-1 (a record this call
// allocated for a block that failed is freed here and its slot emptied).
int zu_parse_ru_configuration(VMIOF_HeapHandle heap, const char *text, zu_ru_t **rus,
                              uint32_t rus_cap, int32_t *ru_count, uint32_t *n_rus, char *gw_ip,
                              char *err, uint32_t features);

// A CG text into the zu_vmdk_conf of one disk: the RU block whose VMDK_ID
// equals vmdk_id ignoring case (null: the first block).  Fills every field
// but version.  disk_type (may be null) receives the one-byte disk type,
// feature (may be null) the FEATURE_SUPPORT byte, which is set to 0 first.
// The caller opens and closes stream.
int zu_parse_vmdk_new_conf(FILE *stream, zu_vmdk_conf *conf, const char *vmdk_id,
                           uint8_t *disk_type, uint8_t *feature, char *err);
// One RU block into the unit fields of conf and the disk type byte.
int zu_parse_ru_new_conf(FILE *stream, zu_vmdk_conf *conf, uint8_t *disk_type, char *err);

// 0 when the disk descriptor at path carries the line ddb.iofilters = "dorvel";
// 1 otherwise, with the reason in err (ZU_POLICY_ERR_MAX bytes).  Only a
// regular file is read, never blocking, and only its first ZU_POLICY_READ_MAX
// bytes.
#define ZU_POLICY_READ_MAX (1024 * 1024)
int qorin_is_policy_attach_to_vmdk(const char *path, char *err);

// The CG_ID and VM_UUID that a CG text names at CG level, read as the
// parsers read the text: only the key lines between CG_START and CG_END
// outside RU blocks count, the last given that reads as an identity taken.
// For texts whose ids matter without a whole parse: a unit list, whose
// parser skips them, and a stored per-disk file.
struct zu_cg_text_ids {
   bool has_cg = false;
   bool has_vm = false;
   zu_uuid_t cg{};
   zu_uuid_t vm{};
};
// From stream, which stays open.
zu_cg_text_ids zu_read_cg_text_ids(FILE *stream);
// From a NUL-terminated text (none named when no stream opens over it).
zu_cg_text_ids zu_read_cg_text_ids_from_memory(const char *text);

// Information lines describing a parsed CG, an array of units and a CG's
// states (only while logging is on).
void print_cg_configuration(const zu_cg_t *cg);
void print_ru_configuration(zu_ru_t *const *rus, uint32_t n);
void print_cg_state_info(const zu_cg_t *cg);

#endif
