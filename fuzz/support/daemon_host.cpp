/*
 * Runs the daemon inside the fuzz process and builds CGs for targets to drive by hand.
 * start_daemon starts it once with short peer budgets and registers stop_daemon to run at exit.
 * new_cg builds a CG with its units and work group; listed_cg puts it into the daemon's list,
 * while held_cg keeps it out and gives it a heap segment, recorded in g_held and g_segments.
 * reset_held_cg restores a held CG's link state before each connection, and put_record stamps
 * records into its ring. draining_gateway runs a loopback thread that answers each handshake with
 * ok_reply_bytes and then drains the link.
 */
#include "fuzz/support/daemon_host.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "common/shmem/ring.h"
#include "common/uuid.h"
#include "daemon/cg/cg_list.h"
#include "daemon/cim_api/cim_api.h"
#include "daemon/cim_api/cim_util.h"
#include "daemon/daemon.h"
#include "daemon/gateway/gw_link.h"
#include "daemon/gateway/gw_parts.h"
#include "daemon/li/li_exchange.h"
#include "daemon/gateway/gw_msg_codec.h"
#include "fuzz/support/fuzz_root.h"
#include "fuzz/support/ids.h"
#include "fuzz/support/peer_io.h"

namespace zufuzz {

namespace {

// Plain arrays: they must outlive the static destructors, as the leak
// check at exit looks for the segments through them.
constexpr int kMaxHeld = 4;
// Held CGs and their segments at matching indexes. g_n_held counts the filled slots, and held_cg
// aborts once kMaxHeld are taken.
zu_cg_t *g_held[kMaxHeld];
void *g_segments[kMaxHeld];
int g_n_held;

// Hand-off between stop_daemon and the daemon's stop callback: the callback sets done under mu and
// wakes cv.
struct Stopped {
   std::mutex mu;
   std::condition_variable cv;
   bool done = false;
};

// Closes every held CG's gateway link first, then asks the daemon to stop and waits up to 30 s for
// its callback. zu_daemon_cleanup runs only when the callback came within that time.
void stop_daemon()
{
   for (int i = 0; i < g_n_held; i++) {
      zu_gw_connection_cleanup(g_held[i], ZU_GW_CSTATE_DISCONNECTED);
   }
   Stopped s;
   zu_daemon_stop(
      [](void *data) {
         auto *w = static_cast<Stopped *>(data);
         std::lock_guard<std::mutex> lock(w->mu);
         w->done = true;
         w->cv.notify_all();
      },
      &s);
   std::unique_lock<std::mutex> lock(s.mu);
   // The predicate form rechecks done, so a notify that arrives before the wait starts, or a
   // spurious wakeup, is handled.
   if (s.cv.wait_for(lock, std::chrono::seconds(30), [&] { return s.done; })) {
      lock.unlock();
      zu_daemon_cleanup();
   }
}

// Parses one of the fixed identity texts. Every caller passes kCg, kVm or a unit_id/disk_id text,
// so a parse failure aborts.
zu_uuid_t uuid_of(const char *text)
{
   zu_uuid_t u;
   if (zu_string_to_uuid(text, &u) != 0) {
      abort();
   }
   return u;
}

} // namespace

void start_daemon()
{
   // The lambda runs once per process as a static initialiser, so later calls from each CG builder
   // do nothing. The timeouts are set before zu_daemon_start, so they are already in place when
   // the daemon starts.
   static const bool started = [] {
      root();
      zu_daemon_peer_timeout_s = 2;
      zu_li_peer_timeout_s = 2;
      zu_gw_io_timeout_s = 2;
      zu_gw_reply_timeout_s = 2;
      zu_gw_flush_timeout_s = 2;
      zu_cim_settle_wait_us = 1000;
      zu_cim_settle_waits = 3;
      if (zu_daemon_start() != 0) {
         fprintf(stderr, "the daemon did not start\n");
         abort();
      }
      // Registered only after a successful start. root() above registered remove_root earlier, and
      // atexit handlers run in reverse order, so stop_daemon runs before the root folder is
      // removed.
      atexit(stop_daemon);
      return true;
   }();
   (void)started;
}

namespace {

// The CG of kVm with `units` units taken and its own work group.
zu_cg_t *new_cg(unsigned units, uint16_t gw_port)
{
   // Every CG is built from the started daemon's heap, so the daemon is started first.
   start_daemon();
   const zu_uuid_t cg_id = uuid_of(kCg);
   const zu_uuid_t vm_id = uuid_of(kVm);
   zu_cg_t *cg = zu_populate_cg_common_configuration(zu_daemon_heap_handle, kCg, &cg_id,
                                                     &vm_id, "127.0.0.1", gw_port, units, 0);
   if (cg == nullptr) {
      abort();
   }
   for (unsigned i = 0; i < units; i++) {
      const zu_uuid_t ru_id = uuid_of(unit_id(i).c_str());
      const zu_uuid_t vmdk_id = uuid_of(disk_id(i).c_str());
      // The returned slot must equal i, so units have to fill slots 0, 1, 2, … in order, and any
      // other result aborts. Each disk is 1 GiB (1ull << 30).
      if (zu_populate_ru_configuration(cg, &ru_id, &vmdk_id, 1ull << 30) != static_cast<int>(i)) {
         abort();
      }
   }
   if (VMIOF_WorkGroupAlloc(1, &cg->cg_wg) != VMIOF_SUCCESS) {
      abort();
   }
   return cg;
}

} // namespace

zu_cg_t *listed_cg(unsigned units)
{
   zu_cg_t *cg = new_cg(units, 4000);
   {
      zu_cg_mutex_guard lock(cg);
      // Set before zu_add_cg_to_list, so the CG is already parked when other threads can first
      // find it in the list.
      cg->wg_state = ZU_WG_WAITING;
   }
   zu_add_cg_to_list(cg);
   return cg;
}

void end_listed_cgs()
{
   const zu_uuid_t vm_id = uuid_of(kVm);
   // The list lock is held across the whole loop. Each pass finds the first CG of kVm still
   // listed, so zu_cim_end_cg must remove it from the list for the loop to end.
   std::lock_guard<std::mutex> list(zu_cg_list_lock);
   for (zu_cg_t *cg; (cg = zu_find_cg_in_list(&vm_id, nullptr, nullptr)) != nullptr;) {
      zu_stop_cg_worker(cg);
      zu_cim_end_cg(cg, true, 1);
   }
}

zu_cg_t *held_cg(unsigned units, uint16_t gw_port, uint64_t seg_size)
{
   zu_cg_t *cg = new_cg(units, gw_port);
   // Page-aligned (4096) heap block.
   void *seg = aligned_alloc(4096, seg_size);
   // A failed allocation and a full table (kMaxHeld CGs already held) both abort.
   if (seg == nullptr || g_n_held == kMaxHeld) {
      abort();
   }
   memset(seg, 0, seg_size);
   auto *meta = static_cast<zu_shm_meta_t *>(seg);
   // The block is zeroed first and then laid out, the same order the ring target repeats for each
   // input.
   zu_shmem_setup_layout(meta, seg_size);
   {
      zu_cg_mutex_guard lock(cg);
      // ZU_WG_STOPPED keeps the worker from running its passes, so the target calls the transfer
      // operations itself.
      cg->wg_state = ZU_WG_STOPPED;
      cg->shm_meta = meta;
      cg->shm_sz = seg_size;
   }
   // The CG is put in its just-connected state before it is recorded.
   reset_held_cg(cg);
   // The segment is recorded next to its CG, so the block stays reachable through the arrays until
   // exit.
   g_held[g_n_held] = cg;
   g_segments[g_n_held++] = seg;
   return cg;
}

// Runs entirely under the CG's mutex. It expects every slot below zu_cg_unit_slots to hold a unit,
// because svd_ctxt[i] is dereferenced without a check; new_cg fills all of them.
void reset_held_cg(zu_cg_t *cg)
{
   zu_cg_mutex_guard lock(cg);
   zu_queue_flush(cg->shm_meta);
   cg->last_iomsg = nullptr;
   cg->valid = 0;
   cg->cg_plat_ctxt.cg_hshake_state = ZU_CG_HSTATE_HANDSHAKE_DONE;
   for (uint32_t i = 0; i < zu_cg_unit_slots(cg); i++) {
      zu_ru_t *ru = cg->svd_ctxt[i];
      ru->li_conn_state = ZU_LI_CSTATE_CONNECTED;
      ru->li_hshake_state = ZU_LI_HSTATE_HANDSHAKE_DONE;
   }
}

// Reserves a record with len bytes of data and fills in its identity fields and data. The kind bit
// is set and the record marked ready only at the end, after everything else is written. With len 0
// no data area is touched.
zu_iomsg_t *put_record(zu_shm_meta_t *meta, uint32_t svd, uint32_t kind, uint32_t marker,
                       uint64_t seqno, uint64_t sector, const void *data, int32_t len)
{
   zu_iomsg_t *rec = zu_enqueue_io(meta, len);
   if (rec == nullptr) {
      return nullptr;
   }
   rec->svd_index = svd;
   rec->marker = marker;
   rec->seqno = seqno;
   rec->sector = sector;
   if (len > 0) {
      void *to = zu_shm_addr(meta, rec->data_off);
      if (data != nullptr) {
         memcpy(to, data, static_cast<size_t>(len));
      } else {
         memset(to, 0, static_cast<size_t>(len));
      }
   }
   // The kind is ORed in atomically, which keeps any flag bits already set on the record.
   std::atomic_ref<uint32_t>(rec->flags).fetch_or(kind, std::memory_order_relaxed);
   zu_iomsg_set_ready(rec);
   return rec;
}

zu_iomsg_t *put_write(zu_shm_meta_t *meta, uint32_t svd, uint64_t seqno, uint64_t sector,
                      int32_t len)
{
   // The data is len bytes of 'w'. len must not be negative, since it is converted to a size_t.
   const std::string data(static_cast<size_t>(len), 'w');
   return put_record(meta, svd, ZU_IOMSG_IO, 0, seqno, sector, data.data(), len);
}

} // namespace zufuzz

namespace zufuzz {

// Encodes the reply with the daemon's builder into buf. It then concatenates each chunk
// zu_get_msg_nw_stream hands out, until that returns null, into one byte string.
std::string ok_reply_bytes()
{
   zu_gw_handshake_reply reply{};
   reply.result = 0;
   reply.sync_flags = ZU_GW_SYNC_FLAG_FULL;
   uint8_t buf[ZU_GW_REPLY_BUF_LEN];
   zu_gw_msg_ctx ctx;
   if (zu_gw_build_handshake_reply(&ctx, buf, sizeof buf, &reply) != 0) {
      abort();
   }
   std::string out;
   uint64_t len = 0;
   for (const uint8_t *p; (p = zu_get_msg_nw_stream(&ctx, &len)) != nullptr;) {
      out.append(reinterpret_cast<const char *>(p), len);
   }
   return out;
}

// The listener and its thread are created on the first call only; later calls return the same
// port. Each connection is served in turn: the fixed header is read, then hdr.length bytes of
// elements, and only then is the reply sent. A short or oversized handshake gets no reply.
uint16_t draining_gateway()
{
   static const uint16_t port = [] {
      uint16_t p = 0;
      const int listener = loopback_listener(&p);
      std::thread([listener] {
         const std::string reply = ok_reply_bytes();
         for (;;) {
            // A failed accept is simply retried.
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
               continue;
            }
            zu_gw_msg_hdr hdr;
            std::string elems;
            // Lengths of 1 MiB or more are refused, so a bad header cannot make the thread
            // allocate that much.
            if (read_exact(fd, &hdr, sizeof hdr, 5000) && hdr.length < (1u << 20)) {
               elems.resize(hdr.length);
               if (read_exact(fd, elems.data(), elems.size(), 5000)) {
                  play(fd, reply.data(), reply.size(), 5000);
               }
            }
            // Until the daemon closes the link, however long it keeps it.
            while (!read_to_end(fd, 60000)) {
            }
            close(fd);
         }
      }).detach();
      return p;
   }();
   return port;
}

} // namespace zufuzz
