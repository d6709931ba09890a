// The per-disk view of a CG configuration, `zu_vmdk_conf`.
//
// A file and wire record: the filter keeps it in its sidecar header and the
// daemon sends it in the LI configuration reply, so its 277 bytes are laid out
// byte for byte (packed, host byte order) and must read the same on x86-64 and
// i386.  Text fields hold NUL-terminated text padded with zero bytes.
#ifndef ZU_CONFIG_VMDK_CONF_H
#define ZU_CONFIG_VMDK_CONF_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Room for a 36-character identity text and its NUL.
#define ZU_VMDK_CONF_ID_LEN 37
// Room for a gateway address of at most 63 characters and its NUL.
#define ZU_VMDK_CONF_GW_IP_LEN 64

// `version` of a record that holds a configuration; 0 means it holds none.
#define ZU_VMDK_CONF_VERSION 1

struct __attribute__((packed)) zu_vmdk_conf {
   uint32_t version;                          // ZU_VMDK_CONF_VERSION or 0
   char cg_uuid[ZU_VMDK_CONF_ID_LEN];         // CG_ID
   char vm_uuid[ZU_VMDK_CONF_ID_LEN];         // VM_UUID
   char local_cg_uuid[ZU_VMDK_CONF_ID_LEN];   // LOCAL_CG_ID
   char gw_ip[ZU_VMDK_CONF_GW_IP_LEN];        // GATEWAY_IP
   uint32_t gw_port;                          // GATEWAY_PORT
   uint32_t n_rus;                            // RU_COUNT, units of the whole CG
   uint32_t ncpus;                            // VM_VCPU
   uint32_t memory;                           // VM_MEMORY_MB
   char ru_uuid[ZU_VMDK_CONF_ID_LEN];         // RU_ID of this disk
   char vmdk_uuid[ZU_VMDK_CONF_ID_LEN];       // VMDK_ID of this disk
   uint64_t vmdk_size;                        // RU_SIZE in bytes
};

// A record read from a sidecar or a socket is used with its texts as C
// strings: end each text inside its array whatever the bytes were.  A
// well-formed record is left unchanged.
inline void zu_vmdk_conf_end_texts(zu_vmdk_conf *conf)
{
   conf->cg_uuid[sizeof conf->cg_uuid - 1] = '\0';
   conf->vm_uuid[sizeof conf->vm_uuid - 1] = '\0';
   conf->local_cg_uuid[sizeof conf->local_cg_uuid - 1] = '\0';
   conf->gw_ip[sizeof conf->gw_ip - 1] = '\0';
   conf->ru_uuid[sizeof conf->ru_uuid - 1] = '\0';
   conf->vmdk_uuid[sizeof conf->vmdk_uuid - 1] = '\0';
}

static_assert(std::is_standard_layout_v<zu_vmdk_conf>);
static_assert(std::is_trivially_copyable_v<zu_vmdk_conf>);
static_assert(sizeof(zu_vmdk_conf) == 277);
static_assert(offsetof(zu_vmdk_conf, version) == 0);
static_assert(offsetof(zu_vmdk_conf, cg_uuid) == 4);
static_assert(offsetof(zu_vmdk_conf, vm_uuid) == 41);
static_assert(offsetof(zu_vmdk_conf, local_cg_uuid) == 78);
static_assert(offsetof(zu_vmdk_conf, gw_ip) == 115);
static_assert(offsetof(zu_vmdk_conf, gw_port) == 179);
static_assert(offsetof(zu_vmdk_conf, n_rus) == 183);
static_assert(offsetof(zu_vmdk_conf, ncpus) == 187);
static_assert(offsetof(zu_vmdk_conf, memory) == 191);
static_assert(offsetof(zu_vmdk_conf, ru_uuid) == 195);
static_assert(offsetof(zu_vmdk_conf, vmdk_uuid) == 232);
static_assert(offsetof(zu_vmdk_conf, vmdk_size) == 269);

#endif
