// Timing records the filter sends the daemon on the LI socket while debug id
// 202 is on (and the ring-full statistics, whatever the debug ids).
#ifndef ZU_FILTER_LI_PROFILE_H
#define ZU_FILTER_LI_PROFILE_H

#include <cstddef>
#include <cstdint>

#include "common/network/li_proto.h"
#include "filter/disk_records.h"

// The debug id that turns the filter's timing records on.
#define ZU_PROFILE_DEBUG_ID 202

// A PROFILE_DATA message as it goes on the socket: the header and the record.
typedef struct __attribute__((packed)) zu_li_profile_msg {
   zu_li_msg_hdr_t hdr;      // {PROFILE_DATA, 80}
   zu_li_profile_rec_t rec;
} zu_li_profile_msg_t;

static_assert(sizeof(zu_li_profile_msg_t) == 92);
static_assert(offsetof(zu_li_profile_msg_t, rec) == 12);

// Milliseconds of CLOCK_REALTIME.
uint64_t zu_now_ms(void);

// Whether timing records are to be built.
bool zu_profile_on(void);

// Send the 80-byte record as a PROFILE_DATA message, without blocking, when
// the disk has a socket and a registered poll; otherwise, or when the socket
// would block, the record is dropped.
void zu_send_profile_data(zu_instance_id_t *p_id, const zu_li_profile_rec_t *rec);

// Build {ms, name, value} and send it as above.
void zu_send_profile(zu_instance_id_t *p_id, uint64_t ms, const char *name, uint64_t value);

#endif
