// PROFILE_DATA messages.
#include "filter/li_profile.h"

#include <time.h>

#include <atomic>
#include <cstdio>

#include "common/debug.h"
#include "filter/li_send.h"

uint64_t zu_now_ms(void)
{
   struct timespec ts;
   // Wall-clock time, so the result jumps if the clock is set. Example: tv_sec 2 and tv_nsec
   // 500000000 give 2500.
   clock_gettime(CLOCK_REALTIME, &ts);
   return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool zu_profile_on(void)
{
   return zu_msg_on(ZU_PROFILE_DEBUG_ID);
}

void zu_send_profile_data(zu_instance_id_t *p_id, const zu_li_profile_rec_t *rec)
{
   ZU_SVD_CONTEXT *svd = p_id->p_svd_ctxt;
   // A first look without conn_mutex; the send checks the socket again under it.
   const int32_t fd = std::atomic_ref<int32_t>(svd->daemon_sockfd).load(std::memory_order_relaxed);
   VMIOF_PollHandle poll =
      std::atomic_ref<VMIOF_PollHandle>(svd->poll_handle).load(std::memory_order_relaxed);
   // Profile data is dropped silently while the disk has no socket or poll handle.
   if (fd == -1 || poll == nullptr) {
      return;
   }
   zu_li_profile_msg_t msg = {};
   msg.hdr.msg_type = PROFILE_DATA;
   // data_len counts only the record, not the message header.
   msg.hdr.data_len = sizeof(zu_li_profile_rec_t);
   msg.rec = *rec;
   (void)zu_send_msg_locked(p_id, &msg, sizeof msg, 0);
}

void zu_send_profile(zu_instance_id_t *p_id, uint64_t ms, const char *name, uint64_t value)
{
   zu_li_profile_rec_t rec = {};
   rec.timestamp_ms = ms;
   // snprintf cuts a long name to fit the buffer and always leaves room for the NUL.
   snprintf(rec.name, sizeof rec.name, "%s", name);
   rec.value = value;
   zu_send_profile_data(p_id, &rec);
}
